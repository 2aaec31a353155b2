#include "storage/file/file_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/file/file_name.h"
#include "storage/file/history_counter.h"
#include "storage/merge.h"
#include "storage/snapshot.h"

namespace quorvel {

namespace {

const char* const CREATE_SESSIONS =
    "CREATE TABLE IF NOT EXISTS chart_sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_name TEXT UNIQUE NOT NULL, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

const char* const CREATE_ANNOTATIONS =
    "CREATE TABLE IF NOT EXISTS chart_annotations ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL, "
    "item_key TEXT NOT NULL, "
    "item_type TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "wobbly INTEGER NOT NULL DEFAULT 0, "
    "filled INTEGER NOT NULL DEFAULT 0, "
    "cavity INTEGER NOT NULL DEFAULT 0, "
    "painful INTEGER NOT NULL DEFAULT 0, "
    "note TEXT, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE(session_id, item_key), "
    "FOREIGN KEY(session_id) REFERENCES chart_sessions(id) ON DELETE CASCADE)";

const char* const CREATE_HISTORY =
    "CREATE TABLE IF NOT EXISTS chart_history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL, "
    "edited_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "action_label TEXT, "
    "snapshot_json TEXT NOT NULL, "
    "FOREIGN KEY(session_id) REFERENCES chart_sessions(id) ON DELETE CASCADE)";

// One record per history row, beside the three tables: a program that knows
// only those reads and writes the file as before, and its rows have none.
const char* const CREATE_AUDIT =
    "CREATE TABLE IF NOT EXISTS chart_history_audit ("
    "history_id INTEGER PRIMARY KEY, "
    "session_id INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, "
    "previous_id INTEGER NOT NULL DEFAULT 0, "
    "person TEXT NOT NULL, "
    "workstation TEXT NOT NULL, "
    "client_address TEXT NOT NULL DEFAULT '', "
    "recorded_at TEXT NOT NULL, "
    "hash BLOB NOT NULL)";

// The charts whose history rows have no records yet: an upgraded file's rows are
// sealed chart by chart behind the window (or by a chart's first save), and the
// table goes with the last of them.
const char* const CREATE_UNSEALED =
    "CREATE TABLE IF NOT EXISTS chart_history_unsealed (session_id INTEGER PRIMARY KEY)";
const char* const LIST_UNSEALED =
    "INSERT OR IGNORE INTO chart_history_unsealed (session_id) SELECT s.id FROM chart_sessions s "
    "WHERE EXISTS (SELECT 1 FROM chart_history h WHERE h.session_id = s.id)";

// Serves the history window's listing from the index alone, in its order,
// without reading the snapshots beside each row.
const char* const CREATE_HISTORY_INDEX =
    "CREATE INDEX IF NOT EXISTS chart_history_by_session "
    "ON chart_history (session_id, id, edited_at, action_label)";

// The periodontal exams, beside the chart's tables: an exam's values as they
// stand (an empty value has no row), and every change made to them, each signed
// in a chain of the exam's own.
const char* const CREATE_PERIO_EXAMS =
    "CREATE TABLE IF NOT EXISTS perio_exams ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL REFERENCES chart_sessions(id), "
    "taken_at TEXT NOT NULL, "
    "examiner TEXT NOT NULL)";
const char* const CREATE_PERIO_VALUES =
    "CREATE TABLE IF NOT EXISTS perio_values ("
    "exam_id INTEGER NOT NULL REFERENCES perio_exams(id), "
    "tooth INTEGER NOT NULL, "
    "field TEXT NOT NULL, "
    "part INTEGER NOT NULL, "
    "value TEXT NOT NULL, "
    "PRIMARY KEY (exam_id, tooth, field, part))";
const char* const CREATE_PERIO_CHANGES =
    "CREATE TABLE IF NOT EXISTS perio_changes ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "exam_id INTEGER NOT NULL REFERENCES perio_exams(id), "
    "seq INTEGER NOT NULL, "
    "tooth INTEGER NOT NULL, "
    "field TEXT NOT NULL, "
    "part INTEGER NOT NULL, "
    "old_value TEXT, "
    "new_value TEXT, "
    "changed_at TEXT NOT NULL, "
    "to_finished INTEGER NOT NULL DEFAULT 0, "
    "person TEXT NOT NULL, "
    "workstation TEXT NOT NULL, "
    "client_address TEXT NOT NULL, "
    "hash BLOB NOT NULL, "
    "UNIQUE (exam_id, seq))";

// Files of an earlier layout lack these; they are added at the end of the table.
const char* const FLAG_COLUMNS[] = {"wobbly", "filled", "cavity", "painful"};

std::string text_or_empty(const SQLite::Column& column) {
    return column.isNull() ? std::string() : column.getString();
}

// The columns that every file has; files of an earlier layout lack the four
// flags, which the upgrade adds.
struct TableColumns {
    const char* table;
    const char* create;
    std::vector<const char*> columns;
};

const TableColumns TABLES[] = {
    {"chart_sessions", CREATE_SESSIONS, {"id", "session_name", "created_at"}},
    {"chart_annotations",
     CREATE_ANNOTATIONS,
     {"id", "session_id", "item_key", "item_type", "status", "note", "created_at"}},
    {"chart_history",
     CREATE_HISTORY,
     {"id", "session_id", "edited_at", "action_label", "snapshot_json"}},
    {"chart_history_audit",
     CREATE_AUDIT,
     {"history_id", "session_id", "seq", "previous_id", "person", "workstation", "client_address",
      "recorded_at", "hash"}},
};

// The exams' tables: a file from before them is read as before, and gets them
// with the next set-up.
const TableColumns PERIO_TABLES[] = {
    {"perio_exams", CREATE_PERIO_EXAMS, {"id", "session_id", "taken_at", "examiner"}},
    {"perio_values", CREATE_PERIO_VALUES, {"exam_id", "tooth", "field", "part", "value"}},
    {"perio_changes",
     CREATE_PERIO_CHANGES,
     {"id", "exam_id", "seq", "tooth", "field", "part", "old_value", "new_value", "changed_at",
      "to_finished", "person", "workstation", "client_address", "hash"}},
};

struct Layout {
    bool perio_present = true;
    bool tables_present = true;
    int missing_tables = 0;
    std::vector<const char*> missing_flags;
    bool history_index = false;
    bool audit_present = true;
    bool unsealed = false;  // charts wait for their rows' records

