#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>

#include "exchange_support.h"

namespace quorvel {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

constexpr uid_t NOBODY = 65534;

// Runs `body` in a child process without root's power over permissions (as
// nobody when the tests run as root) and gives its exit code.
int run_unprivileged(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Gives the directory (and what is in it) to the unprivileged user, so that only
// its modes decide.
void hand_over(const std::filesystem::path& path) {
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0) << path;
    }
}

struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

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

// Where a plain write would fail, the export fails; where replacing the file would
// lose more than a plain write, the file is written in place.
TEST_F(WriteChartFile, ARefusedFileIsNotReplaced) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const auto file = dir / "chart.json";
    write_bytes(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    hand_over(file);
    const int code = run_unprivileged([&] {
        const auto error = write_chart_file(file, "new");
        return error && *error == "Permission denied: " + file.string() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_bytes(file), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

TEST_F(WriteChartFile, AFolderThatTakesNoNewFileStillGetsItsFileWritten) {
    const auto file = dir / "chart.json";
    write_bytes(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    hand_over(dir.path());
    hand_over(file);
    const int code = run_unprivileged([&] { return write_chart_file(file, "new") ? 1 : 0; });
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

TEST_F(WriteChartFile, AHardLinkedFileIsWrittenInPlaceForEveryName) {
    const auto file = dir / "chart.json";
    write_bytes(file, "old");
    std::filesystem::create_hard_link(file, dir / "other-name.json");
    const ino_t inode = stat_of(file).st_ino;
    EXPECT_EQ(write_chart_file(file, "new"), std::nullopt);
    EXPECT_EQ(read_bytes(dir / "other-name.json"), "new");
    EXPECT_EQ(stat_of(file).st_ino, inode);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"chart.json", "other-name.json"}));
}

TEST_F(WriteChartFile, APipeIsWrittenToNotReplaced) {
    const auto fifo = dir / "chart.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader first, so that opening the pipe for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_chart_file(fifo, "through the pipe"), std::nullopt);
    char buffer[64] = {};
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

// Some mounted file systems refuse modes; a child whose fchmod always fails
// stands in for one.
TEST_F(WriteChartFile, ARefusedModeDoesNotFailTheExport) {
    const auto file = dir / "chart.json";
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(2);
        }
        if (::fchmod(STDIN_FILENO, 0600) == 0 || errno != EPERM) {
            ::_exit(3);  // the filter did not take
        }
        ::_exit(write_chart_file(file, "new") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(file), "new");
}

TEST_F(WriteChartFile, AnotherUsersFileKeepsItsOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make a file of another user's";
    }
    const auto file = dir / "chart.json";
    write_bytes(file, "old");
    ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(write_chart_file(file, "new"), std::nullopt);
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(stat_of(file).st_uid, NOBODY);
    EXPECT_EQ(stat_of(file).st_gid, NOBODY);
}

}  // namespace
}  // namespace quorvel
