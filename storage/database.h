#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model/annotation.h"
#include "model/perio.h"
#include "storage/audit.h"
#include "storage/exam_lines.h"
#include "storage/file/file_errors.h"
#include "storage/file/file_store.h"
#include "storage/history_lines.h"
#include "storage/member_counter.h"
#include "storage/merged_save.h"
#include "storage/outside_changes.h"
#include "storage/server_handle.h"
#include "storage/store_errors.h"
#include "storage/write_gate.h"

namespace quorvel {

class ServerStore;

// The store behind a Database: the charts in a file, or on a server.
using Store = std::variant<FileStore, ServerHandle>;

// How a store is opened: a file as `opening` says, or a server (see
// ServerStore, which takes the string and the password).
struct FileOpening {
    std::string path;
    int busy_timeout_ms;
    FileStore::Opening opening = FileStore::Opening::seal_now;
};
struct ServerOpening {
    std::string conninfo;
    std::string password;
    // False: only connects, writing nothing (see has_complete_layout).
    bool set_up_schema = true;
};
using StoreOpening = std::variant<FileOpening, ServerOpening>;

// The one place the kind of store is chosen. A file store passes `gate` before
// the writes it makes of itself (see FileStore).
Store open_store(const StoreOpening& opening, const WriteGate& gate);

// The program's one road to its charts, whichever store holds them: each
// operation is the store's own. A damaged file, a store busy elsewhere, a lost
// connection, a password wanted and a refusal are thrown as the errors of
// storage/store_errors.h, the same from either store; any other failure as the
// store throws it (SQLite::Exception, the exceptions of ServerStore).
class Database {
  public:
    static constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;
    struct ExistingFile {};

    // Opens (creating when missing) the file and sets up the schema, the history
    // of a file from before the records sealed.
    explicit Database(const std::string& path, int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);
    // The same, but the history is left to seal_chart (see unsealed_charts).
    struct SealLater {};
    Database(const std::string& path, int busy_timeout_ms, SealLater);
    // Opens a file that exists, and neither makes nor writes anything: the schema
    // is left as it is (see has_complete_layout).
    Database(const std::string& path, int busy_timeout_ms, ExistingFile);
    // Keeps every chart on a PostgreSQL server instead; no file is made or read.
    using OnServer = ServerOpening;
    explicit Database(const OnServer& server);
    explicit Database(const StoreOpening& opening);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The server store behind this one, or none for a file: for tests that look
    // at the server's connection.
    ServerStore* server() const;
    // The password the store was opened with (typed by the user), for another
    // connection of this program to it; empty for a file or none given.
    std::string server_password() const;
    // Where the charts are, for the user: the file's path, or the server's
    // host:port/dbname (never a password).
    std::string location();

    // Creates what is missing of the schema, all in one transaction that waits for
    // other connections' locks; a file that has everything is only read. Throws
    // when a table lacks a column other than the four condition flags. The rows of
    // a file from before the records are left unsealed (unsealed_charts).
    void _create_tables();
    // Whether the schema has every table and column, the flags included; reading
    // only. Throws like _create_tables for a table of another layout.
    bool has_complete_layout();
    // Whether a chart can be read: every table and column but perhaps the
    // history's records, which an upgrade adds; reading only.
    bool has_chart_layout();

    // The charts of an upgraded file whose history rows have no records yet, in id
    // order; none for a file whose history is sealed (or on a server).
    std::vector<std::int64_t> unsealed_charts();
    // Seals the chart's rows from before the records, when still to do: each gets
    // a record without a signer, chained in id order. A save seals its own chart
    // first, so that its record chains on them.
    void seal_chart(std::int64_t session_id);

    // Every writing operation first waits for the gate and throws what it holds;
    // reads do not wait. An empty gate lets writes through.
    void set_write_gate(std::shared_future<void> gate) { gate_.set(std::move(gate)); }
    // The file's check that runs behind the writes: each write pauses it, and once
    // it found damage every write throws why. A file's only (std::bad_variant_access
    // on a server).
    void set_check_behind(std::shared_ptr<CheckBehindWrites> check);
    // None on a server.
    const CheckBehindWrites* check_behind() const;

    std::int64_t get_or_create_session(const std::string& session_name);
    // The chart's id, or none when there is no such chart; reading only.
    std::optional<std::int64_t> find_session(const std::string& session_name);
    void save_annotations(std::int64_t session_id, const AnnotationMap& annotations);
    AnnotationMap load_annotations(std::int64_t session_id);
    std::vector<std::string> list_sessions();
    void add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                           const std::string& action_label);
    std::vector<HistoryEntry> get_history_entries(std::int64_t session_id);
    // The same rows as get_history_entries, newest first, without their snapshots.
    HistoryLines get_history_lines(std::int64_t session_id);
    // snapshot_member_count of the row's snapshot; 0 when there is no such row.
    std::size_t history_member_count(std::int64_t history_id);
    AnnotationMap load_history_snapshot(std::int64_t history_id);

