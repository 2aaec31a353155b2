#include "storage/server_store.h"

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
#include "storage/snapshot.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;
// libpq's words for a connection not made in time.
const char* const TIMED_OUT = "timeout expired";
// How long a look whether the server is back may take when the string sets no limit.
constexpr std::chrono::milliseconds DEFAULT_LIMIT{10000};

// Taken by every program that sets up the schema, so that workstations starting
// at once create it one after the other ("Quorvel" in ASCII).
const char* const SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(22906526954612076)";

// Whether the whole schema is there; a role that may only read and write the
// tables can then skip the creation, which it has no right to.
const char* const SCHEMA_PRESENT =
    "SELECT to_regclass('chart_sessions') IS NOT NULL "
    "AND to_regclass('chart_annotations') IS NOT NULL "
    "AND to_regclass('chart_history') IS NOT NULL "
    "AND to_regclass('chart_history_by_session') IS NOT NULL "
    "AND to_regclass('chart_save_tokens') IS NOT NULL "
    "AND to_regprocedure('quorvel_notify_chart()') IS NOT NULL "
    "AND (SELECT count(*) FROM pg_trigger WHERE "
    "(tgrelid = to_regclass('chart_annotations') AND tgname = 'chart_annotations_notify') OR "
    "(tgrelid = to_regclass('chart_history') AND tgname = 'chart_history_notify') OR "
    "(tgrelid = to_regclass('chart_history') AND tgname = 'chart_history_audit_sign') OR "
    "(tgrelid = to_regclass('chart_history') AND tgname = 'chart_history_stamp')) = 4 "
    "AND to_regprocedure('quorvel_stamp_history()') IS NOT NULL "
    "AND (SELECT attidentity FROM pg_attribute WHERE attrelid = to_regclass('chart_history') "
    "AND attname = 'id') IS DISTINCT FROM 'd' "
    "AND to_regclass('chart_history_audit') IS NOT NULL "
    "AND to_regclass('chart_history_audit_by_chain') IS NOT NULL "
    "AND to_regprocedure('quorvel_sign_history()') IS NOT NULL";

// Whether the records are still to be made: the rows there before them are then
// sealed in the same transaction.
const char* const AUDIT_ABSENT = "SELECT to_regclass('chart_history_audit') IS NULL";

// Each history row's record, beside the three tables (see the file store).
// Written by the trigger alone: the program's role may only read it.
const char* const CREATE_AUDIT =
    "CREATE TABLE IF NOT EXISTS chart_history_audit ("
    "history_id bigint PRIMARY KEY, "
    "session_id bigint NOT NULL, "
    "seq bigint NOT NULL, "
    "previous_id bigint NOT NULL DEFAULT 0, "
    "person text NOT NULL, "
    "workstation text NOT NULL, "
    "client_address text NOT NULL DEFAULT '', "
    "recorded_at text NOT NULL, "
    "hash bytea NOT NULL);"
    "CREATE INDEX IF NOT EXISTS chart_history_audit_by_chain "
    "ON chart_history_audit (session_id, seq)";

