/*
 * Exports chart texts through write_chart_file and checks what is on disk afterwards. Success is
 * std::nullopt; a failure is the system's error text, a colon and the path as the caller gave it.
 * The fixture gives a test its own directory, where a file, link or pipe is set up, exported to,
 * then checked by its bytes, the names around it and at times its mode, owner or inode. A changed
 * inode means the file was replaced by a copy, an unchanged one that it was written in place.
 * Limits, filters and dropped rights would stick to the process, so they are set in a forked child
 * that reports by its exit code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>

#include "exchange_support.h"
#include "small_disk.h"

namespace quorvel {
namespace {

using test_support::read_bytes;
using test_support::SmallDisk;
using test_support::take_every_block;
using test_support::take_every_inode;
using test_support::TempDir;
using test_support::write_bytes;

// Serves as both user and group id. The calls take plain numbers, so no account of that name has
// to exist.
constexpr uid_t NOBODY = 65534;

// Runs `body` in a child process without root's power over permissions (as
// nobody when the tests run as root) and gives its exit code.
int run_unprivileged(const std::function<int()>& body) {
    // The child works on a copy of the memory, so the body may use what it captured by reference,
    // but nothing it changes there comes back. Only files and the exit code reach the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Exit code 100 keeps a failed drop apart from the 0 and 1 that the bodies here
        // return. The child leaves by _exit so that it neither runs the test program's exit
        // handlers nor flushes output buffers copied from the parent.
        if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    // An exit code lies between 0 and 255, so -1 cannot be one. It stands for a failed fork, a
    // failed wait or a child ended by a signal.
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Gives the directory (and what is in it) to the unprivileged user, so that only
// its modes decide.
void hand_over(const std::filesystem::path& path) {
    // Only root may give files away. Without root, the tests' own user already owns the path and
    // run_unprivileged keeps that user, so there is nothing to do.
    if (::geteuid() == 0) {
        // The change covers this one path and does not descend, so a test hands over a directory
        // and the file in it by separate calls. A failed ASSERT returns from this helper only, not
        // from the test that called it.
        ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0) << path;
    }
}

// Follows symlinks, so for a link this describes the target. An ASSERT needs a function returning
// void, hence the EXPECT: on failure the test is marked failed and the caller goes on with a
// zeroed struct.
struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

class WriteChartFile : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so no test sees names left by another.
    // That is what lets the tests compare the full list of names.
    TempDir dir;
};

TEST_F(WriteChartFile, CreatesAFileWithTheTextAndUsualPermissions) {
    const auto file = dir / "chart.json";
    EXPECT_EQ(write_chart_file(file, "{\n}"), std::nullopt);
    EXPECT_EQ(read_bytes(file), "{\n}");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});

    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022, for example, the mode expected below is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The old text has 10000 bytes and the new one 5, so a write that did not cut the file would leave
// a visible tail. Mode 0640 differs from the 0644 a new file gets under a mask of 022, so it must
// have been carried over.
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

// The iterator gives entries in no set order, so the names are sorted to make two listings
// comparable.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// On a full disk the new text has nowhere to go; writing it over the old one
// would leave neither.
TEST_F(WriteChartFile, AFullDiskFailsTheExportAndKeepsTheOldFile) {
    // The first disk has 16 inodes and room for data, so it runs out of files before blocks. The
    // second is kept small in bytes, so it runs out of blocks.
    const struct {
        const char* name;
        const char* options;
        void (*fill)(const std::filesystem::path&);
    } cases[] = {
        {"no inode left", "size=1m,nr_inodes=16,mode=0700", take_every_inode},
        {"no block left", "size=256k,mode=0700", take_every_block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = dir / c.name;
        const SmallDisk disk(at, c.options);
        // GTEST_SKIP returns from the whole test, so the cases after this one do not run either.
        if (!disk.mounted()) {
            GTEST_SKIP() << "this machine does not let the test mount a tmpfs ("
                         << std::strerror(disk.error()) << "), and a full disk needs one";
        }
        // The old file has to be written before the disk is filled; afterwards there would be no
        // room for it.
        const auto file = at / "chart.json";
        const std::string old_text(20000, 'o');
        write_bytes(file, old_text);
        c.fill(at);
        // Taken after the filling, so that whatever the filling itself put there counts as already
        // present and only names added by the export show up.
        const std::vector<std::string> names_before = names_in(at);

        // The new text is as long as the old one, 20000 bytes, so it would fit into the space the
        // old file holds. The expected error therefore shows that the old file was not given up to
        // make room.
        const auto error = write_chart_file(file, std::string(20000, 'n'));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "No space left on device: " + file.string());
        EXPECT_EQ(read_bytes(file), old_text);
        EXPECT_EQ(names_in(at), names_before);

        // Nor is a new file left behind, empty or in part.
        const auto new_file = at / "new.json";
        const auto new_error = write_chart_file(new_file, std::string(20000, 'n'));
        ASSERT_TRUE(new_error);
        EXPECT_EQ(*new_error, "No space left on device: " + new_file.string());
        EXPECT_EQ(names_in(at), names_before);
    }
}

// The limit leaves one descriptor: enough to open the file, none for a copy.
TEST_F(WriteChartFile, TooManyOpenFilesFailsTheExportAndKeepsTheOldFile) {
    // The old text must be there before the fork, as the child will have no descriptor to spare.
    const auto file = dir / "chart.json";
    write_bytes(file, "old chart");

    // Each outcome has its own exit code, so a failure in the parent tells a broken setup from an
    // export that wrongly succeeded or gave another message.
    enum : int { failed_as_expected = 0, succeeded = 1, wrong_error = 2, no_setup = 3 };
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The system hands out the lowest free descriptor number, so opening and closing a file
        // finds out which number comes next.
        const int lowest = ::open("/dev/null", O_RDONLY);
        if (lowest < 0) {
            ::_exit(no_setup);
        }
        ::close(lowest);
        // The present limits are read first so that the hard limit stays as it is and only the
        // soft one is lowered.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The limit is one more than the highest number allowed. If 0 to 2 are in use, lowest is 3
        // and the limit becomes 4: one file can be opened as 3, and a second open fails with
        // EMFILE.
        limit.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(no_setup);
        }
        const auto error = write_chart_file(file, "new chart");
        if (!error) {
            ::_exit(succeeded);
        }
        ::_exit(*error == "Too many open files: " + file.string() ? failed_as_expected
                                                                  : wrong_error);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), failed_as_expected);
    EXPECT_EQ(read_bytes(file), "old chart");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

// The copy's name is built from the file's; for the longest names the folder
// takes, it is shortened rather than the file written in place.
TEST_F(WriteChartFile, TheLongestNameIsStillReplacedWhole) {
    // NAME_MAX counts bytes without the closing zero. On Linux it is 255, so 250 letters and the 5
    // of ".json" fill it, and a name with even one byte added would be refused.
    const std::string name = std::string(NAME_MAX - 5, 'n') + ".json";
    const auto file = dir / name;
    write_bytes(file, "old");
    // While old file and copy exist side by side they cannot share an inode number, so a different
    // number later proves a replacement rather than a write in place.
    const ino_t inode = stat_of(file).st_ino;
    EXPECT_EQ(write_chart_file(file, "new"), std::nullopt);
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_NE(stat_of(file).st_ino, inode);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
}

TEST_F(WriteChartFile, ThroughASymlinkReplacesTheFileItPointsTo) {
    std::filesystem::create_directory(dir / "real");
    write_bytes(dir / "real" / "chart.json", "old");
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory of the tests.
    std::filesystem::create_symlink("real/chart.json", dir / "link.json");

    EXPECT_EQ(write_chart_file(dir / "link.json", "new"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_bytes(dir / "real" / "chart.json"), "new");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.json", "real"}));
    // A single entry means that no copy was left beside the target, where the check of the outer
    // folder's names would not see it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"),
                            std::filesystem::directory_iterator()),
              1);
}

// /proc/self/fd/N reads as "pipe:[...]", which no resolving by hand can follow;
// the system leads to the pipe itself.
TEST_F(WriteChartFile, AMagicLinkLeadsWhereTheSystemLeads) {
    // The first descriptor is the reading end, the second the writing end; the link below names
    // the writing one.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string link = "/proc/self/fd/" + std::to_string(ends[1]);
    // The 16 bytes fit into the pipe's buffer, so the export can finish before anything is read
    // and one thread is enough.
    EXPECT_EQ(write_chart_file(link, "through the link"), std::nullopt);
    ::close(ends[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    ::close(ends[0]);
    // A failed read gives -1, which as a size would be enormous, so anything not above zero
    // becomes an empty string and the comparison simply fails.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "through the link");
}

// Only the file is missing, not its folder, so opening through the link can create it. The link
// must stay a link and not be swapped for the new file.
TEST_F(WriteChartFile, ThroughADanglingSymlinkCreatesTheFileItNames) {
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_symlink("real/chart.json", dir / "link.json");
    EXPECT_EQ(write_chart_file(dir / "link.json", "new"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_bytes(dir / "real" / "chart.json"), "new");
}

// In a sticky world-writable folder the system refuses to follow another user's
// link; the export is refused the same way and the file it names stays.
TEST_F(WriteChartFile, AProtectedSymlinkIsNotFollowed) {
    // Searching backwards from position 0 looks at the first character only, so a content of "1"
    // and a newline counts as on.
    if (read_bytes("/proc/sys/fs/protected_symlinks").rfind('1', 0) != 0) {
        GTEST_SKIP() << "fs.protected_symlinks is off on this machine, and a test may not "
                        "turn it on for everyone";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make a link of another user's";
    }
    write_bytes(dir / "chart.json", "old");
    std::filesystem::create_directory(dir / "shared");
    // The system refuses a link in such a folder when its owner is neither the one following it
    // nor the folder's owner. Here root is both of those and the link is nobody's, so even root is
    // refused.
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    const auto link = dir / "shared" / "link.json";
    std::filesystem::create_symlink(dir / "chart.json", link);
    // lchown changes the link itself; chown would follow it and give away chart.json instead.
    ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);

    const auto error = write_chart_file(link, "new");
    ASSERT_TRUE(error);
    // The message names the link that was passed in, not the file behind it.
    EXPECT_EQ(*error, "Permission denied: " + link.string());
    EXPECT_EQ(read_bytes(dir / "chart.json"), "old");
}

// One path lies in a folder that does not exist, the other is itself a folder. The checks after
// the loop make sure that the missing folder was not created and that nothing was put into the
// existing one.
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

    // The numbers travel as the child's exit code, since a GoogleTest failure recorded in the
    // child would be lost with its memory.
    enum : int { failed_as_expected = 0, succeeded = 1, wrong_error = 2 };
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With 4096 bytes allowed, a text of 1 << 20 = 1048576 bytes cannot be finished. Passing
        // the limit also raises SIGXFSZ, whose default action ends the process; because it is
        // ignored, the write returns EFBIG, "File too large". The limit ends with the child and
        // does not touch the parent.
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
    // Everyone may create and rename files in the folder, so a replacement would succeed in spite
    // of the file's mode 0444. Only asking whether the file itself may be written leads to the
    // refusal expected here.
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

// The reverse case: the file may be written by everyone, but its folder, at 0555, takes no copy.
// Writing in place is the only way left, and the export is expected to take it.
TEST_F(WriteChartFile, AFolderThatTakesNoNewFileStillGetsItsFileWritten) {
    const auto file = dir / "chart.json";
    write_bytes(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    hand_over(dir.path());
    hand_over(file);
    const int code = run_unprivileged([&] { return write_chart_file(file, "new") ? 1 : 0; });
    // Restored before the checks, so that a later failure does not leave behind a folder whose
    // entries an ordinary user cannot remove.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

// A rename would move only chart.json to a new inode and leave the other name with the old text.
// The new text under the other name and the unchanged inode show that both names still lead to one
// file.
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
    // The text is short enough for the pipe's buffer, so the write does not wait for the read that
    // follows.
    EXPECT_EQ(write_chart_file(fifo, "through the pipe"), std::nullopt);
    char buffer[64] = {};
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"chart.json"});
}

// The reader takes one byte and goes; the rest of a text larger than the pipe
// holds then has nowhere to go.
TEST_F(WriteChartFile, APipeWhoseReaderGoesIsAnErrorNotTheProgramsEnd) {
    const auto fifo = dir / "chart.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened here rather than in the thread, so that a reader surely exists when the export opens
    // the pipe. With O_NONBLOCK this open returns without a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::thread read_one([reader] {
        // Until the writer comes, a read finds nothing (no data, or no writer yet).
        char byte = 0;
        // A pause of 1 ms in up to 10000 tries gives the writer at least 10 seconds to come. The
        // bound lets the thread end, and join return, even if the export never writes.
        for (int tries = 0; tries < 10000 && ::read(reader, &byte, 1) != 1; ++tries) {
            ::usleep(1000);
        }
        ::close(reader);
    });
    // One MiB is more than a Linux pipe holds by default (64 KiB), so the writer is still busy
    // when the reader closes its end, and the write then fails with EPIPE.
    const auto error = write_chart_file(fifo, std::string(1 << 20, 'p'));
    read_one.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Broken pipe: " + fifo.string());
    // By default SIGPIPE ends the program. A writer that merely blocked it could leave it waiting,
    // to strike once it is unblocked, so the test also asks for signals still pending.
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
}

TEST_F(WriteChartFile, APipeWithoutAReaderIsAnErrorNotAWait) {
    const auto fifo = dir / "chart.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::alarm(20);  // a wait ends the test program rather than hanging it
    // An ordinary open for writing waits until a reader comes. One with O_NONBLOCK fails at once
    // with ENXIO, whose text is the one expected below.
    const auto error = write_chart_file(fifo, "nobody reads this");
    ::alarm(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "No such device or address: " + fifo.string());
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
}

// Some mounted file systems refuse modes; a child whose fchmod always fails
// stands in for one.
TEST_F(WriteChartFile, ARefusedModeDoesNotFailTheExport) {
    const auto file = dir / "chart.json";
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The filter loads the number of the system call. If it is fchmod, the jump skips nothing
        // and the next statement returns EPERM; otherwise it skips one statement and the call is
        // allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without root, a process may install a filter only after giving up the gain of new
        // privileges. Neither step can be undone, which is why they are taken in a child.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(2);
        }
        // Checks that the filter works before the export relies on it. The filter answers before
        // the descriptor is looked at, so it does not matter whether standard input is open.
        if (::fchmod(STDIN_FILENO, 0600) == 0 || errno != EPERM) {
            ::_exit(3);  // the filter did not take
        }
        ::_exit(write_chart_file(file, "new") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means that the export succeeded, 1 that it failed, 2 that the filter could not be
    // installed and 3 that it had no effect.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(file), "new");
}

// A copy made by root would belong to root. Both ids are therefore checked after the export,
// whichever way the file was written.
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
