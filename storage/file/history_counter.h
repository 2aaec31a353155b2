#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel {

// The file a connection has open, as SQLite names it: an absolute path.
std::string database_file(SQLite::Database& conn);

// Counts the members of history snapshots on a connection of its own, so that a
// thread other than the one of the program's Database can do it. It opens the
// file as it is and only reads: nothing is created, set up or written.
class HistoryCounter {
  public:
    // `keep_waiting` is asked, every few milliseconds, while another connection
    // holds a lock that a read needs; false ends the wait with SQLITE_BUSY.
    HistoryCounter(const std::string& path, std::function<bool()> keep_waiting);

    // Gives `each` the id and snapshot_member_count of every row of the session
    // with an id from `newest` down to `oldest`, newest first, until it returns
    // false. One statement, so one read transaction, as long as the calls last.
    // True when every such row was given.
    bool count(std::int64_t session_id, std::int64_t newest, std::int64_t oldest,
               const std::function<bool(std::int64_t id, std::size_t members)>& each);

  private:
    static int on_busy(void* counter, int attempts);

    SQLite::Database conn_;
    std::function<bool()> keep_waiting_;
};

}  // namespace quorvel
