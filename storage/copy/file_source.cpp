/*
 * Reads a chart database file over a read-only SQLite connection. open() finds out which tables
 * the file has and leaves a read transaction open, so that what is read before the history shows
 * one moment of the file. The first reading of history rows ends that transaction through
 * end_moment(), which keeps the highest row id as a bound, and rows saved later stay out. From
 * then on history() and rows_of_chart() read in transactions of their own, and in_read() gives the
 * exams one each. An optional table that is absent gives empty results for its part.
 */
#include "storage/copy/file_source.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "storage/copy.h"
#include "storage/database.h"

namespace quorvel::copying {

namespace {

// How long history() stays in one transaction before it commits and begins another. A read held
// open for a whole long history would keep a writer in rollback-journal mode from committing all
// that time.
constexpr std::chrono::milliseconds READ_HOLD{20};

// Copies the value by its byte count, so a NUL inside a text does not cut it short. NULL stays
// apart from an empty text.
Text text_of(const SQLite::Column& column) {
    if (column.isNull()) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(column.getBlob()),
                       static_cast<std::size_t>(column.getBytes()));
}

// Points into SQLite's own memory, which spares a copy of each snapshot but lasts only until the
// statement steps on or is destroyed. Use text_of for what must outlive the row.
std::optional<std::string_view> view_of(const SQLite::Column& column) {
    if (column.isNull()) {
        return std::nullopt;
    }
    // getText first: it makes SQLite hold the value as text, whose size then counts.
    const char* text = column.getText();
    return std::string_view(text, static_cast<std::size_t>(column.getBytes()));
}

// From the column `at` on.
AuditRecord record_of(SQLite::Statement& q, int at = 0) {
    // Read by position, so these offsets must follow the order of AUDIT_COLUMNS. A NULL text
    // becomes an empty one.
    AuditRecord r;
    r.history_id = q.getColumn(at).getInt64();
    r.session_id = q.getColumn(at + 1).getInt64();
    r.seq = q.getColumn(at + 2).getInt64();
    r.previous_id = q.getColumn(at + 3).getInt64();
    r.signer.person = text_of(q.getColumn(at + 4)).value_or("");
    r.signer.workstation = text_of(q.getColumn(at + 5)).value_or("");
    r.signer.client_address = text_of(q.getColumn(at + 6)).value_or("");
    r.recorded_at = text_of(q.getColumn(at + 7)).value_or("");
    r.hash = text_of(q.getColumn(at + 8)).value_or("");
    return r;
}

}  // namespace

FileSource::FileSource(const std::string& where, const std::string& role, const std::string&)
    : where_(where), role_(role) {
    open();
}

FileSource::~FileSource() {
    // Only a read is undone, so the rollback changes nothing in the file. An exception must not
    // leave a destructor, hence the empty catch.
    try {
        if (file_ && !finished_) {
            file_->exec("ROLLBACK");
        }
    } catch (const std::exception&) {
    }
}

// Does nothing once end_moment() has closed the opening transaction. If COMMIT throws, finished_
// stays false and the destructor still rolls back.
void FileSource::finish() {
    if (!finished_) {
        file_->exec("COMMIT");
    }
    finished_ = true;
}

std::vector<Chart> FileSource::charts() {
    std::vector<Chart> out;
    SQLite::Statement q(*file_,
                        "SELECT id, session_name, created_at FROM chart_sessions ORDER BY id");
    while (q.executeStep()) {
        out.push_back(
            {q.getColumn(0).getInt64(), *text_of(q.getColumn(1)), text_of(q.getColumn(2))});
    }
    return out;
}

std::optional<Chart> FileSource::chart_named(const std::string& name) {
    SQLite::Statement q(*file_,
                        "SELECT id, session_name, created_at FROM chart_sessions "
                        "WHERE session_name = ?");
    q.bind(1, name);
    if (q.executeStep()) {
        return Chart{q.getColumn(0).getInt64(), name, text_of(q.getColumn(2))};
    }
    return std::nullopt;
}

