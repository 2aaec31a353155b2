#include "storage/server/schema.h"

#include <optional>
#include <string>
#include <string_view>

#include <pqxx/binarystring>
#include <pqxx/result>
#include <pqxx/transaction_base>

#include "storage/audit.h"
#include "storage/server/field_text.h"
#include "storage/server/server_store.h"

namespace quorvel {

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
    "AND to_regprocedure('quorvel_sign_history()') IS NOT NULL "
    "AND to_regclass('perio_exams') IS NOT NULL "
    "AND to_regclass('perio_values') IS NOT NULL "
    "AND to_regclass('perio_changes') IS NOT NULL "
    "AND to_regprocedure('quorvel_notify_exam()') IS NOT NULL "
    "AND to_regprocedure('quorvel_sign_exam_change()') IS NOT NULL "
    "AND to_regprocedure('quorvel_save_exam_value(bigint,integer,text,integer,text)') IS NOT NULL "
    "AND to_regprocedure('quorvel_create_exam(bigint,text,text,integer[],text[],integer[],"
    "text[])') IS NOT NULL "
    "AND (SELECT count(*) FROM pg_trigger WHERE "
    "(tgrelid = to_regclass('perio_exams') AND tgname = 'perio_exams_notify') OR "
    "(tgrelid = to_regclass('perio_values') AND tgname = 'perio_values_notify') OR "
    "(tgrelid = to_regclass('perio_changes') AND tgname = 'perio_changes_notify') OR "
    "(tgrelid = to_regclass('perio_changes') AND tgname = 'perio_changes_sign')) = 4";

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

// The periodontal exams, under the file store's names and columns: an exam's
// values as they stand (an empty value has no row) and every change made to
// them. Writes are announced as the chart's are, with the chart id after
// "exam " as payload.
const char* const CREATE_PERIO_TABLES =
    "CREATE TABLE IF NOT EXISTS perio_exams ("
    "id BIGSERIAL PRIMARY KEY, "
    "session_id BIGINT NOT NULL REFERENCES chart_sessions(id), "
    "taken_at TEXT NOT NULL, "
    "examiner TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS perio_values ("
    "exam_id BIGINT NOT NULL REFERENCES perio_exams(id), "
    "tooth INTEGER NOT NULL, "
    "field TEXT NOT NULL, "
    "part INTEGER NOT NULL, "
    "value TEXT NOT NULL, "
    "PRIMARY KEY (exam_id, tooth, field, part));"
    "CREATE TABLE IF NOT EXISTS perio_changes ("
    "id BIGSERIAL PRIMARY KEY, "
    "exam_id BIGINT NOT NULL REFERENCES perio_exams(id), "
    "seq BIGINT NOT NULL, "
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
    "hash BYTEA NOT NULL, "
    "UNIQUE (exam_id, seq));"
    "CREATE INDEX IF NOT EXISTS perio_exams_by_session ON perio_exams (session_id);"
    "CREATE OR REPLACE FUNCTION quorvel_notify_exam() RETURNS trigger "
    "LANGUAGE plpgsql AS $body$ BEGIN "
    "IF TG_TABLE_NAME = 'perio_exams' THEN "
    "IF TG_OP <> 'INSERT' THEN PERFORM pg_notify('quorvel_chart', 'exam ' || OLD.session_id); "
    "END IF; "
    "IF TG_OP <> 'DELETE' THEN PERFORM pg_notify('quorvel_chart', 'exam ' || NEW.session_id); "
    "END IF; "
    "ELSE "
    "IF TG_OP <> 'INSERT' THEN PERFORM pg_notify('quorvel_chart', 'exam ' || e.session_id) "
    "FROM perio_exams e WHERE e.id = OLD.exam_id; END IF; "
    "IF TG_OP <> 'DELETE' THEN PERFORM pg_notify('quorvel_chart', 'exam ' || e.session_id) "
    "FROM perio_exams e WHERE e.id = NEW.exam_id; END IF; "
    "END IF; "
    "RETURN NULL; END $body$;"
    "CREATE OR REPLACE TRIGGER perio_exams_notify "
    "AFTER INSERT OR UPDATE OR DELETE ON perio_exams "
    "FOR EACH ROW EXECUTE FUNCTION quorvel_notify_exam();"
    "CREATE OR REPLACE TRIGGER perio_values_notify "
    "AFTER INSERT OR UPDATE OR DELETE ON perio_values "
    "FOR EACH ROW EXECUTE FUNCTION quorvel_notify_exam();"
    "CREATE OR REPLACE TRIGGER perio_changes_notify "
    "AFTER INSERT OR UPDATE OR DELETE ON perio_changes "
    "FOR EACH ROW EXECUTE FUNCTION quorvel_notify_exam()";

// Whether the exams' tables are still to be made (a database from before them).
const char* const PERIO_ABSENT = "SELECT to_regclass('perio_changes') IS NULL";

// At the upgrade that makes them, whoever reads the charts' history may read the
// exams too, as the program needs.
const char* const GRANT_PERIO_READING =
    "DO $grant$ DECLARE g record; BEGIN "
    "FOR g IN SELECT DISTINCT a.grantee FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a "
    "WHERE c.oid = 'chart_history'::regclass AND a.privilege_type = 'SELECT' "
    "AND a.grantee <> c.relowner LOOP "
    "EXECUTE format('GRANT SELECT ON perio_exams, perio_values, perio_changes TO %s', "
    "CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(g.grantee)) END); "
    "END LOOP; END $grant$";

#define QUORVEL_HASH_FIELD(text) \
    "b := convert_to(" text ", 'UTF8'); msg := msg || int8send(octet_length(b)::bigint) || b; "

// Every change of an exam is signed by the server as it is inserted, whoever
// inserts it: its seq, time and signer are the server's, and its hash is
// exam_change_hash's, byte for byte, chained on the exam's change before it
// under the exam's lock. The owner copying changes from elsewhere says so with
// quorvel.copying, as for the chart's records. The save and the creation run
// on the server in one statement each: a value is read, written and its change
// signed under the exam's lock in one round trip. They run with the rights of
// the schema's owner, so that the program's role needs only to read the exams'
// tables: nothing but these functions writes them. `%1$I` is the schema.
const char* const CREATE_PERIO_FUNCTIONS =
    "CREATE OR REPLACE FUNCTION quorvel_sign_exam_change() RETURNS trigger "
    "LANGUAGE plpgsql SET search_path = %1$I, pg_temp AS $body$ "
    "DECLARE last record; head record; msg bytea; part text; b bytea; "
    "BEGIN "
    "IF current_setting('quorvel.copying', true) = 'on' AND (SELECT c.relowner = r.oid "
    "FROM pg_class c, pg_roles r WHERE c.oid = 'perio_changes'::regclass "
    "AND r.rolname = session_user) THEN RETURN NEW; END IF; "
    "PERFORM " QUORVEL_EXAM_LOCK("NEW.exam_id") "; "
    "SELECT c.seq, c.hash INTO last FROM perio_changes c WHERE c.exam_id = NEW.exam_id "
    "ORDER BY c.seq DESC LIMIT 1; "
    "SELECT s.session_name, e.taken_at, e.examiner INTO head FROM perio_exams e "
    "LEFT JOIN chart_sessions s ON s.id = e.session_id WHERE e.id = NEW.exam_id; "
    "NEW.seq := coalesce(last.seq, 0) + 1; "
    "NEW.changed_at := to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'); "
    "NEW.person := session_user; "
    "NEW.workstation := coalesce(current_setting('quorvel.workstation', true), ''); "
    "NEW.client_address := coalesce(host(inet_client_addr()), ''); "
    "msg := coalesce(last.hash, decode(repeat('00', 32), 'hex')); "
    "FOREACH part IN ARRAY ARRAY[coalesce(head.session_name, ''), coalesce(head.taken_at, ''), "
    "coalesce(head.examiner, ''), NEW.seq::text, NEW.tooth::text, NEW.field, NEW.part::text] "
    "LOOP " QUORVEL_HASH_FIELD("part") "END LOOP; "
    "FOREACH part IN ARRAY ARRAY[NEW.old_value, NEW.new_value] LOOP "
    "IF part IS NULL THEN msg := msg || int8send(-1::bigint); "
    "ELSE " QUORVEL_HASH_FIELD("part") "END IF; END LOOP; "
    "FOREACH part IN ARRAY ARRAY[NEW.changed_at, CASE WHEN NEW.to_finished <> 0 THEN '1' "
    "ELSE '0' END, NEW.person, NEW.workstation, NEW.client_address] "
    "LOOP " QUORVEL_HASH_FIELD("part") "END LOOP; "
    "NEW.hash := sha256(msg); "
    "RETURN NEW; END $body$;"
    "CREATE OR REPLACE TRIGGER perio_changes_sign "
    "BEFORE INSERT ON perio_changes FOR EACH ROW EXECUTE FUNCTION quorvel_sign_exam_change();"
    // The old value is read after the lock, in a statement of its own: under read
    // committed it then sees what the save before committed.
    "CREATE OR REPLACE FUNCTION quorvel_save_exam_value(p_exam bigint, p_tooth integer, "
    "p_field text, p_part integer, p_value text) RETURNS TABLE (r_id bigint, r_old text, "
    "r_at text, r_person text, r_finished integer) "
    "LANGUAGE plpgsql SECURITY DEFINER SET search_path = %1$I, pg_temp AS $body$ "
    "DECLARE old text; fin integer; c record; "
    "BEGIN "
    "PERFORM " QUORVEL_EXAM_LOCK("p_exam") "; "
    "IF NOT EXISTS (SELECT 1 FROM perio_exams e WHERE e.id = p_exam) THEN RETURN; END IF; "
    "SELECT v.value INTO old FROM perio_values v WHERE v.exam_id = p_exam "
    "AND v.tooth = p_tooth AND v.field = p_field AND v.part = p_part; "
    "fin := CASE WHEN EXISTS (SELECT 1 FROM perio_values v WHERE v.exam_id = p_exam "
    "AND v.tooth = 0 AND v.field = 'finished' AND v.part = 0 AND v.value = '1') "
    "THEN 1 ELSE 0 END; "
    "IF p_value IS NULL THEN DELETE FROM perio_values v WHERE v.exam_id = p_exam "
    "AND v.tooth = p_tooth AND v.field = p_field AND v.part = p_part; "
    "ELSE INSERT INTO perio_values AS v (exam_id, tooth, field, part, value) "
    "VALUES (p_exam, p_tooth, p_field, p_part, p_value) "
    "ON CONFLICT (exam_id, tooth, field, part) DO UPDATE SET value = EXCLUDED.value; END IF; "
    "INSERT INTO perio_changes AS pc (exam_id, seq, tooth, field, part, old_value, new_value, "
    "changed_at, to_finished, person, workstation, client_address, hash) "
    "VALUES (p_exam, 0, p_tooth, p_field, p_part, old, p_value, '', fin, '', '', '', '') "
    "RETURNING pc.id, pc.old_value, pc.changed_at, pc.person, pc.to_finished INTO c; "
    "RETURN QUERY SELECT c.id, c.old_value, c.changed_at, c.person, c.to_finished; "
    "END $body$;"
    // An exam and its first changes, in the order given; null when the chart is
    // not there.
    "CREATE OR REPLACE FUNCTION quorvel_create_exam(p_session bigint, p_taken text, "
    "p_examiner text, p_teeth integer[], p_fields text[], p_parts integer[], "
    "p_values text[]) RETURNS bigint "
    "LANGUAGE plpgsql SECURITY DEFINER SET search_path = %1$I, pg_temp AS $body$ "
    "DECLARE exam bigint; i integer; "
    "BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM chart_sessions s WHERE s.id = p_session) THEN "
    "RETURN NULL; END IF; "
    "INSERT INTO perio_exams (session_id, taken_at, examiner) VALUES (p_session, "
    "coalesce(nullif(p_taken, ''), to_char(now() AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD HH24:MI:SS')), coalesce(nullif(p_examiner, ''), session_user)) "
    "RETURNING id INTO exam; "
    "FOR i IN 1 .. coalesce(array_length(p_teeth, 1), 0) LOOP "
    "PERFORM quorvel_save_exam_value(exam, p_teeth[i], p_fields[i], p_parts[i], p_values[i]); "
    "END LOOP; "
    "RETURN exam; END $body$";

#undef QUORVEL_HASH_FIELD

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
// is changed or removed but a chart's markings and a store's save mark; the
// exams' tables are only read (their functions write them). A role that may
// only read keeps only that.
const char* const NARROW_GRANTS =
    "DO $narrow$ DECLARE g record; who text; BEGIN "
    "FOR g IN SELECT DISTINCT c.relname::text AS t, a.grantee, a.privilege_type AS p "
    "FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a "
    "WHERE c.relnamespace = current_schema()::regnamespace AND c.relname IN ('chart_sessions', "
    "'chart_annotations', 'chart_history', 'chart_history_audit', 'chart_save_tokens', "
    "'perio_exams', 'perio_values', 'perio_changes') "
    "AND a.grantee <> c.relowner LOOP "
    "CONTINUE WHEN g.p = 'SELECT' OR (g.p = 'DELETE' AND g.t = 'chart_annotations') "
    "OR (g.p IN ('INSERT', 'UPDATE') AND g.t = 'chart_save_tokens'); "
    "who := CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(g.grantee)) "
    "END; "
    "EXECUTE format('REVOKE %s ON %I FROM %s CASCADE', g.p, g.t, who); "
    "IF g.p = 'INSERT' AND g.t NOT IN ('chart_history_audit', 'perio_exams', 'perio_values', "
    "'perio_changes') THEN "
    "EXECUTE format('GRANT INSERT (%s) ON %I TO %s', CASE g.t "
    "WHEN 'chart_sessions' THEN 'session_name' "
    "WHEN 'chart_annotations' THEN 'session_id, item_key, item_type, status, wobbly, filled, "
    "cavity, painful, note' "
    "ELSE 'session_id, action_label, snapshot_json' END, g.t, who); END IF; "
    "END LOOP; END $narrow$";

// Times as SQLite's CURRENT_TIMESTAMP writes them, whatever the session's zone.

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

}  // namespace quorvel
