#include "storage/server/server_store.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pqxx/binarystring>
#include <pqxx/connectionpolicy>
#include <pqxx/nontransaction>
#include <pqxx/notification>
#include <pqxx/result>
#include <pqxx/transaction>

#include "storage/merge.h"
#include "storage/server/connect.h"
#include "storage/server/conninfo.h"
#include "storage/server/field_text.h"
#include "storage/server/schema.h"
#include "storage/snapshot.h"

namespace quorvel {

namespace {

// How long a look whether the server is back may take when the string sets no limit.
constexpr std::chrono::milliseconds DEFAULT_LIMIT{10000};

const char* const LOCK_CHART = "quorvel_lock_chart";
const char* const LOCK_AND_MARK = "quorvel_lock_and_mark";
const char* const READ_MARK = "quorvel_read_mark";
const char* const READ_STORED = "quorvel_read_stored";
const char* const TAKE_STORED = "quorvel_take_stored";
const char* const DELETE_ROWS = "quorvel_delete_rows";
const char* const INSERT_ROWS = "quorvel_insert_rows";
const char* const INSERT_ROWS_AND_HISTORY = "quorvel_insert_rows_and_history";
const char* const LOAD = "quorvel_load";
const char* const ADD_HISTORY = "quorvel_add_history";

// libpq passes text parameters as C strings: a NUL would cut the text short
// without a word, and the server's text cannot hold one anyway.
const std::string& checked(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
    return text;
}

// A PostgreSQL array literal of texts; every element quoted.
void append_array_element(std::string& out, const std::string& text) {
    out += out.size() == 1 ? "\"" : ",\"";
    for (const char c : checked(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

AnnotationMap annotations_of(const pqxx::result& rows) {
    AnnotationMap annotations;
    for (const auto& row : rows) {
        Annotation a;
        a.item_type = text_of(row[1]);
        a.status = text_of(row[2]);
        a.wobbly = row[3].as<bool>();
        a.filled = row[4].as<bool>();
        a.cavity = row[5].as<bool>();
        a.painful = row[6].as<bool>();
        a.note = text_of(row[7]);
        annotations.put(text_of(row[0]), std::move(a));
    }
    return annotations;
}

}  // namespace

ServerStore::Command::Command(ServerStore& store) : store_(store) {
    if (store_.commands_++ == 0) {
        store_.watchdog_->fired = false;
        store_.connect_given_up_ = false;
        if (store_.limit_.count() > 0) {
            store_.deadline_ = Clock::now() + store_.limit_;
        }
    }
}

ServerStore::Command::~Command() {
    if (--store_.commands_ == 0) {
        store_.deadline_.reset();
    }
}

ServerStore::Watched::Watched(ServerStore& store)
    : store_(store), command_(store), conn(store.connection()) {
    store_.watchdog_->arm(conn.sock(), store_.deadline_);
}

ServerStore::Watched::~Watched() {
    store_.watchdog_->disarm();
}

namespace {

// The deadline of the command that is connecting on this thread: libpqxx makes
// the connection policy itself, so it is told this way.
thread_local std::optional<Clock::time_point> connect_deadline;

}  // namespace

// Connects as libpqxx does, but within the command's deadline, and tells a
// server that asks for a password none was given for (PQconnectionNeedsPassword)
// or refuses the one given from every other refusal.
class ServerStore::Connector : public pqxx::connectionpolicy {
  public:
    using pqxx::connectionpolicy::connectionpolicy;
    handle do_startconnect(handle orig) override {
        if (orig != nullptr) {
            return orig;
        }
        return connect_within(options(), connect_deadline);
    }
};

class ServerStore::Receiver : public pqxx::notification_receiver {
  public:
    explicit Receiver(ServerStore& store)
        : pqxx::notification_receiver(*store.conn_, CHANNEL), store_(store) {}
    void operator()(const std::string& payload, int backend_pid) override {
        ChartChange change;
        // "exam " and the chart's id for a change of one of its exams.
        static const std::string EXAM = "exam ";
        change.exam = payload.compare(0, EXAM.size(), EXAM) == 0;
        try {
            change.session_id = std::stoll(change.exam ? payload.substr(EXAM.size()) : payload);
        } catch (const std::exception&) {
            return;  // not one of ours
        }
        change.own = backend_pid == store_.conn_->backendpid();
        for (const ChartChange& heard : store_.heard_) {
            if (heard.session_id == change.session_id && heard.own == change.own &&
                heard.exam == change.exam) {
                return;
            }
        }
        store_.heard_.push_back(change);
    }

  private:
    ServerStore& store_;
};

int ServerStore::given_up_after() const {
    const bool given_up = connect_given_up_ || (watchdog_ && watchdog_->fired);
    return given_up ? static_cast<int>((limit_.count() + 999) / 1000) : 0;
}

bool ServerStore::server_answers() const {
    try {
        PQfinish(connect_within(connection_string_,
                                Clock::now() + (limit_.count() > 0 ? limit_ : DEFAULT_LIMIT)));
        return true;
    } catch (...) {
        return false;
    }
}

ServerStore::ServerStore(const std::string& conninfo, const std::string& password,
                         bool set_up_schema)
    : connection_string_(with_password(server_connection_string(conninfo), password)),
      password_(password) {
    std::random_device random;
    char token[33];
    std::snprintf(token, sizeof token, "%08x%08x%08x%08x", random(), random(), random(), random());
    client_token_ = token;
    limit_ = client_limit(connection_string_);
    watchdog_ = std::make_unique<Watchdog>(limit_.count() > 0);
    connection();
    if (set_up_schema) {
        _create_tables();
    }
}

// A connection that the server closed (a restart, a terminated backend) says so
// on its socket before the next command: read what is there, without waiting.
bool ServerStore::lost() {
    for (int rounds = 0; rounds < 4; ++rounds) {
        if (!conn_->is_open()) {
            return true;
        }
        pollfd fd{conn_->sock(), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) {
            return false;
        }
        try {
            conn_->get_notifs();  // announcements go to the receiver as usual
        } catch (const pqxx::broken_connection&) {
            return true;
        }
    }
    return !conn_->is_open();
}

pqxx::connection_base& ServerStore::connection() {
    if (conn_ && !lost()) {
        return *conn_;
    }
    receiver_.reset();
    conn_.reset();
    const Command command(*this);  // connecting counts towards the command's time
    connect_deadline = deadline_;
    std::unique_ptr<Connection> conn;
    try {
        conn = std::make_unique<Connection>(connection_string_);
    } catch (const pqxx::broken_connection& e) {
        connect_deadline.reset();
        connect_given_up_ = std::strcmp(e.what(), TIMED_OUT) == 0;
        throw;
    } catch (...) {
        connect_deadline.reset();
        throw;
    }
    connect_deadline.reset();
    // A connection is made again here alone, where the store knows of it, never
    // inside a statement by libpqxx.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    conn->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    // The chart's lock is the one the signing trigger extends its chain under,
    // not a row lock: that would need a right to change the chart's row, and
    // with it to rename charts.
#define QUORVEL_LOCKED_CHART \
    "SELECT s.id FROM (SELECT " QUORVEL_CHART_LOCK("$1::bigint") ") AS locked, chart_sessions s " \
    "WHERE s.id = $1"
    conn->prepare(LOCK_CHART, QUORVEL_LOCKED_CHART);
    // The save's mark rides on the statement that locks the chart: no round trip
    // of its own.
    conn->prepare(
        LOCK_AND_MARK,
        "WITH mark AS (INSERT INTO chart_save_tokens (client_token, last_save) "
        "VALUES ($2, $3) ON CONFLICT (client_token) DO UPDATE "
        "SET last_save = EXCLUDED.last_save, saved_at = CURRENT_TIMESTAMP) " QUORVEL_LOCKED_CHART);
#undef QUORVEL_LOCKED_CHART
    conn->prepare(READ_MARK, "SELECT last_save FROM chart_save_tokens WHERE client_token = $1");
    conn->prepare(READ_STORED,
                  "SELECT item_key, item_type, status, wobbly <> 0, filled <> 0, cavity <> 0, "
                  "painful <> 0, note FROM chart_annotations WHERE session_id = $1 ORDER BY id");
    conn->prepare(DELETE_ROWS, "DELETE FROM chart_annotations WHERE session_id = $1");
    // The stored rows, read as READ_STORED does and deleted in the same statement,
    // for a save that writes them all again.
    conn->prepare(TAKE_STORED,
                  "WITH taken AS (DELETE FROM chart_annotations WHERE session_id = $1 "
                  "RETURNING id, item_key, item_type, status, wobbly, filled, cavity, painful, "
                  "note) SELECT item_key, item_type, status, wobbly <> 0, filled <> 0, "
                  "cavity <> 0, painful <> 0, note FROM taken ORDER BY id");
#define QUORVEL_INSERT_ROWS                                                    \
    "INSERT INTO chart_annotations (session_id, item_key, item_type, status, " \
    "wobbly, filled, cavity, painful, note) "                                  \
    "SELECT $1, k, t, s, w, f, c, p, n FROM unnest($2::text[], $3::text[], "   \
    "$4::text[], $5::int[], $6::int[], $7::int[], $8::int[], $9::text[]) "     \
    "WITH ORDINALITY AS u(k, t, s, w, f, c, p, n, ord) ORDER BY ord"
    conn->prepare(INSERT_ROWS, QUORVEL_INSERT_ROWS);
    // A save's rows and its history row in one statement: a round trip fewer.
    conn->prepare(INSERT_ROWS_AND_HISTORY,
                  "WITH history AS (INSERT INTO chart_history (session_id, action_label, "
                  "snapshot_json) VALUES ($1, $10, $11)) " QUORVEL_INSERT_ROWS);
#undef QUORVEL_INSERT_ROWS
    conn->prepare(LOAD,
                  "SELECT item_key, item_type, status, wobbly <> 0, filled <> 0, cavity <> 0, "
                  "painful <> 0, note FROM chart_annotations WHERE session_id = $1 "
                  "ORDER BY item_key COLLATE \"C\"");
    conn->prepare(ADD_HISTORY,
                  "INSERT INTO chart_history (session_id, action_label, snapshot_json) "
                  "VALUES ($1, $2, $3)");
    prepare_exam_statements(*conn);
    {
        // What the trigger records as this workstation, for every row this
        // connection writes.
        watchdog_->arm(conn->sock(), deadline_);
        try {
            pqxx::nontransaction tx(*conn);
            tx.exec_params("SELECT set_config('quorvel.workstation', $1, false)",
                           checked(local_signer().workstation));
        } catch (...) {
            watchdog_->disarm();
            throw;
        }
        watchdog_->disarm();
    }
    const char* role = conn->username();
    role_ = role != nullptr ? role : "";
    conn_ = std::move(conn);
    ++connections_made_;
    if (listening_) {
        watchdog_->arm(conn_->sock(), deadline_);
        try {
            receiver_ = std::make_unique<Receiver>(*this);
        } catch (...) {
            watchdog_->disarm();
            throw;
        }
        watchdog_->disarm();
    }
    return *conn_;
}

ServerStore::~ServerStore() = default;

bool ServerStore::has_schema() {
    const Watched watched(*this);
    pqxx::nontransaction check(watched.conn);
    return check.exec1(SCHEMA_PRESENT)[0].as<bool>();
}

void ServerStore::_create_tables() {
    if (has_schema()) {
        return;
    }
    const Watched watched(*this);
    pqxx::work tx(watched.conn);
    // libpq's "no schema has been selected to create in" names no setting.
    const pqxx::row where =
        tx.exec1("SELECT current_schema() IS NULL, current_setting('search_path')");
    if (where[0].as<bool>()) {
        throw std::runtime_error(
            "The server's search_path setting (\"" + text_of(where[1]) +
            "\", from the connection's options or PGOPTIONS) names no schema that this role "
            "may use, so the chart tables can be neither found nor made. Name an existing "
            "schema there, or leave search_path out.");
    }
    tx.exec(SCHEMA_LOCK);
    const bool seal = tx.exec1(AUDIT_ABSENT)[0].as<bool>();
    const bool exams_new = tx.exec1(PERIO_ABSENT)[0].as<bool>();
    tx.exec(CREATE_SCHEMA);
    tx.exec(UPGRADE_SCHEMA);
    tx.exec(CREATE_AUDIT);
    tx.exec(tx.exec1(std::string("SELECT format(") + tx.quote(CREATE_SIGN_FUNCTION) +
                     ", current_schema())")[0]
                .as<std::string>());
    tx.exec(CREATE_PERIO_TABLES);
    tx.exec(tx.exec1(std::string("SELECT format(") + tx.quote(CREATE_PERIO_FUNCTIONS) +
                     ", current_schema())")[0]
                .as<std::string>());
    if (exams_new) {
        tx.exec(GRANT_PERIO_READING);
    }
    if (seal) {
        seal_history(tx);
    }
    tx.exec(NARROW_GRANTS);
    tx.commit();
}

std::int64_t ServerStore::get_or_create_session(const std::string& session_name) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    // Two statements, each with its own snapshot: when another workstation
    // inserts the name at the same moment, the insert waits for it and does
    // nothing, and the select then sees its row.
    tx.exec_params0(
        "INSERT INTO chart_sessions (session_name) VALUES ($1) "
        "ON CONFLICT (session_name) DO NOTHING",
        checked(session_name));
    const pqxx::result found =
        tx.exec_params("SELECT id FROM chart_sessions WHERE session_name = $1", session_name);
    if (found.empty()) {
        throw std::runtime_error("chart '" + session_name + "' is missing after its insert");
    }
    return found[0][0].as<std::int64_t>();
}

std::optional<std::int64_t> ServerStore::find_session(const std::string& session_name) {
    if (session_name.find('\0') != std::string::npos) {
        return std::nullopt;  // no name on the server holds one
    }
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result found =
        tx.exec_params("SELECT id FROM chart_sessions WHERE session_name = $1", session_name);
    if (found.empty()) {
        return std::nullopt;
    }
    return found[0][0].as<std::int64_t>();
}

void ServerStore::lock_chart(pqxx::transaction_base& tx, std::int64_t session_id) {
    if (tx.exec_prepared(LOCK_CHART, session_id).empty()) {
        throw std::runtime_error("there is no chart with id " + std::to_string(session_id));
    }
}

void ServerStore::write_rows(pqxx::transaction_base& tx, std::int64_t session_id,
                             const AnnotationMap& annotations) {
    tx.exec_prepared0(DELETE_ROWS, session_id);
    insert_rows(tx, session_id, annotations, nullptr);
}

void ServerStore::insert_rows(pqxx::transaction_base& tx, std::int64_t session_id,
                              const AnnotationMap& annotations, const std::string* action_label) {
    if (annotations.empty() && action_label == nullptr) {
        return;
    }
    std::string keys = "{", types = "{", statuses = "{", notes = "{";
    std::string flags[4] = {"{", "{", "{", "{"};
    for (const auto& [key, a] : annotations) {
        append_array_element(keys, key);
        append_array_element(types, a.item_type);
        append_array_element(statuses, a.status);
        append_array_element(notes, a.note);
        const bool values[4] = {a.wobbly, a.filled, a.cavity, a.painful};
        for (int n = 0; n < 4; ++n) {
            flags[n] += flags[n].size() == 1 ? "" : ",";
            flags[n] += values[n] ? '1' : '0';
        }
    }
    for (std::string* array :
         {&keys, &types, &statuses, &notes, &flags[0], &flags[1], &flags[2], &flags[3]}) {
        *array += '}';
    }
    if (action_label != nullptr) {
        tx.exec_prepared0(INSERT_ROWS_AND_HISTORY, session_id, keys, types, statuses, flags[0],
                          flags[1], flags[2], flags[3], notes, checked(*action_label),
                          snapshot_text(annotations));
    } else {
        tx.exec_prepared0(INSERT_ROWS, session_id, keys, types, statuses, flags[0], flags[1],
                          flags[2], flags[3], notes);
    }
}

void ServerStore::save_annotations(std::int64_t session_id, const AnnotationMap& annotations) {
    const Watched watched(*this);
    pqxx::work tx(watched.conn);
    lock_chart(tx, session_id);
    write_rows(tx, session_id, annotations);
    tx.commit();
}

bool ServerStore::pending_was_stored() {
    const Watched watched(*this);
    pqxx::work tx(watched.conn);
    // The cut-off transaction held this lock: once it is ours, that one is over,
    // committed or not, whatever became of its connection.
    tx.exec_prepared(LOCK_CHART, pending_->session_id);
    const pqxx::result mark = tx.exec_prepared(READ_MARK, client_token_);
    tx.commit();
    return !mark.empty() && mark[0][0].as<std::int64_t>() >= pending_->save;
}

AnnotationMap ServerStore::save_merged(std::int64_t session_id, const AnnotationMap& base,
                                       const AnnotationMap& mine,
                                       const std::optional<std::string>& action_label,
                                       std::exception_ptr* history_failure) {
    // The question after a cut-off save and the retry without a history row are
    // part of this command's time.
    const Command command(*this);
    bool already_stored = false;
    if (pending_) {
        if (pending_was_stored()) {
            already_stored = pending_->session_id == session_id && pending_->base == base &&
                             pending_->mine == mine;
            rebase_ = Rebase{pending_->session_id, pending_->base, pending_->mine};
        }
        pending_.reset();
    }
    // A cut-off save that was stored is part of what this program last read:
    // merging from the older base would undo changes others made since.
    const bool rebased = rebase_ && rebase_->session_id == session_id && rebase_->base == base;
    const AnnotationMap& from = rebased ? rebase_->from : base;

    const Watched watched(*this);
    pqxx::work tx(watched.conn);
    const std::int64_t save = ++saves_;
    if (tx.exec_prepared(LOCK_AND_MARK, session_id, client_token_, save).empty()) {
        throw std::runtime_error("there is no chart with id " + std::to_string(session_id));
    }
    // Read in a statement of its own, after the lock: under read committed it
    // then sees what the save that held the lock before committed. A save that
    // writes takes the rows away in the same statement, to put the merge back.
    const AnnotationMap stored = merge(
        from, mine,
        annotations_of(tx.exec_prepared(already_stored ? READ_STORED : TAKE_STORED, session_id)));
    if (!already_stored) {
        if (!action_label) {
            insert_rows(tx, session_id, stored, nullptr);
        } else {
            // The rows and the history row go in one statement; when the server
            // refuses it, the chart is saved again without the history row, as
            // the file store keeps a chart whose history row failed.
            std::exception_ptr refused;
            try {
                insert_rows(tx, session_id, stored, &checked(*action_label));
            } catch (const pqxx::sql_error&) {
                refused = std::current_exception();
            } catch (const std::invalid_argument&) {
                refused = std::current_exception();
            }
            if (refused) {
                if (history_failure == nullptr) {
                    std::rethrow_exception(refused);
                }
                tx.abort();
                *history_failure = refused;
                return save_merged(session_id, base, mine, std::nullopt);
            }
        }
    }
    try {
        tx.commit();
    } catch (const pqxx::in_doubt_error&) {
        pending_ = Pending{session_id, save, base, mine};
        throw;
    } catch (const pqxx::broken_connection&) {
        pending_ = Pending{session_id, save, base, mine};
        throw;
    }
    if (rebased) {
        rebase_.reset();  // the caller now has what was stored as its base
    }
    return stored;
}

AnnotationMap ServerStore::load_annotations(std::int64_t session_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    return annotations_of(tx.exec_prepared(LOAD, session_id));
}

std::vector<std::string> ServerStore::list_sessions() {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    // SQLite's NOCASE: ASCII letters folded, every other byte as it is (lower()
    // would fold other letters too).
    const pqxx::result rows = tx.exec(
        "SELECT session_name FROM chart_sessions ORDER BY "
        "translate(session_name, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') "
        "COLLATE \"C\", session_name COLLATE \"C\"");
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (const auto& row : rows) {
        names.push_back(text_of(row[0]));
    }
    return names;
}

void ServerStore::add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                                    const std::string& action_label) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    tx.exec_prepared0(ADD_HISTORY, session_id, checked(action_label), snapshot_text(annotations));
}

std::vector<HistoryEntry> ServerStore::get_history_entries(std::int64_t session_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result rows = tx.exec_params(
        "SELECT id, " QUORVEL_UTC_TEXT("edited_at") ", action_label, snapshot_json "
        "FROM chart_history WHERE session_id = $1 ORDER BY id DESC",
        session_id);
    std::vector<HistoryEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        HistoryEntry entry;
        entry.id = row[0].as<std::int64_t>();
        entry.edited_at = text_of(row[1]);
        if (!row[2].is_null()) {
            entry.action_label = text_of(row[2]);
        }
        entry.snapshot_json = text_of(row[3]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

HistoryLines ServerStore::get_history_lines(std::int64_t session_id) {
    return get_history_lines_after(session_id, 0);
}

HistoryLines ServerStore::get_history_lines_after(std::int64_t session_id, std::int64_t after_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result rows = tx.exec_params(
        "SELECT id, " QUORVEL_UTC_TEXT("edited_at") ", action_label "
        "FROM chart_history WHERE session_id = $1 AND id > $2 ORDER BY id DESC",
        session_id, after_id);
    HistoryLines lines;
    for (const auto& row : rows) {
        lines.add(
            row[0].as<std::int64_t>(), view_of(row[1]),
            row[2].is_null() ? std::nullopt : std::optional<std::string_view>(view_of(row[2])));
    }
    return lines;
}

std::size_t ServerStore::history_member_count(std::int64_t history_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result rows =
        tx.exec_params("SELECT snapshot_json FROM chart_history WHERE id = $1", history_id);
    return rows.empty() ? 0 : snapshot_member_count(view_of(rows[0][0]));
}

AnnotationMap ServerStore::load_history_snapshot(std::int64_t history_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result rows =
        tx.exec_params("SELECT snapshot_json FROM chart_history WHERE id = $1", history_id);
    return rows.empty() ? AnnotationMap() : parse_snapshot(text_of(rows[0][0]));
}

std::string ServerStore::location() {
    pqxx::connection_base& conn = connection();
    const char* host = conn.hostname();
    const char* port = conn.port();
    const char* dbname = conn.dbname();
    return std::string(host != nullptr ? host : "") + ":" + (port != nullptr ? port : "") + "/" +
           (dbname != nullptr ? dbname : "");
}

void ServerStore::listen() {
    listening_ = true;
    const Watched watched(*this);  // a new connection listens by itself
    if (!receiver_) {
        receiver_ = std::make_unique<Receiver>(*this);
    }
}

int ServerStore::socket() const {
    return conn_ ? conn_->sock() : -1;
}

std::vector<ChartChange> ServerStore::take_changes() {
    if (conn_) {
        conn_->get_notifs();
    }
    return std::exchange(heard_, {});
}

namespace {

const char* const RECORD_COLUMNS =
    "a.history_id, a.session_id, a.seq, a.previous_id, a.person, a.workstation, "
    "a.client_address, a.recorded_at, a.hash";

// The record whose columns start at `first` (in RECORD_COLUMNS' order).
AuditRecord record_of(const pqxx::row& row, int first, bool with_hash) {
    AuditRecord r;
    r.history_id = row[first].as<std::int64_t>();
    r.session_id = row[first + 1].as<std::int64_t>();
    r.seq = row[first + 2].as<std::int64_t>();
    r.previous_id = row[first + 3].as<std::int64_t>();
    r.signer.person = text_of(row[first + 4]);
    r.signer.workstation = text_of(row[first + 5]);
    r.signer.client_address = text_of(row[first + 6]);
    r.recorded_at = text_of(row[first + 7]);
    if (with_hash) {
        const pqxx::binarystring hash(row[first + 8]);
        r.hash = hash.str();
    }
    return r;
}

}  // namespace

std::unordered_map<std::int64_t, AuditRecord> ServerStore::get_history_audit(
    std::int64_t session_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result rows = tx.exec_params(std::string("SELECT ") + RECORD_COLUMNS +
                                                 " FROM chart_history h JOIN chart_history_audit "
                                                 "a ON a.history_id = h.id WHERE h.session_id = $1",
                                             session_id);
    std::unordered_map<std::int64_t, AuditRecord> records;
    for (const auto& row : rows) {
        AuditRecord r = record_of(row, 0, false);
        records.emplace(r.history_id, std::move(r));
    }
    return records;
}

ChainCheck ServerStore::verify_history(std::int64_t session_id) {
    const Watched watched(*this);
    pqxx::work tx(watched.conn);
    // The rows and the records as of one moment, in the chain's order: the ids
    // are only the order in which inserts began.
    tx.exec0("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    const pqxx::result name =
        tx.exec_params("SELECT session_name FROM chart_sessions WHERE id = $1", session_id);
    ChainChecker checker(name.empty() ? std::string() : text_of(name[0][0]));
    const pqxx::result orphans = tx.exec_params(
        std::string("SELECT ") + RECORD_COLUMNS +
            " FROM chart_history_audit a WHERE a.session_id = $1 AND NOT EXISTS "
            "(SELECT 1 FROM chart_history h WHERE h.id = a.history_id AND h.session_id = $1)",
        session_id);
    for (const auto& row : orphans) {
        checker.add_orphan(record_of(row, 0, true));
    }
    const pqxx::result rows = tx.exec_params(
        std::string("SELECT h.id, " QUORVEL_UTC_TEXT(
            "h.edited_at") ", h.action_label, "
                           "h.snapshot_json, a.history_id IS NOT NULL, ") +
            RECORD_COLUMNS +
            " FROM chart_history h LEFT JOIN chart_history_audit a ON a.history_id = h.id "
            "WHERE h.session_id = $1 ORDER BY a.seq NULLS LAST, h.id",
        session_id);
    std::optional<ExamFault> exam_fault = check_exams(tx, session_id);
    tx.commit();
    AuditRecord record;
    for (const auto& row : rows) {
        const bool has_record = row[4].as<bool>();
        if (has_record) {
            record = record_of(row, 5, true);
        }
        checker.add_row(
            row[0].as<std::int64_t>(), view_of(row[1]),
            row[2].is_null() ? std::nullopt : std::optional<std::string_view>(view_of(row[2])),
            view_of(row[3]), has_record ? &record : nullptr);
    }
    ChainCheck check = checker.finish();
    add_exam_fault(check, std::move(exam_fault));
    return check;
}

std::vector<ChainCheck> ServerStore::verify_all_histories() {
    std::vector<std::int64_t> ids;
    {
        const Watched watched(*this);
        pqxx::nontransaction tx(watched.conn);
        // In list_sessions' order.
        for (const auto& row :
             tx.exec("SELECT id FROM chart_sessions ORDER BY translate(session_name, "
                     "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') COLLATE \"C\", "
                     "session_name COLLATE \"C\"")) {
            ids.push_back(row[0].as<std::int64_t>());
        }
    }
    std::vector<ChainCheck> checks;
    checks.reserve(ids.size());
    for (const std::int64_t id : ids) {
        checks.push_back(verify_history(id));
    }
    return checks;
}

std::optional<AuditRecord> ServerStore::last_change(std::int64_t session_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result rows = tx.exec_params(
        std::string("SELECT h.id, " QUORVEL_UTC_TEXT("h.edited_at") ", "
                                                                    "a.history_id IS NOT NULL, ") +
            RECORD_COLUMNS +
            " FROM chart_history h LEFT JOIN chart_history_audit a ON a.history_id = h.id "
            "WHERE h.session_id = $1 ORDER BY h.id DESC LIMIT 1",
        session_id);
    if (rows.empty()) {
        return std::nullopt;
    }
    AuditRecord r;
    if (rows[0][2].as<bool>()) {
        r = record_of(rows[0], 3, false);
    }
    r.history_id = rows[0][0].as<std::int64_t>();
    r.session_id = session_id;
    r.recorded_at = text_of(rows[0][1]);
    return r;
}

}  // namespace quorvel