// Counts every chart in one grouped query and adds up those asked for, which needs no bound value
// per chart. With 10, 5 and 7 rows in charts 1, 2 and 3, asking for 1 and 3 gives 17. A chart
// listed twice counts once, as ids is a set.
std::uint64_t FileSource::history_count(const std::vector<Chart>& charts) {
    if (!has_history_) {
        return 0;
    }
    std::set<std::int64_t> ids;
    for (const Chart& c : charts) {
        ids.insert(c.id);
    }
    std::uint64_t total = 0;
    SQLite::Statement q(*file_,
                        "SELECT session_id, count(*) FROM chart_history GROUP BY session_id");
    while (q.executeStep()) {
        if (ids.count(q.getColumn(0).getInt64()) != 0) {
            total += static_cast<std::uint64_t>(q.getColumn(1).getInt64());
        }
    }
    return total;
}

std::vector<Marking> FileSource::markings(std::int64_t chart_id) {
    std::vector<Marking> out;
    if (!has_annotations_) {
        return out;
    }
    // Four constant zeros stand in for the missing columns, so note and created_at are columns 7
    // and 8 in either layout.
    const std::string flags = has_flags_ ? "wobbly, filled, cavity, painful" : "0, 0, 0, 0";
    SQLite::Statement q(*file_, "SELECT item_key, item_type, status, " + flags +
                                    ", note, created_at FROM chart_annotations "
                                    "WHERE session_id = ? ORDER BY item_key");
    q.bind(1, static_cast<std::int64_t>(chart_id));
    while (q.executeStep()) {
        Marking m;
        m.item_key = text_of(q.getColumn(0)).value_or("");
        m.item_type = text_of(q.getColumn(1)).value_or("");
        m.status = text_of(q.getColumn(2)).value_or("");
        for (int n = 0; n < 4; ++n) {
            m.flags[n] = q.getColumn(3 + n).getInt64();
        }
        m.note = text_of(q.getColumn(7));
        m.created_at = text_of(q.getColumn(8));
        out.push_back(std::move(m));
    }
    return out;
}

// Gives each row with after < id <= last in id order, in as many short transactions as the time
// takes. With more than 999 ids the rows of other charts come too, so the callback must look at
// session_id. The texts it gets are views that end with the call.
void FileSource::history(const std::vector<std::int64_t>& ids, bool every_chart, std::int64_t after,
                         std::int64_t last, const std::function<void(const HistoryRow&)>& each) {
    // Leaves before end_moment(), so a call with nothing to read keeps the opening transaction as
    // it was.
    if ((!every_chart && ids.empty()) || !has_history_) {
        return;
    }
    // Must come before the BEGIN below, as SQLite does not nest transactions, and before
    // moment_top_ is used, as it sets it.
    end_moment();
    // With moment_top_ at 500, a last of 900 reads no further than 500: rows added since are not
    // part of the copy.
    last = std::min(last, moment_top_);
    // Beyond SQLite's oldest limit of bound values the caller's own
    // filter is left to sort the rows out.
    const bool listed = !every_chart && ids.size() <= 999;
    std::string sql =
        "SELECT session_id, edited_at, action_label, snapshot_json, id FROM chart_history "
        "WHERE id > ? AND id <= ?";
    if (listed) {
        // The unary plus keeps SQLite from an index on session_id,
        // whose order would need sorting every snapshot by id.
        sql += " AND +session_id IN (?";
        // The first placeholder is already in the text, so three ids give "(?, ?, ?)".
        for (std::size_t n = 1; n < ids.size(); ++n) {
            sql += ", ?";
        }
        sql += ")";
    }
    sql += " ORDER BY id";
    // Each pass goes on from the last id given out: one that stops at row 120 binds 120 as after,
    // and the next begins with the first id above it. The ascending order is what keeps rows from
    // being skipped or repeated.
    for (bool more = true; more;) {
        more = false;
        file_->exec("BEGIN");
        {
            SQLite::Statement q(*file_, sql);
            q.bind(1, after);
            q.bind(2, last);
            if (listed) {
                for (std::size_t n = 0; n < ids.size(); ++n) {
                    // Places 1 and 2 are taken by after and last.
                    q.bind(static_cast<int>(n + 3), ids[n]);
                }
            }
            const auto until = std::chrono::steady_clock::now() + READ_HOLD;
            while (q.executeStep()) {
                const auto snapshot = view_of(q.getColumn(3));
                after = q.getColumn(4).getInt64();
                each({q.getColumn(0).getInt64(), view_of(q.getColumn(1)), view_of(q.getColumn(2)),
                      snapshot.value_or(std::string_view()), after});
                // Looked at after a row, never before, so a pass moves on by at least one row even
                // if the callback alone outlasts READ_HOLD. If time runs out on the very last row,
                // one more pass finds nothing and ends the loop.
                if (std::chrono::steady_clock::now() >= until) {
                    more = true;
                    break;
                }
            }
        }
        // The statement's scope has closed by now. A SELECT still under way would keep the file's
        // read lock beyond the COMMIT.
        file_->exec("COMMIT");
    }
}

