/*
 * Checks where the application keeps its data and how that directory comes into being. Each test
 * points LOCALAPPDATA or HOME into a temporary directory, calls get_app_dir or get_db_path and
 * inspects the result on disk. Both variables belong to the whole process, so the fixture saves
 * them before a test and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "storage/app_dir.h"
#include "storage/database.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Sets an environment variable for the test and puts the old value back.
class EnvVar {
  public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // The value is copied because a later setenv may invalidate the pointer from getenv. A
            // variable that was unset leaves old_ empty, which is not the same as one set to "".
            old_ = old;
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly while the first object still
    // relies on its own value.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
    void unset() { unsetenv(name_); }

  private:
    // Only the pointer is kept, so the name must outlive the object; the fixture passes string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class AppDirTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so both variables are restored before tmp goes away.
    TempDir tmp;
    EnvVar local{"LOCALAPPDATA"};
    EnvVar home{"HOME"};
};

TEST_F(AppDirTest, LocalAppDataWinsAndMissingParentsAreCreated) {
    const fs::path base = tmp / "deep";
    local.set((base / "er").string());
    home.set((tmp / "home").string());

    const fs::path dir = get_app_dir();
    EXPECT_EQ(dir, base / "er" / "Quorvel");
    EXPECT_TRUE(fs::is_directory(dir));
    // HOME is set as well, and its directory must not even be created while LOCALAPPDATA has a
    // value.
    EXPECT_FALSE(fs::exists(tmp / "home"));
    EXPECT_EQ(get_db_path(), dir / "quorvel.db");

    // A first start: the database file appears in the new directory.
    Database db(get_db_path().string());
    EXPECT_TRUE(fs::is_regular_file(dir / "quorvel.db"));
    EXPECT_TRUE(db.sqlite().tableExists("chart_sessions"));
}

TEST_F(AppDirTest, EmptyOrUnsetLocalAppDataFallsBackToHome) {
    home.set((tmp / "home").string());
    // The second round finds the directory made by the first, so it also covers a fallback
    // directory that already exists.
    for (bool set_empty : {true, false}) {
        if (set_empty) {
            local.set("");
        } else {
            local.unset();
        }
        EXPECT_EQ(get_app_dir(), tmp / "home" / "Quorvel") << "empty: " << set_empty;
        EXPECT_TRUE(fs::is_directory(tmp / "home" / "Quorvel"));
    }
}

TEST_F(AppDirTest, ExistingDirectoryAndItsContentAreKept) {
    local.set(tmp.path().string());
    fs::create_directories(tmp / "Quorvel");
    test_support::write_bytes(tmp / "Quorvel" / "quorvel.db", "kept");

    EXPECT_EQ(get_db_path(), tmp / "Quorvel" / "quorvel.db");
    EXPECT_EQ(test_support::read_bytes(tmp / "Quorvel" / "quorvel.db"), "kept");
}

// Directories made for the data are private whatever the umask; existing ones
// keep their modes.
TEST_F(AppDirTest, CreatedDirectoriesArePrivateAndExistingOnesKeepTheirModes) {
    // A mask of 002 leaves group access open, so a plain mkdir with mode 0777 would give 0775 and
    // fail the check for 0700 below.
    const mode_t old_mask = ::umask(002);
    fs::permissions(tmp.path(), fs::perms(0755));
    local.set((tmp / "made" / "also").string());
    get_app_dir();
    ::umask(old_mask);
    for (const fs::path& made :
         {tmp / "made", tmp / "made" / "also", tmp / "made" / "also" / "Quorvel"}) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
    EXPECT_EQ(fs::status(tmp.path()).permissions(), fs::perms(0755));

    fs::create_directory(tmp / "Quorvel");
    // 0750 differs from the private 0700, so tightening an existing directory would show.
    fs::permissions(tmp / "Quorvel", fs::perms(0750));
    local.set(tmp.path().string());
    get_app_dir();
    EXPECT_EQ(fs::status(tmp / "Quorvel").permissions(), fs::perms(0750));
}

TEST_F(AppDirTest, UncreatableDirectoryThrowsNamingThePath) {
    // A regular file where the directory or one of its parents should be; this
    // stops root too, unlike permissions.
    const struct {
        const char* blocker;
        const char* base;
    } cases[] = {{"Quorvel", ""}, {"parent", "parent/sub"}};
    for (const auto& c : cases) {
        TempDir dir;
        test_support::write_bytes(dir / c.blocker, "not a directory");
        local.set((dir.path() / c.base).string());
        // In the second case the blocker is "parent", yet the message must name the full target
        // ending in parent/sub/Quorvel.
        const std::string expected_path = (dir.path() / c.base / "Quorvel").string();
        try {
            get_app_dir();
            ADD_FAILURE() << "no exception for blocker " << c.blocker;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected_path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace quorvel
