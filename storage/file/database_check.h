#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

namespace quorvel {

// SQLite's checks of a database file, on a read-only connection of its own:
// they write and make nothing, not even a journal.
class DatabaseCheck {
  public:
    DatabaseCheck(const std::string& path, int busy_timeout_ms);

    // The whole file's quick check. Throws SQLite::Exception: SQLITE_CORRUPT
    // naming the first fault found, SQLITE_INTERRUPT once interrupted or paused, or
    // what opening or reading gave.
    void run();
    // What a save writes into, each table with its indexes checked in full (every
    // index entry against its row): the chart names, the charts' markings and the
    // id counters. A few pages on any file. Throws like run().
    void run_on_save_tables();
    // From any thread, before or while a run goes on; every later run fails too.
    void interrupt();
    // From any thread: ends the run under way, if any, and the next one unless
    // resume() comes first.
    void pause();
    void resume();

  private:
    void throw_unless_ok(std::string result);

    SQLite::Database conn_;
    // Read by the progress handler, which sees a pause that came before the
    // statement started (sqlite3_interrupt then does nothing).
    struct Stop {
        std::atomic<bool> interrupted{false};
        std::atomic<bool> paused{false};
    } stop_;
};

// The whole-file check run behind the program's writes. The check's read lock
// would hold every commit back until it ends (minutes on a large cold file), so a
// write pauses it and the check starts again once no write is under way; damage
// found refuses every write from then on.
class CheckBehindWrites {
  public:
    CheckBehindWrites(const std::string& path, int busy_timeout_ms);
    CheckBehindWrites(const CheckBehindWrites&) = delete;
    CheckBehindWrites& operator=(const CheckBehindWrites&) = delete;

    // On the checking thread, once: returns when the whole file passed. Damage (or
    // another failure) refuses the writes and is thrown; SQLITE_INTERRUPT once
    // stopped.
    void run();
    // From any thread: ends run() without a verdict; writes go on.
    void stop();
    // What a refused write throws instead of the check's own failure.
    void refuse_writes(std::exception_ptr reason);

    // Held while a write goes on; the check waits meanwhile.
    class Turn {
      public:
        explicit Turn(CheckBehindWrites* check = nullptr) : check_(check) {}
        Turn(Turn&& other) noexcept : check_(other.check_) { other.check_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

      private:
        CheckBehindWrites* check_;
    };
    // Waits for the check to pause; throws why writes are refused.
    Turn begin_write();
    // How many writes came while the check was under way.
    int pauses() const { return pauses_; }

  private:
    void end_write();

    DatabaseCheck check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int writers_ = 0;
    bool checking_ = false;
    bool stopped_ = false;
    std::exception_ptr refused_;
    std::atomic<int> pauses_{0};
};

}  // namespace quorvel
