#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pqxx/basic_connection>
#include <pqxx/connection_base>
#include <pqxx/except>

#include "model/annotation.h"
#include "model/perio.h"
#include "storage/audit.h"
#include "storage/chart_change.h"
#include "storage/exam_lines.h"
#include "storage/history_lines.h"
#include "storage/server/conninfo.h"
#include "storage/server_login.h"

// The lock a chart's history chain is extended under (by the server's signing
// trigger), which a save and a copy take first: SQL calling it on the chart id
// `id`, an SQL expression of type bigint.
#define QUORVEL_CHART_LOCK(id) "pg_advisory_xact_lock(1366650738, ((" id ") & 2147483647)::int)"
// The lock an exam's chain of changes is extended under, the same way.
#define QUORVEL_EXAM_LOCK(id) "pg_advisory_xact_lock(1366650739, ((" id ") & 2147483647)::int)"

namespace quorvel {

// The server asks for a password and none was given (in the string, PGPASSWORD,
// the password file or a service file). The message is libpq's. Ask the user and
// open the store again with the answer as `password`.
class PasswordNeeded : public pqxx::broken_connection {
  public:
    PasswordNeeded(const std::string& message, ServerLogin login)
        : pqxx::broken_connection(message), login(std::move(login)) {}
    ServerLogin login;  // whose password, where
};

// The server refused the password given (a wrong one), with libpq's message.
class PasswordRefused : public pqxx::broken_connection {
  public:
    PasswordRefused(const std::string& message, ServerLogin login)
        : pqxx::broken_connection(message), login(std::move(login)) {}
    ServerLogin login;
};

// The charts kept on a PostgreSQL server: the same operations and results as
// the file store (Database), for any number of workstations at once. Every
// failure is thrown: the server's and libpq's as pqxx exceptions with libpq's
// message, a text holding NUL (which the server cannot store) as
// std::invalid_argument, a save to a chart that does not exist as
// std::runtime_error.
//
// Faults: every statement gives up on the server after 8 seconds (unless the
// string or libpq's variables say otherwise), a statement waiting for a lock
// included, with the server's message; the store stays usable afterwards. A
// whole command, connecting again included, gives up on the client 2 seconds
// after that time-out (10 s by default): a server that never answers at all
// (frozen) then fails the command as a lost connection (pqxx::broken_connection),
// by a thread of the store's own that shuts the socket, or while connecting
// with "timeout expired". A
// connection found lost is made again by itself at the next command; one that
// breaks during a command fails that command. A save whose commit was cut off
// throws pqxx::in_doubt_error (or pqxx::broken_connection); the next
// save_merged first asks the server whether it was stored (a row per store in
// chart_save_tokens, written in the save's transaction), so that a save
// retried with the same base stores its change once, on top of what the
// cut-off save stored when it was stored. A role limited to the chart tables
// needs the same rights on chart_save_tokens, and SELECT on perio_exams,
// perio_values and perio_changes for the exams (which the server's own
// functions write); without it, its charts are verified without their exams.
class ServerStore {
  public:
    // The channel that changes of chart_annotations and chart_history are
    // announced on, with the chart id as payload.
    static constexpr const char* CHANNEL = "quorvel_chart";

    // Connects and creates the schema when any of it is missing. A `password`
    // (say, typed by the user after PasswordNeeded) is given to libpq with the
    // string and kept in this object's memory only; empty: none added.
    // Without `set_up_schema` it only connects: nothing is written until
    // _create_tables.
    explicit ServerStore(const std::string& conninfo, const std::string& password = {},
                         bool set_up_schema = true);
    ~ServerStore();
    ServerStore(const ServerStore&) = delete;
    ServerStore& operator=(const ServerStore&) = delete;

    void _create_tables();
    // Whether every table, index, function and trigger of the schema is there;
    // reading only.
    bool has_schema();

    std::int64_t get_or_create_session(const std::string& session_name);
    // The chart's id, or none when there is no such chart; reading only.
    std::optional<std::int64_t> find_session(const std::string& session_name);
    // Replaces the chart's rows with `annotations`, as the file store does.
    void save_annotations(std::int64_t session_id, const AnnotationMap& annotations);
    // Puts this program's change (`mine` against `base`, the chart as last read)
    // on top of what is stored, with the chart locked, and gives back the chart as
    // stored. With an action label, the history row of the stored chart is
    // written in the same transaction. After a cut-off commit, the same call
    // again (same base and map) stores nothing twice: when the first was stored,
    // it writes nothing and gives back the chart as stored. Given
    // `history_failure`, a history row that the server refuses (or a label it
    // cannot store) leaves the chart stored without it, its failure put there, as
    // the file store does; without, the whole save fails.
    AnnotationMap save_merged(std::int64_t session_id, const AnnotationMap& base,
                              const AnnotationMap& mine,
                              const std::optional<std::string>& action_label = std::nullopt,
                              std::exception_ptr* history_failure = nullptr);
    AnnotationMap load_annotations(std::int64_t session_id);
    std::vector<std::string> list_sessions();
    void add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                           const std::string& action_label);
    std::vector<HistoryEntry> get_history_entries(std::int64_t session_id);
    HistoryLines get_history_lines(std::int64_t session_id);
    // The rows with an id above `after_id`, newest first (ids start at 1).
    HistoryLines get_history_lines_after(std::int64_t session_id, std::int64_t after_id);
    std::size_t history_member_count(std::int64_t history_id);
    AnnotationMap load_history_snapshot(std::int64_t history_id);