// Reads one page of a chart and returns the id it ended on, to be passed as after for the next.
// For rows 4, 9 and 12 and a limit of 2, the calls return 9, then 12, then 12 again: an unchanged
// after means no rows were left.
std::int64_t FileSource::rows_of_chart(
    std::int64_t chart_id, std::int64_t after, std::int64_t last, int limit,
    const std::function<void(const HistoryRow&, const AuditRecord*)>& each) {
    if (!has_history_) {
        return after;
    }
    const std::string columns = has_audit_ ? std::string(", ") + AUDIT_COLUMNS : std::string();
    // A left join, so that a row without an audit record is still given, with a null record. The
    // chart must match as well as the id.
    const std::string joined = has_audit_
                                   ? " LEFT JOIN chart_history_audit a ON a.history_id = h.id AND "
                                     "a.session_id = h.session_id"
                                   : "";
    end_moment();
    last = std::min(last, moment_top_);
    file_->exec("BEGIN");
    {
        SQLite::Statement q(*file_,
                            "SELECT h.session_id, h.edited_at, h.action_label, h.snapshot_json, "
                            "h.id" +
                                columns + " FROM chart_history h" + joined +
                                " WHERE h.session_id = ? AND h.id > ? AND h.id <= ? "
                                "ORDER BY h.id LIMIT ?");
        q.bind(1, chart_id);
        q.bind(2, after);
        q.bind(3, last);
        q.bind(4, limit);
        while (q.executeStep()) {
            std::optional<AuditRecord> record;
            // Column 5 is a.history_id, the first after the five of the history. The join demands
            // that it equal h.id, so it is NULL only where no record matched.
            if (has_audit_ && !q.getColumn(5).isNull()) {
                record = record_of(q, 5);
            }
            after = q.getColumn(4).getInt64();
            each({chart_id, view_of(q.getColumn(1)), view_of(q.getColumn(2)),
                  view_of(q.getColumn(3)).value_or(std::string_view()), after},
                 record ? &*record : nullptr);
        }
    }
    file_->exec("COMMIT");
    return after;
}

// Finds the records that the join in rows_of_chart() can never bring up: those with no history row
// of the same id and chart. A record whose row stands under another chart counts as one.
std::vector<AuditRecord> FileSource::orphan_records() {
    std::vector<AuditRecord> out;
    if (!has_audit_) {
        return out;
    }
    SQLite::Statement q(*file_, std::string("SELECT ") + AUDIT_COLUMNS +
                                    " FROM chart_history_audit a WHERE NOT EXISTS (SELECT 1 FROM "
                                    "chart_history h WHERE h.id = a.history_id AND h.session_id = "
                                    "a.session_id) ORDER BY a.history_id");
    while (q.executeStep()) {
        out.push_back(record_of(q));
    }
    return out;
}

// Gives up to limit records in history_id order; the last one's history_id is the after of the
// next page. It expects the audit table to exist, as the statement cannot be prepared without it.
std::vector<AuditRecord> FileSource::audit_page(std::int64_t after, std::int64_t last, int limit) {
    std::vector<AuditRecord> out;
    SQLite::Statement q(*file_, std::string("SELECT ") + AUDIT_COLUMNS +
                                    " FROM chart_history_audit a WHERE a.history_id > " +
                                    std::to_string(after) +
                                    " AND a.history_id <= " + std::to_string(last) +
                                    " ORDER BY a.history_id LIMIT " + std::to_string(limit));
    while (q.executeStep()) {
        out.push_back(record_of(q));
    }
    return out;
}