// The record of every new history row, whoever inserts it, made by the server
// with the rights of the schema's owner: a client can neither write one of its
// own nor leave one out. The hash is audit_hash's, byte for byte. A chart's
// chain is extended one row at a time (the lock). The owner copying records it
// carries from elsewhere says so with quorvel.copying; anyone else saying so is
// not listened to. `%1$I` is the schema.
const char* const CREATE_SIGN_FUNCTION =
    "CREATE OR REPLACE FUNCTION quorvel_sign_history() RETURNS trigger "
    "LANGUAGE plpgsql SECURITY DEFINER SET search_path = %1$I, pg_temp AS $body$ "
    "DECLARE "
    "last record; chart text; at text; msg bytea; part text; b bytea; "
    "person text := session_user; "
    "station text := coalesce(current_setting('quorvel.workstation', true), ''); "
    "address text := coalesce(host(inet_client_addr()), ''); "
    "BEGIN "
    "IF current_setting('quorvel.copying', true) = 'on' AND (SELECT c.relowner = r.oid "
    "FROM pg_class c, pg_roles r WHERE c.oid = 'chart_history_audit'::regclass "
    "AND r.rolname = session_user) THEN RETURN NULL; END IF; "
    "PERFORM " QUORVEL_CHART_LOCK("NEW.session_id") "; "
    "SELECT history_id, seq, hash INTO last FROM chart_history_audit "
    "WHERE session_id = NEW.session_id ORDER BY seq DESC LIMIT 1; "
    "SELECT session_name INTO chart FROM chart_sessions WHERE id = NEW.session_id; "
    "at := coalesce(to_char(NEW.edited_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), ''); "
    "msg := coalesce(last.hash, decode(repeat('00', 32), 'hex')); "
    "FOREACH part IN ARRAY ARRAY[coalesce(chart, ''), at] LOOP "
    "b := convert_to(part, 'UTF8'); msg := msg || int8send(octet_length(b)::bigint) || b; "
    "END LOOP; "
    "IF NEW.action_label IS NULL THEN msg := msg || int8send(-1::bigint); ELSE "
    "b := convert_to(NEW.action_label, 'UTF8'); "
    "msg := msg || int8send(octet_length(b)::bigint) || b; END IF; "
    "FOREACH part IN ARRAY ARRAY[NEW.snapshot_json, person, station, address] LOOP "
    "b := convert_to(part, 'UTF8'); msg := msg || int8send(octet_length(b)::bigint) || b; "
    "END LOOP; "
    "INSERT INTO chart_history_audit (history_id, session_id, seq, previous_id, person, "
    "workstation, client_address, recorded_at, hash) VALUES (NEW.id, NEW.session_id, "
    "coalesce(last.seq, 0) + 1, coalesce(last.history_id, 0), person, station, address, at, "
    "sha256(msg)); "
    "RETURN NULL; END $body$;"
    "CREATE OR REPLACE TRIGGER chart_history_audit_sign "
    "AFTER INSERT ON chart_history FOR EACH ROW EXECUTE FUNCTION quorvel_sign_history();"
    // Before the row is stored: its time is the server's, whatever the insert
    // said, since the record signs that time. The chain's newest record is read
    // under the chart's lock, which only a statement's own snapshot sees as it
    // is: in a repeatable read or serializable transaction, two inserts would
    // both chain on the record before them.
    "CREATE OR REPLACE FUNCTION quorvel_stamp_history() RETURNS trigger "
    "LANGUAGE plpgsql SET search_path = %1$I, pg_temp AS $body$ BEGIN "
    "IF current_setting('quorvel.copying', true) = 'on' AND (SELECT c.relowner = r.oid "
    "FROM pg_class c, pg_roles r WHERE c.oid = 'chart_history_audit'::regclass "
    "AND r.rolname = session_user) THEN RETURN NEW; END IF; "
    "IF current_setting('transaction_isolation') <> 'read committed' THEN "
    "RAISE EXCEPTION 'a history row can only be added in a READ COMMITTED transaction' "
    "USING ERRCODE = 'invalid_transaction_state'; END IF; "
    "NEW.edited_at := now(); "
    "RETURN NEW; END $body$;"
    "CREATE OR REPLACE TRIGGER chart_history_stamp "
    "BEFORE INSERT ON chart_history FOR EACH ROW EXECUTE FUNCTION quorvel_stamp_history()";

