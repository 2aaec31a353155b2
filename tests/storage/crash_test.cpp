// A process that autosaves is killed outright at file-system calls spread over a
// run of saves: it stops before the chosen call, says so on its pipe and is
// killed there, so every planned kill happens whatever the machine's speed. Every
// time, the file must be sound and hold the last reported save or the one under
// way, and the history's newest row that state, the one before, or the row found
// before the kill (a save cut short between its two transactions never gets its
// row).
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "crash_states.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::crash_state;

constexpr long long SAVES = 1000;
constexpr int KILLS = 200;

// The driver on a pipe: started on the file, to save from `first` up to `end`,
// stopping before its `stop_at`-th file-system call (0: never).
class Driver {
  public:
    Driver(const std::string& db, long long first, long long end, long long stop_at) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string args[] = {std::to_string(first), std::to_string(end),
                                        std::to_string(stop_at)};
            ::execl(CRASH_DRIVER, CRASH_DRIVER, db.c_str(), args[0].c_str(), args[1].c_str(),
                    args[2].c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Driver() {
        kill();
        ::close(out_);
    }

    // Reads reports until it says it stopped; false when it ended first.
    bool wait_stop() {
        while (const std::optional<std::string> line = read_line()) {
            if (*line == "stop") {
                return true;
            }
        }
        return false;
    }

    // Lets it run to its end; gives how it ended.
    int wait_end() {
        while (read_line()) {
        }
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    // Kills it; gives how it ended.
    int kill() {
        if (pid_ <= 0) {
            return status_;
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

    std::optional<long long> last_reported() const { return last_; }
    // File-system calls made by the saves reported.
    long long calls_reported() const { return calls_; }

  private:
    // One line; a "saved I CALLS" line is taken in as it passes.
    std::optional<std::string> read_line() {
        std::string line;
        char c = 0;
        while (::read(out_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.rfind("saved ", 0) == 0) {
                const std::size_t space = line.find(' ', 6);
                last_ = std::stoll(line.substr(6, space - 6));
                calls_ = std::stoll(line.substr(space + 1));
            }
            return line;
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::optional<long long> last_;
    long long calls_ = 0;
};

// The same records, whatever their order (a map read back comes in key order).
bool same_records(const AnnotationMap& a, const AnnotationMap& b) {
    return a.size() == b.size() && snapshot_text(a) == snapshot_text(b);
}

// The save of a history row's label "save I".
long long save_of(const HistoryEntry& row) {
    return std::stoll(row.action_label.value_or("save -1").substr(5));
}

TEST(CrashTest, KilledAutosavesLoseNothingThatWasReported) {
    test_support::TempDir dir;
    const std::string db_path = (dir / "quorvel.db").string();
    std::mt19937 random(20261216);

    // The calls of one save, from a few saves on a file of their own.
    long long calls_per_save = 0;
    {
        constexpr long long CALIBRATION_SAVES = 4;
        test_support::TempDir scratch;
        Driver driver((scratch / "quorvel.db").string(), 0, CALIBRATION_SAVES, 0);
        ASSERT_EQ(driver.wait_end(), 0);
        calls_per_save = driver.calls_reported() / CALIBRATION_SAVES;
        ASSERT_GT(calls_per_save, 0);
    }

    long long next = 0;           // the first save the next driver makes
    long long reported = -1;      // the last save known to be held
    long long last_history = -1;  // the save of the newest history row found
    int kills = 0;
    int survived = 0;
    int history_kept_back = 0;
    while (kills < KILLS || next < SAVES) {
        const bool killing = kills < KILLS;
        // The kills left, spread evenly over the saves left; a killed driver saves
        // on until its call comes.
        const long long gap = std::max(1LL, (SAVES - next) / std::max(1, KILLS - kills));
        std::uniform_int_distribution<long long> stop_at(1, (2 * gap - 1) * calls_per_save);
        Driver driver(db_path, next, killing ? LLONG_MAX : SAVES, killing ? stop_at(random) : 0);
        int status = 0;
        if (killing) {
            ASSERT_TRUE(driver.wait_stop()) << "the driver ended before its call";
            status = driver.kill();
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            ++kills;
        } else {
            status = driver.wait_end();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_EQ(driver.last_reported(), std::optional<long long>(SAVES - 1));
        }
        if (driver.last_reported()) {
            reported = *driver.last_reported();
        }
        SCOPED_TRACE("kill " + std::to_string(kills) + " after save " + std::to_string(reported));

        const auto parts_before =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        {
            SQLite::Database conn(db_path, SQLite::OPEN_READWRITE);
            EXPECT_EQ(conn.execAndGet("PRAGMA integrity_check").getString(), "ok");
        }
        Database db(db_path);
        const auto chart = db.get_or_create_session(test_support::CRASH_CHART);
        const AnnotationMap stored = db.load_annotations(chart);
        // The last reported save, or the one under way when it was killed.
        std::optional<long long> state;
        for (long long candidate : {reported, reported + 1}) {
            if (candidate >= 0 ? same_records(stored, crash_state(candidate)) : stored.empty()) {
                state = candidate;
            }
        }
        ASSERT_TRUE(state) << "the stored chart is neither save " << reported << " nor the next";

        // A save is two transactions: the history may lag the chart by one, and a
        // row never written stays missing.
        const auto history = db.get_history_entries(chart);
        const long long newest = history.empty() ? -1 : save_of(history.front());
        if (newest >= 0) {
            EXPECT_EQ(history.front().snapshot_json, snapshot_text(crash_state(newest)));
        }
        EXPECT_TRUE(newest == *state || newest == *state - 1 || newest == last_history)
            << "newest history row is save " << newest << " at save " << *state;
        history_kept_back += newest != *state ? 1 : 0;
        last_history = newest;
        if (WIFSIGNALED(status) &&
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
                parts_before) {
            ++survived;
        }
        reported = *state;
        next = *state + 1;
    }
    std::cout << "crash test: " << kills << " kills planned and made at chosen file-system calls, "
              << survived << " survived with nothing lost (" << history_kept_back
              << " with the chart ahead of its history), " << next << " saves" << std::endl;
    EXPECT_EQ(kills, KILLS);
    EXPECT_EQ(survived, kills);
}

}  // namespace
}  // namespace quorvel