// Runs the read inside the opening transaction while that is still open, since a second BEGIN
// would fail. Later it wraps the read in its own, so that several statements see one state of the
// file.
void FileSource::in_read(const std::function<void()>& read) {
    if (!finished_) {
        read();
        return;
    }
    file_->exec("BEGIN");
    try {
        read();
    } catch (...) {
        // A rollback that fails must not take the place of the error that led here.
        try {
            file_->exec("ROLLBACK");
        } catch (const std::exception&) {
        }
        throw;
    }
    file_->exec("COMMIT");
}

// Sorted by chart and then id, so each chart's exams come in id order, the order in which
// verify_exams pairs them.
std::vector<Exam> FileSource::exams(std::int64_t last) {
    std::vector<Exam> out;
    if (!has_exams_) {
        return out;
    }
    in_read([&] {
        SQLite::Statement q(*file_,
                            "SELECT id, session_id, taken_at, examiner FROM perio_exams "
                            "WHERE id <= ? ORDER BY session_id, id");
        // If the highest exam id was 40 at opening, exam 41 is left out however large last is,
        // even when this runs after the opening transaction has ended.
        q.bind(1, std::min(last, moment_exam_top_));
        while (q.executeStep()) {
            out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                           text_of(q.getColumn(2)).value_or(""),
                           text_of(q.getColumn(3)).value_or("")});
        }
    });
    return out;
}

// Both queries run in one in_read(), so a change saved meanwhile cannot show in the changes and be
// absent from the values.
ExamRows FileSource::exam_rows(std::int64_t exam_id) {
    ExamRows out;
    in_read([&] {
        // The order is part of the result: the digests are chained, so the same values in another
        // order would compare as different.
        SQLite::Statement v(*file_,
                            "SELECT tooth, part, field, value FROM perio_values "
                            "WHERE exam_id = ? ORDER BY tooth, field, part");
        v.bind(1, exam_id);
        while (v.executeStep()) {
            ExamValue value;
            value.tooth = v.getColumn(0).getInt();
            value.part = v.getColumn(1).getInt();
            value.field = text_of(v.getColumn(2)).value_or("");
            value.value = text_of(v.getColumn(3)).value_or("");
            out.values.push_back(std::move(value));
        }
        SQLite::Statement c(*file_,
                            "SELECT seq, tooth, part, field, old_value, new_value, changed_at, "
                            "to_finished, person, workstation, client_address, hash "
                            "FROM perio_changes WHERE exam_id = ? ORDER BY seq");
        c.bind(1, exam_id);
        while (c.executeStep()) {
            ExamChange change;
            change.seq = c.getColumn(0).getInt64();
            change.tooth = c.getColumn(1).getInt();
            change.part = c.getColumn(2).getInt();
            change.field = text_of(c.getColumn(3)).value_or("");
            // The old and new value keep NULL apart from an empty text, unlike the other texts
            // here, which turn NULL into an empty one.
            change.old_value = text_of(c.getColumn(4));
            change.new_value = text_of(c.getColumn(5));
            change.changed_at = text_of(c.getColumn(6)).value_or("");
            change.to_finished = c.getColumn(7).getInt64() != 0;
            change.signer = {text_of(c.getColumn(8)).value_or(""),
                             text_of(c.getColumn(9)).value_or(""),
                             text_of(c.getColumn(10)).value_or("")};
            change.hash = text_of(c.getColumn(11)).value_or("");
            out.changes.push_back(std::move(change));
        }
    });
    return out;
}

// Takes the highest id before the COMMIT, so the bound belongs to the same moment as the charts
// read so far. An empty table gives 0. Callers check has_history_ first, as the query needs the
// table.
void FileSource::end_moment() {
    if (!finished_) {
        moment_top_ =
            file_->execAndGet("SELECT coalesce(max(id), 0) FROM chart_history").getInt64();
        file_->exec("COMMIT");
        finished_ = true;
    }
}

