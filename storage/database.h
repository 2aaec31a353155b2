#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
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

// SQLite's checks of a database file, on a read-only connection of its own:
// they write and make nothing, not even a journal.
class DatabaseCheck {
  public:
    DatabaseCheck(const std::string& path, int busy_timeout_ms);

    // The whole file's quick check. Throws SQLite::Exception: SQLITE_CORRUPT
    // naming the first fault found, SQLITE_INTERRUPT once interrupted or paused, or
    // what opening or reading gave.
    void run();
    // What a save writes into, each table with its indexes checked in full (every
    // index entry against its row): the chart names, the charts' markings and the
    // id counters. A few pages on any file. Throws like run().
    void run_on_save_tables();
    // From any thread, before or while a run goes on; every later run fails too.
    void interrupt();
    // From any thread: ends the run under way, if any, and the next one unless
    // resume() comes first.
    void pause();
    void resume();

  private:
    void throw_unless_ok(std::string result);

    SQLite::Database conn_;
    // Read by the progress handler, which sees a pause that came before the
    // statement started (sqlite3_interrupt then does nothing).
    struct Stop {
        std::atomic<bool> interrupted{false};
        std::atomic<bool> paused{false};
    } stop_;
};

// The whole-file check run behind the program's writes. The check's read lock
// would hold every commit back until it ends (minutes on a large cold file), so a
// write pauses it and the check starts again once no write is under way; damage
// found refuses every write from then on.
class CheckBehindWrites {
  public:
    CheckBehindWrites(const std::string& path, int busy_timeout_ms);
    CheckBehindWrites(const CheckBehindWrites&) = delete;
    CheckBehindWrites& operator=(const CheckBehindWrites&) = delete;

    // On the checking thread, once: returns when the whole file passed. Damage (or
    // another failure) refuses the writes and is thrown; SQLITE_INTERRUPT once
    // stopped.
    void run();
    // From any thread: ends run() without a verdict; writes go on.
    void stop();
    // What a refused write throws instead of the check's own failure.
    void refuse_writes(std::exception_ptr reason);

    // Held while a write goes on; the check waits meanwhile.
    class Turn {
      public:
        explicit Turn(CheckBehindWrites* check = nullptr) : check_(check) {}
        Turn(Turn&& other) noexcept : check_(other.check_) { other.check_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

      private:
        CheckBehindWrites* check_;
    };
    // Waits for the check to pause; throws why writes are refused.
    Turn begin_write();
    // How many writes came while the check was under way.
    int pauses() const { return pauses_; }

  private:
    void end_write();

    DatabaseCheck check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int writers_ = 0;
    bool checking_ = false;
    bool stopped_ = false;
    std::exception_ptr refused_;
    std::atomic<int> pauses_{0};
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

    // Opens (creating when missing) the file and sets up the schema, the history
    // of a file from before the records sealed.
    explicit Database(const std::string& path, int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);
    // The same, but the history is left to seal_chart (see unsealed_charts).
    struct SealLater {};
    Database(const std::string& path, int busy_timeout_ms, SealLater);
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
    void set_write_gate(std::shared_future<void> gate) { write_gate_ = std::move(gate); }
    // The file's check that runs behind the writes: each write pauses it, and once
    // it found damage every write throws why.
    void set_check_behind(std::shared_ptr<CheckBehindWrites> check) {
        check_behind_ = std::move(check);
    }
    const CheckBehindWrites* check_behind() const { return check_behind_.get(); }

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
    // The chain of the chart's history, checked against its rows; reading only,
    // but for a chart whose rows are still to be sealed (seal_chart).
    ChainCheck verify_history(std::int64_t session_id);
    // Every chart's, in the chooser's order.
    std::vector<ChainCheck> verify_all_histories();
    // The chart's newest history row's time (as recorded_at) and its signer, or
    // none when the chart has no history. A row without a record gives an empty
    // signer.
    std::optional<AuditRecord> last_change(std::int64_t session_id);

    // The file store's own connection, for tools and tests that look at the file
    // beneath; there is none on a server (std::logic_error).
    SQLite::Database& sqlite();

    SQLite::Database conn;

  private:
    [[nodiscard]] CheckBehindWrites::Turn pass_write_gate() const;
    void _create_history_index();

    std::shared_future<void> write_gate_;
    std::shared_ptr<CheckBehindWrites> check_behind_;
    // _create_tables found or left charts to seal.
    bool unsealed_ = false;
    std::unique_ptr<ServerStore, ServerStoreClose> server_;
};

}  // namespace quorvel