// The file store's tables under the same names and columns. Flags stay integers,
// so that what a script writes for the file store fits here too; times are
// instants, given back as UTC text. The foreign keys are enforced: no script can
// leave rows of a chart that does not exist.
const char* const CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS chart_sessions ("
    "id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
    "session_name text UNIQUE NOT NULL, "
    "created_at timestamptz DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS chart_annotations ("
    "id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
    "session_id bigint NOT NULL, "
    "item_key text NOT NULL, "
    "item_type text NOT NULL, "
    "status text NOT NULL, "
    "wobbly integer NOT NULL DEFAULT 0, "
    "filled integer NOT NULL DEFAULT 0, "
    "cavity integer NOT NULL DEFAULT 0, "
    "painful integer NOT NULL DEFAULT 0, "
    "note text, "
    "created_at timestamptz DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE (session_id, item_key), "
    "FOREIGN KEY (session_id) REFERENCES chart_sessions (id) ON DELETE CASCADE);"
    "CREATE TABLE IF NOT EXISTS chart_history ("
    "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "session_id bigint NOT NULL, "
    "edited_at timestamptz DEFAULT CURRENT_TIMESTAMP, "
    "action_label text, "
    "snapshot_json text NOT NULL, "
    "FOREIGN KEY (session_id) REFERENCES chart_sessions (id) ON DELETE CASCADE);"
    // The last save each store committed, so that a store whose commit was cut
    // off can ask whether it was stored. One row per store, not per save.
    "CREATE TABLE IF NOT EXISTS chart_save_tokens ("
    "client_token text PRIMARY KEY, "
    "last_save bigint NOT NULL, "
    "saved_at timestamptz DEFAULT CURRENT_TIMESTAMP);"
    // The history window's listing from the index alone, without the snapshots.
    "CREATE INDEX IF NOT EXISTS chart_history_by_session "
    "ON chart_history (session_id, id) INCLUDE (edited_at, action_label);"
    // Every change, by this program or any other client, is announced; the
    // server folds a transaction's equal notifications into one.
    "CREATE OR REPLACE FUNCTION quorvel_notify_chart() RETURNS trigger "
    "LANGUAGE plpgsql AS $body$ BEGIN "
    "IF TG_OP <> 'INSERT' THEN PERFORM pg_notify('quorvel_chart', OLD.session_id::text); END IF; "
    "IF TG_OP <> 'DELETE' THEN PERFORM pg_notify('quorvel_chart', NEW.session_id::text); END IF; "
    "RETURN NULL; END $body$;"
    "CREATE OR REPLACE TRIGGER chart_annotations_notify "
    "AFTER INSERT OR UPDATE OR DELETE ON chart_annotations "
    "FOR EACH ROW EXECUTE FUNCTION quorvel_notify_chart();"
    "CREATE OR REPLACE TRIGGER chart_history_notify "
    "AFTER INSERT OR UPDATE OR DELETE ON chart_history "
    "FOR EACH ROW EXECUTE FUNCTION quorvel_notify_chart()";

// A history table of an earlier release let a client choose a row's id: one
// taken ahead of the sequence makes a later save's row collide with it.
const char* const UPGRADE_SCHEMA =
    "DO $upgrade$ BEGIN "
    "IF (SELECT attidentity FROM pg_attribute WHERE attrelid = 'chart_history'::regclass "
    "AND attname = 'id') = 'd' THEN "
    "ALTER TABLE chart_history ALTER COLUMN id SET GENERATED ALWAYS; END IF; "
    "END $upgrade$";

// Whoever holds rights on the tables (given one by one, or by the owner's
// default privileges to every table it makes) keeps no more of them than the
// program needs: a history row may be added with the columns the program
// writes, never an id or a time of its own; a chart is never renamed; nothing
// is changed or removed but a chart's markings and a store's save mark. A role
// that may only read keeps only that.
const char* const NARROW_GRANTS =
    "DO $narrow$ DECLARE g record; who text; BEGIN "
    "FOR g IN SELECT DISTINCT c.relname::text AS t, a.grantee, a.privilege_type AS p "
    "FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a "
    "WHERE c.relnamespace = current_schema()::regnamespace AND c.relname IN ('chart_sessions', "
    "'chart_annotations', 'chart_history', 'chart_history_audit', 'chart_save_tokens') "
    "AND a.grantee <> c.relowner LOOP "
    "CONTINUE WHEN g.p = 'SELECT' OR (g.p = 'DELETE' AND g.t = 'chart_annotations') "
    "OR (g.p IN ('INSERT', 'UPDATE') AND g.t = 'chart_save_tokens'); "
    "who := CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(g.grantee)) "
    "END; "
    "EXECUTE format('REVOKE %s ON %I FROM %s CASCADE', g.p, g.t, who); "
    "IF g.p = 'INSERT' AND g.t <> 'chart_history_audit' THEN "
    "EXECUTE format('GRANT INSERT (%s) ON %I TO %s', CASE g.t "
    "WHEN 'chart_sessions' THEN 'session_name' "
    "WHEN 'chart_annotations' THEN 'session_id, item_key, item_type, status, wobbly, filled, "
    "cavity, painful, note' "
    "ELSE 'session_id, action_label, snapshot_json' END, g.t, who); END IF; "
    "END LOOP; END $narrow$";

// Times as SQLite's CURRENT_TIMESTAMP writes them, whatever the session's zone.
#define QUORVEL_UTC_TEXT(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"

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

std::string text_of(const pqxx::field& field) {
    return field.is_null() ? std::string() : std::string(field.c_str(), field.size());
}

std::string_view view_of(const pqxx::field& field) {
    return field.is_null() ? std::string_view() : std::string_view(field.c_str(), field.size());
}

// The rows there before the records were, as the file store seals them.
void seal_history(pqxx::transaction_base& tx) {
    const pqxx::result
        rows = tx.exec("SELECT h.id, h.session_id, s.session_name, " QUORVEL_UTC_TEXT(
            "h.edited_at") ", "
                           "h.action_label, h.snapshot_json FROM chart_history h "
                           "JOIN chart_sessions s ON s.id = h.session_id ORDER BY h.session_id, "
                           "h.id");
    const std::string now =
        tx.exec1("SELECT " QUORVEL_UTC_TEXT("CURRENT_TIMESTAMP"))[0].as<std::string>();
    tx.conn().prepare("quorvel_seal",
                      "INSERT INTO chart_history_audit (history_id, session_id, seq, "
                      "previous_id, person, workstation, client_address, recorded_at, hash) "
                      "VALUES ($1, $2, $3, $4, '', '', '', $5, $6)");
    std::int64_t session_id = 0, seq = 0, previous_id = 0;
    std::string hash;
    for (const auto& row : rows) {
        if (row[1].as<std::int64_t>() != session_id) {
            session_id = row[1].as<std::int64_t>();
            seq = 0;
            previous_id = 0;
            hash.clear();
        }
        const std::int64_t id = row[0].as<std::int64_t>();
        hash = audit_hash(
            hash, view_of(row[2]), view_of(row[3]),
            row[4].is_null() ? std::nullopt : std::optional<std::string_view>(view_of(row[4])),
            view_of(row[5]), AuditSigner{});
        tx.exec_prepared0("quorvel_seal", id, session_id, ++seq, previous_id, now,
                          pqxx::binarystring(hash));
        previous_id = id;
    }
    tx.conn().unprepare("quorvel_seal");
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

std::string quoted_value(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return out;
        }
        start = comma + 1;
    }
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

// Where libpq looks for service files when PGSYSCONFDIR is not set: Debian's
// libpq is built with this folder.
const char* const SYSTEM_CONFIG_DIR = "/etc/postgresql-common";

// The settings of one service in a file of libpq's form ([name] sections of
// key=value lines, # comments); nullopt when the file does not define it.
std::optional<std::map<std::string, std::string>> read_service(const std::string& path,
                                                               const std::string& name) {
    std::ifstream in(path);
    std::string line;
    bool inside = false, found = false;
    std::map<std::string, std::string> settings;
    while (std::getline(in, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        std::size_t start = 0;
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) {
            ++start;
        }
        line.erase(0, start);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            if (inside) {
                break;  // libpq stops at the end of the first section of that name
            }
            inside = line == "[" + name + "]";
            found = found || inside;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (inside && equals != std::string::npos) {
            settings.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return settings;
}

}  // namespace

std::optional<std::map<std::string, std::string>> service_settings(
    const std::string& name, const std::function<const char*(const char*)>& getenv) {
    const auto env = [&](const char* variable) -> std::string {
        const char* value = getenv(variable);
        return value != nullptr ? value : "";
    };
    std::vector<std::string> files;
    if (!env("PGSERVICEFILE").empty()) {
        files.push_back(env("PGSERVICEFILE"));
    } else if (!env("HOME").empty()) {
        files.push_back(env("HOME") + "/.pg_service.conf");
    }
    files.push_back(
        (env("PGSYSCONFDIR").empty() ? std::string(SYSTEM_CONFIG_DIR) : env("PGSYSCONFDIR")) +
        "/pg_service.conf");
    for (const std::string& file : files) {
        if (auto settings = read_service(file, name)) {
            return settings;
        }
    }
    return std::nullopt;
}

bool is_local_host(std::string_view host) {
    if (host.empty() || host.front() == '/' || host.front() == '@' || host == "localhost") {
        return true;
    }
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool needs_verified_tls(std::string_view host, std::string_view hostaddr, bool host_unknown) {
    if (host.empty() && hostaddr.empty()) {
        return host_unknown;
    }
    const auto hosts = split_list(host);
    const auto addrs = hostaddr.empty() ? std::vector<std::string_view>() : split_list(hostaddr);
    const std::size_t count = std::max(hosts.size(), addrs.size());
    for (std::size_t n = 0; n < count; ++n) {
        const std::string_view addr = n < addrs.size() ? addrs[n] : std::string_view();
        const std::string_view name = n < hosts.size() ? hosts[n] : std::string_view();
        if (!is_local_host(addr.empty() ? name : addr)) {
            return true;
        }
    }
    return false;
}

std::string server_connection_string(const std::string& conninfo,
                                     const std::function<const char*(const char*)>& getenv) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string message = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        throw std::invalid_argument(message);
    }
    std::map<std::string, std::string> given;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) {
            given[o->keyword] = o->val;
        }
    }
    PQconninfoFree(options);

    const auto env = [&](const char* name) -> std::string {
        const char* value = getenv(name);
        return value != nullptr ? value : "";
    };
    // libpq takes a setting from the string, else from the service named, else
    // from its variable.
    const std::string service_name = given.count("service") ? given["service"] : env("PGSERVICE");
    const std::optional<std::map<std::string, std::string>> service =
        service_name.empty() ? std::map<std::string, std::string>()
                             : service_settings(service_name, getenv);
    const auto effective = [&](const char* key,
                               const char* variable) -> std::optional<std::string> {
        if (given.count(key) != 0) {
            return given[key];
        }
        if (service && service->count(key) != 0) {
            return service->at(key);
        }
        const std::string value = env(variable);
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    std::map<std::string, std::string> added;
    if (!effective("connect_timeout", "PGCONNECT_TIMEOUT")) {
        added["connect_timeout"] = "10";
    }
    // A server that stops answering mid-statement is noticed in the same time,
    // and one gone from the network while this program only listens within
    // half a minute (TCP only: a Unix socket closes with its server).
    if (!effective("tcp_user_timeout", "PGTCPUSERTIMEOUT")) {
        added["tcp_user_timeout"] = "10000";
    }
    for (const auto& [key, value] : {std::pair<const char*, const char*>{"keepalives_idle", "10"},
                                     {"keepalives_interval", "5"},
                                     {"keepalives_count", "3"}}) {
        if (!effective(key, "")) {
            added[key] = value;
        }
    }
    // 8 s on the server, so that its own message (a lock waited for too long)
    // comes before the client's limit of 10 s over the whole command.
    std::string server_options = effective("options", "PGOPTIONS").value_or("");
    if (server_options.find("statement_timeout") == std::string::npos) {
        server_options +=
            std::string(server_options.empty() ? "" : " ") + "-c statement_timeout=8s";
        added["options"] = server_options;
    }
    if (!effective("sslmode", "PGSSLMODE")) {
        // A service that cannot be read leaves the host unknown: a network one.
        if (needs_verified_tls(effective("host", "PGHOST").value_or(""),
                               effective("hostaddr", "PGHOSTADDR").value_or(""), !service)) {
            added["sslmode"] = "verify-full";
        }
    }
    added["client_encoding"] = "UTF8";
    if (!effective("application_name", "PGAPPNAME")) {
        added["fallback_application_name"] = "Quorvel";
    }

    std::string out;
    for (const auto* settings : {&given, &added}) {
        for (const auto& [key, value] : *settings) {
            if (settings == &given && added.count(key) != 0) {
                continue;
            }
            out += (out.empty() ? "" : " ") + key + "=" + quoted_value(value);
        }
    }
    return out;
}

