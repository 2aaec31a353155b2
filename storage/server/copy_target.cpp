/*
 * Writes a copy's rows into a PostgreSQL server inside a single transaction, so other connections
 * see none of them before commit. Charts and exams go in by INSERT, which gives back their new
 * ids; history rows stream through an open COPY under ids taken from the sequence beforehand. The
 * connection can run no other statement during that COPY, so audit records and exam rows wait in
 * strings until it has ended. commit sends nothing but COMMIT: last_history_id or last_exam_id
 * must be called after the last row is added, to write what still waits.
 */
#include "storage/server/copy_target.h"

#include <optional>
#include <stdexcept>
#include <string_view>

#include <pqxx/except>

#include "storage/copy.h"
#include "storage/server/copy_writer.h"
#include "storage/server/server_store.h"

namespace quorvel::copying {

namespace {

// With the ids the copy took for the rows: each row's audit record names it.
const char* const COPY_HISTORY =
    "COPY chart_history (id, session_id, edited_at, action_label, snapshot_json) FROM STDIN";
// The columns stand in the order in which add_record appends its fields; the two must change
// together.
const char* const COPY_RECORDS =
    "COPY chart_history_audit (history_id, session_id, seq, previous_id, person, workstation, "
    "client_address, recorded_at, hash) FROM STDIN";
const char* const COPY_EXAM_VALUES =
    "COPY perio_values (exam_id, tooth, field, part, value) FROM STDIN";
// The id column is left out, so the server numbers these rows itself, while seq and hash go in as
// carried.
const char* const COPY_EXAM_CHANGES =
    "COPY perio_changes (exam_id, seq, tooth, field, part, old_value, new_value, changed_at, "
    "to_finished, person, workstation, client_address, hash) FROM STDIN";
// The exams' rows wait in memory up to about this many bytes before they go in.
constexpr std::size_t EXAM_ROWS_BYTES = 1 << 20;

// bytea's hex form, its backslash escaped for COPY.
void append_copy_bytes(std::string& out, const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    out += "\\\\x";
    // The unsigned type matters: a byte above 127 read as a signed char would give a negative
    // index. Byte 175 splits into 10 and 15 and is written as af.
    for (const unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// History ids taken from the server's sequence at a time; the records of the
// rows that use them go in before the next are taken.
constexpr int SERVER_ID_BATCH = 4096;

}  // namespace

ServerTarget::ServerTarget(const std::string& where, const std::string& password,
                           const Leftovers& leftovers)
    : where_(where), leftovers_(leftovers) {
    // The destructor does not run for a constructor that throws, so the handler below closes the
    // connection and calls leftovers_ itself.
    try {
        // The schema is the store's to make; the charts go in on a connection
        // of the copy's own.
        try {
            { ServerStore made_the_schema(where_, password); }
            server_ = std::make_unique<ServerWriter>(
                with_password(server_connection_string(where_), password));
        } catch (const pqxx::broken_connection& e) {
            throw CopyError("TO: the server refused the connection: " + first_line(e.what()));
        } catch (const std::invalid_argument& e) {
            throw CopyError("TO: " + first_line(e.what()));
        }
        server_->run("BEGIN");
        // Zero turns off a timeout set for the role or the database, which could cut a long COPY
        // short.
        server_->run("SET LOCAL statement_timeout = 0");
        // The times of SQLite's CURRENT_TIMESTAMP are UTC, and so is COPY's reading of them.
        server_->run("SET LOCAL TimeZone = 'UTC'");
        carry_records_on_server();
    } catch (...) {
        server_.reset();
        // An exception from the callback is dropped, so that the rethrow below still carries the
        // error that stopped the constructor.
        try {
            if (leftovers_) {
                leftovers_({}, {});
            }
        } catch (const std::exception&) {
        }
        throw;
    }
}

ServerTarget::~ServerTarget() {
    server_.reset();  // its transaction ends with the connection
    try {
        if (leftovers_) {
            leftovers_({}, {});
        }
    } catch (const std::exception&) {
    }
}

// Returns the names that already hold data on the server. A chart that exists there but is empty
// is no clash: its id goes into replaced_, and add_chart then fills that row, so this has to run
// before add_chart.
std::vector<std::string> ServerTarget::clashes(const std::vector<Chart>& charts) {
    std::vector<std::string> out;
    const char* const empty =
        "SELECT NOT EXISTS (SELECT 1 FROM chart_annotations WHERE session_id = $1) "
        "AND NOT EXISTS (SELECT 1 FROM chart_history WHERE session_id = $1) "
        "AND NOT EXISTS (SELECT 1 FROM chart_history_audit WHERE session_id = $1) "
        "AND NOT EXISTS (SELECT 1 FROM perio_exams WHERE session_id = $1)";
    for (const Chart& c : charts) {
        // FOR UPDATE holds the chart's row until the transaction ends. Inserts of markings,
        // history or exams for it must lock the same row for their foreign key, so they wait and
        // the chart stays empty once found so.
        const std::optional<std::string> found =
            server_->run("SELECT id FROM chart_sessions WHERE session_name = $1 FOR UPDATE",
                         {std::string_view(c.name)});
        if (!found) {
            continue;
        }
        const std::int64_t id = std::stoll(*found);
        const std::string key = std::to_string(id);
        // The chart's chain lock too, which every new history row of it takes.
        server_->run("SELECT " QUORVEL_CHART_LOCK("$1::bigint"), {key});
        // Runs as its own statement after both locks, so under read committed it sees what earlier
        // lock holders committed. The server gives a true boolean as the text t.
        if (server_->run(empty, {key}) == std::optional<std::string>("t")) {
            replaced_[c.name] = id;
        } else {
            out.push_back(c.name);
        }
    }
    return out;
}

// Runs ordinary statements and does not end a history COPY itself, so it must be called while none
// is open.
std::int64_t ServerTarget::add_chart(const Chart& chart, const std::vector<Marking>& markings) {
    std::int64_t id = 0;
    const auto replaced = replaced_.find(chart.name);
    if (replaced != replaced_.end()) {
        id = replaced->second;
        server_->run("UPDATE chart_sessions SET created_at = $2 WHERE id = $1",
                     {std::to_string(id), view(chart.created_at)});
    } else {
        id = std::stoll(
            *server_->run("INSERT INTO chart_sessions (session_name, created_at) VALUES ($1, $2) "
                          "RETURNING id",
                          {std::string_view(chart.name), view(chart.created_at)}));
    }
    const std::string session = std::to_string(id);
    for (const Marking& a : markings) {
        // The parameters are views, so the numbers' texts need storage that outlives the call to
        // run.
        std::string flags[4];
        for (int n = 0; n < 4; ++n) {
            flags[n] = std::to_string(a.flags[n]);
        }
        server_->run(
            "INSERT INTO chart_annotations (session_id, item_key, item_type, status, wobbly, "
            "filled, cavity, painful, note, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {session, std::string_view(a.item_key), std::string_view(a.item_type),
             std::string_view(a.status), flags[0], flags[1], flags[2], flags[3], view(a.note),
             view(a.created_at)});
    }
    return id;
}

// Returns the row's new id at once, though the row may still be in the writer's buffer; the caller
// can then name it in the row's audit record.
std::int64_t ServerTarget::add_history(std::int64_t chart_id, const HistoryRow& row) {
    // Must come before the COPY is opened or continued: fetching ids is a query, and
    // take_server_ids ends the running COPY for it. The next row then opens a new one.
    if (next_id_ == server_ids_.size()) {
        take_server_ids();
    }
    const std::int64_t id = server_ids_[next_id_++];
    if (!server_->copying()) {
        // COPY stores the ids it is given although the column is GENERATED ALWAYS; a plain INSERT
        // would be refused.
        server_->start_copy(COPY_HISTORY);
    }
    server_->field(id);
    server_->field(chart_id);
    server_->field(row.edited_at);
    server_->field(row.action_label);
    server_->field(row.snapshot_json);
    server_->end_row();
    return id;
}

// Uses up an id from the same batch as add_history without writing a history row.
std::int64_t ServerTarget::take_history_id() {
    if (next_id_ == server_ids_.size()) {
        take_server_ids();
    }
    return server_ids_[next_id_++];
}

// Only appends a line of text, so it can be called while the history COPY is open. The line
// reaches the server in end_history_copy.
void ServerTarget::add_record(const AuditRecord& r) {
    std::string& out = server_records_;
    for (const std::int64_t n : {r.history_id, r.session_id, r.seq, r.previous_id}) {
        out += std::to_string(n);
        out += '\t';
    }
    for (const std::string* text :
         {&r.signer.person, &r.signer.workstation, &r.signer.client_address, &r.recorded_at}) {
        append_copy_text(out, std::string_view(*text));
        out += '\t';
    }
    append_copy_bytes(out, r.hash);
    out += '\n';
}

// The exam row is inserted at once because its values and changes need the new id and refer to it
// by foreign key. Those rows are only buffered here, and go out together with other exams' once
// they are large enough.
std::int64_t ServerTarget::add_exam(std::int64_t chart_id, const Exam& exam, const ExamRows& rows) {
    end_history_copy();
    const std::int64_t id =
        std::stoll(*server_->run("INSERT INTO perio_exams (session_id, taken_at, examiner) "
                                 "VALUES ($1, $2, $3) RETURNING id",
                                 {std::to_string(chart_id), std::string_view(exam.taken_at),
                                  std::string_view(exam.examiner)}));
    // Begins every line of this exam. With id 12, a value 3 for tooth 16, field f, part 2 becomes
    // 12, 16, f, 2, 3 with tabs between.
    const std::string exam_id = std::to_string(id) + '\t';
    for (const ExamValue& v : rows.values) {
        std::string& out = exam_values_;
        out += exam_id + std::to_string(v.tooth) + '\t';
        append_copy_text(out, std::string_view(v.field));
        out += '\t' + std::to_string(v.part) + '\t';
        append_copy_text(out, std::string_view(v.value));
        out += '\n';
    }
    for (const ExamChange& c : rows.changes) {
        std::string& out = exam_changes_;
        out += exam_id + std::to_string(c.seq) + '\t' + std::to_string(c.tooth) + '\t';
        append_copy_text(out, std::string_view(c.field));
        out += '\t' + std::to_string(c.part) + '\t';
        // An absent old or new value is written as COPY's null mark and so stays distinct from an
        // empty text; the change's hash tells the two apart as well.
        for (const std::optional<std::string_view> text :
             {view(c.old_value), view(c.new_value),
              std::optional<std::string_view>(c.changed_at)}) {
            append_copy_text(out, text);
            out += '\t';
        }
        out += c.to_finished ? "1\t" : "0\t";
        for (const std::string* text :
             {&c.signer.person, &c.signer.workstation, &c.signer.client_address}) {
            append_copy_text(out, std::string_view(*text));
            out += '\t';
        }
        append_copy_bytes(out, c.hash);
        out += '\n';
    }
    if (exam_values_.size() + exam_changes_.size() >= EXAM_ROWS_BYTES) {
        write_exam_rows();
    }
    return id;
}

// Writes out everything that waits before asking. The maximum covers the whole table, other
// charts' exams included, and is 0 when it is empty; without coalesce the null would arrive as
// empty text, which stoll rejects.
std::int64_t ServerTarget::last_exam_id() {
    end_history_copy();
    write_exam_rows();
    return std::stoll(*server_->run("SELECT coalesce(max(id), 0) FROM perio_exams"));
}

// Leaves the connection free for other statements. Harmless when no COPY is open and no record
// waits.
void ServerTarget::end_history_copy() {
    if (server_->copying()) {
        server_->end_copy();
    }
    write_server_records();
}

// The connection must be out of the history COPY already; each caller calls end_history_copy
// first. copy_all empties the strings, so no row is sent twice.
void ServerTarget::write_exam_rows() {
    if (!exam_values_.empty()) {
        server_->copy_all(COPY_EXAM_VALUES, exam_values_);
    }
    if (!exam_changes_.empty()) {
        server_->copy_all(COPY_EXAM_CHANGES, exam_changes_);
    }
}

std::int64_t ServerTarget::last_history_id() {
    end_history_copy();
    write_exam_rows();
    return std::stoll(*server_->run("SELECT coalesce(max(id), 0) FROM chart_history"));
}

void ServerTarget::commit() {
    server_->run("COMMIT");
}

// Called once the batch is used up. Values drawn by nextval are not given back, so ids left over
// at the end, or a rollback, leave gaps in the sequence.
void ServerTarget::take_server_ids() {
    end_history_copy();
    const std::string ids = *server_->run(
        ("SELECT string_agg(v::text, ',' ORDER BY v) FROM (SELECT nextval("
         "pg_get_serial_sequence('chart_history', 'id')) AS v FROM generate_series(1, " +
         std::to_string(SERVER_ID_BATCH) + ")) AS taken")
            .c_str());
    server_ids_.clear();
    next_id_ = 0;
    // For 5,6,9 the steps read 5, 6 and 9; the last has no comma after it, so its end is the
    // text's length, and the next start lies past it and ends the loop.
    for (std::size_t at = 0; at < ids.size();) {
        std::size_t end = ids.find(',', at);
        if (end == std::string::npos) {
            end = ids.size();
        }
        server_ids_.push_back(std::stoll(ids.substr(at, end - at)));
        at = end + 1;
    }
}

void ServerTarget::write_server_records() {
    if (!server_records_.empty()) {
        server_->copy_all(COPY_RECORDS, server_records_);
    }
}

// The server's triggers sign every new history row as the role that
// inserts it, unless that role owns the records and says it is copying:
// only then do the records carried from FROM go in as they were. Signed
// anew, every copied change would name the copier, and a row that another
// program added would gain a record.
// The same holds for the changes of the exams, which the server signs likewise.
void ServerTarget::carry_records_on_server() {
    // The query gives a row only when session_user is not the table's owner, the same test the
    // signing triggers make. Checking first turns what would be silent re-signing into an error.
    for (const char* table : {"chart_history_audit", "perio_changes"}) {
        const std::optional<std::string> other = server_->run(
            "SELECT r.rolname FROM pg_class c, pg_roles r "
            "WHERE c.oid = to_regclass($1) AND r.rolname = session_user "
            "AND c.relowner <> r.oid",
            {std::string_view(table)});
        if (other) {
            throw CopyError(
                "TO: the records of who saved each change are carried only by the "
                "role that owns the table " +
                std::string(table) + ", and " + quoted(*other) + " does not own it");
        }
    }
    // LOCAL ends the setting with this transaction, so later inserts are signed again.
    server_->run("SET LOCAL quorvel.copying = 'on'");
}

}  // namespace quorvel::copying
