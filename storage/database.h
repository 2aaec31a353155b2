#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/annotation.h"
#include "storage/audit.h"
#include "storage/server_link.h"

namespace quorvel {

class ServerStore;

struct HistoryEntry {
    std::int64_t id = 0;
    std::string edited_at;
    std::optional<std::string> action_label;  // null in the table gives none
    std::string snapshot_json;
};

// A chart's history as the history window lists it: ids, times and action
// labels, without the snapshots. Held compactly, so that a history of any length
// costs little memory and no copying as it grows: the times back to back in large
// blocks, each distinct label once.
class HistoryLines {
  public:
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    std::int64_t id(std::size_t n) const { return rows_[n].id; }
    std::string_view edited_at(std::size_t n) const;
    // None when the label is null.
    std::optional<std::string_view> action_label(std::size_t n) const;

    // Each distinct label once, in no particular order.
    std::size_t label_count() const { return labels_.size(); }
    std::string_view label(std::size_t n) const { return labels_[n]; }

    void add(std::int64_t id, std::string_view edited_at,
             std::optional<std::string_view> action_label);
    // Puts a row before all others: for rows newer than every row held.
    void add_front(std::int64_t id, std::string_view edited_at,
                   std::optional<std::string_view> action_label);

  private:
    static constexpr std::uint32_t NO_LABEL = UINT32_MAX;
    struct Row {
        std::int64_t id;
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t time_size;
        std::uint32_t label;  // index in labels_, or NO_LABEL for null
    };
    Row make_row(std::int64_t id, std::string_view edited_at,
                 std::optional<std::string_view> action_label);

    std::deque<Row> rows_;
    std::vector<std::string> blocks_;
    std::deque<std::string> labels_;  // a deque: the index's views stay valid
    std::unordered_map<std::string_view, std::uint32_t> label_index_;
};

// Whether a failure to add the history index, which only speeds up reading, is
// passed over: by the primary result code, so that extended codes count as their
// family.
bool is_ignored_upgrade_failure(const SQLite::Exception& e);

// SQLite's quick check of a database file, on a read-only connection of its own:
// it writes and makes nothing, not even a journal.
class DatabaseCheck {
  public:
    DatabaseCheck(const std::string& path, int busy_timeout_ms);

    // Throws SQLite::Exception: SQLITE_CORRUPT naming the first fault found,
    // SQLITE_INTERRUPT once interrupted, or what opening or reading gave.
    void run();
    // From any thread, before or while run() goes on.
    void interrupt();

  private:
    SQLite::Database conn_;
    std::atomic<bool> interrupted_{false};
};

// The outcome of a save merged with what was stored.
struct MergedSave {
    // The chart as it is now stored.
    AnnotationMap stored;
    // Why the history row could not be written; null when it was. The chart is
    // stored either way.
    std::exception_ptr history_failure;
};

// The one connection to the chart database. Every SQLite failure is thrown as
// SQLite::Exception.
class Database {
  public:
    static constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;
    struct ExistingFile {};

    // Opens (creating when missing) the file and sets up the schema.
    explicit Database(const std::string& path, int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);
    // Opens a file that exists, and neither makes nor writes anything: the schema
    // is left as it is (see has_complete_layout).
    Database(const std::string& path, int busy_timeout_ms, ExistingFile);
    // Keeps every chart on a PostgreSQL server instead (see ServerStore, which
    // takes both arguments); no file is made or read. `conn` is then an empty
    // in-memory connection, which the operations below do not use.
    struct OnServer {
        std::string conninfo;
        std::string password;
        // False: only connects, writing nothing (see has_complete_layout).
        bool set_up_schema = true;
    };
    explicit Database(const OnServer& server);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The server store behind this one, or none for a file.
    ServerStore* server() const { return server_.get(); }
    // The password the server store was opened with (typed by the user), for
    // another connection of this program to it; empty for a file or none given.
    std::string server_password() const;
    // Where the charts are, for the user: the file's path, or the server's
    // host:port/dbname (never a password).
    std::string location();

    // Creates what is missing of the schema, all in one transaction that waits for
    // other connections' locks; a file that has everything is only read. Throws
    // when a table lacks a column other than the four condition flags.
    void _create_tables();
    // Whether the schema has every table and column, the flags included; reading
    // only. Throws like _create_tables for a table of another layout.
    bool has_complete_layout();

    // Every writing operation first waits for the gate and throws what it holds;
    // reads do not wait. An empty gate lets writes through.
    void set_write_gate(std::shared_future<void> gate) { write_gate_ = std::move(gate); }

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
    // transaction that holds the file's write lock throughout, reads the stored
    // chart, stores merge(base, mine, stored) and its history row with the label.
    // `base` is the chart as this program last read or stored it. A failing history
    // row leaves the chart stored (see MergedSave); any other failure stores nothing.
    MergedSave save_merged(std::int64_t session_id, const AnnotationMap& base,
                           const AnnotationMap& mine, const std::string& action_label);
    // Changes between two calls when another connection has committed to the file
    // in between; this connection's own commits leave it as it is.
    std::int64_t data_version();
    // The chart's history rows with an id above `after_id`, newest first, without
    // their snapshots.
    HistoryLines get_history_lines_after(std::int64_t session_id, std::int64_t after_id);

    // The audit records of the chart's history rows, by history id; rows without
    // one are absent. The hashes are left empty: the window does not need them.
    std::unordered_map<std::int64_t, AuditRecord> get_history_audit(std::int64_t session_id);
    // The chain of the chart's history, checked against its rows; reading only.
    ChainCheck verify_history(std::int64_t session_id);
    // Every chart's, in the chooser's order.
    std::vector<ChainCheck> verify_all_histories();
    // The chart's newest history row's time (as recorded_at) and its signer, or
    // none when the chart has no history. A row without a record gives an empty
    // signer.
    std::optional<AuditRecord> last_change(std::int64_t session_id);

    SQLite::Database conn;

  private:
    void pass_write_gate() const;
    void _create_history_index();

    std::shared_future<void> write_gate_;
    std::unique_ptr<ServerStore, ServerStoreClose> server_;
};

}  // namespace quorvel