    bool complete() const { return tables_present && perio_present && missing_flags.empty(); }
    // Everything a chart is read from: only the history's records may be missing.
    bool charts_complete() const {
        return missing_flags.empty() && (tables_present || (!audit_present && missing_tables == 1));
    }
};

// What the file's schema has, by reading alone. A table of that name whose
// columns are not ours is another program's: refused, never changed.
Layout read_layout(SQLite::Database& conn) {
    Layout layout;
    SQLite::Statement columns(conn, "SELECT name FROM pragma_table_info(?)");
    for (const TableColumns& t : TABLES) {
        columns.bind(1, t.table);
        std::vector<std::string> present;
        while (columns.executeStep()) {
            present.push_back(columns.getColumn(0).getString());
        }
        columns.reset();
        const auto has = [&](const char* name) {
            return std::find(present.begin(), present.end(), name) != present.end();
        };
        if (present.empty()) {
            layout.tables_present = false;
            ++layout.missing_tables;
            if (std::string(t.table) == "chart_history_audit") {
                layout.audit_present = false;
            }
            continue;
        }
        for (const char* column : t.columns) {
            if (!has(column)) {
                throw SQLite::Exception(std::string("the table ") + t.table + " has no column " +
                                            column +
                                            ": the file is not a chart database of this program",
                                        SQLITE_NOTADB);
            }
        }
        if (std::string(t.table) == "chart_annotations") {
            for (const char* flag : FLAG_COLUMNS) {
                if (!has(flag)) {
                    layout.missing_flags.push_back(flag);
                }
            }
        }
    }
    for (const TableColumns& t : PERIO_TABLES) {
        columns.bind(1, t.table);
        std::vector<std::string> present;
        while (columns.executeStep()) {
            present.push_back(columns.getColumn(0).getString());
        }
        columns.reset();
        if (present.empty()) {
            layout.perio_present = false;
            continue;
        }
        for (const char* column : t.columns) {
            if (std::find(present.begin(), present.end(), column) == present.end()) {
                throw SQLite::Exception(std::string("the table ") + t.table + " has no column " +
                                            column +
                                            ": the file is not a chart database of this program",
                                        SQLITE_NOTADB);
            }
        }
    }
    layout.history_index =
        conn.execAndGet(
                "SELECT count(*) FROM sqlite_master WHERE name = 'chart_history_by_session'")
            .getInt() != 0;
    layout.unsealed = conn.tableExists("chart_history_unsealed");
    return layout;
}

// A database file made here is readable by its owner alone (SQLite gives its
// journal the same mode); an existing file keeps its mode.
std::string create_private_file(const std::string& path) {
    const std::string name = file_name(path);
    if (name.empty() || name == ":memory:") {
        return name;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Exactly 0600 even under an odd umask. Where the file system refuses modes
        // the file is still no wider than 0600. An empty file is an empty database.
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    // Any other outcome (the file exists, or cannot be made) is SQLite's to report.
    return name;
}

// A text column where SQLite holds it, without a copy; valid until the
// statement steps on.
std::string_view column_text(const SQLite::Column& column) {
    return std::string_view(column.getText(), static_cast<std::size_t>(column.getBytes()));
}

// A commit is the deletion of the rollback journal; unless the folder is synced
// after it, a power loss can bring the journal back and the next start rolls a
// save back that was reported as done.
void make_commits_durable(SQLite::Database& conn) {
    conn.exec("PRAGMA synchronous = EXTRA");
}

std::optional<std::string_view> optional_text(const SQLite::Column& column) {
    return column.isNull() ? std::nullopt : std::optional<std::string_view>(column_text(column));
}

std::string_view column_bytes(const SQLite::Column& column) {
    return std::string_view(static_cast<const char*>(column.getBlob()),
                            static_cast<std::size_t>(column.getBytes()));
}

// The chart's newest record: the next one chains on it, past any rows a program
// knowing only the three tables wrote since.
struct ChainEnd {
    std::int64_t history_id = 0, seq = 0;
    std::string hash;
};

// The name the chain hashes; '' for a chart that is not there.
std::string chart_name_of(SQLite::Database& conn, std::int64_t session_id) {
    SQLite::Statement name(conn, "SELECT session_name FROM chart_sessions WHERE id = ?");
    name.bind(1, session_id);
    return name.executeStep() ? text_or_empty(name.getColumn(0)) : std::string();
}

// Found through the history's own index, newest row first: an index of the
// records' own would be one more page to write at every save.
ChainEnd chain_end(SQLite::Database& conn, std::int64_t session_id) {
    SQLite::Statement select(conn,
                             "SELECT a.history_id, a.seq, a.hash FROM chart_history h "
                             "JOIN chart_history_audit a ON a.history_id = h.id "
                             "WHERE h.session_id = ? ORDER BY h.id DESC LIMIT 1");
    select.bind(1, session_id);
    ChainEnd end;
    if (select.executeStep()) {
        end.history_id = select.getColumn(0).getInt64();
        end.seq = select.getColumn(1).getInt64();
        end.hash = std::string(column_bytes(select.getColumn(2)));
    }
    return end;
}

void insert_record(SQLite::Statement& insert, const AuditRecord& r) {
    insert.bind(1, r.history_id);
    insert.bind(2, r.session_id);
    insert.bind(3, r.seq);
    insert.bind(4, r.previous_id);
    insert.bind(5, r.signer.person);
    insert.bind(6, r.signer.workstation);
    insert.bind(7, r.signer.client_address);
    insert.bind(8, r.recorded_at);
    insert.bind(9, r.hash.data(), static_cast<int>(r.hash.size()));
    insert.exec();
    insert.reset();
}

const char* const INSERT_RECORD =
    "INSERT INTO chart_history_audit (history_id, session_id, seq, previous_id, person, "
    "workstation, client_address, recorded_at, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

bool is_unsealed(SQLite::Database& conn, std::int64_t session_id) {
    if (!conn.tableExists("chart_history_unsealed")) {
        return false;
    }
    SQLite::Statement select(conn, "SELECT 1 FROM chart_history_unsealed WHERE session_id = ?");
    select.bind(1, session_id);
    return select.executeStep();
}

// The records that seal the rows a chart had before the records were: in id
// order, with no signer ("not recorded"), so that an upgrade does not show them as
// added outside and a later change to them is still found.
std::vector<AuditRecord> seal_records(SQLite::Database& conn, std::int64_t session_id) {
    SQLite::Statement rows(conn,
                           "SELECT h.id, s.session_name, h.edited_at, h.action_label, "
                           "h.snapshot_json FROM chart_history h "
                           "JOIN chart_sessions s ON s.id = h.session_id "
                           "WHERE h.session_id = ? ORDER BY h.id");
    rows.bind(1, session_id);
    const std::string now =
        conn.execAndGet("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now')").getString();
    std::vector<AuditRecord> records;
    AuditRecord r;
    r.session_id = session_id;
    r.recorded_at = now;
    while (rows.executeStep()) {
        r.previous_id = r.history_id;
        r.history_id = rows.getColumn(0).getInt64();
        ++r.seq;
        r.hash =
            audit_hash(r.hash, column_text(rows.getColumn(1)), column_text(rows.getColumn(2)),
                       optional_text(rows.getColumn(3)), column_text(rows.getColumn(4)), r.signer);
        records.push_back(r);
    }
    return records;
}

// Within the caller's transaction: the chart's records written, and the chart off
// the list (the list gone with its last chart).
void store_seal(SQLite::Database& conn, std::int64_t session_id,
                const std::vector<AuditRecord>& records) {
    SQLite::Statement insert(conn, INSERT_RECORD);
    for (const AuditRecord& r : records) {
        insert_record(insert, r);
    }
    SQLite::Statement done(conn, "DELETE FROM chart_history_unsealed WHERE session_id = ?");
    done.bind(1, session_id);
    done.exec();
    if (conn.execAndGet("SELECT count(*) FROM chart_history_unsealed").getInt() == 0) {
        conn.exec("DROP TABLE chart_history_unsealed");
    }
}

// Looked up once: the user database may be a network service.
const AuditSigner& process_signer() {
    static const AuditSigner signer = local_signer();
    return signer;
}

// A savepoint that is rolled back unless released: within a caller's
// transaction or as a transaction of its own.
class Savepoint {
  public:
    Savepoint(SQLite::Database& conn, const char* name) : conn_(conn), name_(name) {
        conn_.exec(std::string("SAVEPOINT ") + name_);
    }
    ~Savepoint() {
        if (name_ == nullptr || sqlite3_get_autocommit(conn_.getHandle()) != 0) {
            return;
        }
        try {
            conn_.exec(std::string("ROLLBACK TO ") + name_);
            conn_.exec(std::string("RELEASE ") + name_);
        } catch (const SQLite::Exception&) {
            // The failure that brought us here is the one reported.
        }
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void release() {
        conn_.exec(std::string("RELEASE ") + name_);
        name_ = nullptr;
    }

  private:
    SQLite::Database& conn_;
    const char* name_;
};

}  // namespace

bool is_ignored_upgrade_failure(const SQLite::Exception& e) {
    // An exception built without a connection has no extended code (-1).
    const int extended = e.getExtendedErrorCode();
    switch ((extended >= 0 ? extended : e.getErrorCode()) & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return true;
        default:
            return false;
    }
}

namespace {

// Opened as `opening` says; see FileStore::Opening.
SQLite::Database open_file(const std::string& path, int busy_timeout_ms,
                           FileStore::Opening opening) {
    SQLite::Database conn =
        opening == FileStore::Opening::existing
            ? SQLite::Database(file_name(path), SQLite::OPEN_READWRITE, busy_timeout_ms)
            : SQLite::Database(create_private_file(path),
                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms);
    make_commits_durable(conn);
    return conn;
}

}  // namespace

FileStore::FileStore(const std::string& path, int busy_timeout_ms, Opening opening,
                     const WriteGate& gate)
    : conn_(open_file(path, busy_timeout_ms, opening)), gate_(&gate) {
    if (opening == Opening::existing) {
        return;
    }
    _create_tables();
    if (opening == Opening::seal_now && unsealed_) {
        for (const std::int64_t id : unsealed_charts()) {
            seal_chart(id);
        }
    }
}

std::string FileStore::location() {
    return database_file(conn_);
}

ChangeWatch FileStore::watch_outside_changes(std::optional<std::int64_t> seen) {
    // A chart read without its version is taken to be as stored now.
    seen_version_ = seen ? *seen : data_version();
    ChangeWatch watch;
    watch.file = conn_.getFilename();
    watch.look_at_input = true;
    return watch;
}

OutsideChanges FileStore::take_outside_changes(std::int64_t shown_chart) {
    OutsideChanges changes;
    // Read before the chart: a commit between the two is looked at next time.
    const std::int64_t version = data_version();
    if (version == seen_version_) {
        return changes;
    }
    changes.chart = load_annotations(shown_chart);
    // Nothing tells whose commit it was: it may have been an exam's.
    changes.exams = true;
    seen_version_ = version;
    return changes;
}

bool FileStore::is_kept_in(const std::string& path) {
    std::error_code error;
    return std::filesystem::equivalent(database_file(conn_), path, error);
}

CheckBehindWrites::Turn FileStore::begin_write() {
    return check_behind_ ? check_behind_->begin_write() : CheckBehindWrites::Turn();
}

bool FileStore::has_complete_layout() {
    return read_layout(conn_).complete();
}

bool FileStore::has_chart_layout() {
    return read_layout(conn_).charts_complete();
}

std::vector<std::int64_t> FileStore::unsealed_charts() {
    std::vector<std::int64_t> ids;
    if (!conn_.tableExists("chart_history_unsealed")) {
        return ids;
    }
    SQLite::Statement select(conn_,
                             "SELECT session_id FROM chart_history_unsealed ORDER BY session_id");
    while (select.executeStep()) {
        ids.push_back(select.getColumn(0).getInt64());
    }
    return ids;
}

void FileStore::seal_chart(std::int64_t session_id) {
    // Read first: a check of a sealed chart neither waits for nor is refused writes.
    if (!is_unsealed(conn_, session_id)) {
        return;
    }
    gate_->pass();
    const auto turn = begin_write();
    // Read and hashed outside the write lock, which a save meanwhile would wait
    // for: on a cold file that is most of a second per chart. What another
    // connection commits in between (PRAGMA data_version tells) is read again.
    std::int64_t version = 0;
    std::vector<AuditRecord> records;
    {
        SQLite::Transaction read(conn_, SQLite::TransactionBehavior::DEFERRED);
        if (!is_unsealed(conn_, session_id)) {
            return;
        }
        version = data_version();
        records = seal_records(conn_, session_id);
        read.commit();
    }
    SQLite::Transaction write(conn_, SQLite::TransactionBehavior::IMMEDIATE);
    if (!is_unsealed(conn_, session_id)) {
        // Sealed by another program, or by a save of its own.
        return;
    }
    if (data_version() != version) {
        records = seal_records(conn_, session_id);
    }
    store_seal(conn_, session_id, records);
    write.commit();
}

void FileStore::_create_tables() {
    const auto turn = begin_write();
    const Layout present = read_layout(conn_);
    unsealed_ = present.unsealed;
    if (present.complete()) {
        // Nothing to write, so a read-only file works as it is.
        _create_history_index();
        return;
    }
    // All or nothing, and under the write lock: a lock held elsewhere is waited
    // for (the busy time) and then fails the set-up, never passed over.
    SQLite::Transaction transaction(conn_, SQLite::TransactionBehavior::IMMEDIATE);
    // Read again under the lock: another start may have upgraded meanwhile.
    const Layout layout = read_layout(conn_);
    for (const TableColumns& t : TABLES) {
        conn_.exec(t.create);
    }
    for (const TableColumns& t : PERIO_TABLES) {
        conn_.exec(t.create);
    }
    for (const char* column : layout.missing_flags) {
        conn_.exec(std::string("ALTER TABLE chart_annotations ADD COLUMN ") + column +
                   " INTEGER NOT NULL DEFAULT 0");
    }
    conn_.exec(CREATE_HISTORY_INDEX);
    if (!layout.audit_present && conn_.execAndGet("SELECT EXISTS (SELECT 1 FROM chart_history h "
                                                  "JOIN chart_sessions s ON s.id = h.session_id)")
                                         .getInt() != 0) {
        // Hashing every row takes seconds on a large file: see seal_chart.
        conn_.exec(CREATE_UNSEALED);
        conn_.exec(LIST_UNSEALED);
        unsealed_ = true;
    }
    transaction.commit();
}

void FileStore::_create_history_index() {
    // Only a help for speed: a file that cannot take it (read-only, full, locked)
    // is used as it is.
    try {
        if (!read_layout(conn_).history_index) {
            conn_.exec(CREATE_HISTORY_INDEX);
        }
    } catch (const SQLite::Exception& e) {
        if (!is_ignored_upgrade_failure(e)) {
            throw;
        }
    }
}

std::int64_t FileStore::get_or_create_session(const std::string& session_name) {
    const auto turn = begin_write();
    SQLite::Statement insert(conn_,
                             "INSERT OR IGNORE INTO chart_sessions (session_name) VALUES (?)");
    insert.bind(1, session_name);
    insert.exec();

    const std::optional<std::int64_t> id = find_session(session_name);
    if (!id) {
        throw SQLite::Exception("chart '" + session_name + "' is missing after its insert",
                                SQLITE_NOTFOUND);
    }
    return *id;
}

std::optional<std::int64_t> FileStore::find_session(const std::string& session_name) {
    SQLite::Statement select(conn_, "SELECT id FROM chart_sessions WHERE session_name = ?");
    select.bind(1, session_name);
    if (!select.executeStep()) {
        return std::nullopt;
    }
    return select.getColumn("id").getInt64();
}

namespace {

// The chart's rows replaced by the map's, in map order, inside the caller's
// transaction.
void replace_annotation_rows(SQLite::Database& conn, std::int64_t session_id,
                             const AnnotationMap& annotations) {
    SQLite::Statement remove(conn, "DELETE FROM chart_annotations WHERE session_id = ?");
    remove.bind(1, session_id);
    remove.exec();

    if (!annotations.empty()) {
        SQLite::Statement insert(
            conn,
            "INSERT INTO chart_annotations "
            "(session_id, item_key, item_type, status, wobbly, filled, cavity, painful, note) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& [key, a] : annotations) {
            insert.bind(1, session_id);
            insert.bind(2, key);
            insert.bind(3, a.item_type);
            insert.bind(4, a.status);
            insert.bind(5, a.wobbly ? 1 : 0);
            insert.bind(6, a.filled ? 1 : 0);
            insert.bind(7, a.cavity ? 1 : 0);
            insert.bind(8, a.painful ? 1 : 0);
            insert.bind(9, a.note);
            insert.exec();
            insert.reset();
        }
    }
}

}  // namespace

void FileStore::save_annotations(std::int64_t session_id, const AnnotationMap& annotations) {
    const auto turn = begin_write();
    // Declared before the statements so that they are finalized before a
    // rollback in its destructor.
    SQLite::Transaction transaction(conn_, SQLite::TransactionBehavior::IMMEDIATE);
    replace_annotation_rows(conn_, session_id, annotations);
    transaction.commit();
}

AnnotationMap FileStore::load_annotations(std::int64_t session_id) {
    // SQLite's own comparison reads a flag that a file edited elsewhere holds as
    // text or a real number: 'yes' and 0.5 are set, 0 and 0.0 are not.
    SQLite::Statement select(conn_,
                             "SELECT item_key, item_type, status, wobbly != 0 AS wobbly, "
                             "filled != 0 AS filled, cavity != 0 AS cavity, "
                             "painful != 0 AS painful, note FROM chart_annotations "
                             "WHERE session_id = ? ORDER BY item_key");
    select.bind(1, session_id);
    AnnotationMap annotations;
    while (select.executeStep()) {
        Annotation a;
        a.item_type = text_or_empty(select.getColumn("item_type"));
        a.status = text_or_empty(select.getColumn("status"));
        a.wobbly = select.getColumn("wobbly").getInt() != 0;
        a.filled = select.getColumn("filled").getInt() != 0;
        a.cavity = select.getColumn("cavity").getInt() != 0;
        a.painful = select.getColumn("painful").getInt() != 0;
        a.note = text_or_empty(select.getColumn("note"));
        annotations.put(text_or_empty(select.getColumn("item_key")), std::move(a));
    }
    return annotations;
}

std::vector<std::string> FileStore::list_sessions() {
    SQLite::Statement select(
        conn_, "SELECT session_name FROM chart_sessions ORDER BY session_name COLLATE NOCASE");
    std::vector<std::string> names;
    while (select.executeStep()) {
        names.push_back(text_or_empty(select.getColumn("session_name")));
    }
    return names;
}

void FileStore::add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                                  const std::string& action_label) {
    const auto turn = begin_write();
    // The row and its record together or neither; within a transaction (the
    // merged save's) its caller's savepoint sees to that.
    std::optional<Savepoint> savepoint;
    if (sqlite3_get_autocommit(conn_.getHandle()) != 0) {
        savepoint.emplace(conn_, "audit_record");
    }
    // The rows from before the records first, so that this one chains on them.
    if (is_unsealed(conn_, session_id)) {
        store_seal(conn_, session_id, seal_records(conn_, session_id));
    }
    const std::string snapshot = snapshot_text(annotations);
    AuditRecord record;
    record.session_id = session_id;
    {
        SQLite::Statement insert(conn_,
                                 "INSERT INTO chart_history (session_id, action_label, "
                                 "snapshot_json) VALUES (?, ?, ?) RETURNING id, edited_at");
        insert.bind(1, session_id);
        insert.bind(2, action_label);
        insert.bind(3, snapshot);
        if (!insert.executeStep()) {
            throw SQLite::Exception("the history row was not written", SQLITE_ERROR);
        }
        record.history_id = insert.getColumn(0).getInt64();
        // The time exactly as the history window will read it.
        record.recorded_at = text_or_empty(insert.getColumn(1));
        while (insert.executeStep()) {
        }
    }
    const std::string chart_name = chart_name_of(conn_, session_id);
    const ChainEnd end = chain_end(conn_, session_id);
    record.seq = end.seq + 1;
    record.previous_id = end.history_id;
    record.signer = process_signer();
    record.hash =
        audit_hash(end.hash, chart_name, record.recorded_at, action_label, snapshot, record.signer);
    SQLite::Statement insert(conn_, INSERT_RECORD);
    insert_record(insert, record);
    if (savepoint) {
        savepoint->release();
    }
}

std::vector<HistoryEntry> FileStore::get_history_entries(std::int64_t session_id) {
    SQLite::Statement select(conn_,
                             "SELECT id, edited_at, action_label, snapshot_json FROM chart_history "
                             "WHERE session_id = ? ORDER BY id DESC");
    select.bind(1, session_id);
    std::vector<HistoryEntry> entries;
    while (select.executeStep()) {
        HistoryEntry entry;
        entry.id = select.getColumn("id").getInt64();
        entry.edited_at = text_or_empty(select.getColumn("edited_at"));
        const SQLite::Column label = select.getColumn("action_label");
        if (!label.isNull()) {
            entry.action_label = label.getString();
        }
        entry.snapshot_json = text_or_empty(select.getColumn("snapshot_json"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

HistoryLines FileStore::get_history_lines(std::int64_t session_id) {
    // Ids start at 1.
    return get_history_lines_after(session_id, 0);
}

std::size_t FileStore::history_member_count(std::int64_t history_id) {
    SQLite::Statement select(conn_, "SELECT snapshot_json FROM chart_history WHERE id = ?");
    select.bind(1, history_id);
    if (!select.executeStep()) {
        return 0;
    }
    return snapshot_member_count(column_text(select.getColumn("snapshot_json")));
}

AnnotationMap FileStore::load_history_snapshot(std::int64_t history_id) {
    SQLite::Statement select(conn_, "SELECT snapshot_json FROM chart_history WHERE id = ?");
    select.bind(1, history_id);
    if (!select.executeStep()) {
        return {};
    }
    return parse_snapshot(text_or_empty(select.getColumn("snapshot_json")));
}

MergedSave FileStore::save_merged(std::int64_t session_id, const AnnotationMap& base,
                                  const AnnotationMap& mine, const std::string& action_label) {
    const auto turn = begin_write();
    // The write lock is taken before the read, so that no other program can store
    // between what is read here and what is written.
    SQLite::Transaction transaction(conn_, SQLite::TransactionBehavior::IMMEDIATE);
    MergedSave result;
    result.stored = merge(base, mine, load_annotations(session_id));
    replace_annotation_rows(conn_, session_id, result.stored);
    // The history row may fail alone: the chart is then stored without it.
    conn_.exec("SAVEPOINT history_row");
    try {
        add_history_entry(session_id, result.stored, action_label);
        conn_.exec("RELEASE history_row");
    } catch (const std::exception&) {
        // Some failures (a full disk, an I/O error) end the whole transaction: the
        // chart is then not stored either.
        if (sqlite3_get_autocommit(conn_.getHandle()) != 0) {
            throw;
        }
        result.history_failure = std::current_exception();
        conn_.exec("ROLLBACK TO history_row");
        conn_.exec("RELEASE history_row");
    }
    transaction.commit();
    return result;
}

std::int64_t FileStore::data_version() {
    SQLite::Statement pragma(conn_, "PRAGMA data_version");
    pragma.executeStep();
    return pragma.getColumn(0).getInt64();
}

HistoryLines FileStore::get_history_lines_after(std::int64_t session_id, std::int64_t after_id) {
    SQLite::Statement select(conn_,
                             "SELECT id, edited_at, action_label FROM chart_history "
                             "WHERE session_id = ? AND id > ? ORDER BY id DESC");
    select.bind(1, session_id);
    select.bind(2, after_id);
    HistoryLines lines;
    while (select.executeStep()) {
        const SQLite::Column label = select.getColumn("action_label");
        lines.add(
            select.getColumn("id").getInt64(), column_text(select.getColumn("edited_at")),
            label.isNull() ? std::nullopt : std::optional<std::string_view>(column_text(label)));
    }
    return lines;
}

namespace {

const char* const RECORD_COLUMNS =
    "a.history_id, a.session_id, a.seq, a.previous_id, a.person, a.workstation, "
    "a.client_address, a.recorded_at, a.hash";

// The record whose columns start at `first` (in RECORD_COLUMNS' order).
AuditRecord read_record(SQLite::Statement& select, int first, bool with_hash) {
    AuditRecord r;
    r.history_id = select.getColumn(first).getInt64();
    r.session_id = select.getColumn(first + 1).getInt64();
    r.seq = select.getColumn(first + 2).getInt64();
    r.previous_id = select.getColumn(first + 3).getInt64();
    r.signer.person = text_or_empty(select.getColumn(first + 4));
    r.signer.workstation = text_or_empty(select.getColumn(first + 5));
    r.signer.client_address = text_or_empty(select.getColumn(first + 6));
    r.recorded_at = text_or_empty(select.getColumn(first + 7));
    if (with_hash) {
        r.hash = std::string(column_bytes(select.getColumn(first + 8)));
    }
    return r;
}

}  // namespace

std::unordered_map<std::int64_t, AuditRecord> FileStore::get_history_audit(
    std::int64_t session_id) {
    SQLite::Statement select(conn_, std::string("SELECT ") + RECORD_COLUMNS +
                                        " FROM chart_history h JOIN chart_history_audit a "
                                        "ON a.history_id = h.id WHERE h.session_id = ?");
    select.bind(1, session_id);
    std::unordered_map<std::int64_t, AuditRecord> records;
    while (select.executeStep()) {
        AuditRecord r = read_record(select, 0, false);
        records.emplace(r.history_id, std::move(r));
    }
    return records;
}

namespace {

// A part of a chart's history, read and hashed on a connection of its own.
struct CheckedRow {
    std::int64_t history_id;
    std::string edited_at;
    std::optional<std::string> action_label;
    std::optional<AuditRecord> record;
    bool holds;
};

const char* const CHECK_ROWS_SQL =
    "SELECT h.id, h.edited_at, h.action_label, h.snapshot_json, a.history_id IS NOT NULL, "
    "a.history_id, a.session_id, a.seq, a.previous_id, a.person, a.workstation, "
    "a.client_address, a.recorded_at, a.hash FROM chart_history h "
    "LEFT JOIN chart_history_audit a ON a.history_id = h.id "
    "WHERE h.session_id = ? AND h.id >= ? AND h.id <= ? ORDER BY h.id";

std::vector<CheckedRow> check_part(SQLite::Database& conn, std::int64_t session_id,
                                   const std::string& chart_name, std::int64_t first,
                                   std::int64_t last) {
    // The link into the part: the stored hash of the chart's record before it.
    SQLite::Statement before(conn,
                             "SELECT a.hash FROM chart_history h JOIN chart_history_audit a "
                             "ON a.history_id = h.id WHERE h.session_id = ? AND h.id < ? "
                             "ORDER BY h.id DESC LIMIT 1");
    before.bind(1, session_id);
    before.bind(2, first);
    std::string previous =
        before.executeStep() ? std::string(column_bytes(before.getColumn(0))) : std::string();
    SQLite::Statement rows(conn, CHECK_ROWS_SQL);
    rows.bind(1, session_id);
    rows.bind(2, first);
    rows.bind(3, last);
    std::vector<CheckedRow> out;
    while (rows.executeStep()) {
        CheckedRow row{rows.getColumn(0).getInt64(), text_or_empty(rows.getColumn(1)), std::nullopt,
                       std::nullopt, false};
        const std::optional<std::string_view> label = optional_text(rows.getColumn(2));
        if (label) {
            row.action_label = std::string(*label);
        }
        if (rows.getColumn(4).getInt() != 0) {
            row.record = read_record(rows, 5, true);
            row.holds = chain_link_holds(previous, chart_name, row.edited_at, label,
                                         column_text(rows.getColumn(3)), *row.record);
            previous = row.record->hash;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Rows per part below which another connection costs more than it saves.
constexpr std::size_t ROWS_PER_PART = 4096;
constexpr std::size_t MAX_PARTS = 4;

}  // namespace

ChainCheck FileStore::verify_history(std::int64_t session_id) {
    ChainCheck check = verify_chart_history(session_id);
    if (!check.fault) {
        add_exam_fault(check, verify_exams(session_id));
    }
    return check;
}

ChainCheck FileStore::verify_chart_history(std::int64_t session_id) {
    // A chart still waiting for its rows' records gets them first.
    seal_chart(session_id);
    const std::string chart_name = chart_name_of(conn_, session_id);
    ChainChecker checker(chart_name);
    // Records whose row is gone (or now in another chart) first, so that the
    // checker can place them.
    SQLite::Statement orphans(conn_, std::string("SELECT ") + RECORD_COLUMNS +
                                         " FROM chart_history_audit a WHERE a.session_id = ? "
                                         "AND NOT EXISTS (SELECT 1 FROM chart_history h "
                                         "WHERE h.id = a.history_id AND h.session_id = ?)");
    orphans.bind(1, session_id);
    orphans.bind(2, session_id);
    while (orphans.executeStep()) {
        checker.add_orphan(read_record(orphans, 0, true));
    }
    std::vector<std::int64_t> ids;
    {
        SQLite::Statement select(conn_,
                                 "SELECT id FROM chart_history WHERE session_id = ? ORDER BY id");
        select.bind(1, session_id);
        while (select.executeStep()) {
            ids.push_back(select.getColumn(0).getInt64());
        }
    }
    if (ids.empty()) {
        return checker.finish();
    }
    // A long history is read in parts at once, each on a read-only connection of
    // its own: reading the snapshots costs as much as hashing them.
    const std::string file = conn_.getFilename();
    const std::size_t parts =
        file.empty() ? 1 : std::clamp<std::size_t>(ids.size() / ROWS_PER_PART, 1, MAX_PARTS);
    if (parts == 1) {
        for (CheckedRow& row : check_part(conn_, session_id, chart_name, ids.front(), ids.back())) {
            checker.add_checked_row(row.history_id, row.edited_at, row.action_label,
                                    row.record ? &*row.record : nullptr, row.holds);
        }
        return checker.finish();
    }
    const int busy_timeout_ms = conn_.execAndGet("PRAGMA busy_timeout").getInt();
    std::vector<std::future<std::vector<CheckedRow>>> checked;
    for (std::size_t p = 0; p < parts; ++p) {
        const std::int64_t first = ids[ids.size() * p / parts];
        const std::int64_t last = ids[ids.size() * (p + 1) / parts - 1];
        checked.push_back(std::async(std::launch::async, [=] {
            SQLite::Database reader(file, SQLite::OPEN_READONLY, busy_timeout_ms);
            return check_part(reader, session_id, chart_name, first, last);
        }));
    }
    for (auto& part : checked) {
        for (CheckedRow& row : part.get()) {
            checker.add_checked_row(row.history_id, row.edited_at, row.action_label,
                                    row.record ? &*row.record : nullptr, row.holds);
        }
    }
    return checker.finish();
}

std::vector<ChainCheck> FileStore::verify_all_histories() {
    std::vector<ChainCheck> checks;
    for (const std::string& name : list_sessions()) {
        if (const std::optional<std::int64_t> id = find_session(name)) {
            checks.push_back(verify_history(*id));
        }
    }
    return checks;
}

std::optional<AuditRecord> FileStore::last_change(std::int64_t session_id) {
    SQLite::Statement select(conn_,
                             std::string("SELECT h.id, h.edited_at, a.history_id IS NOT NULL, ") +
                                 RECORD_COLUMNS +
                                 " FROM chart_history h LEFT JOIN chart_history_audit a "
                                 "ON a.history_id = h.id WHERE h.session_id = ? "
                                 "ORDER BY h.id DESC LIMIT 1");
    select.bind(1, session_id);
    if (!select.executeStep()) {
        return std::nullopt;
    }
    AuditRecord r;
    if (select.getColumn(2).getInt() != 0) {
        r = read_record(select, 3, false);
    }
    r.history_id = select.getColumn(0).getInt64();
    r.session_id = session_id;
    r.recorded_at = text_or_empty(select.getColumn(1));
    return r;
}

}  // namespace quorvel
