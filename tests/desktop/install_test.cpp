// `cmake --install` into a temporary prefix, and what a desktop makes of the result.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "desktop_support.h"
#include "temp_dir.h"

namespace quorvel::desktop_test {
namespace {

using test_support::read_bytes;

// The install runs once for the suite and the tests share its tree, so a test must not change
// anything under the prefix.
class InstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        // prefix() reads dir_, so the temporary folder has to be made before this line. A failure
        // is only stored here; SetUp reports it.
        install_ = new CommandResult(run_command(std::string(CMAKE_COMMAND) + " --install " +
                                                 quoted(QUORVEL_BUILD_DIR) + " --prefix " +
                                                 quoted(prefix())));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete dir_;
    }
    // A failed install stops each test before its body runs and shows what cmake printed.
    void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

    static std::filesystem::path prefix() { return dir_->path() / "usr"; }

    // The keys of the desktop entry's main group.
    static std::map<std::string, std::string> desktop_entry() {
        std::istringstream in(
            read_bytes(prefix() / "share/applications" / (QUORVEL_APP_ID ".desktop")));
        std::map<std::string, std::string> keys;
        std::string line, group;
        while (std::getline(in, line)) {
            // A line that opens with a bracket starts another group, so keys of later groups
            // cannot overwrite those of the main one.
            if (!line.empty() && line.front() == '[') {
                group = line;
            } else if (group == "[Desktop Entry]" && line.find('=') != std::string::npos) {
                // Splits at the first equals sign, so a value may hold more of them: "Exec=a b=c"
                // gives the key "Exec" and the value "a b=c". A key given twice keeps its last
                // value.
                keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
            }
        }
        return keys;
    }

    // Static, since the suite's set-up and tear-down run outside any one test object. Both are
    // null until SetUpTestSuite has run.
    static test_support::TempDir* dir_;
    static CommandResult* install_;
};

test_support::TempDir* InstallTest::dir_ = nullptr;
CommandResult* InstallTest::install_ = nullptr;

TEST_F(InstallTest, PutsEveryFileInItsPlace) {
    for (const std::string& file : INSTALLED_FILES) {
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix() / file)) << file;
    }
    // The execute bit for others matters because the people who start an installed program are
    // usually neither its owner nor in its group.
    const auto perms = std::filesystem::status(prefix() / "bin/quorvel").permissions();
    EXPECT_NE(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none);
}

TEST_F(InstallTest, DesktopEntryValidatesAndStartsTheInstalledProgram) {
    const CommandResult validated =
        run_command("desktop-file-validate " +
                    quoted(prefix() / "share/applications" / (QUORVEL_APP_ID ".desktop")));
    EXPECT_EQ(validated.status, 0) << validated.output;
    // The validator can print warnings and still exit with 0, so silence is required as well.
    EXPECT_EQ(validated.output, "");

    const auto keys = desktop_entry();
    // at() throws when a key is absent, which ends this test as failed instead of adding an empty
    // value.
    EXPECT_EQ(keys.at("Name"), "Quorvel");
    EXPECT_FALSE(keys.at("Comment").empty());
    EXPECT_NE(keys.at("Categories").find("MedicalSoftware;"), std::string::npos);
    // The program takes no arguments, so the command line has no field codes.
    EXPECT_EQ(keys.at("Exec").find('%'), std::string::npos);
    // The whole value of Exec is taken as a file name under bin, so a command line with arguments
    // would fail here.
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix() / "bin" / keys.at("Exec")));
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix() / "share/icons/hicolor/scalable/apps" /
                                                 (keys.at("Icon") + ".svg")));
}

// A new version in CMakeLists.txt needs its release entry in both logs.
// Answered on the terminal before anything else: with no display to open a
// window on, no data folder made, and no server asked.
TEST_F(InstallTest, HelpAndVersionAnswerWithoutAWindow) {
    // One folder serves all the runs below; it must be empty after each, so the first run that
    // writes to it is the one that fails.
    const test_support::TempDir data;
    const struct {
        const char* option;
        std::string begins;
    } cases[] = {
        {"--version", "quorvel " QUORVEL_VERSION "\n"},
        {"--help", "Usage: quorvel [--help | --version]\n"},
    };
    for (const auto& c : cases) {
        // The second value names a socket folder that does not exist, so a program that tried to
        // connect before answering could not reach a server.
        for (const char* database : {"", "host=/nonexistent dbname=quorvel"}) {
            // Both display variables are removed while Qt is told to use X11, so a program that
            // set up its windows first would abort instead of exiting with 0.
            const CommandResult run =
                run_command("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb LOCALAPPDATA=" +
                            quoted(data.path()) + " QUORVEL_DATABASE=" + quoted(database) + " " +
                            quoted(prefix() / "bin/quorvel") + " " + c.option);
            EXPECT_EQ(run.status, 0) << c.option << ": " << run.output;
            // rfind from position 0 can match only at the very start; more text may follow, as the
            // help needs.
            EXPECT_EQ(run.output.rfind(c.begins, 0), 0u) << c.option << ": " << run.output;
            EXPECT_TRUE(std::filesystem::is_empty(data.path())) << c.option;
            if (std::string(c.option) == "--help") {
                EXPECT_NE(run.output.find("QUORVEL_DATABASE"), std::string::npos);
            }
        }
    }
}

TEST_F(InstallTest, MetainfoValidatesAndBothLogsNameTheProjectVersion) {
    const std::filesystem::path metainfo =
        prefix() / "share/metainfo" / (QUORVEL_APP_ID ".metainfo.xml");
    // Without network access the validator does not fetch the links in the file, so the verdict
    // does not hang on a connection.
    const CommandResult validated =
        run_command("appstreamcli validate --no-net " + quoted(metainfo));
    EXPECT_EQ(validated.status, 0) << validated.output;

    const std::string xml = read_bytes(metainfo);
    EXPECT_NE(xml.find("<release version=\"" QUORVEL_VERSION "\""), std::string::npos)
        << "no release entry for " QUORVEL_VERSION;
    // The first release element of any kind must be the one for this version. Two failed searches
    // would also compare equal, which is why the check above is needed.
    EXPECT_EQ(xml.find("<release version=\"" QUORVEL_VERSION "\""), xml.find("<release "))
        << "the newest release entry is not " QUORVEL_VERSION;
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" QUORVEL_APP_ID ".desktop</launchable>"),
              std::string::npos);
    EXPECT_NE(xml.find("<screenshot type=\"default\">"), std::string::npos);

    const CommandResult changelog =
        run_command("zcat " + quoted(prefix() / "share/doc/quorvel/changelog.gz") + " | head -n 1");
    // For a version 1.2.3 the first line has to begin with "quorvel (1.2.3) "; the closing bracket
    // keeps 1.2.30 from matching.
    EXPECT_EQ(changelog.output.rfind("quorvel (" QUORVEL_VERSION ") ", 0), 0u) << changelog.output;
}

TEST_F(InstallTest, BitmapIconsHaveTheSizesOfTheirDirectories) {
    for (int size : {48, 256}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        // An image that cannot be loaded is null and has width 0, so a missing file fails the size
        // checks too.
        const QImage icon(QString::fromStdString(
            (prefix() / "share/icons/hicolor" / dir / "apps" / (QUORVEL_APP_ID ".png")).string()));
        EXPECT_EQ(icon.width(), size) << dir;
        EXPECT_EQ(icon.height(), size) << dir;
        EXPECT_TRUE(icon.hasAlphaChannel()) << dir;
    }
}

}  // namespace
}  // namespace quorvel::desktop_test