std::set<std::string> FileSource::table_names() {
    std::set<std::string> tables;
    SQLite::Statement q(*file_, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (q.executeStep()) {
        tables.insert(q.getColumn(0).getString());
    }
    return tables;
}

void FileSource::open() {
    struct stat st {};
    // Asked before SQLite is, so that a missing file is reported in the system's own words and a
    // directory is refused by kind.
    if (::stat(where_.c_str(), &st) != 0) {
        throw CopyError(role_ + ": " + where_ + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw CopyError(role_ + ": " + where_ + " is not a chart database");
    }
    // Read-only: a file of an earlier layout is read as it is, never upgraded.
    file_ = std::make_unique<SQLite::Database>(where_, SQLite::OPEN_READONLY,
                                               Database::DEFAULT_BUSY_TIMEOUT_MS);
    try {
        // A plain BEGIN takes no lock yet; the first read, in table_names(), fixes the moment and
        // is where a leftover journal shows up.
        file_->exec("BEGIN");
        std::set<std::string> tables;
        try {
            tables = table_names();
        } catch (const SQLite::Exception& e) {
            // Any other error goes on to the outer catch, which tells a file that is no database
            // from the rest.
            if (e.getExtendedErrorCode() != SQLITE_READONLY_ROLLBACK) {
                throw;
            }
            // A save cut short by a crash left its journal, which only a
            // connection that may write rolls back. No writer holds the file
            // then: undoing it changes nothing that was committed.
            file_.reset();
            {
                SQLite::Database writer(where_, SQLite::OPEN_READWRITE,
                                        Database::DEFAULT_BUSY_TIMEOUT_MS);
                // Opening alone does not touch the journal; this first read makes SQLite roll it
                // back. The writer is closed before the file is opened read-only again.
                writer.exec("SELECT count(*) FROM sqlite_master");
            }
            file_ = std::make_unique<SQLite::Database>(where_, SQLite::OPEN_READONLY,
                                                       Database::DEFAULT_BUSY_TIMEOUT_MS);
            file_->exec("BEGIN");
            tables = table_names();
        }
        // The one table that must be there. An empty file is a valid database without tables to
        // SQLite, and is turned away here.
        if (tables.count("chart_sessions") == 0) {
            throw CopyError(role_ + ": " + where_ + " is not a chart database");
        }
        has_annotations_ = tables.count("chart_annotations") != 0;
        has_audit_ = tables.count("chart_history_audit") != 0;
        has_history_ = tables.count("chart_history") != 0;
        // All three or none: with one table missing, the file counts as having no exams.
        has_exams_ = tables.count("perio_exams") != 0 && tables.count("perio_values") != 0 &&
                     tables.count("perio_changes") != 0;
        if (has_exams_) {
            // Taken now rather than in end_moment(), within the transaction whose first read has
            // already fixed the moment.
            moment_exam_top_ =
                file_->execAndGet("SELECT coalesce(max(id), 0) FROM perio_exams").getInt64();
        }
        // An upgraded file whose program is still sealing the older rows
        // behind its window: those charts' rows have no record yet.
        if (has_audit_ && tables.count("chart_history_unsealed") != 0) {
            SQLite::Statement unsealed(*file_, "SELECT session_id FROM chart_history_unsealed");
            while (unsealed.executeStep()) {
                unsealed_.insert(unsealed.getColumn(0).getInt64());
            }
        }
        if (has_annotations_) {
            int found = 0;
            SQLite::Statement columns(*file_,
                                      "SELECT name FROM pragma_table_info('chart_annotations')");
            while (columns.executeStep()) {
                const std::string name = columns.getColumn(0).getString();
                found +=
                    name == "wobbly" || name == "filled" || name == "cavity" || name == "painful";
            }
            // Column names are unique in a table, so a count of 4 means each flag is there. With
            // only three of them, all four flags read as 0.
            has_flags_ = found == 4;
        }
    } catch (const SQLite::Exception& e) {
        // The low byte of an extended code is its primary code: 267 gives 11, SQLITE_CORRUPT.
        // Other errors, such as a busy file, are passed on as they came.
        const int code = e.getErrorCode() & 0xff;
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
            throw CopyError(role_ + ": " + where_ + " is not a chart database (" + e.what() + ")");
        }
        throw;
    }
}

}  // namespace quorvel::copying
