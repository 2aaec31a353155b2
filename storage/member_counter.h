#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "storage/history_lines.h"

namespace quorvel {

class HistoryCounter;
class ServerHandle;

// What a MemberCounter opens: the file, or the server with the password the
// store was opened with. Plain data, to be handed to another thread.
struct MemberCounterSource {
    struct File {
        std::string path;
    };
    struct Server {
        std::string conninfo;
        std::string password;
    };
    std::variant<File, Server> where;
};

// Counts the members of history snapshots on a connection of its own, so that a
// thread other than the one of the program's Database can do it. It only reads.
class MemberCounter {
  public:
    // `keep_waiting` is asked while another connection holds a lock that a read
    // of the file needs; false ends the wait with the store busy.
    MemberCounter(const MemberCounterSource& source, std::function<bool()> keep_waiting);
    ~MemberCounter();
    MemberCounter(const MemberCounter&) = delete;
    MemberCounter& operator=(const MemberCounter&) = delete;

    // Gives `each` the id and snapshot_member_count of the session's rows listed
    // in `lines` from `from` up to `to`, newest first, until it returns false; a
    // listed row no longer there may be left out. True when every row was given.
    bool count(std::int64_t session_id, const HistoryLines& lines, std::size_t from, std::size_t to,
               const std::function<bool(std::int64_t id, std::size_t members)>& each);

  private:
    std::variant<std::unique_ptr<HistoryCounter>, std::unique_ptr<ServerHandle>> counter_;
};

}  // namespace quorvel
