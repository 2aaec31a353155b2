#pragma once

// The road from the program to the server store, which is called through this
// table only. A program that starts on a file then never maps the PostgreSQL
// client (libpq with its TLS, Kerberos and LDAP libraries): the program loads it
// when it first needs the server (see app/server_link_loaded.cpp), while the
// tools and tests have it linked in.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/annotation.h"
#include "storage/audit.h"

namespace quorvel {

class ServerStore;
class HistoryLines;
struct HistoryEntry;
struct CopyOptions;
struct CopyReport;

// A change of a chart heard from the server.
struct ChartChange {
    std::int64_t session_id = 0;
    bool own = false;  // made on this store's own connection
};

// Whose password a server asks for, and where.
struct ServerLogin {
    std::string role;
    std::string server;  // host:port
    std::string dbname;
};

// One entry per ServerStore operation the program uses (see server_store.h for
// what each does), and copy_charts, which reaches a server as well.
struct ServerLink {
    ServerStore* (*open)(const std::string& conninfo, const std::string& password,
                         bool set_up_schema);
    void (*close)(ServerStore* store);

    void (*create_tables)(ServerStore& store);
    bool (*has_schema)(ServerStore& store);
    std::int64_t (*get_or_create_session)(ServerStore& store, const std::string& session_name);
    std::optional<std::int64_t> (*find_session)(ServerStore& store,
                                                const std::string& session_name);
    void (*save_annotations)(ServerStore& store, std::int64_t session_id,
                             const AnnotationMap& annotations);
    AnnotationMap (*save_merged)(ServerStore& store, std::int64_t session_id,
                                 const AnnotationMap& base, const AnnotationMap& mine,
                                 const std::string& action_label,
                                 std::exception_ptr* history_failure);
    AnnotationMap (*load_annotations)(ServerStore& store, std::int64_t session_id);
    std::vector<std::string> (*list_sessions)(ServerStore& store);
    void (*add_history_entry)(ServerStore& store, std::int64_t session_id,
                              const AnnotationMap& annotations, const std::string& action_label);
    std::vector<HistoryEntry> (*get_history_entries)(ServerStore& store, std::int64_t session_id);
    HistoryLines (*get_history_lines)(ServerStore& store, std::int64_t session_id);
    HistoryLines (*get_history_lines_after)(ServerStore& store, std::int64_t session_id,
                                            std::int64_t after_id);
    std::size_t (*history_member_count)(ServerStore& store, std::int64_t history_id);
    AnnotationMap (*load_history_snapshot)(ServerStore& store, std::int64_t history_id);
    std::string (*location)(ServerStore& store);
    const std::string& (*password)(const ServerStore& store);

    std::unordered_map<std::int64_t, AuditRecord> (*get_history_audit)(ServerStore& store,
                                                                       std::int64_t session_id);
    ChainCheck (*verify_history)(ServerStore& store, std::int64_t session_id);
    std::vector<ChainCheck> (*verify_all_histories)(ServerStore& store);
    std::optional<AuditRecord> (*last_change)(ServerStore& store, std::int64_t session_id);

    void (*listen)(ServerStore& store);
    int (*socket)(const ServerStore& store);
    std::vector<ChartChange> (*take_changes)(ServerStore& store);
    std::uint64_t (*connections_made)(const ServerStore& store);

    // Whether the failure is the server's request for a password (PasswordNeeded),
    // or a lost connection (pqxx::broken_connection, that request included).
    bool (*is_password_needed)(std::exception_ptr error);
    bool (*is_connection_lost)(std::exception_ptr error);
    // The log-in a failure asks a password for: PasswordNeeded's, or
    // PasswordRefused's (`refused` then true); none for any other failure.
    std::optional<ServerLogin> (*password_login)(std::exception_ptr error, bool& refused);
    // Whether the failure is the server's refusal of a right (SQLSTATE 42501).
    bool (*is_not_permitted)(std::exception_ptr error);
    bool (*save_in_doubt)(const ServerStore& store);
    bool (*server_answers)(const ServerStore& store);
    const std::string& (*role)(const ServerStore& store);
    int (*given_up_after)(const ServerStore& store);

    CopyReport (*copy_charts)(const std::string& from, const std::string& to,
                              const CopyOptions& options);
};

// The table, loading the client first where it is not linked in. Throws
// std::runtime_error when it cannot be loaded.
const ServerLink& server_link();
// The table when the client is there already, else none: asks without loading.
const ServerLink* loaded_server_link();

// Closes a store through the table.
struct ServerStoreClose {
    void operator()(ServerStore* store) const;
};

}  // namespace quorvel
