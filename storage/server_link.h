#pragma once

// The road from the program to the server store, which is called through this
// table only. A program that starts on a file then never maps the PostgreSQL
// client (libpq with its TLS, Kerberos and LDAP libraries): the program loads it
// when it first needs the server (storage/server_link_loaded.cpp), while the
// tools and tests have it linked in (storage/server/).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "model/annotation.h"
#include "model/perio.h"
#include "storage/audit.h"
#include "storage/chart_change.h"
#include "storage/exam_lines.h"
#include "storage/history_lines.h"
#include "storage/server_login.h"

namespace quorvel {

class ServerStore;
struct CopyOptions;
struct CopyReport;

using HistoryAudit = std::unordered_map<std::int64_t, AuditRecord>;

// The table's entries, written once: the module's side (storage/server/
// server_link_table.cpp) and the caller's (ServerHandle) are both made from it,
// and the compiler holds each to ServerStore's own signature.
//
// CALL(name, self, signature): ServerStore::name on a `self&`, forwarded as it is.
// ADAPTED(name, self, signature): the same, but the caller shapes the result itself.
// FUNCTION(name, signature): a free function of the server's side.
#define QUORVEL_SERVER_LINK(CALL, ADAPTED, FUNCTION)                                               \
    FUNCTION(open_server_store, ServerStore*(const std::string& conninfo,                          \
                                             const std::string& password, bool set_up_schema))     \
    FUNCTION(close_server_store, void(ServerStore * store))                                        \
    CALL(_create_tables, ServerStore, void())                                                      \
    CALL(has_schema, ServerStore, bool())                                                          \
    CALL(get_or_create_session, ServerStore, std::int64_t(const std::string& session_name))        \
    CALL(find_session, ServerStore, std::optional<std::int64_t>(const std::string& session_name))  \
    CALL(save_annotations, ServerStore,                                                            \
         void(std::int64_t session_id, const AnnotationMap& annotations))                          \
    ADAPTED(                                                                                       \
        save_merged, ServerStore,                                                                  \
        AnnotationMap(std::int64_t session_id, const AnnotationMap& base,                          \
                      const AnnotationMap& mine, const std::optional<std::string>& action_label,   \
                      std::exception_ptr* history_failure))                                        \
    CALL(load_annotations, ServerStore, AnnotationMap(std::int64_t session_id))                    \
    CALL(list_sessions, ServerStore, std::vector<std::string>())                                   \
    CALL(add_history_entry, ServerStore,                                                           \
         void(std::int64_t session_id, const AnnotationMap& annotations,                           \
              const std::string& action_label))                                                    \
    CALL(get_history_entries, ServerStore, std::vector<HistoryEntry>(std::int64_t session_id))     \
    CALL(get_history_lines, ServerStore, HistoryLines(std::int64_t session_id))                    \
    CALL(get_history_lines_after, ServerStore,                                                     \
         HistoryLines(std::int64_t session_id, std::int64_t after_id))                             \
    CALL(history_member_count, ServerStore, std::size_t(std::int64_t history_id))                  \
    CALL(load_history_snapshot, ServerStore, AnnotationMap(std::int64_t history_id))               \
    CALL(location, ServerStore, std::string())                                                     \
    CALL(password, const ServerStore, const std::string&())                                        \
    CALL(get_history_audit, ServerStore, HistoryAudit(std::int64_t session_id))                    \
    CALL(verify_history, ServerStore, ChainCheck(std::int64_t session_id))                         \
    CALL(verify_all_histories, ServerStore, std::vector<ChainCheck>())                             \
    CALL(last_change, ServerStore, std::optional<AuditRecord>(std::int64_t session_id))            \
    CALL(listen, ServerStore, void())                                                              \
    CALL(socket, const ServerStore, int())                                                         \
    CALL(take_changes, ServerStore, std::vector<ChartChange>())                                    \
    CALL(connections_made, const ServerStore, std::uint64_t())                                     \
    CALL(save_in_doubt, const ServerStore, bool())                                                 \
    CALL(server_answers, const ServerStore, bool())                                                \
    CALL(given_up_after, const ServerStore, int())                                                 \
    CALL(person, ServerStore, std::string())                                                       \
    CALL(list_exams, ServerStore, std::vector<ExamLine>(std::int64_t session_id))                  \
    CALL(create_exam, ServerStore, std::int64_t(std::int64_t session_id, const perio::Exam& exam)) \
    CALL(load_exam, ServerStore, perio::Exam(std::int64_t exam_id))                                \
    CALL(save_exam_value, ServerStore,                                                             \
         perio::ExamChange(std::int64_t exam_id, const perio::ValueKey& key,                       \
                           const std::optional<std::string>& value))                               \
    CALL(exam_changes, ServerStore, std::vector<perio::ExamChange>(std::int64_t exam_id))          \
    CALL(exam_changed_after_finishing, ServerStore, bool(std::int64_t exam_id))                    \
    FUNCTION(copy_with_server, CopyReport(const std::string& from, const std::string& to,          \
                                          const CopyOptions& options))

// The pointer an entry on a store is held by: the store first, then the
// operation's own arguments.
template <typename Self, typename Signature>
struct ServerLinkEntry;
template <typename Self, typename R, typename... A>
struct ServerLinkEntry<Self, R(A...)> {
    using type = R (*)(Self&, A...);
};

struct ServerLink {
#define QUORVEL_LINK_FIELD(name, self, signature) ServerLinkEntry<self, signature>::type name;
#define QUORVEL_LINK_FUNCTION_FIELD(name, signature) std::add_pointer_t<signature> name;
    QUORVEL_SERVER_LINK(QUORVEL_LINK_FIELD, QUORVEL_LINK_FIELD, QUORVEL_LINK_FUNCTION_FIELD)
#undef QUORVEL_LINK_FIELD
#undef QUORVEL_LINK_FUNCTION_FIELD
};

// The table, loading the client first where it is not linked in. Throws
// std::runtime_error when it cannot be loaded.
const ServerLink& server_link();

}  // namespace quorvel
