/*
 * Reads history snapshots from an SQLite file and hands each row's id and member count to a
 * callback. While a lock blocks a read, SQLite calls on_busy, which asks keep_waiting_ whether to
 * sleep and retry. Failed statements throw out of count, so a false return means only that the
 * callback ended it.
 */
#include "storage/file/history_counter.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "storage/snapshot.h"

namespace quorvel {

std::string database_file(SQLite::Database& conn) {
    const char* name = sqlite3_db_filename(conn.getHandle(), "main");
    return name == nullptr ? std::string() : std::string(name);
}

HistoryCounter::HistoryCounter(const std::string& path, std::function<bool()> keep_waiting)
    : conn_(path, SQLite::OPEN_READWRITE), keep_waiting_(std::move(keep_waiting)) {
    // SQLite keeps this raw pointer, so the object must stay at one address while the connection
    // is open.
    sqlite3_busy_handler(conn_.getHandle(), &HistoryCounter::on_busy, this);
}

int HistoryCounter::on_busy(void* counter, int attempts) {
    if (!static_cast<HistoryCounter*>(counter)->keep_waiting_()) {
        return 0;
    }
    // Quick at first, for a writer about to commit; then gently, for a long lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempts < 10 ? 1 : 10));
    return 1;
}

bool HistoryCounter::count(std::int64_t session_id, std::int64_t newest, std::int64_t oldest,
                           const std::function<bool(std::int64_t id, std::size_t members)>& each) {
    SQLite::Statement select(conn_,
                             "SELECT id, snapshot_json FROM chart_history "
                             "WHERE session_id = ? AND id BETWEEN ? AND ? ORDER BY id DESC");
    select.bind(1, session_id);
    select.bind(2, oldest);
    select.bind(3, newest);
    while (select.executeStep()) {
        const SQLite::Column snapshot = select.getColumn(1);
        // The view borrows SQLite's buffer, which the next step invalidates, so the members are
        // counted before moving on.
        const std::string_view text(snapshot.getText(),
                                    static_cast<std::size_t>(snapshot.getBytes()));
        if (!each(select.getColumn(0).getInt64(), snapshot_member_count(text))) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvel
