#include "storage/copy.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <pqxx/binarystring>
#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include "storage/database.h"
#include "storage/server/server_store.h"

namespace quorvel {

std::string quoted(const std::string& name) {
    std::string out = "'";
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::string first_line(const std::string& message) {
    std::string line = message.substr(0, message.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

namespace {

using Text = std::optional<std::string>;

// Times as SQLite's CURRENT_TIMESTAMP writes them, whatever the session's zone.
#define QUORVEL_COPY_UTC(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"

struct Chart {
    std::int64_t id = 0;
    std::string name;
    Text created_at;
};

struct Marking {
    std::string item_key, item_type, status;
    std::int64_t flags[4] = {0, 0, 0, 0};  // wobbly, filled, cavity, painful
    Text note;
    Text created_at;
};

struct HistoryRow {
    std::int64_t session_id;
    std::optional<std::string_view> edited_at;
    std::optional<std::string_view> action_label;
    std::string_view snapshot_json;
    std::int64_t id;  // in the store it was read from
};

std::uint64_t digest(std::optional<std::string_view> text) {
    // A null and an empty text differ.
    return text ? xxh64(*text) : 0;
}

struct RowDigest {
    std::uint64_t edited_at, action_label, snapshot;
    std::uint64_t snapshot_size;
    std::uint64_t record;  // record_digest of the row's audit record, 0 for none
};

RowDigest digest(const HistoryRow& row) {
    return {digest(row.edited_at), digest(row.action_label), xxh64(row.snapshot_json),
            row.snapshot_json.size(), 0};
}

// A chart's history as the read-back compares it: the number of rows and
// their digests chained in order, the same few bytes however long it is.
struct HistoryDigest {
    std::uint64_t rows = 0;
    std::uint64_t chain = 0;

    void add(const RowDigest& d) {
        const std::uint64_t words[] = {chain,      d.edited_at,     d.action_label,
                                       d.snapshot, d.snapshot_size, d.record};
        chain = xxh64(std::string_view(reinterpret_cast<const char*>(words), sizeof words));
        ++rows;
    }
    bool operator==(const HistoryDigest& o) const { return rows == o.rows && chain == o.chain; }
    bool operator!=(const HistoryDigest& o) const { return !(*this == o); }
};

// Every field of a marking but its key, each with its length: a note of any
// length is kept as eight bytes.
std::uint64_t digest(const Marking& m) {
    std::string bytes;
    for (const std::int64_t flag : m.flags) {
        bytes += std::to_string(flag) + ':';
    }
    for (const Text* text : {&m.note, &m.created_at}) {
        bytes += *text ? std::to_string((*text)->size()) + ':' + **text : std::string("-");
    }
    for (const std::string* text : {&m.item_type, &m.status}) {
        bytes += std::to_string(text->size()) + ':' + *text;
    }
    return xxh64(bytes);
}

struct MarkingDigest {
    std::string item_key;
    std::uint64_t digest;
};

// What was read of one chart, kept until TO has been read back: memory per
// chart and per marking, none per history row.
struct ChartRecord {
    std::string name;
    Text created_at;
    std::int64_t from_id = 0;
    std::vector<MarkingDigest> markings;
    HistoryDigest history;
    // FROM's highest history id of the chart: where a second reading of its
    // rows ends, should the read-back need to name the rows that differ.
    std::int64_t last_from_row = 0;
};

Text text_of(const SQLite::Column& column) {
    if (column.isNull()) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(column.getBlob()),
                       static_cast<std::size_t>(column.getBytes()));
}

std::optional<std::string_view> view_of(const SQLite::Column& column) {
    if (column.isNull()) {
        return std::nullopt;
    }
    // getText first: it makes SQLite hold the value as text, whose size then counts.
    const char* text = column.getText();
    return std::string_view(text, static_cast<std::size_t>(column.getBytes()));
}

Text text_of(const pqxx::field& field) {
    if (field.is_null()) {
        return std::nullopt;
    }
    return std::string(field.c_str(), field.size());
}

std::optional<std::string_view> view_of(const pqxx::field& field) {
    if (field.is_null()) {
        return std::nullopt;
    }
    return std::string_view(field.c_str(), field.size());
}

// libpq takes text parameters as C strings; the server's text holds no NUL.
const char* server_param(const std::optional<std::string_view>& text, std::string& holder) {
    if (!text) {
        return nullptr;
    }
    if (text->find('\0') != std::string_view::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
    holder.assign(text->data(), text->size());
    return holder.c_str();
}

std::optional<std::string_view> view(const Text& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// A history row read from FROM, with its record there, held until written.
struct ReadRow {
    std::int64_t session_id, id;
    Text edited_at, action_label;
    std::string snapshot_json;
    std::optional<AuditRecord> record;
    RowDigest digest;  // its record's part filled in once carried

    HistoryRow row() const {
        return {session_id, view(edited_at), view(action_label), snapshot_json, id};
    }
};

// About what texts held in memory take, each in its own block: what bounds the
// rows on their way between threads, however small they are.
std::size_t held_bytes(std::initializer_list<std::size_t> sizes) {
    std::size_t bytes = 0;
    for (const std::size_t size : sizes) {
        bytes += size + 32;
    }
    return bytes;
}

std::size_t held_bytes(const AuditRecord& r) {
    return held_bytes({r.signer.person.size(), r.signer.workstation.size(),
                       r.signer.client_address.size(), r.recorded_at.size(), r.hash.size()});
}

std::size_t held_bytes(const ReadRow& row) {
    return sizeof row +
           held_bytes({row.edited_at ? row.edited_at->size() : 0,
                       row.action_label ? row.action_label->size() : 0, row.snapshot_json.size()}) +
           (row.record ? held_bytes(*row.record) : 0);
}

void bind_text(SQLite::Statement& statement, int n, std::string_view text) {
    statement.bind(n, std::string(text));
}

// An insert run once per row: binds texts where they are, as text and without a
// copy, which SQLiteCpp's Statement offers only for blobs.
class Insert {
  public:
    Insert(SQLite::Database& db, const char* sql) : db_(db.getHandle()) {
        check(sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr));
    }
    ~Insert() { sqlite3_finalize(statement_); }
    Insert(const Insert&) = delete;
    Insert& operator=(const Insert&) = delete;

    void bind(int n, std::int64_t value) { check(sqlite3_bind_int64(statement_, n, value)); }
    void bind(int n, std::optional<std::string_view> text) {
        if (!text) {
            check(sqlite3_bind_null(statement_, n));
            return;
        }
        // A null pointer would bind null.
        check(sqlite3_bind_text(statement_, n, text->data() ? text->data() : "",
                                static_cast<int>(text->size()), SQLITE_STATIC));
    }
    void bind_blob(int n, std::string_view bytes) {
        check(sqlite3_bind_blob(statement_, n, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_STATIC));
    }
    void run() {
        const int rc = sqlite3_step(statement_);
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        if (rc != SQLITE_DONE) {
            throw SQLite::Exception(db_, rc);
        }
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            throw SQLite::Exception(db_, rc);
        }
    }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// The columns of an audit record, in the order record_of reads them.
const char* const AUDIT_COLUMNS =
    "a.history_id, a.session_id, a.seq, a.previous_id, a.person, a.workstation, "
    "a.client_address, a.recorded_at, a.hash";

// From the column `at` on.
AuditRecord record_of(SQLite::Statement& q, int at = 0) {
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

AuditRecord record_of(const pqxx::row& row, pqxx::row::size_type at = 0) {
    AuditRecord r;
    r.history_id = row[at].as<std::int64_t>();
    r.session_id = row[at + 1].as<std::int64_t>();
    r.seq = row[at + 2].as<std::int64_t>();
    r.previous_id = row[at + 3].is_null() ? 0 : row[at + 3].as<std::int64_t>();
    r.signer.person = text_of(row[at + 4]).value_or("");
    r.signer.workstation = text_of(row[at + 5]).value_or("");
    r.signer.client_address = text_of(row[at + 6]).value_or("");
    r.recorded_at = text_of(row[at + 7]).value_or("");
    r.hash = pqxx::binarystring(row[at + 8]).str();
    return r;
}

// ---------------------------------------------------------------------------
// Reading: a file or a server, as of one moment.
//
// A server's is one repeatable-read transaction, which holds no writer back. A
// file's read transaction would hold back every save into it for as long as it
// lasts (in the rollback journal's mode a writer waits for every reader to
// finish), so the moment is a first short one: the charts, their markings and
// the last history id. The history rows up to that id are then read in
// transactions of at most READ_HOLD each. They are the moment's rows in every
// one of them: no save changes or removes a history row, and each new one has
// an id above every earlier one.

constexpr std::chrono::milliseconds READ_HOLD{20};

class Source {
  public:
    Source(const std::string& where, const std::string& role, const std::string& password = {})
        : where_(where), role_(role), password_(password) {
        if (is_connection_string(where)) {
            open_server();
        } else {
            open_file();
        }
    }
    ~Source() {
        try {
            if (file_ && !finished_) {
                file_->exec("ROLLBACK");
            }
        } catch (const std::exception&) {
        }
    }

    // Ends the read transaction.
    void finish() {
        if (file_) {
            if (!finished_) {
                file_->exec("COMMIT");
            }
        } else {
            server_tx_->commit();
        }
        finished_ = true;
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // A file that lacks the condition columns or the history table.
    bool old_layout() const { return file_ && !(has_annotations_ && has_history_ && has_flags_); }

    std::vector<Chart> charts() {
        std::vector<Chart> out;
        if (file_) {
            SQLite::Statement q(*file_,
                                "SELECT id, session_name, created_at FROM chart_sessions "
                                "ORDER BY id");
            while (q.executeStep()) {
                out.push_back(
                    {q.getColumn(0).getInt64(), *text_of(q.getColumn(1)), text_of(q.getColumn(2))});
            }
        } else {
            const pqxx::result r = server_tx_->exec("SELECT id, session_name, " QUORVEL_COPY_UTC(
                "created_at") " FROM chart_sessions ORDER BY id");
            for (const auto& row : r) {
                out.push_back({row[0].as<std::int64_t>(), *text_of(row[1]), text_of(row[2])});
            }
        }
        return out;
    }

    std::optional<Chart> chart_named(const std::string& name) {
        if (file_) {
            SQLite::Statement q(*file_,
                                "SELECT id, session_name, created_at FROM chart_sessions "
                                "WHERE session_name = ?");
            bind_text(q, 1, std::string_view(name));
            if (q.executeStep()) {
                return Chart{q.getColumn(0).getInt64(), name, text_of(q.getColumn(2))};
            }
            return std::nullopt;
        }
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

    // History rows of each chart, for the progress total.
    std::uint64_t history_count(const std::vector<Chart>& charts) {
        std::set<std::int64_t> ids;
        for (const Chart& c : charts) {
            ids.insert(c.id);
        }
        std::uint64_t total = 0;
        if (file_) {
            if (!has_history_) {
                return 0;
            }
            SQLite::Statement q(
                *file_, "SELECT session_id, count(*) FROM chart_history GROUP BY session_id");
            while (q.executeStep()) {
                if (ids.count(q.getColumn(0).getInt64()) != 0) {
                    total += static_cast<std::uint64_t>(q.getColumn(1).getInt64());
                }
            }
        } else {
            const pqxx::result r = server_tx_->exec(
                "SELECT session_id, count(*) FROM chart_history GROUP BY session_id");
            for (const auto& row : r) {
                if (ids.count(row[0].as<std::int64_t>()) != 0) {
                    total += row[1].as<std::uint64_t>();
                }
            }
        }
        return total;
    }

    // In item-key order, by bytes.
    std::vector<Marking> markings(std::int64_t chart_id) {
        std::vector<Marking> out;
        if (file_) {
            if (!has_annotations_) {
                return out;
            }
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
        } else {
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
                for (int n = 0; n < 4; ++n) {
                    m.flags[n] = row[3 + n].as<std::int64_t>();
                }
                m.note = text_of(row[7]);
                m.created_at = text_of(row[8]);
                out.push_back(std::move(m));
            }
        }
        return out;
    }

    // The history rows with ids above `after` and up to `last`, in id order, one
    // at a time, of the charts `ids` only unless `every_chart`; a row's texts are
    // valid during its call only. One pass in the table's own order, whatever
    // indexes the file has.
    void history(const std::vector<std::int64_t>& ids, bool every_chart, std::int64_t after,
                 std::int64_t last, const std::function<void(const HistoryRow&)>& each) {
        if (!every_chart && ids.empty()) {
            return;
        }
        if (file_) {
            if (!has_history_) {
                return;
            }
            end_moment();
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
                for (std::size_t n = 1; n < ids.size(); ++n) {
                    sql += ", ?";
                }
                sql += ")";
            }
            sql += " ORDER BY id";
            for (bool more = true; more;) {
                more = false;
                file_->exec("BEGIN");
                {
                    SQLite::Statement q(*file_, sql);
                    q.bind(1, after);
                    q.bind(2, last);
                    if (listed) {
                        for (std::size_t n = 0; n < ids.size(); ++n) {
                            q.bind(static_cast<int>(n + 3), ids[n]);
                        }
                    }
                    const auto until = std::chrono::steady_clock::now() + READ_HOLD;
                    while (q.executeStep()) {
                        const auto snapshot = view_of(q.getColumn(3));
                        after = q.getColumn(4).getInt64();
                        each({q.getColumn(0).getInt64(), view_of(q.getColumn(1)),
                              view_of(q.getColumn(2)), snapshot.value_or(std::string_view()),
                              after});
                        if (std::chrono::steady_clock::now() >= until) {
                            more = true;
                            break;
                        }
                    }
                }
                file_->exec("COMMIT");
            }
            return;
        }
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
                each({row[0].as<std::int64_t>(), view_of(row[1]), view_of(row[2]),
                      std::string_view(row[3].c_str(), row[3].size()), row[4].as<std::int64_t>()});
            }
            if (r.size() < static_cast<std::size_t>(PAGE)) {
                break;
            }
        }
        server_tx_->exec("CLOSE quorvel_copy_history");
    }

    // At most `limit` history rows of one chart with ids above `after` and up
    // to `last`, in id order, each with its audit record or none; valid during
    // the call only. Through the chart's index: for reading one chart again.
    // The id of the last row given, or `after` when none.
    std::int64_t rows_of_chart(
        std::int64_t chart_id, std::int64_t after, std::int64_t last, int limit,
        const std::function<void(const HistoryRow&, const AuditRecord*)>& each) {
        const std::string columns = has_audit_ ? std::string(", ") + AUDIT_COLUMNS : std::string();
        const std::string joined =
            has_audit_ ? " LEFT JOIN chart_history_audit a ON a.history_id = h.id AND "
                         "a.session_id = h.session_id"
                       : "";
        if (file_) {
            if (!has_history_) {
                return after;
            }
            end_moment();
            last = std::min(last, moment_top_);
            file_->exec("BEGIN");
            {
                SQLite::Statement q(
                    *file_,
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
        const pqxx::result r = server_tx_->exec_params(
            "SELECT h.session_id, " QUORVEL_COPY_UTC("h.edited_at") ", h.action_label, "
            "h.snapshot_json, h.id" + columns + " FROM chart_history h" + joined +
                " WHERE h.session_id = $1 AND h.id > $2 AND h.id <= $3 ORDER BY h.id LIMIT $4",
            chart_id, after, last, limit);
        for (const auto& row : r) {
            std::optional<AuditRecord> record;
            if (has_audit_ && !row[5].is_null()) {
                record = record_of(row, 5);
            }
            after = row[4].as<std::int64_t>();
            each({chart_id, view_of(row[1]), view_of(row[2]),
                  std::string_view(row[3].c_str(), row[3].size()), after},
                 record ? &*record : nullptr);
        }
        return after;
    }

    // Whether the store keeps audit records: a file or a server of a program
    // that knows only the three tables does not.
    bool has_audit() const { return has_audit_; }
    // Whether the chart's rows carry records: not so for a chart of a file whose
    // older rows are still to be sealed, which TO seals as they are.
    bool has_records_of(std::int64_t chart) const {
        return has_audit_ && unsealed_.count(chart) == 0;
    }

    // The records whose history row is gone or now in another chart.
    std::vector<AuditRecord> orphan_records() {
        std::vector<AuditRecord> out;
        if (!has_audit_) {
            return out;
        }
        const std::string sql = std::string("SELECT ") + AUDIT_COLUMNS +
                                " FROM chart_history_audit a WHERE NOT EXISTS (SELECT 1 FROM "
                                "chart_history h WHERE h.id = a.history_id AND h.session_id = "
                                "a.session_id) ORDER BY a.history_id";
        if (file_) {
            SQLite::Statement q(*file_, sql);
            while (q.executeStep()) {
                out.push_back(record_of(q));
            }
        } else {
            for (const auto& row : server_tx_->exec(sql)) {
                out.push_back(record_of(row));
            }
        }
        return out;
    }

    // The records of the history rows above `after` and up to `last`, read
    // beside the history pass: asked for in ascending history id.
    class Records {
      public:
        Records(Source& source, std::int64_t after, std::int64_t last)
            : source_(source), after_(after), last_(last) {}

        // The record of the row `id` of the chart `session_id`, or none.
        const AuditRecord* find(std::int64_t id, std::int64_t session_id) {
            while (source_.has_audit_ && (at_ == page_.size() || page_[at_].history_id < id)) {
                if (at_ + 1 < page_.size()) {
                    ++at_;
                } else if (!read_page()) {
                    return nullptr;
                }
            }
            if (at_ < page_.size() && page_[at_].history_id == id &&
                page_[at_].session_id == session_id) {
                return &page_[at_];
            }
            return nullptr;
        }

      private:
        static constexpr int PAGE = 1024;
        bool read_page() {
            page_.clear();
            at_ = 0;
            if (done_) {
                return false;
            }
            const std::string sql = std::string("SELECT ") + AUDIT_COLUMNS +
                                    " FROM chart_history_audit a WHERE a.history_id > " +
                                    std::to_string(after_) +
                                    " AND a.history_id <= " + std::to_string(last_) +
                                    " ORDER BY a.history_id LIMIT " + std::to_string(PAGE);
            if (source_.file_) {
                SQLite::Statement q(*source_.file_, sql);
                while (q.executeStep()) {
                    page_.push_back(record_of(q));
                }
            } else {
                for (const auto& row : source_.server_tx_->exec(sql)) {
                    page_.push_back(record_of(row));
                }
            }
            done_ = page_.size() < static_cast<std::size_t>(PAGE);
            if (!page_.empty()) {
                after_ = page_.back().history_id;
            }
            return !page_.empty();
        }

        Source& source_;
        std::int64_t after_, last_;
        std::vector<AuditRecord> page_;
        std::size_t at_ = 0;
        bool done_ = false;
    };

  private:
    // A file's moment ends with its first reading of the history: its last
    // row is then the moment's last.
    void end_moment() {
        if (!finished_) {
            moment_top_ =
                file_->execAndGet("SELECT coalesce(max(id), 0) FROM chart_history").getInt64();
            file_->exec("COMMIT");
            finished_ = true;
        }
    }

    std::set<std::string> table_names() {
        std::set<std::string> tables;
        SQLite::Statement q(*file_, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (q.executeStep()) {
            tables.insert(q.getColumn(0).getString());
        }
        return tables;
    }

    void open_file() {
        struct stat st {};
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
            file_->exec("BEGIN");
            std::set<std::string> tables;
            try {
                tables = table_names();
            } catch (const SQLite::Exception& e) {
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
                    writer.exec("SELECT count(*) FROM sqlite_master");
                }
                file_ = std::make_unique<SQLite::Database>(where_, SQLite::OPEN_READONLY,
                                                           Database::DEFAULT_BUSY_TIMEOUT_MS);
                file_->exec("BEGIN");
                tables = table_names();
            }
            if (tables.count("chart_sessions") == 0) {
                throw CopyError(role_ + ": " + where_ + " is not a chart database");
            }
            has_annotations_ = tables.count("chart_annotations") != 0;
            has_audit_ = tables.count("chart_history_audit") != 0;
            has_history_ = tables.count("chart_history") != 0;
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
                SQLite::Statement columns(
                    *file_, "SELECT name FROM pragma_table_info('chart_annotations')");
                while (columns.executeStep()) {
                    const std::string name = columns.getColumn(0).getString();
                    found += name == "wobbly" || name == "filled" || name == "cavity" ||
                             name == "painful";
                }
                has_flags_ = found == 4;
            }
        } catch (const SQLite::Exception& e) {
            const int code = e.getErrorCode() & 0xff;
            if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
                throw CopyError(role_ + ": " + where_ + " is not a chart database (" + e.what() +
                                ")");
            }
            throw;
        }
    }

    void open_server() {
        try {
            server_ = std::make_unique<pqxx::connection>(
                with_password(server_connection_string(where_), password_));
        } catch (const pqxx::broken_connection& e) {
            throw CopyError(role_ + ": " +
                            "the server refused the connection: " + first_line(e.what()));
        } catch (const std::invalid_argument& e) {
            throw CopyError(role_ + ": " + first_line(e.what()));
        }
        server_tx_ =
            std::make_unique<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>>(*server_);
        server_tx_->exec("SET LOCAL statement_timeout = 0");
        const pqxx::row present = server_tx_->exec1(
            "SELECT to_regclass('chart_sessions') IS NOT NULL "
            "AND to_regclass('chart_annotations') IS NOT NULL "
            "AND to_regclass('chart_history') IS NOT NULL");
        if (!present[0].as<bool>()) {
            throw CopyError(role_ + ": " + "the server holds no chart tables");
        }
        has_audit_ = server_tx_->exec1("SELECT to_regclass('chart_history_audit') IS NOT NULL")[0]
                         .as<bool>();
    }

    std::string where_, role_, password_;
    std::unique_ptr<SQLite::Database> file_;
    // The read transaction of the moment copied has ended.
    bool finished_ = false;
    std::int64_t moment_top_ = 0;
    bool has_annotations_ = true, has_history_ = true, has_flags_ = true, has_audit_ = true;
    std::set<std::int64_t> unsealed_;
    std::unique_ptr<pqxx::connection> server_;
    // Declared after the connection: ends (rolls back) before it closes.
    std::unique_ptr<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>> server_tx_;
};

// ---------------------------------------------------------------------------
// Writing: one transaction of TO.

// Makes each missing folder of `folder` readable by its owner alone; adds
// those it made to `made_folders`, deepest first.
void make_private_folders(const std::filesystem::path& folder,
                          std::vector<std::string>& made_folders) {
    std::filesystem::path made;
    for (const std::filesystem::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            (void)::chmod(made.c_str(), 0700);  // whatever the umask
            made_folders.insert(made_folders.begin(), made.string());
        } else if (errno != EEXIST) {
            throw CopyError("TO: cannot make the folder " + made.string() + ": " +
                            std::strerror(errno));
        }
    }
}

// The new file's page cache: the tree's inner pages stay in it however large
// the copy, while the copy's peak memory stays far below 64 MiB.
constexpr int NEW_FILE_CACHE_KIB = 16 * 1024;

// One field of COPY's text form.
void append_copy_text(std::string& out, std::optional<std::string_view> text) {
    if (!text) {
        out += "\\N";
        return;
    }
    if (text->find('\0') != std::string_view::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
    std::size_t from = 0;
    for (std::size_t n = 0; n < text->size(); ++n) {
        const char c = (*text)[n];
        const char* escaped = c == '\\'   ? "\\\\"
                              : c == '\t' ? "\\t"
                              : c == '\n' ? "\\n"
                              : c == '\r' ? "\\r"
                                          : nullptr;
        if (escaped != nullptr) {
            out.append(text->data() + from, n - from);
            out += escaped;
            from = n + 1;
        }
    }
    out.append(text->data() + from, text->size() - from);
}

// The server side of TO on libpq itself: the history goes in through one
// COPY ... FROM STDIN, which libpqxx 6 offers only as one string per row with
// its own escaping of every field. Failures are thrown as libpqxx's exceptions,
// as the rest of the copy's server work throws them.
class ServerWriter {
  public:
    explicit ServerWriter(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            const std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
            PQfinish(conn_);
            throw pqxx::broken_connection(message);
        }
    }
    ~ServerWriter() { PQfinish(conn_); }
    ServerWriter(const ServerWriter&) = delete;
    ServerWriter& operator=(const ServerWriter&) = delete;

    using Params = std::initializer_list<std::optional<std::string_view>>;

    // One statement; its first column of its first row, when it gives one.
    std::optional<std::string> run(const char* sql, Params params = {}) {
        std::vector<std::string> held;
        std::vector<const char*> values;
        held.reserve(params.size());
        for (const auto& p : params) {
            values.push_back(server_param(p, held.emplace_back()));
        }
        const Result r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
        check(r.get(), sql, PGRES_TUPLES_OK, PGRES_COMMAND_OK);
        if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) {
            return std::string(PQgetvalue(r.get(), 0, 0),
                               static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
        }
        return std::nullopt;
    }

    // Rows of COPY's text form, each field escaped and written into a buffer
    // that goes out a megabyte at a time.
    void start_copy(const char* sql) {
        const Result r(PQexec(conn_, sql));
        check(r.get(), sql, PGRES_COPY_IN, PGRES_COPY_IN);
        copy_sql_ = sql;
    }
    bool copying() const { return copy_sql_ != nullptr; }
    void field(std::int64_t value) {
        separate();
        buffer_ += std::to_string(value);
    }
    void field(std::optional<std::string_view> text) {
        separate();
        append_copy_text(buffer_, text);
    }
    void end_row() {
        buffer_ += '\n';
        first_field_ = true;
        if (buffer_.size() >= COPY_BUFFER_BYTES) {
            flush();
        }
    }
    // A whole COPY of rows already in its text form; `rows` is left empty.
    void copy_all(const char* sql, std::string& rows) {
        start_copy(sql);
        buffer_.swap(rows);
        end_copy();
        rows.clear();
    }
    void end_copy() {
        flush();
        if (PQputCopyEnd(conn_, nullptr) != 1) {
            fail(copy_sql_);
        }
        const char* sql = copy_sql_;
        copy_sql_ = nullptr;
        const Result r(PQgetResult(conn_));
        check(r.get(), sql, PGRES_COMMAND_OK, PGRES_COMMAND_OK);
        while (PGresult* rest = PQgetResult(conn_)) {
            PQclear(rest);
        }
    }

  private:
    static constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    using Result = std::unique_ptr<PGresult, Clear>;

    void separate() {
        if (!first_field_) {
            buffer_ += '\t';
        }
        first_field_ = false;
    }
    void flush() {
        if (!buffer_.empty() &&
            PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
            fail(copy_sql_);
        }
        buffer_.clear();
    }
    void check(PGresult* r, const char* sql, ExecStatusType good, ExecStatusType also_good) {
        const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status == good || status == also_good) {
            return;
        }
        if (PQstatus(conn_) == CONNECTION_BAD) {
            fail(sql);
        }
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        throw pqxx::sql_error(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_), sql, state);
    }
    [[noreturn]] void fail(const char* sql) {
        if (PQstatus(conn_) == CONNECTION_BAD) {
            throw pqxx::broken_connection(PQerrorMessage(conn_));
        }
        throw pqxx::sql_error(PQerrorMessage(conn_), sql ? sql : "");
    }

    PGconn* conn_;
    const char* copy_sql_ = nullptr;
    std::string buffer_;
    bool first_field_ = true;
};

// With the ids the copy took for the rows: each row's audit record names it.
const char* const COPY_HISTORY =
    "COPY chart_history (id, session_id, edited_at, action_label, snapshot_json) FROM STDIN";
const char* const COPY_RECORDS =
    "COPY chart_history_audit (history_id, session_id, seq, previous_id, person, workstation, "
    "client_address, recorded_at, hash) FROM STDIN";
const char* const INSERT_RECORD =
    "INSERT INTO chart_history_audit (history_id, session_id, seq, previous_id, person, "
    "workstation, client_address, recorded_at, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// History ids taken from the server's sequence at a time; the records of the
// rows that use them go in before the next are taken.
constexpr int SERVER_ID_BATCH = 4096;

class Target {
  public:
    using Leftovers =
        std::function<void(const std::vector<std::string>&, const std::vector<std::string>&)>;

    Target(const std::string& where, const std::string& password, const Leftovers& leftovers = {})
        : where_(where), password_(password), leftovers_(leftovers) {
        try {
            if (is_connection_string(where)) {
                open_server();
            } else {
                open_file();
            }
        } catch (...) {
            discard();
            throw;
        }
    }
    ~Target() { discard(); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // The charts' names TO holds already. A chart of TO with no marking, no
    // history and no record is none (a first start makes one such): FROM's
    // takes its place, under its id, so that a program showing it goes on
    // with FROM's. Such a chart is kept from saves until the commit.
    std::vector<std::string> clashes(const std::vector<Chart>& charts) {
        std::vector<std::string> out;
        const char* const empty =
            "SELECT NOT EXISTS (SELECT 1 FROM chart_annotations WHERE session_id = $1) "
            "AND NOT EXISTS (SELECT 1 FROM chart_history WHERE session_id = $1) "
            "AND NOT EXISTS (SELECT 1 FROM chart_history_audit WHERE session_id = $1)";
        for (const Chart& c : charts) {
            std::optional<std::int64_t> id;
            bool replaceable = false;
            if (file_) {
                // The file's write lock is held since it was opened.
                SQLite::Statement q(file_->sqlite(),
                                    "SELECT id FROM chart_sessions WHERE session_name = ?");
                bind_text(q, 1, std::string_view(c.name));
                if (q.executeStep()) {
                    id = q.getColumn(0).getInt64();
                    SQLite::Statement e(file_->sqlite(), empty);  // one parameter, named $1
                    e.bind(1, *id);
                    replaceable = e.executeStep() && e.getColumn(0).getInt() != 0;
                }
            } else if (const std::optional<std::string> found = server_->run(
                           "SELECT id FROM chart_sessions WHERE session_name = $1 FOR UPDATE",
                           {std::string_view(c.name)})) {
                id = std::stoll(*found);
                const std::string key = std::to_string(*id);
                // The chart's chain lock too, which every new history row of it takes.
                server_->run("SELECT " QUORVEL_CHART_LOCK("$1::bigint"), {key});
                replaceable = server_->run(empty, {key}) == std::optional<std::string>("t");
            }
            if (!id) {
                continue;
            }
            if (replaceable) {
                replaced_[c.name] = *id;
            } else {
                out.push_back(c.name);
            }
        }
        return out;
    }

    std::int64_t add_chart(const Chart& chart, const std::vector<Marking>& markings) {
        std::int64_t id = 0;
        if (file_) {
            if (!insert_chart_) {
                insert_chart_ = std::make_unique<Insert>(
                    file_->sqlite(),
                    "INSERT INTO chart_sessions (session_name, created_at) VALUES (?, ?)");
                insert_marking_ = std::make_unique<Insert>(
                    file_->sqlite(),
                    "INSERT INTO chart_annotations (session_id, item_key, item_type, status, "
                    "wobbly, filled, cavity, painful, note, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
                insert_history_ = std::make_unique<Insert>(
                    file_->sqlite(),
                    "INSERT INTO chart_history (session_id, edited_at, action_label, "
                    "snapshot_json) VALUES (?, ?, ?, ?)");
            }
            const auto replaced = replaced_.find(chart.name);
            if (replaced != replaced_.end()) {
                id = replaced->second;
                SQLite::Statement u(file_->sqlite(),
                                    "UPDATE chart_sessions SET created_at = ? WHERE id = ?");
                if (chart.created_at) {
                    u.bind(1, *chart.created_at);
                }
                u.bind(2, id);
                u.exec();
            } else {
                Insert& c = *insert_chart_;
                c.bind(1, std::string_view(chart.name));
                c.bind(2, view(chart.created_at));
                c.run();
                id = file_->sqlite().getLastInsertRowid();
            }
            Insert& m = *insert_marking_;
            for (const Marking& a : markings) {
                m.bind(1, id);
                m.bind(2, std::string_view(a.item_key));
                m.bind(3, std::string_view(a.item_type));
                m.bind(4, std::string_view(a.status));
                for (int n = 0; n < 4; ++n) {
                    m.bind(5 + n, a.flags[n]);
                }
                m.bind(9, view(a.note));
                m.bind(10, view(a.created_at));
                m.run();
            }
            return id;
        }
        const auto replaced = replaced_.find(chart.name);
        if (replaced != replaced_.end()) {
            id = replaced->second;
            server_->run("UPDATE chart_sessions SET created_at = $2 WHERE id = $1",
                         {std::to_string(id), view(chart.created_at)});
        } else {
            id = std::stoll(*server_->run(
                "INSERT INTO chart_sessions (session_name, created_at) VALUES ($1, $2) "
                "RETURNING id",
                {std::string_view(chart.name), view(chart.created_at)}));
        }
        const std::string session = std::to_string(id);
        for (const Marking& a : markings) {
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

    // The row's id in TO.
    std::int64_t add_history(std::int64_t chart_id, const HistoryRow& row) {
        if (file_) {
            Insert& h = *insert_history_;
            h.bind(1, chart_id);
            h.bind(2, row.edited_at);
            h.bind(3, row.action_label);
            h.bind(4, row.snapshot_json);
            h.run();
            return file_->sqlite().getLastInsertRowid();
        }
        if (next_id_ == server_ids_.size()) {
            take_server_ids();
        }
        const std::int64_t id = server_ids_[next_id_++];
        if (!server_->copying()) {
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

    // A history id that no row of TO takes, now or later: for the record of a
    // row that FROM no longer holds.
    std::int64_t take_history_id() {
        if (file_) {
            // AUTOINCREMENT never gives an id at or below the table's sequence.
            file_->sqlite().exec(
                "INSERT OR IGNORE INTO sqlite_sequence (name, seq) "
                "SELECT 'chart_history', 0 WHERE NOT EXISTS "
                "(SELECT 1 FROM sqlite_sequence WHERE name = 'chart_history')");
            file_->sqlite().exec(
                "UPDATE sqlite_sequence SET seq = max(seq, (SELECT coalesce(max(id), 0) FROM "
                "chart_history)) + 1 WHERE name = 'chart_history'");
            return file_->sqlite()
                .execAndGet("SELECT seq FROM sqlite_sequence WHERE name = 'chart_history'")
                .getInt64();
        }
        if (next_id_ == server_ids_.size()) {
            take_server_ids();
        }
        return server_ids_[next_id_++];
    }

    // A history row's audit record, after the row.
    void add_record(const AuditRecord& r) {
        if (file_) {
            if (!insert_record_) {
                insert_record_ = std::make_unique<Insert>(file_->sqlite(), INSERT_RECORD);
            }
            Insert& a = *insert_record_;
            a.bind(1, r.history_id);
            a.bind(2, r.session_id);
            a.bind(3, r.seq);
            a.bind(4, r.previous_id);
            a.bind(5, std::string_view(r.signer.person));
            a.bind(6, std::string_view(r.signer.workstation));
            a.bind(7, std::string_view(r.signer.client_address));
            a.bind(8, std::string_view(r.recorded_at));
            a.bind_blob(9, r.hash);
            a.run();
            return;
        }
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
        static const char hex[] = "0123456789abcdef";
        out += "\\\\x";  // bytea's hex form, its backslash escaped for COPY
        for (const unsigned char c : r.hash) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        out += '\n';
    }

    // The highest history id so far: before the copy, every row it writes is
    // above it; at its end, none that others write later is at or below it.
    std::int64_t last_history_id() {
        if (file_) {
            return file_->sqlite()
                .execAndGet("SELECT coalesce(max(id), 0) FROM chart_history")
                .getInt64();
        }
        if (server_->copying()) {
            server_->end_copy();
        }
        write_server_records();
        return std::stoll(*server_->run("SELECT coalesce(max(id), 0) FROM chart_history"));
    }

    void commit() {
        if (file_) {
            file_->sqlite().exec("COMMIT");
        } else {
            server_->run("COMMIT");
        }
        committed_ = true;
        if (!temp_.empty()) {
            // The new file goes to the disk while the read-back reads it.
            sync_fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
            if (sync_fd_ < 0) {
                throw CopyError("TO: " + where_ + ": " + std::strerror(errno));
            }
            synced_ = std::async(std::launch::async,
                                 [fd = sync_fd_] { return ::fsync(fd) == 0 ? 0 : errno; });
        }
    }

    // Where the written charts are read back from: the new file under its
    // temporary name, until it is put in place.
    const std::string& read_back_from() const { return temp_.empty() ? where_ : temp_; }

    // Gives the new file its name, once verified; a file that appeared there in
    // the meantime is never replaced.
    void put_in_place() {
        if (temp_.empty()) {
            return;
        }
        close_file();
        const int error = synced_.get();
        if (error != 0) {
            throw CopyError("TO: " + where_ + ": " + std::strerror(error));
        }
        if (::link(temp_.c_str(), where_.c_str()) != 0) {
            throw CopyError("TO: " + where_ + ": " + std::strerror(errno));
        }
        ::unlink(temp_.c_str());
        temp_.clear();
        made_folders_.clear();  // they hold TO now
        announce_leftovers();
        const std::string folder = std::filesystem::path(where_).parent_path().string();
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
    }

  private:
    // The records held so far go in, and the next ids are taken: from the
    // sequence, as any insert takes them, so that others may write meanwhile.
    void take_server_ids() {
        if (server_->copying()) {
            server_->end_copy();
        }
        write_server_records();
        const std::string ids = *server_->run(
            ("SELECT string_agg(v::text, ',' ORDER BY v) FROM (SELECT nextval("
             "pg_get_serial_sequence('chart_history', 'id')) AS v FROM generate_series(1, " +
             std::to_string(SERVER_ID_BATCH) + ")) AS taken")
                .c_str());
        server_ids_.clear();
        next_id_ = 0;
        for (std::size_t at = 0; at < ids.size();) {
            std::size_t end = ids.find(',', at);
            if (end == std::string::npos) {
                end = ids.size();
            }
            server_ids_.push_back(std::stoll(ids.substr(at, end - at)));
            at = end + 1;
        }
    }

    void write_server_records() {
        if (!server_records_.empty()) {
            server_->copy_all(COPY_RECORDS, server_records_);
        }
    }

    // Statements first: SQLite cannot close a connection that still has them.
    void close_file() {
        insert_record_.reset();
        insert_chart_.reset();
        insert_marking_.reset();
        insert_history_.reset();
        file_.reset();
    }

    // Unless committed, TO as it was: a new file gone, an existing one rolled back.
    void discard() noexcept {
        try {
            server_.reset();  // its transaction ends with the connection
            if (file_ && !committed_) {
                file_->sqlite().exec("ROLLBACK");
            }
        } catch (const std::exception&) {
            // Already rolled back by SQLite itself, or left to the journal below.
        }
        const bool written = file_ && !committed_;
        close_file();
        if (synced_.valid()) {
            synced_.wait();
        }
        if (sync_fd_ >= 0) {
            ::close(sync_fd_);
        }
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            ::unlink((temp_ + "-journal").c_str());
            temp_.clear();
        } else if (written && ::access((where_ + "-journal").c_str(), F_OK) == 0) {
            // A rollback that failed (a full disk) leaves its journal for the
            // next connection to play back; this one does it now, so that TO
            // is as it was when the copy ends.
            try {
                SQLite::Database again(where_, SQLite::OPEN_READWRITE,
                                       Database::DEFAULT_BUSY_TIMEOUT_MS);
                again.execAndGet("SELECT count(*) FROM sqlite_master");
            } catch (const std::exception&) {
            }
        }
        // Only those still empty: the copy's own, unless someone put a file there.
        for (const std::string& folder : made_folders_) {
            ::rmdir(folder.c_str());
        }
        made_folders_.clear();
        try {
            announce_leftovers();
        } catch (const std::exception&) {
        }
    }

    void announce_leftovers() {
        if (leftovers_) {
            leftovers_(temp_.empty() ? std::vector<std::string>()
                                     : std::vector<std::string>{temp_, temp_ + "-journal"},
                       made_folders_);
        }
    }

    void open_file() {
        struct stat st {};
        if (::stat(where_.c_str(), &st) == 0) {
            // Looked at read-only first: a file of another kind must not gain our tables.
            { Source probe(where_, "TO"); }
            file_ = std::make_unique<Database>(where_);
        } else {
            if (errno != ENOENT) {
                throw CopyError("TO: " + where_ + ": " + std::strerror(errno));
            }
            std::filesystem::path target(where_);
            std::filesystem::path folder = target.parent_path();
            make_private_folders(folder, made_folders_);
            announce_leftovers();
            std::string pattern =
                (folder / ("." + target.filename().string() + ".copy-XXXXXX")).string();
            const int fd = ::mkstemp(pattern.data());
            if (fd < 0) {
                throw CopyError("TO: cannot make a file beside " + where_ + ": " +
                                std::strerror(errno));
            }
            (void)::fchmod(fd, 0600);
            ::close(fd);
            temp_ = pattern;
            announce_leftovers();
            file_ = std::make_unique<Database>(temp_);
            // No one else knows the file while it has this name, and a failure
            // or a kill leaves TO as it was whatever it holds: no journal and
            // no syncing until it is whole (put_in_place syncs it once).
            file_->sqlite().exec("PRAGMA journal_mode = OFF");
            file_->sqlite().exec("PRAGMA synchronous = OFF");
            file_->sqlite().exec("PRAGMA cache_size = -" + std::to_string(NEW_FILE_CACHE_KIB));
        }
        file_->sqlite().exec("BEGIN IMMEDIATE");
    }

    void open_server() {
        // The schema is the store's to make; the charts go in on a connection
        // of the copy's own.
        try {
            { ServerStore made_the_schema(where_, password_); }
            server_ = std::make_unique<ServerWriter>(
                with_password(server_connection_string(where_), password_));
        } catch (const pqxx::broken_connection& e) {
            throw CopyError("TO: the server refused the connection: " + first_line(e.what()));
        } catch (const std::invalid_argument& e) {
            throw CopyError("TO: " + first_line(e.what()));
        }
        server_->run("BEGIN");
        server_->run("SET LOCAL statement_timeout = 0");
        // The times of SQLite's CURRENT_TIMESTAMP are UTC, and so is COPY's reading of them.
        server_->run("SET LOCAL TimeZone = 'UTC'");
        carry_records_on_server();
    }

    // The server's trigger signs every new history row as the role that
    // inserts it, unless that role owns the records and says it is copying:
    // only then do the records carried from FROM go in as they were. Signed
    // anew, every copied change would name the copier, and a row that another
    // program added would gain a record.
    void carry_records_on_server() {
        const std::optional<std::string> other = server_->run(
            "SELECT r.rolname FROM pg_class c, pg_roles r "
            "WHERE c.oid = to_regclass('chart_history_audit') AND r.rolname = session_user "
            "AND c.relowner <> r.oid");
        if (other) {
            throw CopyError(
                "TO: the records of who saved each change are carried only by the "
                "role that owns the table chart_history_audit, and " +
                quoted(*other) + " does not own it");
        }
        server_->run("SET LOCAL quorvel.copying = 'on'");
    }

    std::string where_;
    std::string password_;
    Leftovers leftovers_;
    std::string temp_;
    std::vector<std::string> made_folders_;         // for the new file, deepest first
    std::map<std::string, std::int64_t> replaced_;  // TO's empty charts FROM's replace
    std::unique_ptr<Database> file_;
    std::unique_ptr<Insert> insert_chart_, insert_marking_, insert_history_, insert_record_;
    bool committed_ = false;
    std::vector<std::int64_t> server_ids_;
    std::size_t next_id_ = 0;
    std::string server_records_;  // in COPY's text form
    std::unique_ptr<ServerWriter> server_;
    int sync_fd_ = -1;
    std::future<int> synced_;  // errno of the new file's fsync
};

// ---------------------------------------------------------------------------
// The audit trail, carried with the history.

// What the read-back compares of a record: the signer, seq and hash; never 0,
// which stands for no record.
std::uint64_t record_digest(const AuditRecord& r) {
    std::string bytes = std::to_string(r.seq);
    for (const std::string* text :
         {&r.signer.person, &r.signer.workstation, &r.signer.client_address, &r.hash}) {
        bytes += ':' + std::to_string(text->size()) + ':' + *text;
    }
    return xxh64(bytes) | 1;
}

// The time as the chain hashes it.
std::string_view chain_time(const HistoryRow& row) {
    return row.edited_at.value_or(std::string_view());
}

// The record a row of a FROM without records is sealed with in TO, its seq and
// hash on the chart's chain; as the program seals a file when it first keeps them.
AuditRecord seal(const std::string& chart_name, const HistoryRow& row, std::int64_t seq,
                 const std::string& previous_hash) {
    AuditRecord out;
    out.seq = seq;
    out.hash = audit_hash(previous_hash, chart_name, chain_time(row), row.action_label,
                          row.snapshot_json, out.signer);
    return out;
}

class CarriedChain;

// The links of the chains being checked, hashed on another thread while the
// pass reads and writes: a bounded number of bytes in flight, the results taken
// in in the order given, so that each chart's checker sees its rows in order.
class LinkHasher {
  public:
    struct Link {
        CarriedChain* chain;
        const std::string* chart_name;  // the chain's own
        std::int64_t history_id;
        std::string edited_at;
        Text action_label;
        std::string snapshot_json;
        AuditRecord record;
        std::string previous_hash;  // the stored hash of the chart's record before it
        bool holds = false;
    };

    LinkHasher() = default;
    LinkHasher(const LinkHasher&) = delete;
    LinkHasher& operator=(const LinkHasher&) = delete;

    void add(Link link) {
        batch_bytes_ +=
            sizeof link +
            held_bytes({link.edited_at.size(), link.action_label ? link.action_label->size() : 0,
                        link.snapshot_json.size(), link.previous_hash.size()}) +
            held_bytes(link.record);
        batch_.push_back(std::move(link));
        if (batch_bytes_ >= BATCH_BYTES) {
            dispatch();
        }
    }

    // Every link given so far taken in.
    void finish() {
        dispatch();
        while (!hashing_.empty()) {
            take();
        }
    }

  private:
    static constexpr std::size_t BATCH_BYTES = 2 << 20;
    static constexpr std::size_t IN_FLIGHT = 2;

    void dispatch() {
        if (batch_.empty()) {
            return;
        }
        while (hashing_.size() >= IN_FLIGHT) {
            take();
        }
        hashing_.push_back(std::async(std::launch::async, [links = std::move(batch_)]() mutable {
            for (Link& l : links) {
                l.holds = chain_link_holds(l.previous_hash, *l.chart_name, l.edited_at,
                                           view(l.action_label), l.snapshot_json, l.record);
            }
            return std::move(links);
        }));
        batch_ = {};
        batch_bytes_ = 0;
    }
    void take();

    std::vector<Link> batch_;
    std::size_t batch_bytes_ = 0;
    std::deque<std::future<std::vector<Link>>> hashing_;
};

// One chart's records on their way: FROM's chain checked over the rows that
// have records, and each record renumbered to TO's ids, its seq and hash kept
// (ids are not hashed, so the chain holds in TO). A row without a record was
// written by a program that knows only the three tables: it is neither a fault
// of the chain nor given a record, so that TO's check still reports it. A FROM
// without records at all has its history sealed in TO, as the program seals it
// when it first keeps records.
class CarriedChain {
  public:
    CarriedChain(std::string name, bool from_has_records, const std::string& sealed_at)
        : name_(std::move(name)),
          recorded_(name_),
          from_has_records_(from_has_records),
          sealed_at_(sealed_at) {}

    void add_orphan(const AuditRecord& record) {
        recorded_.add_orphan(record);
        orphans_.push_back(record);
    }

    // The records whose row FROM no longer holds: carried too, under ids of
    // TO's that no row takes, as the evidence of the removal.
    const std::vector<AuditRecord>& orphans() const { return orphans_; }

    // TO's record of a row, given with its record in FROM; a row with a record
    // gives its texts to the check of FROM's chain.
    std::optional<AuditRecord> carry(ReadRow& read, std::int64_t to_chart, std::int64_t to_id,
                                     LinkHasher& hasher) {
        const HistoryRow row = read.row();
        AuditRecord out;
        if (read.record) {
            out = *read.record;
            std::string previous_hash = std::move(stored_hash_);
            stored_hash_ = read.record->hash;
            // One hasher for every chart: the checker would keep each chart's
            // snapshots until it hashed them.
            hasher.add({this, &name_, read.id, std::move(read.edited_at).value_or(""),
                        std::move(read.action_label), std::move(read.snapshot_json),
                        std::move(*read.record), std::move(previous_hash)});
        } else if (from_has_records_) {
            if (!unrecorded_) {
                unrecorded_ =
                    ChainFault{ChainFault::Kind::Added, row.id, std::string(chain_time(row)),
                               row.action_label ? std::optional<std::string>(*row.action_label)
                                                : std::nullopt};
            }
            return std::nullopt;
        } else {
            out = seal(name_, row, ++sealed_seq_, last_hash_);
            out.recorded_at = sealed_at_;
            last_hash_ = out.hash;
        }
        out.history_id = to_id;
        out.session_id = to_chart;
        out.previous_id = last_to_id_;
        last_to_id_ = to_id;
        return out;
    }

    void take_link(const LinkHasher::Link& l) {
        recorded_.add_checked_row(l.history_id, l.edited_at, view(l.action_label), &l.record,
                                  l.holds);
    }

    // FROM's chain of the rows with records, once the hasher is finished.
    ChainCheck check() { return recorded_.finish(); }

    // The first row that another program added, as the chart's check names it.
    std::optional<ChainCheck> unrecorded() const {
        if (!unrecorded_) {
            return std::nullopt;
        }
        return ChainCheck{name_, 0, unrecorded_};
    }

  private:
    std::string name_;
    ChainChecker recorded_;
    bool from_has_records_;
    std::string sealed_at_;
    std::optional<ChainFault> unrecorded_;
    std::int64_t last_to_id_ = 0, sealed_seq_ = 0;
    std::string last_hash_;
    std::string stored_hash_;  // of FROM's last record given
    std::vector<AuditRecord> orphans_;
};

void LinkHasher::take() {
    std::vector<Link> links = hashing_.front().get();
    hashing_.pop_front();
    for (const Link& l : links) {
        l.chain->take_link(l);
    }
}

// The chooser's order: by name without ASCII case, then by bytes.
void sort_as_chooser(std::vector<ChainCheck>& checks) {
    const auto folded = [](const std::string& name) {
        std::string out = name;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    std::stable_sort(checks.begin(), checks.end(), [&](const ChainCheck& a, const ChainCheck& b) {
        const std::string fa = folded(a.chart_name), fb = folded(b.chart_name);
        return fa != fb ? fa < fb : a.chart_name < b.chart_name;
    });
}

// The charts' chains, read beside the rows of one pass of a store: what the
// copy checks in FROM before it commits, and in TO once written.
class ChainsOfPass {
  public:
    // `charts`: the store's chart id and name of each chart the pass covers.
    ChainsOfPass(Source& source, const std::vector<std::pair<std::int64_t, std::string>>& charts,
                 std::int64_t after, std::int64_t last)
        : records_(source, after, last), has_records_(source.has_audit()) {
        std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        char sealed_at[32];
        std::strftime(sealed_at, sizeof sealed_at, "%Y-%m-%d %H:%M:%S", &parts);
        for (const auto& [id, name] : charts) {
            chains_.emplace(id, CarriedChain(name, source.has_records_of(id), sealed_at));
        }
        for (const AuditRecord& orphan : source.orphan_records()) {
            const auto found = chains_.find(orphan.session_id);
            if (found != chains_.end()) {
                found->second.add_orphan(orphan);
            }
        }
    }

    bool has_records() const { return has_records_; }

    // The row's record in the store read, or none.
    const AuditRecord* record_of(const HistoryRow& row) {
        return records_.find(row.id, row.session_id);
    }

    // TO's record of a row of the chart, given with its record here; may take its texts.
    std::optional<AuditRecord> carry(ReadRow& row, std::int64_t to_chart, std::int64_t to_id) {
        return chains_.at(row.session_id).carry(row, to_chart, to_id, hasher_);
    }

    // The charts whose chain is broken, the first of them first.
    std::vector<ChainCheck> broken() {
        hasher_.finish();
        std::vector<ChainCheck> out;
        for (auto& [id, chain] : chains_) {
            ChainCheck check = chain.check();
            if (check.fault) {
                out.push_back(std::move(check));
            }
        }
        sort_as_chooser(out);
        return out;
    }

    // Each chart's records whose row is gone, by FROM's chart id.
    std::vector<std::pair<std::int64_t, AuditRecord>> orphans() const {
        std::vector<std::pair<std::int64_t, AuditRecord>> out;
        for (const auto& [id, chain] : chains_) {
            for (const AuditRecord& r : chain.orphans()) {
                out.emplace_back(id, r);
            }
        }
        return out;
    }

    std::vector<ChainCheck> unrecorded() const {
        std::vector<ChainCheck> out;
        for (const auto& [id, chain] : chains_) {
            if (std::optional<ChainCheck> check = chain.unrecorded()) {
                out.push_back(std::move(*check));
            }
        }
        sort_as_chooser(out);
        return out;
    }

  private:
    Source::Records records_;
    bool has_records_;
    std::map<std::int64_t, CarriedChain> chains_;
    // After the chains: its batches point into them, so it ends first.
    LinkHasher hasher_;
};

// Writes the row's record to TO after the row, which may give up its texts;
// the read-back's digest of the record.
std::uint64_t carry_record(ChainsOfPass& chains, Target& target, ReadRow& row,
                           std::int64_t to_chart, std::int64_t to_id) {
    const std::optional<AuditRecord> carried = chains.carry(row, to_chart, to_id);
    if (!carried) {
        return 0;
    }
    target.add_record(*carried);
    return record_digest(*carried);
}

// FROM's history rows on their way from a reading thread to the writing one:
// the reading of FROM and the writing of TO overlap. A few batches of about a
// quarter of a megabyte each at most wait at once.
class RowPipe {
  public:
    static constexpr std::size_t BATCH_BYTES = 256 << 10;

    // The writer gave up: the reader's put throws this.
    struct Stopped {};

    void put(std::vector<ReadRow> batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || waiting_.size() < WAITING; });
        if (stopped_) {
            throw Stopped();
        }
        waiting_.push_back(std::move(batch));
        ready_.notify_one();
    }
    // The reader is done, with the failure that ended it or none.
    void close(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        failure_ = std::move(failure);
        ready_.notify_one();
    }
    // The next batch; false once the reader is done. Rethrows its failure.
    bool take(std::vector<ReadRow>& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
        if (!waiting_.empty()) {
            batch = std::move(waiting_.front());
            waiting_.pop_front();
            room_.notify_one();
            return true;
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return false;
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        room_.notify_one();
    }
    // For the reader between its batches: it need not read on.
    bool stopped() const { return stopped_; }

  private:
    static constexpr std::size_t WAITING = 2;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<std::vector<ReadRow>> waiting_;
    bool closed_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr failure_;
};

// Reads FROM's history on a thread of its own into the pipe, the rows of the
// charts `wanted` only; stopped and joined at the latest when it goes.
class HistoryReader {
  public:
    HistoryReader(Source& source, ChainsOfPass& chains, const std::vector<std::int64_t>& ids,
                  bool every_chart, std::function<bool(std::int64_t)> wanted)
        : thread_([this, &source, &chains, &ids, every_chart, wanted = std::move(wanted)] {
              try {
                  std::vector<ReadRow> batch;
                  std::size_t bytes = 0;
                  source.history(ids, every_chart, 0, INT64_MAX, [&](const HistoryRow& row) {
                      if (pipe_.stopped()) {
                          throw RowPipe::Stopped();
                      }
                      if (!wanted(row.session_id)) {
                          return;
                      }
                      const AuditRecord* record = chains.record_of(row);
                      batch.push_back({row.session_id, row.id, text(row.edited_at),
                                       text(row.action_label), std::string(row.snapshot_json),
                                       record ? std::optional<AuditRecord>(*record) : std::nullopt,
                                       digest(row)});
                      bytes += held_bytes(batch.back());
                      if (bytes >= RowPipe::BATCH_BYTES) {
                          pipe_.put(std::move(batch));
                          batch = {};
                          bytes = 0;
                      }
                  });
                  if (!batch.empty()) {
                      pipe_.put(std::move(batch));
                  }
                  pipe_.close(nullptr);
              } catch (const RowPipe::Stopped&) {
                  pipe_.close(nullptr);
              } catch (...) {
                  pipe_.close(std::current_exception());
              }
          }) {}
    ~HistoryReader() {
        pipe_.stop();
        thread_.join();
    }
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    bool take(std::vector<ReadRow>& batch) { return pipe_.take(batch); }

  private:
    static Text text(std::optional<std::string_view> view) {
        return view ? Text(std::string(*view)) : std::nullopt;
    }
    RowPipe pipe_;  // before the thread, which uses it from its first moment
    std::thread thread_;
};

std::string describe(const Text& text) {
    return text ? quoted(*text) : "null";
}

// A row's digest with its record's; 0 for none.
RowDigest digest(const HistoryRow& row, const AuditRecord* record) {
    RowDigest d = digest(row);
    d.record = record ? record_digest(*record) : 0;
    return d;
}

// What differs between two rows' digests, as the read-back names it; empty: nothing.
std::string what_differs(const RowDigest& d, const RowDigest& e) {
    std::string what;
    const auto add = [&what](const char* part) {
        what += what.empty() ? part : std::string(", ") + part;
    };
    if (d.edited_at != e.edited_at) {
        add("time");
    }
    if (d.action_label != e.action_label) {
        add("label");
    }
    if (d.snapshot != e.snapshot || d.snapshot_size != e.snapshot_size) {
        add("snapshot");
    }
    if (d.record != e.record) {
        add("record");
    }
    return what;
}

// Rows read at a time from each store when a chart's history is read again.
constexpr int RECHECK_ROWS = 256;

// A chart whose history differs in TO: its rows read again from FROM (the same
// ones: no save changes or removes a history row, and the copy's ended at a
// known id) and from TO side by side, a part of each at a time, to name the
// rows that differ.
void name_differing_rows(Source& from, bool from_has_records, Source& back,
                         const ChartRecord& expected, std::int64_t to_chart,
                         std::int64_t history_floor, std::int64_t history_top,
                         std::vector<std::string>& out) {
    const std::string chart = "chart " + quoted(expected.name);
    std::deque<RowDigest> from_rows;  // read from FROM, not yet from TO
    HistoryDigest from_again, to_again;
    std::string sealed_hash;
    std::int64_t from_after = 0, to_after = history_floor;
    std::vector<std::string> rows_differing;
    std::uint64_t differing = 0;
    for (bool from_more = true, to_more = true; from_more || to_more;) {
        if (from_more) {
            int read = 0;
            from_after = from.rows_of_chart(
                expected.from_id, from_after, expected.last_from_row, RECHECK_ROWS,
                [&](const HistoryRow& row, const AuditRecord* record) {
                    ++read;
                    std::optional<AuditRecord> sealed;
                    if (!from_has_records) {
                        sealed = seal(expected.name, row,
                                      static_cast<std::int64_t>(from_again.rows) + 1, sealed_hash);
                        sealed_hash = sealed->hash;
                        record = &*sealed;
                    }
                    from_rows.push_back(digest(row, record));
                    from_again.add(from_rows.back());
                });
            from_more = read == RECHECK_ROWS;
        }
        if (to_more) {
            int read = 0;
            to_after =
                back.rows_of_chart(to_chart, to_after, history_top, RECHECK_ROWS,
                                   [&](const HistoryRow& row, const AuditRecord* record) {
                                       ++read;
                                       const RowDigest d = digest(row, record);
                                       to_again.add(d);
                                       if (from_rows.empty()) {
                                           return;  // beyond FROM's rows: counted only
                                       }
                                       const std::string what = what_differs(d, from_rows.front());
                                       from_rows.pop_front();
                                       if (!what.empty() && differing++ < 10) {
                                           rows_differing.push_back(chart + ": history row " +
                                                                    std::to_string(to_again.rows) +
                                                                    ": " + what + " differs");
                                       }
                                   });
            to_more = read == RECHECK_ROWS;
        }
        if (!to_more) {
            from_rows.clear();  // beyond TO's rows: counted only
        }
    }
    if (from_again != expected.history) {
        out.push_back(chart +
                      ": its history differs, and FROM no longer holds it as it was copied");
    } else {
        out.insert(out.end(), rows_differing.begin(), rows_differing.end());
        if (differing > 10) {
            out.push_back(chart + ": " + std::to_string(differing - 10) +
                          " more history rows differ");
        }
    }
    if (to_again.rows != expected.history.rows) {
        out.push_back(chart + ": " + std::to_string(to_again.rows) + " history rows instead of " +
                      std::to_string(expected.history.rows));
    }
}

// Reads the copied charts back from TO and says how each differs from FROM,
// whose source is still open for reading a chart again. TO's records are
// compared with those carried, not checked again: the carried ones were made
// from FROM's checked chain.
std::vector<std::string> verify(const std::string& where, const std::vector<ChartRecord>& records,
                                std::int64_t history_floor, std::int64_t history_top, Source& from,
                                bool from_has_records, const std::string& password) {
    std::vector<std::string> out;
    Source back(where, "TO", password);
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::size_t> record_of;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const ChartRecord& expected = records[r];
        const std::string chart = "chart " + quoted(expected.name);
        const std::optional<Chart> found = back.chart_named(expected.name);
        if (!found) {
            out.push_back(chart + " is missing");
            continue;
        }
        ids.push_back(found->id);
        record_of[found->id] = r;
        if (found->created_at != expected.created_at) {
            out.push_back(chart + ": created " + describe(found->created_at) + " instead of " +
                          describe(expected.created_at));
        }
        const std::vector<Marking> markings = back.markings(found->id);
        if (markings.size() != expected.markings.size()) {
            out.push_back(chart + ": " + std::to_string(markings.size()) + " markings instead of " +
                          std::to_string(expected.markings.size()));
        } else {
            for (std::size_t n = 0; n < markings.size(); ++n) {
                const MarkingDigest& e = expected.markings[n];
                if (markings[n].item_key != e.item_key || digest(markings[n]) != e.digest) {
                    out.push_back(chart + ": the marking of " + quoted(e.item_key) + " differs");
                }
            }
        }
    }
    std::vector<HistoryDigest> read(records.size());
    {
        Source::Records to_records(back, history_floor, history_top);
        back.history(ids, false, history_floor, history_top, [&](const HistoryRow& row) {
            const auto found = record_of.find(row.session_id);
            if (found != record_of.end()) {
                read[found->second].add(digest(row, to_records.find(row.id, row.session_id)));
            }
        });
    }
    for (const auto& [id, r] : record_of) {
        if (read[r] != records[r].history) {
            name_differing_rows(from, from_has_records && from.has_records_of(records[r].from_id),
                                back, records[r], id, history_floor, history_top, out);
        }
    }
    back.finish();
    return out;
}

}  // namespace

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full,
                        P3 = 0x165667B19E3779F9ull, P4 = 0x85EBCA77C2B2AE63ull,
                        P5 = 0x27D4EB2F165667C5ull;

std::uint64_t rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Little-endian, whatever the alignment.
template <typename Word>
std::uint64_t read_le(const unsigned char* p) {
    Word v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof v == 8) {
        v = __builtin_bswap64(v);
    } else {
        v = __builtin_bswap32(v);
    }
#endif
    return v;
}

std::uint64_t round64(std::uint64_t acc, std::uint64_t input) {
    return rotl(acc + input * P2, 31) * P1;
}

std::uint64_t merge64(std::uint64_t acc, std::uint64_t lane) {
    return (acc ^ round64(0, lane)) * P1 + P4;
}

}  // namespace

std::uint64_t xxh64(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    std::uint64_t h;
    if (text.size() >= 32) {
        std::uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
        for (; end - p >= 32; p += 32) {
            v1 = round64(v1, read_le<std::uint64_t>(p));
            v2 = round64(v2, read_le<std::uint64_t>(p + 8));
            v3 = round64(v3, read_le<std::uint64_t>(p + 16));
            v4 = round64(v4, read_le<std::uint64_t>(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge64(merge64(merge64(merge64(h, v1), v2), v3), v4);
    } else {
        h = P5;
    }
    h += text.size();
    for (; end - p >= 8; p += 8) {
        h = rotl(h ^ round64(0, read_le<std::uint64_t>(p)), 27) * P1 + P4;
    }
    if (end - p >= 4) {
        h = rotl(h ^ (read_le<std::uint32_t>(p) * P1), 23) * P2 + P3;
        p += 4;
    }
    for (; p < end; ++p) {
        h = rotl(h ^ (*p * P5), 11) * P1;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    return h ^ (h >> 32);
}

CopyReport copy_charts(const std::string& from, const std::string& to, const CopyOptions& options) {
    CopyReport report;
    std::vector<ChartRecord> records;
    {
        Source source(from, "FROM", options.from_password);
        report.from_old_layout = source.old_layout();
        std::vector<Chart> charts;
        if (options.charts.empty()) {
            charts = source.charts();
        } else {
            std::set<std::string> seen;
            for (const std::string& name : options.charts) {
                if (!seen.insert(name).second) {
                    continue;
                }
                std::optional<Chart> chart = source.chart_named(name);
                if (!chart) {
                    throw CopyError("FROM holds no chart named " + quoted(name));
                }
                charts.push_back(std::move(*chart));
            }
        }
        Target target(to, options.to_password, options.leftovers);
        report.clashes = target.clashes(charts);
        if (!report.clashes.empty()) {
            return report;
        }
        const auto stop_if_cancelled = [&options] {
            if (options.cancelled && options.cancelled()) {
                throw CopyCancelled();
            }
        };
        CopyProgress progress;
        // Also what the history pass must give: a file's rows are read in parts.
        progress.rows_total = source.history_count(charts);
        if (options.progress) {
            options.progress(progress);
        }
        stop_if_cancelled();
        const std::int64_t history_floor = target.last_history_id();
        // Charts and markings first, then the history of them all in one pass.
        std::map<std::int64_t, std::pair<std::size_t, std::int64_t>>
            copied;  // FROM id: record, TO id
        std::vector<std::int64_t> from_ids;
        std::vector<std::pair<std::int64_t, std::string>> named;
        for (const Chart& chart : charts) {
            named.emplace_back(chart.id, chart.name);
            ChartRecord record;
            record.name = chart.name;
            record.created_at = chart.created_at;
            record.from_id = chart.id;
            const std::vector<Marking> markings = source.markings(chart.id);
            for (const Marking& m : markings) {
                record.markings.push_back({m.item_key, digest(m)});
            }
            copied[chart.id] = {records.size(), target.add_chart(chart, markings)};
            from_ids.push_back(chart.id);
            records.push_back(std::move(record));
        }
        ChainsOfPass chains(source, named, 0, INT64_MAX);
        {
            HistoryReader reader(source, chains, from_ids, options.charts.empty(),
                                 [&copied](std::int64_t chart) {
                                     // Not a row of no chart, which SQLite's unenforced keys allow.
                                     return copied.count(chart) != 0;
                                 });
            std::vector<ReadRow> batch;
            while (reader.take(batch)) {
                for (ReadRow& read : batch) {
                    const auto& [at, to_chart] = copied.at(read.session_id);
                    const std::uint64_t bytes = read.snapshot_json.size() +
                                                (read.action_label ? read.action_label->size() : 0);
                    const std::int64_t to_id = target.add_history(to_chart, read.row());
                    RowDigest d = read.digest;
                    d.record = carry_record(chains, target, read, to_chart, to_id);
                    ChartRecord& record = records[at];
                    record.history.add(d);
                    record.last_from_row = read.id;
                    ++report.history_rows;
                    if (options.progress) {
                        ++progress.rows_done;
                        progress.bytes_done += bytes;
                        options.progress(progress);
                    }
                    stop_if_cancelled();
                }
            }
        }
        stop_if_cancelled();
        if (report.history_rows != progress.rows_total) {
            throw CopyError(
                "FROM: history rows were removed during the copy, so nothing was "
                "written");
        }
        // A broken chain is copied as it is, the records of removed rows too:
        // the copy is then evidence of the alteration as much as FROM is.
        for (auto& [from_chart, orphan] : chains.orphans()) {
            orphan.history_id = target.take_history_id();
            orphan.session_id = copied.at(from_chart).second;
            orphan.previous_id = 0;
            target.add_record(orphan);
        }
        report.broken = chains.broken();
        report.unrecorded = chains.unrecorded();
        report.from_unrecorded = !chains.has_records() && report.history_rows > 0;
        const std::int64_t history_top = target.last_history_id();
        target.commit();
        report.charts = records.size();
        // FROM stays open for the read-back: a server's transaction still sees
        // the moment copied, and a file's rows up to it are as they were.
        report.differences = verify(target.read_back_from(), records, history_floor, history_top,
                                    source, chains.has_records(), options.to_password);
        source.finish();
        if (report.differences.empty()) {
            target.put_in_place();
        }
    }
    return report;
}

}  // namespace quorvel