    // As Database's: the records are written by the server's own trigger.
    std::unordered_map<std::int64_t, AuditRecord> get_history_audit(std::int64_t session_id);
    ChainCheck verify_history(std::int64_t session_id);
    std::vector<ChainCheck> verify_all_histories();
    std::optional<AuditRecord> last_change(std::int64_t session_id);

    // The periodontal exams (server_exams.cpp), as Database's; person() is the
    // role the store logged in as, the one the server signs its changes with.
    std::string person();
    std::vector<ExamLine> list_exams(std::int64_t session_id);
    std::int64_t create_exam(std::int64_t session_id, const perio::Exam& exam);
    perio::Exam load_exam(std::int64_t exam_id);
    perio::ExamChange save_exam_value(std::int64_t exam_id, const perio::ValueKey& key,
                                      const std::optional<std::string>& value);
    std::vector<perio::ExamChange> exam_changes(std::int64_t exam_id);
    bool exam_changed_after_finishing(std::int64_t exam_id);

    // The password given to the constructor (typed by the user), for another
    // connection of this program to the same server; empty when none was.
    const std::string& password() const { return password_; }

    // Where the charts are, for the user: "host:port/dbname", never a password.
    std::string location();

    // Starts listening for chart changes. Afterwards the connection's socket
    // becomes readable when a change is announced; take_changes then gives them
    // without blocking. A new connection (after a lost one) listens again.
    void listen();
    // The connection's socket, or -1 while there is none. A new connection has
    // a new socket.
    int socket() const;
    // The changes heard since the last call, each chart once, oldest first.
    // Throws pqxx::broken_connection when the connection was lost.
    std::vector<ChartChange> take_changes();
    // How many connections were made so far: when it grows, announcements sent
    // in between are gone, and what is shown must be read again.
    std::uint64_t connections_made() const { return connections_made_; }
    // Whether a new connection with this store's settings can be made now, within
    // the command's time limit: made and closed again, without touching the
    // store's own connection, so that another thread may ask while the store
    // is in use.
    bool server_answers() const;
    // The store's limit over a whole command in seconds when the last command
    // was given up on at it (the socket shut, or not connected in time); else 0.
    int given_up_after() const;
    // The role the store logged in as.
    const std::string& role() const { return role_; }

    // Whether the last save's commit was cut off and the server has not been
    // asked yet whether it was stored (the next save_merged asks).
    bool save_in_doubt() const { return pending_.has_value(); }

    // The connection, made again first when the last one was lost (a command
    // that meets the loss fails; the next one connects again).
    pqxx::connection_base& connection();

  private:
    class Receiver;
    class Connector;
    class Watchdog;
    // Marks one command of the store's while it lives: its deadline is set by
    // the outermost one.
    class Command {
      public:
        explicit Command(ServerStore& store);
        ~Command();
        Command(const Command&) = delete;
        Command& operator=(const Command&) = delete;

      private:
        ServerStore& store_;
    };
    // The connection, made again when lost, with the watchdog armed on its
    // socket until this goes.
    class Watched {
      public:
        explicit Watched(ServerStore& store);
        ~Watched();
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;

      private:
        ServerStore& store_;
        Command command_;  // before the connection: connecting is timed too

      public:
        pqxx::connection_base& conn;
    };
    using Connection = pqxx::basic_connection_base<Connector>;
    // A save whose commit was cut off, with the arguments it was called with.
    struct Pending {
        std::int64_t session_id;
        std::int64_t save;
        AnnotationMap base, mine;
    };
    // After a cut-off save that was stored: saves of that chart from `base`
    // merge from `from` instead, the map that save put on top.
    struct Rebase {
        std::int64_t session_id;
        AnnotationMap base, from;
    };
    bool lost();
    bool pending_was_stored();
    void write_rows(pqxx::transaction_base& tx, std::int64_t session_id,
                    const AnnotationMap& annotations);
    // The rows inserted (none deleted); with a label, the history row of
    // `annotations` too, in the same statement.
    void insert_rows(pqxx::transaction_base& tx, std::int64_t session_id,
                     const AnnotationMap& annotations, const std::string* action_label);
    void lock_chart(pqxx::transaction_base& tx, std::int64_t session_id);
    // The exams' statements on a new connection, and the first fault of a
    // chart's exams, read in the caller's transaction.
    static void prepare_exam_statements(pqxx::connection_base& conn);
    static std::optional<ExamFault> check_exams(pqxx::transaction_base& tx,
                                                std::int64_t session_id);

    std::string connection_string_;
    std::string password_;
    std::string role_;
    std::string client_token_;  // this store's row in chart_save_tokens
    std::int64_t saves_ = 0;
    std::optional<Pending> pending_;
    std::optional<Rebase> rebase_;
    std::chrono::milliseconds limit_{0};  // of a whole command; zero: none
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // of the command under way
    int commands_ = 0;                                               // nested Command scopes
    bool connect_given_up_ = false;       // the last command's connecting ran out of time
    std::unique_ptr<Watchdog> watchdog_;  // before conn_: goes after it
    std::unique_ptr<Connection> conn_;
    std::uint64_t connections_made_ = 0;
    bool listening_ = false;
    std::unique_ptr<Receiver> receiver_;  // after conn_: goes first
    std::vector<ChartChange> heard_;
};

}  // namespace quorvel
