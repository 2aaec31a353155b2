#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/annotation.h"
#include "storage/member_counter.h"
#include "storage/merged_save.h"
#include "storage/outside_changes.h"
#include "storage/server_link.h"

namespace SQLite {
class Database;
}

namespace quorvel {

// The server store as Database holds it: opened and closed through the table,
// each operation the table's entry of the same name. What a file store has and a
// server has not (its SQLite file, its sealing) is answered here as a server
// answers it.
class ServerHandle {
  public:
    // Connects (see ServerStore): loads the server's module first where needed.
    ServerHandle(const std::string& conninfo, const std::string& password, bool set_up_schema);
    ~ServerHandle();
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;

    ServerStore* store() const { return store_; }

#define QUORVEL_HANDLE_CALL(name, self, signature)          \
    template <typename... A>                                \
    decltype(auto) name(A&&... a) const {                   \
        return link_->name(*store_, std::forward<A>(a)...); \
    }
#define QUORVEL_HANDLE_SKIP(...)
    QUORVEL_SERVER_LINK(QUORVEL_HANDLE_CALL, QUORVEL_HANDLE_SKIP, QUORVEL_HANDLE_SKIP)
#undef QUORVEL_HANDLE_CALL
#undef QUORVEL_HANDLE_SKIP

    // The server writes the history row in the save's own transaction.
    MergedSave save_merged(std::int64_t session_id, const AnnotationMap& base,
                           const AnnotationMap& mine, const std::string& action_label) const;

    // The schema is one piece on a server: there is no partial layout.
    bool has_complete_layout() const {
        return has_schema();
    }
    bool has_chart_layout() const {
        return has_schema();
    }
    // A server's history is sealed by its trigger as it is written.
    std::vector<std::int64_t> unsealed_charts() const {
        return {};
    }
    void seal_chart(std::int64_t) const {}
    // Changes by others are announced on the connection's socket (see Database).
    std::optional<std::int64_t> changes_mark() const {
        return std::nullopt;
    }
    ChangeWatch watch_outside_changes(std::optional<std::int64_t> seen);
    OutsideChanges take_outside_changes(std::int64_t shown_chart);
    bool connected_again() const {
        return connections_made() != seen_connections_;
    }
    bool connection_lost() const {
        return socket() < 0;
    }
    bool store_answers() const {
        return server_answers();
    }
    void listen_again() const {
        listen();
    }

    MemberCounterSource counter_source() const {
        return {MemberCounterSource::Server{conninfo_, password()}};
    }
    // No file of this computer holds the charts.
    bool is_kept_in(const std::string&) const {
        return false;
    }
    const std::string& copy_source() const {
        return conninfo_;
    }
    bool keeps_charts_locally() const {
        return false;
    }

    // There is no file beneath, nor its counter of commits: std::logic_error.
    [[noreturn]] SQLite::Database& sqlite() const;
    [[noreturn]] std::int64_t data_version() const;

  private:
    const ServerLink* link_;
    ServerStore* store_;
    std::string conninfo_;
    // As the last look for changes found them.
    std::uint64_t seen_connections_ = 0;
};

}  // namespace quorvel