// How long a whole command may take on the client's side, connecting again
// included: 2 s more than the server's statement_timeout of the composed
// string (10 s by default), so that the server's own time-out, with its
// message, comes first. Zero (no limit) when that time-out is off or not of a
// form read here.
std::chrono::milliseconds client_limit(const std::string& connection_string) {
    std::string options;
    if (PQconninfoOption* parsed = PQconninfoParse(connection_string.c_str(), nullptr)) {
        for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) {
                options = o->val;
            }
        }
        PQconninfoFree(parsed);
    }
    const std::string key = "statement_timeout=";
    const std::size_t at = options.rfind(key);
    if (at == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    const char* text = options.c_str() + at + key.size();
    char* unit = nullptr;
    const long long value = std::strtoll(text, &unit, 10);
    long long scale = 0;
    if (std::strncmp(unit, "ms", 2) == 0) {
        scale = 1;
    } else if (std::strncmp(unit, "min", 3) == 0) {
        scale = 60000;
    } else if (*unit == 's') {
        scale = 1000;
    } else if (*unit == ' ' || *unit == '\0') {
        scale = 1;  // no unit: milliseconds
    }
    if (unit == text || value <= 0 || scale == 0) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(value * scale + 2000);
}

// Ends a command that the server never answers, where its own time-out cannot
// fire (a frozen server process, a stalled disk, a peer that acknowledges and
// says nothing): at the command's deadline the socket is shut down, and libpq,
// waiting on it, fails as for a lost connection, which the next command makes
// again.
class ServerStore::Watchdog {
  public:
    explicit Watchdog(bool needed) {
        if (needed) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(int socket, const std::optional<Clock::time_point>& deadline) {
        if (!deadline) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        socket_ = socket;
        deadline_ = *deadline;
        wake_.notify_one();
    }
    // Under the lock: once this returns the socket is never touched, even if
    // libpq closes it and the number is used again.
    void disarm() {
        const std::lock_guard<std::mutex> lock(mutex_);
        socket_ = -1;
    }
    // Whether a socket was shut since the flag was last cleared.
    std::atomic<bool> fired{false};

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (socket_ < 0) {
                wake_.wait(lock);
            } else if (Clock::now() >= deadline_) {
                ::shutdown(socket_, SHUT_RDWR);
                socket_ = -1;
                fired = true;
            } else {
                wake_.wait_until(lock, deadline_);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    int socket_ = -1;
    Clock::time_point deadline_;
    bool stop_ = false;
    std::thread thread_;
};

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

std::string without_line_break(std::string message) {
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    return message;
}

// What a refusal names: the role, the server and the database, as connected to.
ServerLogin login_of(PGconn* conn) {
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    ServerLogin login;
    login.role = text(PQuser(conn));
    login.server = text(PQhost(conn)) + ":" + text(PQport(conn));
    login.dbname = text(PQdb(conn));
    return login;
}

// A connection made, or the reason why not, within `deadline` when there is one
// and within libpq's connect_timeout (which PQconnectPoll leaves to its caller).
PGconn* connect_within(const std::string& options, std::optional<Clock::time_point> deadline) {
    PGconn* conn = PQconnectStart(options.c_str());
    if (conn == nullptr) {
        throw std::bad_alloc();
    }
    if (PQconninfoOption* used = PQconninfo(conn)) {
        for (const PQconninfoOption* o = used; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
                const int seconds = std::atoi(o->val);
                if (seconds > 0) {
                    // libpq's least, as PQconnectdb keeps it.
                    const auto own = Clock::now() + std::chrono::seconds(std::max(seconds, 2));
                    deadline = deadline ? std::min(*deadline, own) : own;
                }
            }
        }
        PQconninfoFree(used);
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        pollfd fd{PQsocket(conn),
                  static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int wait = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int ready = fd.fd < 0 ? 1 : ::poll(&fd, 1, wait);
        if (ready == 0) {
            PQfinish(conn);
            throw pqxx::broken_connection(TIMED_OUT);
        }
        if (ready < 0 && errno != EINTR) {
            PQfinish(conn);
            throw pqxx::broken_connection(std::string("poll: ") + std::strerror(errno));
        }
        if (ready > 0) {
            state = PQconnectPoll(conn);
        }
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = without_line_break(PQerrorMessage(conn));
        const bool needs_password = PQconnectionNeedsPassword(conn) != 0;
        // A password was sent and the server said no to it (libpq gives no code
        // for a refusal at log-in; the server's text is English unless its
        // lc_messages says otherwise).
        const bool refused = PQconnectionUsedPassword(conn) != 0 &&
                             message.find("password authentication failed") != std::string::npos;
        const ServerLogin login = login_of(conn);
        PQfinish(conn);
        if (needs_password) {
            throw PasswordNeeded(message, login);
        }
        if (refused) {
            throw PasswordRefused(message, login);
        }
        throw pqxx::broken_connection(message);
    }
    return conn;
}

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
        try {
            change.session_id = std::stoll(payload);
        } catch (const std::exception&) {
            return;  // not one of ours
        }
        change.own = backend_pid == store_.conn_->backendpid();
        for (const ChartChange& heard : store_.heard_) {
            if (heard.session_id == change.session_id && heard.own == change.own) {
                return;
            }
        }
        store_.heard_.push_back(change);
    }

  private:
    ServerStore& store_;
};

std::string with_password(std::string connection_string, const std::string& password) {
    if (!password.empty()) {
        // A later setting of a key=value string wins over an earlier one.
        connection_string += " password=" + quoted_value(password);
    }
    return connection_string;
}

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
    tx.exec(CREATE_SCHEMA);
    tx.exec(UPGRADE_SCHEMA);
    tx.exec(CREATE_AUDIT);
    tx.exec(tx.exec1(std::string("SELECT format(") + tx.quote(CREATE_SIGN_FUNCTION) +
                     ", current_schema())")[0]
                .as<std::string>());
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
    return checker.finish();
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
