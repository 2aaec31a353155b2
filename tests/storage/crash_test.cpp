// A process that autosaves is killed outright at moments spread over a run of
// saves; every time, the file must be sound and hold the last reported save or
// the one under way, and the history's newest row that state or the one before.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "crash_states.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::crash_state;

constexpr long long SAVES = 1000;
constexpr int KILLS = 200;

// The driver on a pipe: started on the file, to save from `first` on.
class Driver {
  public:
    Driver(const std::string& db, long long first) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string from = std::to_string(first);
            const std::string end = std::to_string(SAVES);
            ::execl(CRASH_DRIVER, CRASH_DRIVER, db.c_str(), from.c_str(), end.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Driver() {
        kill();
        ::close(out_);
    }

    // Waits for `count` more reports; false when the driver ended first.
    bool wait_reports(int count) {
        while (count > 0) {
            const std::optional<long long> report = read_report();
            if (!report) {
                return false;
            }
            --count;
        }
        return true;
    }

    // Lets it run to its end; gives how it ended.
    int wait_end() {
        while (read_report()) {
        }
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    // Kills it and reads what it had reported; gives how it ended.
    int kill() {
        if (pid_ <= 0) {
            return status_;
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        while (read_report()) {
        }
        return status_;
    }

    std::optional<long long> last_reported() const { return last_; }

  private:
    std::optional<long long> read_report() {
        std::string line;
        char c = 0;
        while (::read(out_, &c, 1) == 1) {
            if (c == '\n') {
                last_ = std::stoll(line);
                return last_;
            }
            line += c;
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::optional<long long> last_;
};

// The same records, whatever their order (a map read back comes in key order).
bool same_records(const AnnotationMap& a, const AnnotationMap& b) {
    return a.size() == b.size() && snapshot_text(a) == snapshot_text(b);
}

TEST(CrashTest, KilledAutosavesLoseNothingThatWasReported) {
    test_support::TempDir dir;
    const std::string db_path = (dir / "quorvel.db").string();
    std::mt19937 random(20261216);
    // The moment within a save varies as well as the save.
    std::uniform_int_distribution<int> delay_us(0, 4000);

    long long next = 0;       // the first save the next driver makes
    long long reported = -1;  // the last save any driver reported
    int kills = 0;
    int survived = 0;
    while (next < SAVES) {
        Driver driver(db_path, next);
        // The kills left, spread evenly over the saves left.
        const long long gap = kills < KILLS ? (SAVES - next) / (KILLS - kills) : 0;
        std::uniform_int_distribution<long long> reports(0, gap > 1 ? 2 * gap - 2 : 0);
        const bool killed = kills < KILLS && driver.wait_reports(static_cast<int>(reports(random)));
        if (killed) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        }
        const int status = killed ? driver.kill() : driver.wait_end();
        if (driver.last_reported()) {
            reported = *driver.last_reported();
        }
        if (!killed || !WIFSIGNALED(status)) {
            // It ended by itself: all saves made.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_EQ(reported, SAVES - 1);
        }
        if (WIFSIGNALED(status)) {
            ++kills;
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
            if (candidate >= 0 && same_records(stored, crash_state(candidate))) {
                state = candidate;
            } else if (candidate < 0 && stored.empty()) {
                state = candidate;
            }
        }
        ASSERT_TRUE(state) << "the stored chart is neither save " << reported << " nor the next";

        // A save is two transactions: the history may lag the chart by one.
        const auto history = db.get_history_entries(chart);
        if (!history.empty()) {
            const std::string& newest = history.front().snapshot_json;
            EXPECT_TRUE(newest == snapshot_text(crash_state(*state)) ||
                        (*state > 0 && newest == snapshot_text(crash_state(*state - 1))))
                << "newest history row is " << history.front().action_label.value_or("?");
        } else {
            EXPECT_LE(*state, 0);
        }
        if (WIFSIGNALED(status) &&
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
                parts_before) {
            ++survived;
        }
        next = *state + 1;
    }
    std::cout << "crash test: " << kills << " kills, " << survived
              << " survived with nothing lost, " << SAVES << " saves" << std::endl;
    EXPECT_EQ(kills, KILLS);
    EXPECT_EQ(survived, kills);
}

}  // namespace
}  // namespace quorvel