    // The autosave of a program that may share the chart with others: in one
    // transaction that holds the store's write lock throughout, reads the stored
    // chart, stores merge(base, mine, stored) and its history row with the label.
    // `base` is the chart as this program last read or stored it. A failing history
    // row leaves the chart stored (see MergedSave); any other failure stores nothing.
    MergedSave save_merged(std::int64_t session_id, const AnnotationMap& base,
                           const AnnotationMap& mine, const std::string& action_label);
    // A file's: changes between two calls when another connection has committed
    // to the file in between; this connection's own commits leave it as it is. A
    // server announces its changes instead (std::logic_error).
    std::int64_t data_version();
    // The chart's history rows with an id above `after_id`, newest first, without
    // their snapshots.
    HistoryLines get_history_lines_after(std::int64_t session_id, std::int64_t after_id);

    // The audit records of the chart's history rows, by history id; rows without
    // one are absent. The hashes are left empty: the window does not need them.
    std::unordered_map<std::int64_t, AuditRecord> get_history_audit(std::int64_t session_id);
    // The chain of the chart's history, checked against its rows; reading only,
    // but for a chart whose rows are still to be sealed (seal_chart).
    ChainCheck verify_history(std::int64_t session_id);
    // Every chart's, in the chooser's order.
    std::vector<ChainCheck> verify_all_histories();
    // The chart's newest history row's time (as recorded_at) and its signer, or
    // none when the chart has no history. A row without a record gives an empty
    // signer.
    std::optional<AuditRecord> last_change(std::int64_t session_id);

    // The person this program's change records name (the examiner of an exam
    // it starts): the login on a file, the server's user on a server.
    std::string person();

    // The chart's periodontal exams, newest first (by taken_at, then id).
    std::vector<ExamLine> list_exams(std::int64_t session_id);
    // Makes an exam of the chart with `exam`'s time, examiner, note, finished and
    // every value that is not empty, each recorded as a change; its id.
    std::int64_t create_exam(std::int64_t session_id, const perio::Exam& exam);
    // The exam as stored now; std::out_of_range when there is none.
    perio::Exam load_exam(std::int64_t exam_id);
    // Stores one value and its change in one transaction (the old value as
    // stored at that moment, so that two programs on one exam lose nothing of
    // each other's), signed in the chart's change records; the change as stored.
    // std::invalid_argument for a key or value an exam cannot hold.
    perio::ExamChange save_exam_value(std::int64_t exam_id, const perio::ValueKey& key,
                                      const std::optional<std::string>& value);
    // Every change of the exam, in the order made.
    std::vector<perio::ExamChange> exam_changes(std::int64_t exam_id);
    // Whether any change of the exam was made while it was finished; asked
    // per line of an exam list, so without reading the changes.
    bool exam_changed_after_finishing(std::int64_t exam_id);

    // Other programs' changes. watch_outside_changes says where they show first
    // (a socket or a file), taking `seen` (changes_mark(), taken before the shown
    // chart was read) as what was seen last; each take_outside_changes then tells
    // what changed since the last, the shown chart read again when it may have.
    // Throws ConnectionLost when the connection is found lost.
    std::optional<std::int64_t> changes_mark();
    ChangeWatch watch_outside_changes(std::optional<std::int64_t> seen);
    OutsideChanges take_outside_changes(std::int64_t shown_chart);
    // Whether the store connected anew since the last look (look again), and
    // whether its connection is gone; neither for a file.
    bool connected_again() const;
    bool connection_lost() const;
    // Whether a new connection can be made now: made and closed, without
    // touching this store's own, so that another thread may ask meanwhile.
    bool store_answers() const;
    // Connects and listens again after a lost connection.
    void listen_again();
    // The store's limit over a whole command in seconds when the last command was
    // given up on at it; else 0.
    int given_up_after() const;
    // Whether the last save's commit was cut off, its outcome unknown until the
    // next save asks.
    bool save_in_doubt() const;

    // What a MemberCounter opens to count this store's history on another thread.
    MemberCounterSource counter_source();
    // Whether the charts are kept in the file `path`.
    bool is_kept_in(const std::string& path);
    // What a copy of every chart reads ("Back Up…"): the file, or the server's
    // connection string (with server_password()).
    std::string copy_source();
    // Whether the charts are kept on this computer.
    bool keeps_charts_locally() const;

    // The file store's own connection, for tools and tests that look at the file
    // beneath; there is none on a server (std::logic_error).
    SQLite::Database& sqlite();

  private:
    // The one dispatch: `call` on whichever store this is.
    template <typename Call>
    decltype(auto) on_store(Call&& call) {
        try {
            return std::visit(std::forward<Call>(call), store_);
        } catch (const SQLite::Exception& e) {
            throw_as_store_error(e);
        }
    }

    template <typename Call>
    decltype(auto) on_store(Call&& call) const {
        return std::visit(std::forward<Call>(call), store_);
    }

    WriteGate gate_;
    Store store_;
};

}  // namespace quorvel
