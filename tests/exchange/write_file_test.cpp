#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exchange_support.h"

namespace quorvel {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

class WriteChartFile : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(WriteChartFile, CreatesAFileWithTheTextAndUsualPermissions) {
    const auto file = dir / "chart.json";
    EXPECT_EQ(write_chart_file(file, "{\n}"), std::nullopt);
    EXPECT_EQ(read_bytes(file), "{\n}");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(WriteChartFile, ReplacesAnExistingFileWholeAndKeepsItsMode) {
    const auto file = dir / "chart.json";
    write_bytes(file, std::string(10000, 'x'));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    EXPECT_EQ(write_chart_file(file, "short"), std::nullopt);
    EXPECT_EQ(read_bytes(file), "short");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

TEST_F(WriteChartFile, ThroughASymlinkReplacesTheFileItPointsTo) {
    std::filesystem::create_directory(dir / "real");
    write_bytes(dir / "real" / "chart.json", "old");
    std::filesystem::create_symlink("real/chart.json", dir / "link.json");

    EXPECT_EQ(write_chart_file(dir / "link.json", "new"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_bytes(dir / "real" / "chart.json"), "new");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.json", "real"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(WriteChartFile, UnwritablePathsGiveTheSystemsErrorAndLeaveNothing) {
    std::filesystem::create_directory(dir / "taken");
    const struct {
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {dir / "missing" / "chart.json", "No such file or directory"},
        {dir / "taken", "Is a directory"},
    };
    for (const auto& c : cases) {
        const auto error = write_chart_file(c.path, "{}");
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(*error, std::string(c.error) + ": " + c.path.string());
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(std::filesystem::is_empty(dir / "taken"));
}

// The write runs in a child whose file size limit stops it part-way, as a full
// disk would.
TEST_F(WriteChartFile, AFailedWriteLeavesTheOldFileAsItWas) {
    const auto file = dir / "chart.json";
    const std::string old_text = "old chart";
    write_bytes(file, old_text);

    enum : int { failed_as_expected = 0, succeeded = 1, wrong_error = 2 };
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto error = write_chart_file(file, std::string(1 << 20, 'y'));
        if (!error) {
            ::_exit(succeeded);
        }
        ::_exit(error->find("File too large") == 0 ? failed_as_expected : wrong_error);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), failed_as_expected);

    EXPECT_EQ(read_bytes(file), old_text);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

}  // namespace
}  // namespace quorvel
