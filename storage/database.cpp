#include "storage/database.h"

#include <algorithm>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Serves the history window's listing from the index alone, in its order,
// without reading the snapshots beside each row.
const char* const CREATE_HISTORY_INDEX =
    "CREATE INDEX IF NOT EXISTS chart_history_by_session "
    "ON chart_history (session_id, id, edited_at, action_label)";

// Files of an earlier layout lack these; they are added at the end of the table.
const char* const FLAG_COLUMNS[] = {"wobbly", "filled", "cavity", "painful"};

std::string text_or_empty(const SQLite::Column& column) {
    return column.isNull() ? std::string() : column.getString();
}

// A database file made here is readable by its owner alone (SQLite gives its
// journal the same mode); an existing file keeps its mode. SQLite's own special
// names are left to it.
const std::string& create_private_file(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) {
        return path;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Exactly 0600 even under an odd umask. Where the file system refuses modes
        // the file is still no wider than 0600. An empty file is an empty database.
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    // Any other outcome (the file exists, or cannot be made) is SQLite's to report.
    return path;
}

// A text column where SQLite holds it, without a copy; valid until the
// statement steps on.
std::string_view column_text(const SQLite::Column& column) {
    return std::string_view(column.getText(), static_cast<std::size_t>(column.getBytes()));
}

}  // namespace

std::string_view HistoryLines::edited_at(std::size_t n) const {
    const Row& row = rows_[n];
    return std::string_view(blocks_[row.block]).substr(row.offset, row.time_size);
}

std::optional<std::string_view> HistoryLines::action_label(std::size_t n) const {
    const Row& row = rows_[n];
    if (row.label == NO_LABEL) {
        return std::nullopt;
    }
    return std::string_view(labels_[row.label]);
}

HistoryLines::Row HistoryLines::make_row(std::int64_t id, std::string_view edited_at,
                                         std::optional<std::string_view> action_label) {
    constexpr std::size_t BLOCK_SIZE = 1 << 16;
    if (blocks_.empty() || blocks_.back().size() + edited_at.size() > blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(BLOCK_SIZE, edited_at.size()));
    }
    std::string& block = blocks_.back();
    std::uint32_t label = NO_LABEL;
    if (action_label) {
        const auto found = label_index_.find(*action_label);
        if (found != label_index_.end()) {
            label = found->second;
        } else {
            label = static_cast<std::uint32_t>(labels_.size());
            labels_.emplace_back(*action_label);
            label_index_.emplace(labels_.back(), label);
        }
    }
    const Row row{id, static_cast<std::uint32_t>(blocks_.size() - 1),
                  static_cast<std::uint32_t>(block.size()),
                  static_cast<std::uint32_t>(edited_at.size()), label};
    block.append(edited_at);
    return row;
}

void HistoryLines::add(std::int64_t id, std::string_view edited_at,
                       std::optional<std::string_view> action_label) {
    rows_.push_back(make_row(id, edited_at, action_label));
}

void HistoryLines::add_front(std::int64_t id, std::string_view edited_at,
                             std::optional<std::string_view> action_label) {
    rows_.push_front(make_row(id, edited_at, action_label));
}

// SQLITE_ERROR is what an existing column gives; the rest are passing
// conditions of the connection or the file system that leave the file usable.
// Damage (CORRUPT, NOTADB, ...) must reach the caller.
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

