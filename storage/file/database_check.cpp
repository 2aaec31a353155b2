#include "storage/file/database_check.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <chrono>

#include "storage/file/file_name.h"

namespace quorvel {

namespace {

// The save's tables; the history's are the bulk of a file and left to the whole check.
const char* const SAVE_TABLES[] = {"chart_sessions", "chart_annotations", "sqlite_sequence"};

}  // namespace

DatabaseCheck::DatabaseCheck(const std::string& path, int busy_timeout_ms)
    : conn_(file_name(path), SQLite::OPEN_READONLY, busy_timeout_ms) {
    // The check reads every page once: a large cache would only cost memory.
    conn_.exec("PRAGMA cache_size = -256");
    // Between statements' steps; within the check itself sqlite3_interrupt acts.
    sqlite3_progress_handler(
        conn_.getHandle(), 1,
        [](void* stop) {
            const auto* s = static_cast<const Stop*>(stop);
            return s->interrupted.load() || s->paused.load() ? 1 : 0;
        },
        &stop_);
}

void DatabaseCheck::throw_unless_ok(std::string result) {
    if (stop_.interrupted || stop_.paused) {
        // A check cut short may still have said "ok" of what it read.
        throw SQLite::Exception("the check was interrupted", SQLITE_INTERRUPT);
    }
    if (result == "ok") {
        return;
    }
    // The first line names the schema, the next the fault.
    const std::string prefix = "*** in database main ***\n";
    if (result.rfind(prefix, 0) == 0) {
        result.erase(0, prefix.size());
    }
    throw SQLite::Exception("the file is damaged: " + result, SQLITE_CORRUPT);
}

void DatabaseCheck::run() {
    throw_unless_ok(conn_.execAndGet("PRAGMA quick_check(1)").getString());
}

void DatabaseCheck::run_on_save_tables() {
    for (const char* table : SAVE_TABLES) {
        if (conn_.tableExists(table)) {
            throw_unless_ok(
                conn_.execAndGet(std::string("PRAGMA integrity_check(") + table + ")").getString());
        }
    }
}

void DatabaseCheck::interrupt() {
    stop_.interrupted = true;
    sqlite3_interrupt(conn_.getHandle());
}

void DatabaseCheck::pause() {
    stop_.paused = true;
    sqlite3_interrupt(conn_.getHandle());
}

void DatabaseCheck::resume() {
    stop_.paused = false;
}

CheckBehindWrites::CheckBehindWrites(const std::string& path, int busy_timeout_ms)
    : check_(path, busy_timeout_ms) {}

CheckBehindWrites::Turn::~Turn() {
    if (check_ != nullptr) {
        check_->end_write();
    }
}

void CheckBehindWrites::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return writers_ == 0 || stopped_; });
            if (stopped_) {
                throw SQLite::Exception("the check was stopped", SQLITE_INTERRUPT);
            }
            check_.resume();
            checking_ = true;
        }
        std::exception_ptr failure;
        bool passed = false;
        bool busy = false;
        try {
            check_.run();
            passed = true;
        } catch (const SQLite::Exception& e) {
            const int code = e.getErrorCode() & 0xff;
            // Paused for a write, or another program's write held the file longer
            // than the busy time: neither says anything of the file.
            busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
            if (code != SQLITE_INTERRUPT && !busy) {
                failure = std::current_exception();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        checking_ = false;
        if (failure && !stopped_) {
            refused_ = failure;
        }
        changed_.notify_all();
        if (stopped_) {
            throw SQLite::Exception("the check was stopped", SQLITE_INTERRUPT);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (passed) {
            return;
        }
        if (busy) {
            changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; });
        }
    }
}

void CheckBehindWrites::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    check_.interrupt();
    changed_.notify_all();
}

void CheckBehindWrites::refuse_writes(std::exception_ptr reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = std::move(reason);
}

CheckBehindWrites::Turn CheckBehindWrites::begin_write() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (refused_) {
        std::rethrow_exception(refused_);
    }
    ++writers_;
    if (checking_) {
        ++pauses_;
        check_.pause();
    }
    changed_.wait(lock, [&] { return !checking_; });
    if (refused_) {
        // Found while this write waited for the check to end.
        --writers_;
        changed_.notify_all();
        std::rethrow_exception(refused_);
    }
    return Turn(this);
}

void CheckBehindWrites::end_write() {
    std::lock_guard<std::mutex> lock(mutex_);
    --writers_;
    changed_.notify_all();
}

}  // namespace quorvel
