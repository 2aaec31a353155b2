/*
 * Reads charts, markings, history, audit records and exams out of a PostgreSQL server for a copy.
 * The constructor connects and opens one read-only, repeatable-read transaction, and every query
 * runs on it, so that all results agree however long the copy takes; finish() ends it. The
 * constructor also notes which optional tables exist, and rows_of_chart, exams and orphan_records
 * go by that to leave out what the server lacks. History rows are passed to a callback one at a
 * time instead of being gathered.
 */
#include "storage/server/copy_source.h"

#include <set>
#include <string_view>

#include <pqxx/binarystring>
#include <pqxx/except>
#include <pqxx/result>

#include "storage/copy.h"
#include "storage/server/copy_writer.h"
#include "storage/server/server_store.h"

// Times as SQLite's CURRENT_TIMESTAMP writes them, whatever the session's zone.
#define QUORVEL_COPY_UTC(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"

namespace quorvel::copying {

namespace {

// Keeps SQL null apart from an empty text: null gives nullopt, '' gives an empty string.
Text text_of(const pqxx::field& field) {
    if (field.is_null()) {
        return std::nullopt;
    }
    return std::string(field.c_str(), field.size());
}

// As text_of but without copying: the view points into the result's memory, so it holds only as
// long as that pqxx::result lives.
std::optional<std::string_view> view_of(const pqxx::field& field) {
    if (field.is_null()) {
        return std::nullopt;
    }
    return std::string_view(field.c_str(), field.size());
}

// Reads nine columns by position starting at `at`, so the order here and that of AUDIT_COLUMNS
// must stay the same. `at` is 0 when the record stands alone and 5 when five history columns come
// before it.
AuditRecord record_of(const pqxx::row& row, pqxx::row::size_type at = 0) {
    AuditRecord r;
    r.history_id = row[at].as<std::int64_t>();
    r.session_id = row[at + 1].as<std::int64_t>();
    r.seq = row[at + 2].as<std::int64_t>();
    // A record with no previous one has null here, which becomes 0.
    r.previous_id = row[at + 3].is_null() ? 0 : row[at + 3].as<std::int64_t>();
    r.signer.person = text_of(row[at + 4]).value_or("");
    r.signer.workstation = text_of(row[at + 5]).value_or("");
    r.signer.client_address = text_of(row[at + 6]).value_or("");
    r.recorded_at = text_of(row[at + 7]).value_or("");
    // The bytea column arrives in its text form; binarystring turns it back into the raw bytes.
    r.hash = pqxx::binarystring(row[at + 8]).str();
    return r;
}

}  // namespace

ServerSource::ServerSource(const std::string& where, const std::string& role,
                           const std::string& password) {
    try {
        // The string is composed first because with_password appends a key=value word, which would
        // not fit a conninfo given as a URI.
        server_ = std::make_unique<pqxx::connection>(
            with_password(server_connection_string(where), password));
    } catch (const pqxx::broken_connection& e) {
        throw CopyError(role + ": " + "the server refused the connection: " + first_line(e.what()));
    } catch (const std::invalid_argument& e) {
        // Thrown by server_connection_string for a string that libpq cannot parse, before any
        // connection is tried.
        throw CopyError(role + ": " + first_line(e.what()));
    }
    // Repeatable read fixes the snapshot at the first query, not at the start of the transaction:
    // what others commit after that is not seen by the copy.
    server_tx_ =
        std::make_unique<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>>(*server_);
    // Lifts the 8 s limit that server_connection_string adds by default, which reading a large
    // table could exceed. LOCAL confines this to the transaction.
    server_tx_->exec("SET LOCAL statement_timeout = 0");
    // to_regclass gives null for a table that does not exist, where naming it in a query would
    // fail and abort the transaction.
    const pqxx::row present = server_tx_->exec1(
        "SELECT to_regclass('chart_sessions') IS NOT NULL "
        "AND to_regclass('chart_annotations') IS NOT NULL "
        "AND to_regclass('chart_history') IS NOT NULL");
    if (!present[0].as<bool>()) {
        throw CopyError(role + ": " + "the server holds no chart tables");
    }
    has_audit_ =
        server_tx_->exec1("SELECT to_regclass('chart_history_audit') IS NOT NULL")[0].as<bool>();
    // Exams count as present only with all three tables, since exam_rows reads values and changes
    // without a test of its own.
    has_exams_ = server_tx_
                     ->exec1(
                         "SELECT to_regclass('perio_exams') IS NOT NULL "
                         "AND to_regclass('perio_values') IS NOT NULL "
                         "AND to_regclass('perio_changes') IS NOT NULL")[0]
                     .as<bool>();
}

// Call this last: pqxx accepts no query on a transaction that has been committed.
void ServerSource::finish() {
    server_tx_->commit();
}

std::vector<Chart> ServerSource::charts() {
    std::vector<Chart> out;
    const pqxx::result r = server_tx_->exec("SELECT id, session_name, " QUORVEL_COPY_UTC(
        "created_at") " FROM chart_sessions ORDER BY id");
    for (const auto& row : r) {
        out.push_back({row[0].as<std::int64_t>(), *text_of(row[1]), text_of(row[2])});
    }
    return out;
}

std::optional<Chart> ServerSource::chart_named(const std::string& name) {
    std::string holder;
    const pqxx::result r = server_tx_->exec_params(
        "SELECT id, " QUORVEL_COPY_UTC("created_at") " FROM chart_sessions "
                                                     "WHERE session_name = $1",
        server_param(std::string_view(name), holder));
    if (r.empty()) {
        return std::nullopt;
    }
    return Chart{r[0][0].as<std::int64_t>(), name, text_of(r[0][1])};
}

// Counts all charts in one grouped query and adds up the wanted ones here. With charts 3 and 7 and
// counts of 10 for 3, 4 for 5 and 2 for 7, the total is 12. A chart without history has no row and
// adds nothing; one listed twice counts once, because of the set.
std::uint64_t ServerSource::history_count(const std::vector<Chart>& charts) {
    std::set<std::int64_t> ids;
    for (const Chart& c : charts) {
        ids.insert(c.id);
    }
    std::uint64_t total = 0;
    const pqxx::result r =
        server_tx_->exec("SELECT session_id, count(*) FROM chart_history GROUP BY session_id");
    for (const auto& row : r) {
        if (ids.count(row[0].as<std::int64_t>()) != 0) {
            total += row[1].as<std::uint64_t>();
        }
    }
    return total;
}

std::vector<Marking> ServerSource::markings(std::int64_t chart_id) {
    std::vector<Marking> out;
    // The "C" collation orders keys by their bytes, so the order does not depend on the database's
    // locale.
    const pqxx::result r = server_tx_->exec_params(
        "SELECT item_key, item_type, status, wobbly, filled, cavity, painful, note, "
        QUORVEL_COPY_UTC("created_at") " FROM chart_annotations WHERE session_id = $1 "
        "ORDER BY item_key COLLATE \"C\"",
        chart_id);
    for (const auto& row : r) {
        Marking m;
        m.item_key = row[0].c_str();
        m.item_type = row[1].c_str();
        m.status = row[2].c_str();
        // Columns 3 to 6 fill flags 0 to 3, so the flags keep the order of the select list:
        // wobbly, filled, cavity, painful.
        for (int n = 0; n < 4; ++n) {
            m.flags[n] = row[3 + n].as<std::int64_t>();
        }
        m.note = text_of(row[7]);
        m.created_at = text_of(row[8]);
        out.push_back(std::move(m));
    }
    return out;
}

void ServerSource::history(const std::vector<std::int64_t>& ids, bool every_chart,
                           std::int64_t after, std::int64_t last,
                           const std::function<void(const HistoryRow&)>& each) {
    // An empty list means no chart, not all of them; only every_chart drops the filter.
    if (!every_chart && ids.empty()) {
        return;
    }
    // Builds an array literal: ids 3 and 7 give "{3,7}". A size above 1 means that an id already
    // follows the brace, so a comma is due.
    std::string id_array = "{";
    for (const std::int64_t id : ids) {
        id_array += (id_array.size() > 1 ? "," : "") + std::to_string(id);
    }
    id_array += "}";
    // Through a cursor, a page at a time: a bounded number of snapshots in
    // memory at once, all from the transaction's one snapshot of the server,
    // and the query planned once. Planned page by page, a table just filled
    // by COPY (no statistics yet) can get a whole scan and sort per page.
    constexpr int PAGE = 64;
    // The range leaves out `after` and includes `last`. The values pasted into the statement are
    // all integers, so nothing needs quoting.
    server_tx_->exec("DECLARE quorvel_copy_history NO SCROLL CURSOR FOR "
                     "SELECT session_id, " QUORVEL_COPY_UTC("edited_at") ", action_label, "
                     "snapshot_json, id FROM chart_history WHERE id > " +
                     std::to_string(after) + " AND id <= " + std::to_string(last) +
                     (every_chart ? std::string()
                                  : " AND session_id = ANY('" + id_array + "'::bigint[])") +
                     " ORDER BY id");
    for (;;) {
        const pqxx::result r =
            server_tx_->exec("FETCH " + std::to_string(PAGE) + " FROM quorvel_copy_history");
        for (const auto& row : r) {
            // The views point into `r`, which is gone after this page, so `each` must copy
            // whatever it keeps.
            each({row[0].as<std::int64_t>(), view_of(row[1]), view_of(row[2]),
                  std::string_view(row[3].c_str(), row[3].size()), row[4].as<std::int64_t>()});
        }
        // A page that is not full is the last: 130 rows come as 64, 64 and 2. With exactly 128, a
        // third, empty page ends the loop.
        if (r.size() < static_cast<std::size_t>(PAGE)) {
            break;
        }
    }
    // Frees the cursor's name, so that history() can be called again in the same transaction.
    server_tx_->exec("CLOSE quorvel_copy_history");
}

// Reads at most `limit` rows of one chart and returns the last id read, which serves as `after`
// for the next call. With ids 11, 15 and 20, after 10 and limit 2, it returns 15. When no row is
// left it returns `after` unchanged.
std::int64_t ServerSource::rows_of_chart(
    std::int64_t chart_id, std::int64_t after, std::int64_t last, int limit,
    const std::function<void(const HistoryRow&, const AuditRecord*)>& each) {
    const std::string columns = has_audit_ ? std::string(", ") + AUDIT_COLUMNS : std::string();
    // Matches on both ids, as orphan_records does: a record naming another chart is not joined
    // here but reported there. The left join keeps history rows that have no record.
    const std::string joined = has_audit_
                                   ? " LEFT JOIN chart_history_audit a ON a.history_id = h.id AND "
                                     "a.session_id = h.session_id"
                                   : "";
    const pqxx::result r = server_tx_->exec_params(
        "SELECT h.session_id, " QUORVEL_COPY_UTC("h.edited_at") ", h.action_label, "
        "h.snapshot_json, h.id" + columns + " FROM chart_history h" + joined +
            " WHERE h.session_id = $1 AND h.id > $2 AND h.id <= $3 ORDER BY h.id LIMIT $4",
        chart_id, after, last, limit);
    for (const auto& row : r) {
        std::optional<AuditRecord> record;
        // Column 5 is the record's history_id, null when the join found none. has_audit_ is tested
        // first because without it the row has only five columns.
        if (has_audit_ && !row[5].is_null()) {
            record = record_of(row, 5);
        }
        after = row[4].as<std::int64_t>();
        // The record lives for this one call, as the pointer refers to a local of the loop; null
        // tells `each` that the row has no record.
        each({chart_id, view_of(row[1]), view_of(row[2]),
              std::string_view(row[3].c_str(), row[3].size()), after},
             record ? &*record : nullptr);
    }
    return after;
}

// Only exams with an id up to `last` are given, grouped by chart. A server without the exam tables
// yields an empty list.
std::vector<Exam> ServerSource::exams(std::int64_t last) {
    std::vector<Exam> out;
    if (!has_exams_) {
        return out;
    }
    for (const auto& row : server_tx_->exec_params(
             "SELECT id, session_id, taken_at, examiner FROM perio_exams WHERE id <= $1 "
             "ORDER BY session_id, id",
             last)) {
        out.push_back({row[0].as<std::int64_t>(), row[1].as<std::int64_t>(),
                       text_of(row[2]).value_or(""), text_of(row[3]).value_or("")});
    }
    return out;
}

// The transaction's one snapshot: an exam's values and changes agree.
ExamRows ServerSource::exam_rows(std::int64_t exam_id) {
    // The exam tables are read without looking at has_exams_, so pass only ids that came from
    // exams().
    ExamRows out;
    for (const auto& row : server_tx_->exec_params(
             "SELECT tooth, part, field, value FROM perio_values WHERE exam_id = $1 "
             "ORDER BY tooth, field COLLATE \"C\", part",
             exam_id)) {
        ExamValue v;
        v.tooth = row[0].as<int>();
        v.part = row[1].as<int>();
        v.field = text_of(row[2]).value_or("");
        v.value = text_of(row[3]).value_or("");
        out.values.push_back(std::move(v));
    }
    for (const auto& row : server_tx_->exec_params(
             "SELECT seq, tooth, part, field, old_value, new_value, changed_at, to_finished, "
             "person, workstation, client_address, hash FROM perio_changes WHERE exam_id = $1 "
             "ORDER BY seq",
             exam_id)) {
        ExamChange c;
        c.seq = row[0].as<std::int64_t>();
        c.tooth = row[1].as<int>();
        c.part = row[2].as<int>();
        c.field = text_of(row[3]).value_or("");
        // Old and new value stay null where the column is, so that no value differs from an empty
        // one; the other texts turn null into an empty string.
        c.old_value = text_of(row[4]);
        c.new_value = text_of(row[5]);
        c.changed_at = text_of(row[6]).value_or("");
        c.to_finished = row[7].as<std::int64_t>() != 0;
        c.signer = {text_of(row[8]).value_or(""), text_of(row[9]).value_or(""),
                    text_of(row[10]).value_or("")};
        c.hash = row[11].is_null() ? std::string() : pqxx::binarystring(row[11]).str();
        out.changes.push_back(std::move(c));
    }
    return out;
}

// Finds the records whose history row is gone or belongs to another chart, which rows_of_chart can
// never return.
std::vector<AuditRecord> ServerSource::orphan_records() {
    std::vector<AuditRecord> out;
    if (!has_audit_) {
        return out;
    }
    for (const auto& row :
         server_tx_->exec(std::string("SELECT ") + AUDIT_COLUMNS +
                          " FROM chart_history_audit a WHERE NOT EXISTS (SELECT 1 FROM "
                          "chart_history h WHERE h.id = a.history_id AND h.session_id = "
                          "a.session_id) ORDER BY a.history_id")) {
        out.push_back(record_of(row));
    }
    return out;
}

// Pages through the records by history_id without joining the history, so orphans are included.
// The last record's history_id is the next `after`. It does not look at has_audit_, so the audit
// table must exist.
std::vector<AuditRecord> ServerSource::audit_page(std::int64_t after, std::int64_t last,
                                                  int limit) {
    std::vector<AuditRecord> out;
    for (const auto& row :
         server_tx_->exec(std::string("SELECT ") + AUDIT_COLUMNS +
                          " FROM chart_history_audit a WHERE a.history_id > " +
                          std::to_string(after) + " AND a.history_id <= " + std::to_string(last) +
                          " ORDER BY a.history_id LIMIT " + std::to_string(limit))) {
        out.push_back(record_of(row));
    }
    return out;
}

}  // namespace quorvel::copying