Database::Database(const std::string& path, int busy_timeout_ms)
    : conn(create_private_file(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
           busy_timeout_ms) {
    _create_tables();
}

void Database::_create_tables() {
    // One statement at a time, each committing on its own: a failed upgrade
    // step must not undo the tables created before it.
    conn.exec(CREATE_SESSIONS);
    conn.exec(CREATE_ANNOTATIONS);
    conn.exec(CREATE_HISTORY);
    for (const char* column : FLAG_COLUMNS) {
        try {
            conn.exec(std::string("ALTER TABLE chart_annotations ADD COLUMN ") + column +
                      " INTEGER NOT NULL DEFAULT 0");
        } catch (const SQLite::Exception& e) {
            if (!is_ignored_upgrade_failure(e)) {
                throw;
            }
        }
    }
    // Only a help for speed: a file that cannot take it (read-only, full) is used
    // as it is, as with the columns above.
    try {
        conn.exec(CREATE_HISTORY_INDEX);
    } catch (const SQLite::Exception& e) {
        if (!is_ignored_upgrade_failure(e)) {
            throw;
        }
    }
}

std::int64_t Database::get_or_create_session(const std::string& session_name) {
    SQLite::Statement insert(conn,
                             "INSERT OR IGNORE INTO chart_sessions (session_name) VALUES (?)");
    insert.bind(1, session_name);
    insert.exec();

    SQLite::Statement select(conn, "SELECT id FROM chart_sessions WHERE session_name = ?");
    select.bind(1, session_name);
    if (!select.executeStep()) {
        throw SQLite::Exception("chart '" + session_name + "' is missing after its insert",
                                SQLITE_NOTFOUND);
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

void Database::save_annotations(std::int64_t session_id, const AnnotationMap& annotations) {
    // Declared before the statements so that they are finalized before a
    // rollback in its destructor.
    SQLite::Transaction transaction(conn, SQLite::TransactionBehavior::IMMEDIATE);
    replace_annotation_rows(conn, session_id, annotations);
    transaction.commit();
}

AnnotationMap Database::load_annotations(std::int64_t session_id) {
    // SQLite's own comparison reads a flag that a file edited elsewhere holds as
    // text or a real number: 'yes' and 0.5 are set, 0 and 0.0 are not.
    SQLite::Statement select(conn,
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

std::vector<std::string> Database::list_sessions() {
    SQLite::Statement select(
        conn, "SELECT session_name FROM chart_sessions ORDER BY session_name COLLATE NOCASE");
    std::vector<std::string> names;
    while (select.executeStep()) {
        names.push_back(text_or_empty(select.getColumn("session_name")));
    }
    return names;
}

void Database::add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                                 const std::string& action_label) {
    SQLite::Statement insert(
        conn,
        "INSERT INTO chart_history (session_id, action_label, snapshot_json) VALUES (?, ?, ?)");
    insert.bind(1, session_id);
    insert.bind(2, action_label);
    insert.bind(3, snapshot_text(annotations));
    insert.exec();
}

std::vector<HistoryEntry> Database::get_history_entries(std::int64_t session_id) {
    SQLite::Statement select(conn,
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

HistoryLines Database::get_history_lines(std::int64_t session_id) {
    SQLite::Statement select(conn,
                             "SELECT id, edited_at, action_label FROM chart_history "
                             "WHERE session_id = ? ORDER BY id DESC");
    select.bind(1, session_id);
    HistoryLines lines;
    while (select.executeStep()) {
        const SQLite::Column label = select.getColumn("action_label");
        lines.add(
            select.getColumn("id").getInt64(), column_text(select.getColumn("edited_at")),
            label.isNull() ? std::nullopt : std::optional<std::string_view>(column_text(label)));
    }
    return lines;
}

std::size_t Database::history_member_count(std::int64_t history_id) {
    SQLite::Statement select(conn, "SELECT snapshot_json FROM chart_history WHERE id = ?");
    select.bind(1, history_id);
    if (!select.executeStep()) {
        return 0;
    }
    return snapshot_member_count(column_text(select.getColumn("snapshot_json")));
}

AnnotationMap Database::load_history_snapshot(std::int64_t history_id) {
    SQLite::Statement select(conn, "SELECT snapshot_json FROM chart_history WHERE id = ?");
    select.bind(1, history_id);
    if (!select.executeStep()) {
        return {};
    }
    return parse_snapshot(text_or_empty(select.getColumn("snapshot_json")));
}

MergedSave Database::save_merged(std::int64_t session_id, const AnnotationMap& base,
                                 const AnnotationMap& mine, const std::string& action_label) {
    // The write lock is taken before the read, so that no other program can store
    // between what is read here and what is written.
    SQLite::Transaction transaction(conn, SQLite::TransactionBehavior::IMMEDIATE);
    MergedSave result;
    result.stored = merge(base, mine, load_annotations(session_id));
    replace_annotation_rows(conn, session_id, result.stored);
    // The history row may fail alone: the chart is then stored without it.
    conn.exec("SAVEPOINT history_row");
    try {
        add_history_entry(session_id, result.stored, action_label);
        conn.exec("RELEASE history_row");
    } catch (const std::exception&) {
        // Some failures (a full disk, an I/O error) end the whole transaction: the
        // chart is then not stored either.
        if (sqlite3_get_autocommit(conn.getHandle()) != 0) {
            throw;
        }
        result.history_failure = std::current_exception();
        conn.exec("ROLLBACK TO history_row");
        conn.exec("RELEASE history_row");
    }
    transaction.commit();
    return result;
}

std::int64_t Database::data_version() {
    SQLite::Statement pragma(conn, "PRAGMA data_version");
    pragma.executeStep();
    return pragma.getColumn(0).getInt64();
}

HistoryLines Database::get_history_lines_after(std::int64_t session_id, std::int64_t after_id) {
    SQLite::Statement select(conn,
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

}  // namespace quorvel
