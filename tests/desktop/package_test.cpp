// The Debian package built from this tree: its control data, lintian's verdict, and
// the packaged program started from an unpacked copy of the package.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "desktop_support.h"
#include "pg_cluster.h"
#include "storage/database.h"
#include "temp_dir.h"
#include "x_session.h"

namespace quorvel::desktop_test {
namespace {

using namespace std::chrono_literals;

// Builds the package once and unpacks it for all the tests. build_ holds the result of the last
// step reached, cpack or the unpacking, so one check in SetUp covers both.
class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        const std::filesystem::path out = dir_->path() / "out";
        // cpack looks for its configuration in the current folder, hence the change into the build
        // tree first; && stops the line if that fails.
        build_ = new CommandResult(run_command("cd " + quoted(QUORVEL_BUILD_DIR) + " && " +
                                               CPACK_COMMAND + " -G DEB -B " + quoted(out)));
        // With an error code the iterator is simply empty when cpack made no output folder.
        // Without it the constructor would throw before SetUp could show the build's output.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(out, ec)) {
            if (entry.path().extension() == ".deb") {
                deb_ = new std::filesystem::path(entry.path());
            }
        }
        if (build_->status == 0 && deb_ != nullptr) {
            *build_ = run_command("dpkg-deb -x " + quoted(*deb_) + " " + quoted(root()));
        }
    }
    static void TearDownTestSuite() {
        // deb_ is still null when no package was found, which delete accepts.
        delete deb_;
        delete build_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(build_->status, 0) << build_->output;
        // Catches a cpack that exits with 0 but leaves no package; deb() would otherwise
        // dereference a null pointer.
        ASSERT_NE(deb_, nullptr) << "cpack made no .deb";
    }

    static const std::filesystem::path& deb() { return *deb_; }
    static std::filesystem::path root() { return dir_->path() / "root"; }

    static test_support::TempDir* dir_;
    static CommandResult* build_;
    static std::filesystem::path* deb_;
};

test_support::TempDir* PackageTest::dir_ = nullptr;
CommandResult* PackageTest::build_ = nullptr;
std::filesystem::path* PackageTest::deb_ = nullptr;

TEST_F(PackageTest, HoldsTheInstalledFilesUnderUsr) {
    for (const std::string& file : INSTALLED_FILES) {
        // Paths in the package start at the root of the file system, so the install prefix appears
        // as usr in the unpacked tree.
        EXPECT_TRUE(std::filesystem::is_regular_file(root() / "usr" / file)) << file;
    }
}

// dpkg-shlibdeps, not a hand-kept list, names the libraries the binary links.
TEST_F(PackageTest, DependsOnTheLibrariesTheProgramLinks) {
    const std::string depends = run_command("dpkg-deb -f " + quoted(deb()) + " Depends").output;
    for (const char* package :
         {"libc6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libsqlite3-0", "libstdc++6"}) {
        // The space and bracket after the name ask for a version bound too, as in "libc6 (>=
        // ...)", and keep a longer package name with the same beginning from matching.
        EXPECT_NE(depends.find(std::string(package) + " ("), std::string::npos)
            << package << " missing from: " << depends;
    }
}

TEST_F(PackageTest, LintianFindsNoError) {
    // Only errors make the status nonzero; warnings are printed but do not fail the test.
    const CommandResult lintian = run_command("lintian --fail-on error " + quoted(deb()));
    EXPECT_EQ(lintian.status, 0) << lintian.output;
}

TEST_F(PackageTest, PackagedProgramOpensItsWindowAndCreatesTheDatabase) {
    test_support::TempDir data;
    e2e::XServer x;
    e2e::Program program(x, data.path(), root() / "usr/bin/quorvel");
    const auto window = x.wait_for_window("Quorvel - AutoSave", 60s);
    ASSERT_TRUE(window) << "the packaged program opened no window";

    const std::filesystem::path db_path = data.path() / "Quorvel" / "quorvel.db";
    // Checked before the test opens the file, since opening a Database can create it and would
    // hide a program that made none.
    ASSERT_TRUE(std::filesystem::is_regular_file(db_path));
    EXPECT_EQ(Database(db_path.string()).list_sessions(),
              std::vector<std::string>{"default_chart"});

    x.close_window(*window);
    // Closing the window has to end the program by itself, with status 0, within the time given.
    EXPECT_EQ(program.wait_exit(60s), 0);
}

// The program loads the server store from where the package puts it.
TEST_F(PackageTest, PackagedProgramOpensItsWindowOnAServer) {
    test_support::PgCluster& cluster = test_support::PgCluster::shared();
    // The server is shared between tests, but this database is made for this one, so the session
    // list below shows what the program put there.
    const std::string conninfo = cluster.conninfo(cluster.create_database());
    test_support::TempDir data;
    e2e::XServer x;
    e2e::Program program(x, data.path(), root() / "usr/bin/quorvel",
                         {{"QUORVEL_DATABASE", conninfo}});
    const auto window = x.wait_for_window("Quorvel - AutoSave", 60s);
    ASSERT_TRUE(window) << "the packaged program opened no window on the server";
    // Read over the test's own connection to the server, so the session found was really stored
    // there and not in a local file.
    EXPECT_EQ(Database(Database::OnServer{conninfo, {}}).list_sessions(),
              std::vector<std::string>{"default_chart"});

    x.close_window(*window);
    EXPECT_EQ(program.wait_exit(60s), 0);
}

}  // namespace
}  // namespace quorvel::desktop_test
