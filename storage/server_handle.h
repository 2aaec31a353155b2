#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/annotation.h"
#include "storage/merged_save.h"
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
    // There is no file beneath, nor its counter of commits: std::logic_error.
    [[noreturn]] SQLite::Database& sqlite() const;
    [[noreturn]] std::int64_t data_version() const;

  private:
    const ServerLink* link_;
    ServerStore* store_;
};

}  // namespace quorvel
