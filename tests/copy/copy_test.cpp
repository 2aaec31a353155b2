/*
 * Tests copying charts, their histories, records and exams between SQLite files and PostgreSQL
 * databases, by copy_charts and by the quorvel-copy program. The usual path is to build a FROM,
 * copy it, write both stores out as lines of text with the dump functions, and compare the lines.
 * The dumps read the tables with plain SQL, so a fault in the store classes cannot hide a
 * difference. The fixtures sign their histories again after altering rows directly, because the
 * history checks must start from an intact chain. Later tests start the program as a child process
 * to examine exit status, terminal output, signals and kills.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include "model/items.h"
#include "model/perio.h"
#include "old_layout.h"
#include "pg_cluster.h"
#include "records.h"
#include "small_disk.h"
#include "storage/copy.h"
#include "storage/database.h"
#include "storage/server/server_store.h"
#include "storage/snapshot.h"
#include "temp_dir.h"
#include "tests/support/store_failure.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::PgCluster;
using test_support::read_bytes;
using test_support::SmallDisk;
using test_support::TempDir;
using test_support::tooth;

// Sorted because a directory is listed in no particular order. Hidden names are included, so a
// temporary file or a journal left behind shows up in the comparison.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A text the way the dumps below write it: null apart from every text.
std::string field(const std::optional<std::string>& text) {
    // The length keeps values apart that would otherwise look alike: null gives NULL, the text
    // "NULL" gives T4:NULL and an empty text gives T0:. Some tests search the dumps for such
    // fields, for instance "chart T3:own ", so a change of this form must be made there too.
    return text ? "T" + std::to_string(text->size()) + ":" + *text : "NULL";
}

std::optional<std::string> column(const SQLite::Column& c) {
    if (c.isNull()) {
        return std::nullopt;
    }
    // The text is fetched before its length, since SQLite counts the bytes of the value as last
    // converted. Taking the length from getBytes keeps a NUL inside a text, which a plain C string
    // would cut off.
    const char* text = c.getText();
    return std::string(text, static_cast<std::size_t>(c.getBytes()));
}

std::optional<std::string> column(const pqxx::field& f) {
    return f.is_null() ? std::nullopt
                       : std::optional<std::string>(std::string(f.c_str(), f.size()));
}

// Every chart with its markings and history, one line each, charts by name in
// byte order: what the two dumps of one set of charts must give alike.
using Dump = std::vector<std::string>;

// Opened read-only, so that looking at a store cannot change it. Ids are left out of the lines
// because a copy may number its rows anew; markings are ordered by key and history by id, which is
// the order it was made in.
Dump dump_file(const std::filesystem::path& path) {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    Dump out;
    SQLite::Statement charts(db,
                             "SELECT id, session_name, created_at FROM chart_sessions "
                             "ORDER BY session_name");
    while (charts.executeStep()) {
        const std::int64_t id = charts.getColumn(0).getInt64();
        out.push_back("chart " + field(column(charts.getColumn(1))) + " " +
                      field(column(charts.getColumn(2))));
        SQLite::Statement m(db,
                            "SELECT item_key, item_type, status, wobbly, filled, cavity, painful, "
                            "note, created_at FROM chart_annotations WHERE session_id = ? "
                            "ORDER BY item_key");
        m.bind(1, id);
        while (m.executeStep()) {
            std::string line = "marking";
            for (int n = 0; n < 9; ++n) {
                line += " " + field(column(m.getColumn(n)));
            }
            out.push_back(line);
        }
        SQLite::Statement h(db,
                            "SELECT edited_at, action_label, snapshot_json FROM chart_history "
                            "WHERE session_id = ? ORDER BY id");
        h.bind(1, id);
        while (h.executeStep()) {
            out.push_back("history " + field(column(h.getColumn(0))) + " " +
                          field(column(h.getColumn(1))) + " " + field(column(h.getColumn(2))));
        }
    }
    return out;
}

// Takes a string literal, not a column object: UTC("created_at") joins with its neighbours into
// one SQL text. It gives the server's times the form the files store, such as 2024-02-29 23:59:59,
// whatever the time zone of the session.
#define UTC(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"

Dump dump_server(const std::string& conninfo) {
    pqxx::connection conn(conninfo);
    // The transaction is not committed, so it is rolled back when it goes out of scope; nothing
    // here writes.
    pqxx::work tx(conn);
    Dump out;
    // COLLATE "C" orders by bytes, as SQLite does by default. With the order of the database's
    // locale, capitals and punctuation could sort differently, and two equal sets of charts would
    // give different dumps.
    const pqxx::result charts = tx.exec("SELECT id, session_name, " UTC(
        "created_at") " FROM chart_sessions ORDER BY session_name COLLATE \"C\"");
    for (const auto& chart : charts) {
        const std::int64_t id = chart[0].as<std::int64_t>();
        out.push_back("chart " + field(column(chart[1])) + " " + field(column(chart[2])));
        // A result is held in memory by the client, so further queries may run on the same
        // transaction while the loop over the charts goes on. The casts to text give the numbers
        // the form that SQLite's text conversion gives them.
        for (const auto& m : tx.exec_params(
                 "SELECT item_key, item_type, status, wobbly::text, filled::text, cavity::text, "
                 "painful::text, note, " UTC(
                     "created_at") " FROM chart_annotations "
                                   "WHERE session_id = $1 ORDER BY item_key COLLATE \"C\"",
                 id)) {
            std::string line = "marking";
            for (int n = 0; n < 9; ++n) {
                line += " " + field(column(m[n]));
            }
            out.push_back(line);
        }
        for (const auto& h :
             tx.exec_params("SELECT " UTC("edited_at") ", action_label, "
                                                       "snapshot_json FROM chart_history "
                                                       "WHERE session_id = $1 ORDER BY id",
                            id)) {
            out.push_back("history " + field(column(h[0])) + " " + field(column(h[1])) + " " +
                          field(column(h[2])));
        }
    }
    return out;
}

// Compares two dumps by their first difference, without printing megabytes.
::testing::AssertionResult same_dump(const Dump& a, const Dump& b) {
    // The common part is compared before the lengths, so a row lost in the middle is reported at
    // the place where the lines begin to differ and not just as a different count. Each line is
    // cut to 300 characters because notes and snapshots can be very long.
    for (std::size_t n = 0; n < std::min(a.size(), b.size()); ++n) {
        if (a[n] != b[n]) {
            return ::testing::AssertionFailure()
                   << "line " << n << " differs:\n  " << a[n].substr(0, 300) << "\n  "
                   << b[n].substr(0, 300);
        }
    }
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << a.size() << " lines against " << b.size();
    }
    return ::testing::AssertionSuccess();
}

// Every chart's history rows with their records, charts by name in byte order:
// what a copy must carry, renumbered ids aside.
Dump dump_records(const std::string& where) {
    // The two stores share this SQL apart from the hash expression and the ordering, which are put
    // in between and behind. The left join keeps a history row without a record, with NULL in the
    // record's fields. A record whose history row was removed does not appear here; the tests find
    // such a record through verify_all.
    const char* const columns =
        "SELECT s.session_name, a.seq, a.person, a.workstation, a.client_address, ";
    const char* const from =
        " FROM chart_history h JOIN chart_sessions s ON s.id = h.session_id "
        "LEFT JOIN chart_history_audit a ON a.history_id = h.id ORDER BY s.session_name";
    Dump out;
    // Appends the fields from left to right, the order in which the comma fold evaluates them.
    const auto line = [&out](auto&&... fields) {
        std::string text = "record";
        ((text += " " + field(fields)), ...);
        out.push_back(text);
    };
    if (is_connection_string(where)) {
        pqxx::connection conn(where);
        pqxx::work tx(conn);
        for (const auto& r : tx.exec(std::string(columns) + "upper(encode(a.hash, 'hex'))" + from +
                                     " COLLATE \"C\", h.id")) {
            line(column(r[0]), column(r[1]), column(r[2]), column(r[3]), column(r[4]),
                 column(r[5]));
        }
        return out;
    }
    SQLite::Database db(where, SQLite::OPEN_READONLY);
    // SQLite's hex gives capitals, hence upper() on the server's side, and an empty text for a
    // null, hence nullif: a missing hash must read NULL in both dumps.
    SQLite::Statement q(db, std::string(columns) + "nullif(hex(a.hash), '')" + from + ", h.id");
    while (q.executeStep()) {
        line(column(q.getColumn(0)), column(q.getColumn(1)), column(q.getColumn(2)),
             column(q.getColumn(3)), column(q.getColumn(4)), column(q.getColumn(5)));
    }
    return out;
}

// Every chart's periodontal exams with their values and changes (signer and
// hash too), charts by name in byte order, exams in the order made: what a copy
// must carry, renumbered ids aside. None for a store without the exam tables.
Dump dump_exams(const std::string& where) {
    // These texts end where the two stores differ: the server needs a COLLATE behind the last
    // ordered column, and the hash has its own expression in each. The callers append the rest.
    const char* const exams =
        "SELECT e.id, s.session_name, e.taken_at, e.examiner FROM perio_exams e "
        "JOIN chart_sessions s ON s.id = e.session_id ORDER BY s.session_name";
    // The $1 serves both stores. For PostgreSQL it is the first parameter; SQLite reads it as a
    // named parameter, which gets index 1 as the first in the statement, so bind(1, ...) reaches
    // it.
    const char* const values =
        "SELECT tooth, field, part, value FROM perio_values WHERE exam_id = $1 "
        "ORDER BY tooth, field";
    const char* const changes =
        "SELECT seq, tooth, field, part, old_value, new_value, changed_at, to_finished, person, "
        "workstation, client_address, ";
    Dump out;
    const auto line = [&out](const char* kind, auto&&... fields) {
        std::string text = kind;
        ((text += " " + field(fields)), ...);
        out.push_back(text);
    };
    if (is_connection_string(where)) {
        pqxx::connection conn(where);
        pqxx::work tx(conn);
        // to_regclass gives null for a table that does not exist, where naming the table in a
        // query would raise an error and spoil the transaction.
        if (tx.exec1("SELECT to_regclass('perio_exams') IS NULL")[0].as<bool>()) {
            return out;
        }
        // The exam's id is read to find its values and changes but is kept out of the line, since
        // the copy may give the exam another one.
        for (const auto& e : tx.exec(std::string(exams) + " COLLATE \"C\", e.id")) {
            line("exam", column(e[1]), column(e[2]), column(e[3]));
            for (const auto& v : tx.exec_params(std::string(values) + " COLLATE \"C\", part",
                                                e[0].as<std::int64_t>())) {
                line("value", column(v[0]), column(v[1]), column(v[2]), column(v[3]));
            }
            for (const auto& c : tx.exec_params(
                     std::string(changes) +
                         "upper(encode(hash, 'hex')) FROM perio_changes WHERE exam_id = $1 "
                         "ORDER BY seq",
                     e[0].as<std::int64_t>())) {
                line("change", column(c[0]), column(c[1]), column(c[2]), column(c[3]), column(c[4]),
                     column(c[5]), column(c[6]), column(c[7]), column(c[8]), column(c[9]),
                     column(c[10]), column(c[11]));
            }
        }
        return out;
    }
    SQLite::Database db(where, SQLite::OPEN_READONLY);
    // Without this check the first statement would throw for a file that has no exam tables; an
    // empty dump is the answer the tests expect of such a store.
    if (!db.tableExists("perio_exams")) {
        return out;
    }
    SQLite::Statement e(db, std::string(exams) + ", e.id");
    while (e.executeStep()) {
        line("exam", column(e.getColumn(1)), column(e.getColumn(2)), column(e.getColumn(3)));
        SQLite::Statement v(db, std::string(values) + ", part");
        v.bind(1, e.getColumn(0).getInt64());
        while (v.executeStep()) {
            line("value", column(v.getColumn(0)), column(v.getColumn(1)), column(v.getColumn(2)),
                 column(v.getColumn(3)));
        }
        SQLite::Statement c(db, std::string(changes) +
                                    "hex(hash) FROM perio_changes WHERE exam_id = $1 ORDER BY seq");
        c.bind(1, e.getColumn(0).getInt64());
        while (c.executeStep()) {
            line("change", column(c.getColumn(0)), column(c.getColumn(1)), column(c.getColumn(2)),
                 column(c.getColumn(3)), column(c.getColumn(4)), column(c.getColumn(5)),
                 column(c.getColumn(6)), column(c.getColumn(7)), column(c.getColumn(8)),
                 column(c.getColumn(9)), column(c.getColumn(10)), column(c.getColumn(11)));
        }
    }
    return out;
}

// What Verify History says of every chart of a store.
std::string verify_all(const std::string& where) {
    // Opens the store as the program does. For a file without records this means that they are
    // made and sealed on opening, so do not call it on a FROM whose bytes a test still compares,
    // as AFromWithoutRecordsIsSealedInTheCopy does.
    if (is_connection_string(where)) {
        return describe_checks(ServerStore(where).verify_all_histories());
    }
    return describe_checks(Database(where).verify_all_histories());
}

// 100,000 characters, half of them beyond U+FFFF.
std::string long_note() {
    // The first loop gives 25,000 characters of four bytes and 25,000 of one, the second 50,000 of
    // four: 325,000 bytes in all. A limit or a cut counted in bytes, in characters or in 16-bit
    // units would each fall at a different place.
    std::string note;
    for (int n = 0; n < 50000; ++n) {
        note += n % 2 ? "a" : "\xF0\x9F\x98\x80";  // U+1F600
    }
    for (int n = 0; n < 50000; ++n) {
        note += "\xF0\x9D\x84\x9E";  // U+1D11E
    }
    return note;
}

// Each text is hard on something else: SQL quoting, control characters, four-byte UTF-8, backslash
// and pattern signs, blanks at the ends. The number of names matters: the fixture takes them
// modulo 5, and the expected messages count 7 charts, which are these five and two more.
const std::vector<std::string> HOSTILE_NAMES = {
    "O'Brien \"Bob\"; DROP TABLE chart_sessions; --",
    "tab\there\nline\rreturn\x01\x1f\x7f",
    "\xF0\x9F\xA6\xB7 tooth \xF0\x9D\x84\x9E",
    "back\\slash %s _",
    "  blank at both ends  ",
};

// Also part of literal totals in the expected messages: 5 hostile charts with one row each, 2 rows
// of the long note, these 1,000 and one row added by hand make 1008.
constexpr int MANY_ROWS = 1000;

// Signs every chart's history anew as it now stands, as the file's owner can:
// each row keeps its signer (the local one when it had none).
void resign_history(SQLite::Database& db) {
    // One transaction covers the whole renewal, so an exception on the way does not leave a chain
    // signed by half.
    db.exec("BEGIN");
    SQLite::Statement rows(db,
                           "SELECT h.id, h.session_id, s.session_name, h.edited_at, "
                           "h.action_label, h.snapshot_json, a.person, a.workstation, "
                           "a.client_address FROM chart_history h "
                           "JOIN chart_sessions s ON s.id = h.session_id "
                           "LEFT JOIN chart_history_audit a ON a.history_id = h.id "
                           "ORDER BY h.session_id, h.id");
    // A row that already has a record gets it replaced; a row without one gains it. Records are
    // written in the order of the history, as each hash needs the one before it.
    SQLite::Statement write(db,
                            "INSERT OR REPLACE INTO chart_history_audit (history_id, session_id, "
                            "seq, previous_id, person, workstation, client_address, recorded_at, "
                            "hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // No row has chart id 0, so the first row begins a chain like every change of chart does. For
    // the charts of make_signed_charts, row 4 is the first of the second chart: seq 1, previous_id
    // 0 and a hash built on the empty text; row 5 then gets seq 2 and previous_id 4.
    std::int64_t chart = 0, seq = 0, previous = 0;
    std::string hash;
    while (rows.executeStep()) {
        if (rows.getColumn(1).getInt64() != chart) {
            chart = rows.getColumn(1).getInt64();
            seq = previous = 0;
            hash.clear();
        }
        AuditSigner signer = local_signer();
        // The person column comes from the left join and is null when the row has no record.
        if (!rows.getColumn(6).isNull()) {
            signer = {rows.getColumn(6).getString(), rows.getColumn(7).getString(),
                      rows.getColumn(8).getString()};
        }
        const std::string at = rows.getColumn(3).getString();
        const std::optional<std::string> label = column(rows.getColumn(4));
        // The hash covers the previous hash, the chart's name, the time, the label, the snapshot
        // and the signer, so whatever changes one of them must be followed by a new signing. A
        // null label is passed on as nullopt and kept apart from an empty one. The snapshot is
        // dereferenced without a check and so must not be null.
        hash = audit_hash(hash, rows.getColumn(2).getString(), at,
                          label ? std::optional<std::string_view>(*label) : std::nullopt,
                          *column(rows.getColumn(5)), signer);
        const std::int64_t id = rows.getColumn(0).getInt64();
        write.bind(1, id);
        write.bind(2, chart);
        write.bind(3, ++seq);
        write.bind(4, previous);
        write.bind(5, signer.person);
        write.bind(6, signer.workstation);
        write.bind(7, signer.client_address);
        write.bind(8, at);
        // Bound with pointer and length, which stores a blob: the hash is raw bytes and may
        // contain zeros. The dumps write it as hexadecimal digits.
        write.bind(9, hash.data(), static_cast<int>(hash.size()));
        write.exec();
        write.reset();
        previous = id;
    }
    db.exec("COMMIT");
}

// Charts the program itself wrote: hostile names and notes, one chart with a
// 100,000-character note, one with 1,000 history rows; then rows no save
// writes: odd times, a null label, a null time, a snapshot that is no JSON.
void make_fixture(const std::filesystem::path& path) {
    // Opening the Database makes the current schema. The order of the steps below fixes the ids
    // that the tests rely on: the hostile charts come first, then "long note" and "many".
    Database db(path.string());
    for (std::size_t n = 0; n < HOSTILE_NAMES.size(); ++n) {
        const std::int64_t id = db.get_or_create_session(HOSTILE_NAMES[n]);
        // Each tooth carries the name of the next chart as its note, the last one the first name
        // again ((4 + 1) % 5 = 0). So each hostile text passes through the name, the label, the
        // note and the snapshot.
        AnnotationMap map =
            make_map({{"upper_tooth_" + std::to_string(n + 1),
                       tooth("permanent", {true, false, true, false}, HOSTILE_NAMES[(n + 1) % 5])},
                      {"lower_space_10", test_support::space("plaque", "\"quoted\" \\ \x02")}});
        db.save_annotations(id, map);
        db.add_history_entry(id, map, "added " + HOSTILE_NAMES[n]);
    }
    const std::int64_t long_id = db.get_or_create_session("long note");
    const AnnotationMap long_map = make_map({{"upper_tooth_8", tooth("milk", long_note())}});
    db.save_annotations(long_id, long_map);
    db.add_history_entry(long_id, AnnotationMap(), "empty");
    db.add_history_entry(long_id, long_map, long_note());

    const std::int64_t many_id = db.get_or_create_session("many");
    // One transaction for the thousand rows, as a commit for each would make the fixture slow.
    db.sqlite().exec("BEGIN");
    AnnotationMap map;
    for (int n = 0; n < MANY_ROWS; ++n) {
        // Odd n marks upper teeth and even n lower spaces. With n % 16 + 1 that makes 8 keys of
        // each kind, so the map stops growing at 16 markings while its notes go on changing from
        // row to row.
        map.put(n % 2 ? "upper_tooth_" + std::to_string(n % 16 + 1)
                      : "lower_space_" + std::to_string(n % 16 + 1),
                tooth(n % 3 ? "permanent" : "milk", "row " + std::to_string(n)));
        db.add_history_entry(many_id, map, "row " + std::to_string(n));
    }
    db.sqlite().exec("COMMIT");
    db.save_annotations(many_id, map);

    // The statements overlap on purpose of no single row: id 15 is first set to 2024 and then to
    // 1999. Times therefore no longer rise with the ids, and a copy that ordered history by time
    // instead of by id would give a different dump.
    db.sqlite().exec("UPDATE chart_history SET edited_at = '2024-02-29 23:59:59' WHERE id % 3 = 0");
    db.sqlite().exec("UPDATE chart_history SET edited_at = '1999-12-31 00:00:01' WHERE id % 5 = 0");
    db.sqlite().exec("UPDATE chart_history SET action_label = NULL WHERE id % 7 = 0");
    db.sqlite().exec("UPDATE chart_annotations SET note = NULL WHERE item_key = 'lower_space_10'");
    db.sqlite().exec(
        "INSERT INTO chart_history (session_id, edited_at, action_label, snapshot_json) VALUES "
        "(1, '2020-01-01 12:00:00', '', 'not JSON \x01 at all')");
    // Must stay the last step. The updates above change times and labels that the hashes cover,
    // and the row added by hand has no record; without a new signing the checks would not report
    // the 1008 changes as intact.
    resign_history(db.sqlite());
}

class CopyTest : public ::testing::Test {
  protected:
    // Must be declared before `from`, whose initialiser uses it; members are initialised in the
    // order of their declaration.
    TempDir dir{test_support::memory_temp_base()};
    std::filesystem::path from = dir / "from.db";
};

class ServerCopyTest : public CopyTest {
  protected:
    // The cluster is shared, but each test makes a database of its own in it, so the tables and
    // charts of one test do not meet those of another. The order of the three members matters, as
    // each is built from the one before.
    PgCluster& cluster = PgCluster::shared();
    std::string dbname = cluster.create_database();
    std::string server = cluster.conninfo(dbname);
};

TEST_F(CopyTest, FileToNewFileKeepsEveryTextByteForByte) {
    make_fixture(from);
    // Neither "made" nor "for" exists yet; the copy has to make both folders.
    const std::filesystem::path to = dir / "made" / "for" / "backup.db";
    const CopyReport report = copy_charts(from.string(), to.string());

    ASSERT_TRUE(report.ok());
    // The five hostile charts, "long note" and "many".
    EXPECT_EQ(report.charts, HOSTILE_NAMES.size() + 2);
    EXPECT_FALSE(report.from_old_layout);
    EXPECT_EQ(report.history_rows, HOSTILE_NAMES.size() + 2 + MANY_ROWS + 1);
    EXPECT_TRUE(same_dump(dump_file(from), dump_file(to)));
    EXPECT_TRUE(same_dump(dump_records(from.string()), dump_records(to.string())));
    EXPECT_EQ(verify_all(to.string()), "The history of 7 charts is intact (1008 changes).");
    // A new copy and the folder made for it are open to their owner alone, whatever the
    // permissions a plain file would have got.
    EXPECT_EQ(std::filesystem::status(to).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(dir / "made").permissions(), std::filesystem::perms(0700));
    // Nothing beside it: the temporary name and the journal are gone.
    EXPECT_EQ(names_in(to.parent_path()), std::vector<std::string>{"backup.db"});
    // The program opens the copy as its own, and its listing reads the times.
    Database copy(to.string());
    EXPECT_EQ(copy.list_sessions().size(), HOSTILE_NAMES.size() + 2);
    const HistoryLines lines = copy.get_history_lines(copy.get_or_create_session("many"));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(MANY_ROWS));
}

// A cancel at the start, in the middle or after the last row leaves nothing
// of a new TO, and an existing TO as it was.
TEST_F(CopyTest, ACancelLeavesToAsItWas) {
    make_fixture(from);
    const std::filesystem::path existing = dir / "existing.db";
    { Database(existing.string()).get_or_create_session("kept"); }
    const Dump before = dump_file(existing);
    // 5 + 2 + 1000 + 1 = 1008 rows. The check is then asked 1 + 1008 + 1 = 1010 times in a whole
    // copy, so total_rows + 2 is the last question, when all rows are written but not committed.
    // Cancelling at 500 falls after row 499.
    const int total_rows = static_cast<int>(HOSTILE_NAMES.size()) + 2 + MANY_ROWS + 1;
    // The check is asked once at the start, after each row, and before the commit.
    for (const int cancel_at : {1, 500, total_rows + 2}) {
        SCOPED_TRACE(cancel_at);
        CopyOptions options;
        int asked = 0;
        // True for one question only. That `asked` still equals cancel_at afterwards shows that
        // the copy stopped at the first yes and did not ask again while cleaning up.
        options.cancelled = [&] { return ++asked == cancel_at; };
        const std::filesystem::path fresh = dir / "new" / "backup.db";
        EXPECT_THROW(copy_charts(from.string(), fresh.string(), options), CopyCancelled);
        EXPECT_EQ(asked, cancel_at);
        // Nor the folder made for it.
        EXPECT_FALSE(std::filesystem::exists(fresh.parent_path()));

        // The lambda holds `asked` by reference, so setting it back makes the same options serve
        // for the second copy.
        asked = 0;
        EXPECT_THROW(copy_charts(from.string(), existing.string(), options), CopyCancelled);
        EXPECT_TRUE(same_dump(before, dump_file(existing)));
    }
}

TEST_F(ServerCopyTest, FileToServerToFileKeepsEveryTextByteForByte) {
    make_fixture(from);
    const CopyReport up = copy_charts(from.string(), server);
    ASSERT_TRUE(up.ok());
    const std::filesystem::path back = dir / "back.db";
    const CopyReport down = copy_charts(server, back.string());
    ASSERT_TRUE(down.ok());
    EXPECT_EQ(down.history_rows, up.history_rows);

    // FROM is compared with the server and with the file made from it separately, so a loss on the
    // way up cannot be hidden by the way down, nor the other way round.
    EXPECT_TRUE(same_dump(dump_file(from), dump_server(server)));
    EXPECT_TRUE(same_dump(dump_file(from), dump_file(back)));
    // The records as the file's saves signed them, not signed anew by the
    // server's trigger, through COPY as well.
    const Dump records = dump_records(from.string());
    EXPECT_TRUE(same_dump(records, dump_records(server)));
    EXPECT_TRUE(same_dump(records, dump_records(back.string())));
    EXPECT_EQ(verify_all(server), "The history of 7 charts is intact (1008 changes).");
    EXPECT_EQ(verify_all(back.string()), "The history of 7 charts is intact (1008 changes).");
    // The server store itself reads the copied charts.
    ServerStore store(server);
    // Looked up by name because the server may number the chart differently. Had "many" not
    // arrived, this call would make it empty and the size would be 0.
    EXPECT_EQ(store.get_history_entries(store.get_or_create_session("many")).size(),
              static_cast<std::size_t>(MANY_ROWS));
}

TEST_F(ServerCopyTest, NamedChartsOnlyAndAChartFromLacksIsAnError) {
    make_fixture(from);
    const std::filesystem::path to = dir / "some.db";
    // The braces fill CopyOptions by position, with the names of the charts first, so a member
    // inserted in front of them would shift these lists. "many" is given twice and copied once,
    // hence 2 charts.
    const CopyReport report = copy_charts(from.string(), to.string(),
                                          {{"many", "long note", "many"}, {}, {}, {}, {}, {}});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report.charts, 2u);
    Database copy(to.string());
    EXPECT_EQ(copy.list_sessions(), (std::vector<std::string>{"long note", "many"}));

    // One of the two names exists in FROM and the other does not. The copy must refuse as a whole
    // before it touches TO: no file is made, and the server does not even gain the tables.
    for (const std::string& target : {(dir / "none.db").string(), server}) {
        try {
            copy_charts(from.string(), target, {{"many", "nobody"}, {}, {}, {}, {}, {}});
            ADD_FAILURE() << "copied to " << target;
        } catch (const CopyError& e) {
            EXPECT_STREQ(e.what(), "FROM holds no chart named 'nobody'");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
    EXPECT_EQ(cluster.query_value(dbname, "SELECT to_regclass('chart_sessions') IS NULL"), "t");
}

TEST_F(ServerCopyTest, AClashWritesNothingAndNamesTheClashingCharts) {
    make_fixture(from);
    const std::string clash = HOSTILE_NAMES[1];
    const std::filesystem::path to = dir / "existing.db";
    {
        Database existing(to.string());
        for (const std::string& name : {std::string("someone else"), clash, std::string("many")}) {
            // Each chart gets a history row because an empty chart of the same name would be no
            // clash: it would be replaced, as AnEmptyChartAtToIsReplacedByFroms shows.
            existing.add_history_entry(existing.get_or_create_session(name), {}, "own");
        }
    }
    const std::string before = read_bytes(to);
    const CopyReport report = copy_charts(from.string(), to.string());
    // "someone else" is not in FROM and so is not named. The two others come in the order in which
    // both stores made them, not by name, where "many" would precede "tab...".
    EXPECT_EQ(report.clashes, (std::vector<std::string>{clash, "many"}));
    EXPECT_EQ(report.charts, 0u);
    // Compared as bytes, which is stricter than a dump: a transaction that was begun, written and
    // undone with other bytes left in the file would show too.
    EXPECT_EQ(read_bytes(to), before);

    {
        ServerStore store(server);
        store.add_history_entry(store.get_or_create_session("many"), {}, "own");
    }
    const Dump server_before = dump_server(server);
    EXPECT_EQ(copy_charts(from.string(), server).clashes, std::vector<std::string>{"many"});
    EXPECT_TRUE(same_dump(dump_server(server), server_before));
}

// An existing TO gains the charts beside its own; the read-back finds what a
// faulty write changed. The faults are triggers in TO.
TEST_F(CopyTest, ReadBackSaysWhatDiffersInTo) {
    struct Case {
        const char* trigger;
        std::vector<std::string> differences;
    };
    // The ids in the triggers are those of TO. Its own chart takes session 1 and history row 1, so
    // chart 'a' becomes session 2 with row 2, and chart 'b' session 3 with rows 3 and 4. The
    // messages count within the chart instead: id 3 is "history row 1" of 'b'.
    const Case cases[] = {
        {"AFTER INSERT ON chart_history WHEN NEW.id = 3 BEGIN "
         "UPDATE chart_history SET action_label = 'x' WHERE id = NEW.id; END",
         {"chart 'b': history row 1: label differs"}},
        {"AFTER INSERT ON chart_history WHEN NEW.id = 4 BEGIN "
         "UPDATE chart_history SET snapshot_json = '{}', edited_at = '2000-01-01 00:00:00' "
         "WHERE id = NEW.id; END",
         {"chart 'b': history row 2: time, snapshot differs"}},
        {"AFTER INSERT ON chart_history WHEN NEW.id = 2 BEGIN "
         "INSERT INTO chart_history (session_id, snapshot_json) VALUES (NEW.session_id, '{}'); END",
         {"chart 'a': 2 history rows instead of 1"}},
        {"AFTER INSERT ON chart_annotations WHEN NEW.session_id = 2 BEGIN "
         "UPDATE chart_annotations SET cavity = 1 WHERE id = NEW.id; END",
         {"chart 'a': the marking of 'upper_tooth_1' differs"}},
        // The records: one altered, one lost.
        {"AFTER INSERT ON chart_history_audit WHEN NEW.history_id = 3 BEGIN "
         "UPDATE chart_history_audit SET person = 'someone else' WHERE history_id = 3; END",
         {"chart 'b': history row 1: record differs"}},
        {"AFTER INSERT ON chart_history_audit WHEN NEW.history_id = 4 BEGIN "
         "DELETE FROM chart_history_audit WHERE history_id = 4; END",
         {"chart 'b': history row 2: record differs"}},
    };
    {
        Database db(from.string());
        const AnnotationMap map = make_map({{"upper_tooth_1", tooth("milk")}});
        for (const char* name : {"a", "b"}) {
            const std::int64_t id = db.get_or_create_session(name);
            db.save_annotations(id, map);
            // Chart 'a' gets one history row and 'b' two.
            for (int n = 0; n < (name[0] == 'a' ? 1 : 2); ++n) {
                db.add_history_entry(id, map, "one");
            }
        }
        // Times the messages can name.
        db.sqlite().exec("UPDATE chart_history SET edited_at = '2001-01-01 00:00:00'");
        resign_history(db.sqlite());
    }
    for (const Case& c : cases) {
        const std::filesystem::path to = dir / "to.db";
        // TO starts afresh in each round, so the ids begin at 1 again and the trigger of the round
        // before is gone.
        std::filesystem::remove(to);
        {
            Database existing(to.string());
            existing.add_history_entry(existing.get_or_create_session("own"), {}, "own row");
            existing.sqlite().exec(std::string("CREATE TRIGGER fault ") + c.trigger);
        }
        const CopyReport report = copy_charts(from.string(), to.string());
        EXPECT_FALSE(report.ok());
        EXPECT_EQ(report.differences, c.differences) << c.trigger;
    }
}

// The read-back keeps no row of the history; to name the rows that differ it
// reads the chart again from FROM, whichever store it is and whether or not it
// keeps records (the ones the copy sealed are made again). When FROM no longer
// holds the rows that were copied, it says so instead.
TEST_F(ServerCopyTest, ReadBackNamesTheDifferingRowsFromAnyFrom) {
    // Chart 'a' has one row and 'b' 600, so a whole copy writes 601 history rows; the count of
    // questions further down depends on it.
    const AnnotationMap map = make_map({{"upper_tooth_1", tooth("milk")}});
    {
        Database db(from.string());
        db.add_history_entry(db.get_or_create_session("a"), map, "a");
        // More rows than are read again at a time.
        const std::int64_t b = db.get_or_create_session("b");
        db.sqlite().exec("BEGIN");
        for (int n = 0; n < 600; ++n) {
            db.add_history_entry(b, map, "b" + std::to_string(n));
        }
        db.sqlite().exec("COMMIT");
    }
    const std::filesystem::path unrecorded = dir / "unrecorded.db";
    // Copied after the Database above is closed, so the file is complete and no journal belongs to
    // it.
    std::filesystem::copy_file(from, unrecorded);
    SQLite::Database(unrecorded.string(), SQLite::OPEN_READWRITE)
        .exec("DROP TABLE chart_history_audit");
    ASSERT_TRUE(copy_charts(from.string(), server).ok());

    // Every row of 'b' gets another label in TO.
    const std::filesystem::path to = dir / "to.db";
    // In TO the chart 'own' is session 1, 'a' is 2 and 'b' is 3. The trigger therefore changes the
    // labels of all 600 rows of 'b' and leaves the other charts alone.
    const auto faulty_to = [&] {
        std::filesystem::remove(to);
        Database existing(to.string());
        existing.add_history_entry(existing.get_or_create_session("own"), {}, "own row");
        existing.sqlite().exec(
            "CREATE TRIGGER fault AFTER INSERT ON chart_history WHEN NEW.session_id = 3 BEGIN "
            "UPDATE chart_history SET action_label = 'x' WHERE id = NEW.id; END");
    };
    // Ten rows of a chart are named and the rest are counted: 600 - 10 = 590. The row numbers are
    // positions in the chart's history, not ids.
    std::vector<std::string> expected;
    for (int n = 1; n <= 10; ++n) {
        expected.push_back("chart 'b': history row " + std::to_string(n) + ": label differs");
    }
    expected.push_back("chart 'b': 590 more history rows differ");
    for (const std::string& source : {from.string(), unrecorded.string(), server}) {
        SCOPED_TRACE(source);
        faulty_to();
        EXPECT_EQ(copy_charts(source, to.string()).differences, expected);
    }

    // FROM altered once the copy has read it (the last question before the commit).
    faulty_to();
    int asked = 0;
    CopyOptions options;
    // The question serves as a hook here and always answers no. Number 603 is the last one: 1 at
    // the start, 601 after the rows and 1 before the commit. In FROM the chart 'b' is session 2.
    // Its rows are changed after they were copied and before the read-back looks them up again to
    // name the differences.
    options.cancelled = [&] {
        if (++asked == 1 + 601 + 1) {
            SQLite::Database(from.string(), SQLite::OPEN_READWRITE)
                .exec("UPDATE chart_history SET snapshot_json = '{}' WHERE session_id = 2");
        }
        return false;
    };
    EXPECT_EQ(copy_charts(from.string(), to.string(), options).differences,
              std::vector<std::string>{
                  "chart 'b': its history differs, and FROM no longer holds it as it was copied"});
}

TEST_F(ServerCopyTest, AFailedWriteLeavesNoFileAndTheServerAsItWas) {
    // A NUL cannot go to the server: the copy fails in the middle of its transaction.
    {
        // The first chart is sound and the second holds the row that fails, so something has
        // already been copied when the error comes. That the server counts no chart afterwards
        // shows that the first one was undone as well.
        Database db(from.string());
        const std::int64_t id = db.get_or_create_session("first");
        db.add_history_entry(id, {}, "fine");
        db.get_or_create_session("second");
        SQLite::Statement insert(
            db.sqlite(), "INSERT INTO chart_history (session_id, snapshot_json) VALUES (2, ?)");
        // The length 12 is given because a string made from the literal alone would end at the
        // NUL, after four characters.
        insert.bind(1, std::string("nul \0 inside", 12));
        insert.exec();
    }
    EXPECT_THROW(copy_charts(from.string(), server), std::invalid_argument);
    EXPECT_EQ(cluster.query_value(dbname, "SELECT count(*) FROM chart_sessions"), "0");

    // The other way round the text goes through; a failure while writing a new
    // file leaves nothing of it: here TO's folder refuses the file.
    const std::filesystem::path locked = dir / "locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // For root the permissions of a folder do not stop a write, so this part would fail there
    // without a fault in the copy.
    if (::geteuid() != 0) {
        EXPECT_THROW(copy_charts(from.string(), (locked / "x.db").string()), CopyError);
        EXPECT_TRUE(std::filesystem::is_empty(locked));
    }
    const std::filesystem::path to = dir / "nul.db";
    ASSERT_TRUE(copy_charts(from.string(), to.string()).ok());
    // The dumps take texts by their length, so what follows the NUL is compared as well.
    EXPECT_TRUE(same_dump(dump_file(from), dump_file(to)));
}

TEST_F(CopyTest, OldLayoutFromIsReadUntouchedAndTheCopyHasTheWholeSchema) {
    {
        // Made with plain SQLite, since opening the file as a Database would bring it to the
        // current schema at once.
        SQLite::Database old(from.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(test_support::OLD_LAYOUT_SQL);
    }
    const std::string before = read_bytes(from);
    const std::filesystem::path to = dir / "new.db";
    const CopyReport report = copy_charts(from.string(), to.string());
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report.charts, 1u);
    EXPECT_EQ(report.history_rows, 0u);
    EXPECT_TRUE(report.from_old_layout);
    // FROM must be read without being upgraded, so even its bytes stay the same, and no journal or
    // other file may remain beside it.
    EXPECT_EQ(read_bytes(from), before);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"from.db", "new.db"}));

    Database copy(to.string());
    EXPECT_EQ(copy.load_annotations(1),
              make_map({{"upper_tooth_3", tooth("milk", "from before")}}));
    // Joins the column names of the copy's table into one text, to compare the names and their
    // order in one step.
    SQLite::Statement columns(
        copy.sqlite(), "SELECT group_concat(name) FROM pragma_table_info('chart_annotations')");
    ASSERT_TRUE(columns.executeStep());
    EXPECT_EQ(
        columns.getColumn(0).getString(),
        "id,session_id,item_key,item_type,status,wobbly,filled,cavity,painful,note,created_at");
}

TEST_F(ServerCopyTest, FromThatCannotBeReadIsOneLineAndTouchesNothing) {
    std::ofstream(dir / "notes.txt") << "Dear patient,\nthis is no database.\n";
    { std::ofstream empty(dir / "empty.db"); }
    {
        SQLite::Database other((dir / "other.db").string(),
                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE invoices (id INTEGER)");
    }
    struct Case {
        std::string from;
        std::string message;
    };
    // Each case fails at a different point: no file, a file that is no database, an empty file, a
    // database without chart tables, a folder, a server without tables and a server that does not
    // answer. SQLite opens an empty file as an empty database without complaint, so the copy must
    // look for the tables itself.
    const Case cases[] = {
        {(dir / "missing.db").string(),
         "FROM: " + (dir / "missing.db").string() + ": No such file or directory"},
        {(dir / "notes.txt").string(), "FROM: " + (dir / "notes.txt").string() +
                                           " is not a chart database (file is not a database)"},
        {(dir / "empty.db").string(),
         "FROM: " + (dir / "empty.db").string() + " is not a chart database"},
        {(dir / "other.db").string(),
         "FROM: " + (dir / "other.db").string() + " is not a chart database"},
        {dir.path().string(), "FROM: " + dir.path().string() + " is not a chart database"},
        {server, "FROM: the server holds no chart tables"},
        {"host=" + (dir / "nowhere").string() + " dbname=x",
         "FROM: the server refused the connection: connection to server on socket \"" +
             (dir / "nowhere").string() + "/.s.PGSQL.5432\" failed: No such file or directory"},
    };
    // Taken when the inputs exist and before the first copy, so a "to.db", a journal or a
    // temporary file made by one of the failing copies would appear as a new name.
    const std::vector<std::string> names = names_in(dir.path());
    const std::string other_before = read_bytes(dir / "other.db");
    for (const Case& c : cases) {
        try {
            copy_charts(c.from, (dir / "to.db").string());
            ADD_FAILURE() << c.from;
        } catch (const CopyError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(names_in(dir.path()), names);
    EXPECT_EQ(read_bytes(dir / "other.db"), other_before);
    // TO of another kind gains none of our tables either.
    make_fixture(from);
    // Here the foreign database is TO: it must be refused before tables are added to it.
    EXPECT_THROW(copy_charts(from.string(), (dir / "other.db").string()), CopyError);
    EXPECT_EQ(read_bytes(dir / "other.db"), other_before);
}

// Saves into FROM go through while a copy of it runs, each within a busy wait
// far below the copy's length; the copy is the moment it began. On a machine
// busy with other tests a short read of the copy's may now and then outlast the
// wait: such a save is tried again, as a user would, and stays the exception.
TEST_F(CopyTest, SavesIntoFromAreNotHeldBackByACopy) {
    make_fixture(from);
    const Dump before = dump_file(from);
    // `started` lets the saver begin once the copy has fixed its moment, and `copying` ends its
    // loop. Both are atomic because two threads use them; the counters and the failure text are
    // plain, as the main thread reads them only after the join.
    std::atomic<bool> started{false}, copying{true};
    constexpr int BUSY_WAIT_MS = 250;
    int saves = 0;
    int held_back = 0;
    std::string failure;
    std::thread saver([&] {
        // An exception that left the thread's function would end the whole test program, so it is
        // kept as text and checked after the join.
        try {
            Database db(from.string(), BUSY_WAIT_MS);
            const std::int64_t id = db.get_or_create_session("many");
            AnnotationMap map = db.load_annotations(id);
            // No save may come before the copy's moment, since the copy is compared with the dump
            // taken before the thread began. Finding "many" and loading its markings changes
            // nothing, so that may happen earlier.
            while (!started) {
                std::this_thread::yield();
            }
            while (copying) {
                map.put("upper_tooth_1", tooth("milk", "save " + std::to_string(saves)));
                const auto tried = std::chrono::steady_clock::now();
                try {
                    db.save_annotations(id, map);
                    db.add_history_entry(id, map, "save");
                } catch (const StoreBusy& e) {
                    // Only a save kept waiting for the whole busy wait.
                    if ((test_support::nested_sqlite_code(e) & 0xff) != SQLITE_BUSY ||
                        std::chrono::steady_clock::now() - tried <
                            std::chrono::milliseconds(BUSY_WAIT_MS)) {
                        throw;
                    }
                    ++held_back;
                    continue;
                }
                ++saves;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    CopyOptions options;
    // A slow TO: about 1.5 s for the 1,008 rows.
    // Asked first while the moment is read, so that every save comes after it.
    options.progress = [&started](const CopyProgress&) {
        // Called from within the copy. The sleep stretches it: 1,008 rows at 1.5 ms are about 1.5
        // s, several times the busy wait, so a copy that locked FROM throughout would hold the
        // saves back visibly.
        started = true;
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    };
    const std::filesystem::path to = dir / "to.db";
    const CopyReport report = copy_charts(from.string(), to.string(), options);
    // Must come before the join, as the saver loops until it sees this.
    copying = false;
    saver.join();

    EXPECT_EQ(failure, "");
    EXPECT_GT(saves, 20);
    // Allows one save held back for each four that went through: with 40 saves at most 10.
    EXPECT_LE(held_back * 4, saves) << held_back << " saves held back for the whole busy wait";
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(same_dump(dump_file(to), before));
}

// A program killed in the middle of a save leaves its journal behind; the copy
// takes the charts as last committed.
TEST_F(CopyTest, FromLeftByAKilledSaveIsCopiedAsLastCommitted) {
    make_fixture(from);
    const Dump committed = dump_file(from);
    // No connection of the parent is open at this point; the child opens its own, as an SQLite
    // connection must not be carried over a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SQLite::Database db(from.string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA cache_size = 5");  // spills into the file before a commit
        db.exec("BEGIN");
        // Changes every history row without a commit. With the tiny cache part of it already
        // reaches the file, and leaving by _exit runs no destructor, so neither the rollback nor
        // the removal of the journal takes place.
        db.exec("UPDATE chart_history SET snapshot_json = 'changed ' || snapshot_json");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without a journal that holds something the case under test would not have come about, so the
    // test stops here.
    ASSERT_GT(std::filesystem::file_size(dir / "from.db-journal"), 0u);

    const std::filesystem::path to = dir / "to.db";
    ASSERT_TRUE(copy_charts(from.string(), to.string()).ok());
    EXPECT_TRUE(same_dump(dump_file(to), committed));
    // dump_file opens read-only and cannot roll back a journal itself, so reading FROM here
    // depends on the copy having recovered it. Keep this after the copy.
    EXPECT_TRUE(same_dump(dump_file(from), committed));
}

// quorvel-copy run as a process, its output caught.
struct ProgramRun {
    // Stays -1 when the shell did not end by an ordinary exit, so it cannot be taken for an exit
    // status.
    int status = -1;
    std::string out, err;
};

std::string shell_quoted(const std::string& text) {
    // Within single quotes the shell takes each character as it is except the quote itself. That
    // one is written by closing the quotes, adding an escaped quote and opening them again: O'B
    // becomes 'O'\''B'.
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

ProgramRun run_copy(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command = shell_quoted(QUORVEL_COPY_BINARY);
    for (const std::string& arg : args) {
        command += " " + shell_quoted(arg);
    }
    const std::filesystem::path out = dir / "stdout", err = dir / "stderr";
    // The output goes to files, so the program finds no terminal on them and draws no progress
    // line. Both files are removed after reading, so they do not remain in the caller's folder.
    command +=
        " > " + shell_quoted(out.string()) + " 2> " + shell_quoted(err.string()) + " < /dev/null";
    ProgramRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit status; the shell passes on the status of
    // the program it ran.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_bytes(out);
    run.err = read_bytes(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

// Charts "a" and "b" of three changes each, saved by the program at the times
// "2001-01-0N 00:00:00" with the labels "a1" … "b3"; history ids 1-3 and 4-6.
void make_signed_charts(const std::filesystem::path& path) {
    Database db(path.string());
    for (const char* name : {"a", "b"}) {
        const std::int64_t id = db.get_or_create_session(name);
        for (int n = 1; n <= 3; ++n) {
            db.add_history_entry(id,
                                 make_map({{"upper_tooth_" + std::to_string(n), tooth("milk")}}),
                                 name + std::to_string(n));
        }
    }
    // Builds the day from the id, which works as long as ids have one digit: row 4 becomes
    // 2001-01-04 00:00:00. The time is covered by the hash, so the rows must be signed again
    // afterwards.
    db.sqlite().exec("UPDATE chart_history SET edited_at = '2001-01-0' || id || ' 00:00:00'");
    resign_history(db.sqlite());
}

// A FROM whose chain was broken outside the program: every chart is copied as
// it is, the broken one's records too (a removed change's included), so that
// the copy's check names the same fault as FROM's; to a new file, an existing
// one or a server, and from that server again.
TEST_F(ServerCopyTest, ABrokenChainInFromIsCopiedAsItIsAndNamed) {
    struct Case {
        const char* alteration;
        std::string message;
    };
    const std::string broken = "The history of the chart \u201c";
    // Rows 1 to 3 belong to "a" and 4 to 6 to "b". Altering a row is found at that row, removing
    // one in the middle at the next one, and removing the last by the record that remains. The
    // last case alters both charts, and the message names "a", the first of them.
    const Case cases[] = {
        {"UPDATE chart_history SET action_label = 'b2!' WHERE id = 5",
         broken + "b\u201d was altered outside the program: the change saved at "
                  "2001-01-05 00:00:00 (b2!) is not the one recorded."},
        {"UPDATE chart_history SET snapshot_json = '{}' WHERE id = 2",
         broken + "a\u201d was altered outside the program: the change saved at "
                  "2001-01-02 00:00:00 (a2) is not the one recorded."},
        {"UPDATE chart_history_audit SET person = 'someone else' WHERE history_id = 4",
         broken + "b\u201d was altered outside the program: the change saved at "
                  "2001-01-04 00:00:00 (b1) is not the one recorded."},
        {"DELETE FROM chart_history WHERE id = 2",
         broken + "a\u201d was altered outside the program: a change saved before "
                  "2001-01-03 00:00:00 (a3) was removed."},
        {"DELETE FROM chart_history WHERE id = 6",
         broken + "b\u201d was altered outside the program: its last recorded change was "
                  "removed."},
        {"DELETE FROM chart_history WHERE id > 3",
         broken + "b\u201d was altered outside the program: its last recorded change was "
                  "removed."},
        {"UPDATE chart_history SET edited_at = '2001-01-09 00:00:00' WHERE id = 6; "
         "UPDATE chart_history SET edited_at = '2001-01-08 00:00:00' WHERE id = 1",
         broken + "a\u201d was altered outside the program: the change saved at "
                  "2001-01-08 00:00:00 (a1) is not the one recorded."},
    };
    const std::filesystem::path existing = dir / "existing.db";
    const std::filesystem::path existing_to = dir / "existing-to.db";
    Database(existing.string())
        .add_history_entry(Database(existing.string()).get_or_create_session("own"), {}, "own");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alteration);
        std::filesystem::remove(from);
        make_signed_charts(from);
        SQLite::Database(from.string(), SQLite::OPEN_READWRITE).exec(c.alteration);
        // Makes sure that FROM itself shows the fault in these words before the copies are
        // expected to repeat them.
        ASSERT_EQ(verify_all(from.string()), c.message);
        const std::filesystem::path fresh = dir / "new" / "copy.db";
        std::filesystem::remove_all(fresh.parent_path());
        std::filesystem::copy_file(existing, existing_to,
                                   std::filesystem::copy_options::overwrite_existing);
        // A database for each case, because the charts of the case before would clash with the new
        // ones.
        const std::string to_server = cluster.conninfo(cluster.create_database());
        const std::filesystem::path back = dir / "back.db";
        std::filesystem::remove(back);
        // The order matters: the last copy reads the server that the one before it filled.
        const std::pair<std::string, std::string> copies[] = {
            {from.string(), fresh.string()},
            {from.string(), existing_to.string()},
            {from.string(), to_server},
            {to_server, back.string()},
        };
        for (const auto& [source, to] : copies) {
            SCOPED_TRACE(to);
            const CopyReport report = copy_charts(source, to);
            ASSERT_TRUE(report.ok());
            EXPECT_EQ(report.charts, 2u);
            EXPECT_EQ(describe_checks(report.broken), c.message);
            EXPECT_EQ(verify_all(to), c.message);
            // This TO also holds the chart "own", so its dump cannot equal FROM's. Its check above
            // still gives the same message, as only the broken chart is named.
            if (to != existing_to.string()) {
                const Dump copied = is_connection_string(to) ? dump_server(to) : dump_file(to);
                EXPECT_TRUE(same_dump(copied, dump_file(from)));
                EXPECT_TRUE(same_dump(dump_records(to), dump_records(from.string())));
            }
        }
        // The ids a removed change's record took are never a later change's.
        {
            Database file(fresh.string());
            // In the case that removes row 6 the record of that row is carried over without it. A
            // new change that received the number 6 would run into this record, so the save has to
            // get a later number.
            EXPECT_NO_THROW(file.add_history_entry(file.get_or_create_session("b"), {}, "later"));
            ServerStore store(to_server);
            EXPECT_NO_THROW(store.add_history_entry(store.get_or_create_session("b"), {}, "later"));
        }
    }
    // Each such chart named on a line of its own, and an exit status of its own.
    std::filesystem::remove(from);
    make_signed_charts(from);
    SQLite::Database(from.string(), SQLite::OPEN_READWRITE)
        .exec(std::string(cases[0].alteration) + "; " + cases[1].alteration);
    // Both charts are broken at once here. The lines on the error output come in the order of the
    // charts, "a" and then "b", although the alterations were made the other way round. Status 3
    // means that the copy succeeded and verified but carries a broken history.
    const ProgramRun run = run_copy(dir, {from.string(), (dir / "again.db").string()});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "Copied 2 charts with 6 history rows; verified.\n");
    EXPECT_EQ(run.err, "quorvel-copy: FROM: " + cases[1].message +
                           " The copy keeps it as it is.\nquorvel-copy: FROM: " + cases[0].message +
                           " The copy keeps it as it is.\n");
}

// A chart of TO with no marking, no history, no record and no exam (the owner's first
// start makes "default_chart" so) is no clash: FROM's chart takes its place.
// One with anything in it is a clash, on either store.
TEST_F(ServerCopyTest, AnEmptyChartAtToIsReplacedByFroms) {
    make_signed_charts(from);
    const std::string file = (dir / "to.db").string();
    for (const std::string& to : {file, server}) {
        SCOPED_TRACE(to);
        const bool on_server = is_connection_string(to);
        // Runs plain SQL on whichever TO the round uses, so that the same statements serve the
        // file and the server.
        const auto exec = [&](const std::string& sql) {
            if (on_server) {
                cluster.exec(dbname, sql);
            } else {
                SQLite::Database(to, SQLite::OPEN_READWRITE).exec(sql);
            }
        };
        std::int64_t a = 0, b = 0;
        if (on_server) {
            ServerStore store(to);
            a = store.get_or_create_session("a");
            b = store.get_or_create_session("b");
        } else {
            Database db(to);
            a = db.get_or_create_session("a");
            b = db.get_or_create_session("b");
        }
        const std::string b_id = std::to_string(b);
        // The @ stands for the id of chart "b" and is replaced before the statement runs. Each
        // statement gives the chart one kind of content, and one alone must be enough for a clash.
        const char* const holds[] = {
            "INSERT INTO chart_annotations (session_id, item_key, item_type, status) "
            "VALUES (@, 'upper_tooth_1', 'tooth', 'permanent')",
            "INSERT INTO chart_history (session_id, snapshot_json) VALUES (@, '{}')",
            "INSERT INTO perio_exams (session_id, taken_at, examiner) "
            "VALUES (@, '2024-01-01 00:00:00', 'x')",
        };
        for (const char* sql : holds) {
            SCOPED_TRACE(sql);
            std::string statement = sql;
            statement.replace(statement.find('@'), 1, b_id);
            exec(statement);
            const Dump before = on_server ? dump_server(to) : dump_file(to);
            // Only "b" is named: "a" is empty all the while and is no obstacle.
            EXPECT_EQ(copy_charts(from.string(), to).clashes, std::vector<std::string>{"b"});
            EXPECT_TRUE(same_dump(on_server ? dump_server(to) : dump_file(to), before));
            // The records are emptied as well, because the server's trigger signs the history row
            // inserted above, and a record left over would count as content in the next round.
            exec(
                "DELETE FROM chart_annotations; DELETE FROM chart_history; "
                "DELETE FROM chart_history_audit; DELETE FROM perio_exams");
        }
        // Afterwards TO has an empty "a" and no "b", so this copy both takes the place of a chart
        // and adds one.
        exec("DELETE FROM chart_sessions WHERE id = " + b_id);
        const CopyReport report = copy_charts(from.string(), to);
        ASSERT_TRUE(report.ok());
        EXPECT_EQ(report.charts, 2u);
        EXPECT_TRUE(same_dump(on_server ? dump_server(to) : dump_file(to), dump_file(from)));
        EXPECT_TRUE(same_dump(dump_records(to), dump_records(from.string())));
        EXPECT_EQ(verify_all(to), "The history of 2 charts is intact (6 changes).");
        // Under the empty chart's id, so that a program showing it goes on.
        const std::string sql = "SELECT id FROM chart_sessions WHERE session_name = 'a'";
        // The id is the one the empty chart had before the copy.
        EXPECT_EQ(on_server ? cluster.query_value(dbname, sql)
                            : SQLite::Database(to).execAndGet(sql).getString(),
                  std::to_string(a));
    }
}

// A row that a program knowing only the three tables added is no fault of the
// chain: the chart is copied with the row as it was, without a record, so that
// TO's check names it as FROM's does. The copy says so.
TEST_F(ServerCopyTest, ARowAnotherProgramAddedIsCopiedWithoutARecord) {
    make_signed_charts(from);
    {
        SQLite::Database db(from.string(), SQLite::OPEN_READWRITE);
        // Session 2 is "b". The row becomes number 7 and has no record, since a plain insert into
        // a file writes none.
        db.exec(
            "INSERT INTO chart_history (session_id, edited_at, action_label, snapshot_json) "
            "VALUES (2, '2001-01-07 00:00:00', 'by hand', '{}')");
    }
    // A proper save after the foreign row: the chain goes on past the gap, and the chart has 5
    // rows with 4 records. Together with the 3 rows of "a" that makes the 8 rows the program
    // reports.
    Database(from.string()).add_history_entry(2, {}, "b4");
    const std::string added =
        "The history of the chart \u201cb\u201d was altered outside the program: the change "
        "saved at 2001-01-07 00:00:00 (by hand) was added outside the program.";
    ASSERT_EQ(verify_all(from.string()), added);

    const std::filesystem::path to = dir / "to.db";
    for (const std::string& target : {to.string(), server}) {
        SCOPED_TRACE(target);
        const CopyReport report = copy_charts(from.string(), target);
        ASSERT_TRUE(report.ok());
        ASSERT_EQ(report.unrecorded.size(), 1u);
        EXPECT_EQ(describe_checks(report.unrecorded), added);
        EXPECT_EQ(verify_all(target), added);
        EXPECT_TRUE(same_dump(dump_records(from.string()), dump_records(target)));
    }
    const ProgramRun run = run_copy(dir, {from.string(), (dir / "again.db").string()});
    // An added row is mentioned but does not count as a broken chain, so the status is 0 and not
    // 3.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Copied 2 charts with 8 history rows; verified.\n");
    EXPECT_EQ(run.err, "quorvel-copy: " + added +
                           " The copy keeps such changes as they are, without a record.\n");
}

// A file whose program is still sealing its older rows behind the window: a chart
// not sealed yet is sealed in the copy, as from a FROM without records, rather
// than taken for changes made without a record.
TEST_F(ServerCopyTest, AChartStillToBeSealedIsSealedInTheCopy) {
    make_signed_charts(from);
    // Takes all records away; opening the file next with SealLater leaves both charts waiting to
    // be sealed.
    SQLite::Database(from.string(), SQLite::OPEN_READWRITE).exec("DROP TABLE chart_history_audit");
    {
        Database upgraded(from.string(), Database::DEFAULT_BUSY_TIMEOUT_MS, Database::SealLater{});
        const std::vector<std::int64_t> charts = upgraded.unsealed_charts();
        ASSERT_EQ(charts.size(), 2u);
        // One chart is sealed and the other is not, so FROM has a table of records in which a
        // whole chart is missing. The copy must tell this from single rows added without a record.
        upgraded.seal_chart(charts[0]);
    }
    for (const std::string& target : {(dir / "to.db").string(), server}) {
        SCOPED_TRACE(target);
        const CopyReport report = copy_charts(from.string(), target);
        ASSERT_TRUE(report.ok());
        EXPECT_TRUE(report.unrecorded.empty()) << describe_checks(report.unrecorded);
        EXPECT_TRUE(report.broken.empty()) << describe_checks(report.broken);
        EXPECT_EQ(verify_all(target), "The history of 2 charts is intact (6 changes).");
    }
}

// A FROM that keeps no records (a program's file of before, or one of a program
// knowing only the three tables): the copy seals its history as the program does
// when it first keeps records, and TO's chain is intact.
TEST_F(ServerCopyTest, AFromWithoutRecordsIsSealedInTheCopy) {
    make_signed_charts(from);
    SQLite::Database(from.string(), SQLite::OPEN_READWRITE).exec("DROP TABLE chart_history_audit");
    // Taken before the copies. None of the steps that follow may open FROM as a Database, which
    // would upgrade it.
    const std::string before = read_bytes(from);
    const std::filesystem::path to = dir / "to.db";
    for (const std::string& target : {to.string(), server}) {
        SCOPED_TRACE(target);
        const CopyReport report = copy_charts(from.string(), target);
        ASSERT_TRUE(report.ok());
        EXPECT_TRUE(report.from_unrecorded);
        EXPECT_FALSE(report.from_old_layout);
        EXPECT_EQ(verify_all(target), "The history of 2 charts is intact (6 changes).");
        // Sealed: no person, workstation or address, as at the program's own upgrade.
        for (const std::string& line : dump_records(target)) {
            // The fields after the chart and its seq: person, workstation and address are empty
            // texts, not null, and the hash has 64 hexadecimal digits, that is 32 bytes.
            EXPECT_NE(line.find(" T0: T0: T0: T64:"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(read_bytes(from), before);
    // The same seal as the program's own upgrade of FROM would make.
    {
        const std::filesystem::path upgraded = dir / "upgraded.db";
        // The upgrade is done on a duplicate, so FROM keeps its state for the run of the program
        // below.
        std::filesystem::copy_file(from, upgraded);
        Database(upgraded.string()).list_sessions();
        // The dumps contain the hashes, so the seal must depend on nothing but the history itself:
        // no signer and no time of the copy may enter it.
        EXPECT_TRUE(same_dump(dump_records(upgraded.string()), dump_records(to.string())));
    }
    const ProgramRun run = run_copy(dir, {from.string(), (dir / "again.db").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "quorvel-copy: FROM keeps no records of who saved its changes; the copy's history "
              "is sealed as it stands\n");
}

// Only the role that owns the records may put in the ones it carries; for any
// other the server's trigger would sign every copied change in its name. The
// copy refuses before it writes anything.
TEST_F(ServerCopyTest, ToAServerByARoleThatDoesNotOwnTheRecordsIsRefused) {
    make_signed_charts(from);
    { ServerStore made_the_tables(server); }
    // The role may read and write the tables, so the refusal comes from not owning the records and
    // not from a missing permission.
    cluster.grant_table_access(dbname, PgCluster::LIMITED_ROLE);
    const std::string limited = cluster.conninfo(dbname, PgCluster::LIMITED_ROLE);
    try {
        copy_charts(from.string(), limited);
        ADD_FAILURE() << "copied";
    } catch (const CopyError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "TO: the records of who saved each change are carried only by the role that "
                  "owns the table chart_history_audit, and 'quorvel_rw' does not own it");
    }
    // Asked through the cluster's own access and not through the limited role, and 0 shows that
    // the refusal came before the first chart was written.
    EXPECT_EQ(cluster.query_value(dbname, "SELECT count(*) FROM chart_sessions"), "0");
    // Setting the copying flag by hand gains such a role nothing.
    pqxx::connection conn(limited);
    pqxx::work tx(conn);
    // SET LOCAL lasts until the end of this transaction, which is not committed; the chart and the
    // history row made here vanish with it.
    tx.exec("SET LOCAL quorvel.copying = 'on'");
    tx.exec("INSERT INTO chart_sessions (session_name) VALUES ('c')");
    tx.exec(
        "INSERT INTO chart_history (session_id, snapshot_json) "
        "SELECT id, '{}' FROM chart_sessions");
    // The trigger has signed the row with the name of the role although the flag was set. exec1
    // also requires that there is exactly one record.
    EXPECT_EQ(tx.exec1("SELECT person FROM chart_history_audit")[0].as<std::string>(),
              PgCluster::LIMITED_ROLE);
}

// ---------------------------------------------------------------------------
// The periodontal exams.

// Two exams of `chart` as the program makes them, through the store's own
// operations (every change signed as a save signs it): the first finished,
// with a change after finishing, a hostile note and examiner; the second not
// finished, one of its values emptied again.
template <typename Store>
void add_exams(Store& store, const std::string& chart) {
    const std::int64_t id = store.get_or_create_session(chart);
    perio::Exam first;
    first.taken_at = "2024-05-06 07:08:09";
    first.examiner = "Dr. O'Brien \"Ann\"";
    first.note = HOSTILE_NAMES[1];
    perio::Tooth& molar = first.tooth(16);
    molar.sites[perio::site_index(perio::Site::DB)] = {5, 1, true, false, true};
    molar.sites[perio::site_index(perio::Site::L)] = {19, -9, false, true, false};
    molar.mobility = 2;
    molar.furcation[static_cast<int>(perio::Entrance::M)] = 3;
    first.tooth(38).missing = true;
    first.tooth(21).implant = true;
    const std::int64_t a = store.create_exam(id, first);
    // This value of exam 1 is saved twice, here and after finishing. Its last change is therefore
    // "16 DB rec" and the one before it the finishing itself; AnAlteredExamIsCopiedAsItIsAndNamed
    // relies on this order.
    store.save_exam_value(a, perio::site_key(16, perio::Site::DB, perio::Field::rec), "-2");
    // A field of the whole exam has tooth 0 and part 0 in its key.
    store.save_exam_value(a, {0, perio::Field::finished, 0}, "1");
    store.save_exam_value(a, perio::site_key(16, perio::Site::DB, perio::Field::rec), "3");

    perio::Exam second;
    second.taken_at = "2025-01-02 03:04:05";
    second.examiner = HOSTILE_NAMES[2];
    // A depth of 0 is a value and not the same as none. It is stored with the exam and emptied by
    // the last save, which leaves a change behind but no value.
    second.tooth(11).sites[perio::site_index(perio::Site::B)].pd = 0;
    second.tooth(48).sites[perio::site_index(perio::Site::ML)].pd = 4;
    const std::int64_t b = store.create_exam(id, second);
    store.save_exam_value(b, perio::site_key(11, perio::Site::B, perio::Field::pd), std::nullopt);
}

// The signed charts "a" and "b", and the two exams on a third chart whose name
// is hostile (it is hashed in every change of them).
void make_exam_fixture(const std::filesystem::path& path) {
    // The two signed charts get the ids 1 and 2 and the chart with the exams 3; the exams are
    // numbered 1 and 2, numbers that the alterations and triggers below use.
    make_signed_charts(path);
    Database db(path.string());
    add_exams(db, HOSTILE_NAMES[0]);
}

// Exam 1's changes: its creation's values, then the three saves.
std::size_t changes_in(const Dump& exams) {
    // Counts the change lines of the whole dump, over all exams in it, which is the figure the
    // copy reports as exam_changes.
    return static_cast<std::size_t>(
        std::count_if(exams.begin(), exams.end(),
                      [](const std::string& line) { return line.rfind("change ", 0) == 0; }));
}

// Every exam arrives whole in each direction the copy goes (its values, every
// change with its seq, time, signer and hash), its chain verifies there, and
// the program's store reads it as it was; a change the server signed goes on
// to a file and another server with the server's signer.
TEST_F(ServerCopyTest, ExamsArriveWholeEveryWay) {
    make_exam_fixture(from);
    const Dump exams = dump_exams(from.string());
    ASSERT_EQ(std::count_if(exams.begin(), exams.end(),
                            [](const std::string& l) { return l.rfind("exam ", 0) == 0; }),
              2);
    const std::string intact = verify_all(from.string());
    // The starting point must be intact, or the comparisons of the two checks below would merely
    // show that a fault was carried over.
    ASSERT_EQ(intact.find("altered"), std::string::npos) << intact;
    const std::string second_server = cluster.conninfo(cluster.create_database());
    const std::string file = (dir / "new" / "copy.db").string();
    const std::string back = (dir / "back.db").string();
    const std::string again = (dir / "again.db").string();
    struct Case {
        std::string from, to;
        bool server_change_first;  // FROM gains a change the server signed
    };
    // The cases build on each other and must keep this order: a later one reads the server or the
    // second server that an earlier one filled. The change made on the server before the third
    // case then travels on with the fourth and fifth.
    const Case cases[] = {
        {from.string(), file, false},   {from.string(), server, false}, {server, back, true},
        {server, second_server, false}, {second_server, again, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to);
        if (c.server_change_first) {
            ServerStore store(c.from);
            const std::int64_t chart = store.get_or_create_session(HOSTILE_NAMES[0]);
            // The front of the list is the newest exam, the one of 2025, which is not finished.
            const std::int64_t newest = store.list_exams(chart).front().id;
            store.save_exam_value(newest, perio::site_key(48, perio::Site::ML, perio::Field::rec),
                                  "2");
        }
        // Read after the change above, which the copy has to bring along.
        const Dump expected = dump_exams(c.from);
        const CopyReport report = copy_charts(c.from, c.to);
        ASSERT_TRUE(report.ok()) << (report.differences.empty() ? "" : report.differences[0]);
        EXPECT_EQ(report.charts, 3u);
        EXPECT_EQ(report.exams, 2u);
        EXPECT_EQ(report.exam_changes, changes_in(expected));
        EXPECT_TRUE(report.broken.empty()) << describe_checks(report.broken);
        EXPECT_TRUE(same_dump(dump_exams(c.to), expected));
        EXPECT_EQ(verify_all(c.to), verify_all(c.from));

        // Generic, since Database and ServerStore offer these calls under the same names without
        // being used through a common type here. The exams are compared by their place in the
        // list, as their ids may differ between the stores.
        const auto read = [](auto& store) {
            const std::int64_t chart = store.get_or_create_session(HOSTILE_NAMES[0]);
            std::vector<std::pair<ExamLine, perio::Exam>> out;
            for (const ExamLine& line : store.list_exams(chart)) {
                out.emplace_back(line, store.load_exam(line.id));
            }
            return out;
        };
        const auto on = [&read](const std::string& where) {
            if (is_connection_string(where)) {
                ServerStore store(where);
                return read(store);
            }
            Database db(where);
            return read(db);
        };
        const auto was = on(c.from), is = on(c.to);
        ASSERT_EQ(is.size(), was.size());
        for (std::size_t n = 0; n < is.size(); ++n) {
            EXPECT_EQ(is[n].first.taken_at, was[n].first.taken_at);
            EXPECT_EQ(is[n].first.examiner, was[n].first.examiner);
            EXPECT_EQ(is[n].first.finished, was[n].first.finished);
            EXPECT_EQ(is[n].second.note, was[n].second.note);
            EXPECT_TRUE(is[n].second.teeth == was[n].second.teeth);
        }
    }
    // The server's own signer came with its change.
    const std::string role = PgCluster::SUPERUSER;
    const Dump carried = dump_exams(back);
    // Looks for the role as a whole field, with its length in front and a blank behind, so that a
    // longer text containing the name does not count.
    EXPECT_NE(std::find_if(carried.begin(), carried.end(),
                           [&](const std::string& l) {
                               return l.find(" T" + std::to_string(role.size()) + ":" + role +
                                             " ") != std::string::npos;
                           }),
              carried.end());
    // A chart named alone takes only its own exams.
    const std::filesystem::path only = dir / "only.db";
    const CopyReport named = copy_charts(from.string(), only.string(), {{"a"}, {}, {}, {}, {}, {}});
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named.exams, 0u);
    EXPECT_TRUE(dump_exams(only.string()).empty());

    const ProgramRun run = run_copy(dir, {from.string(), (dir / "run.db").string()});
    EXPECT_EQ(run.status, 0);
    // `exams` is the dump of the file taken at the start. The later change was made on the server,
    // so it is rightly not part of this number.
    EXPECT_EQ(run.out, "Copied 3 charts with 6 history rows and 2 exams with " +
                           std::to_string(changes_in(exams)) + " exam changes; verified.\n");
    EXPECT_EQ(run.err, "");
}

// An exam changed in FROM outside the program is copied as it is, and named as
// a broken chart history is: by the copy's report and by TO's own check.
TEST_F(ServerCopyTest, AnAlteredExamIsCopiedAsItIsAndNamed) {
    struct Case {
        const char* alteration;
        std::string message;
    };
    const std::string exam = "The periodontal exam of 2024-05-06 07:08:09 of the chart \u201c" +
                             HOSTILE_NAMES[0] + "\u201d was altered outside the program: ";
    // The @ stands for the seq of the exam's last change, which is filled in below. The third case
    // leaves the changes alone and alters a stored value: the mobility of 16 is 2 by its change
    // and 4 in the table, which only a comparison of both can find.
    const Case cases[] = {
        {"UPDATE perio_changes SET new_value = '9' WHERE id = (SELECT max(id) FROM perio_changes "
         "WHERE exam_id = 1)",
         exam + "its change @ (16 DB rec) is not the one recorded."},
        {"DELETE FROM perio_changes WHERE exam_id = 1 AND seq = (SELECT max(seq) - 1 FROM "
         "perio_changes WHERE exam_id = 1)",
         exam + "a change before its change @ (16 DB rec) was removed."},
        {"UPDATE perio_values SET value = '4' WHERE exam_id = 1 AND field = 'mobility'",
         exam + "its value 16 mobility is not the one its changes give."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alteration);
        std::filesystem::remove(from);
        make_exam_fixture(from);
        std::string message = c.message;
        if (message.find('@') != std::string::npos) {
            // Read before the alteration. The second case removes the change just before the last,
            // so the last one keeps its number.
            const std::string last = SQLite::Database(from.string())
                                         .execAndGet(
                                             "SELECT max(seq) FROM perio_changes "
                                             "WHERE exam_id = 1")
                                         .getString();
            message.replace(message.find('@'), 1, last);
        }
        SQLite::Database(from.string(), SQLite::OPEN_READWRITE).exec(c.alteration);
        ASSERT_EQ(verify_all(from.string()), message);
        const std::string to_server = cluster.conninfo(cluster.create_database());
        const std::filesystem::path fresh = dir / "fresh.db", back = dir / "back.db";
        std::filesystem::remove(fresh);
        std::filesystem::remove(back);
        const std::pair<std::string, std::string> copies[] = {
            {from.string(), fresh.string()},
            {from.string(), to_server},
            {to_server, back.string()},
        };
        for (const auto& [source, to] : copies) {
            SCOPED_TRACE(to);
            const CopyReport report = copy_charts(source, to);
            ASSERT_TRUE(report.ok()) << (report.differences.empty() ? "" : report.differences[0]);
            EXPECT_EQ(describe_checks(report.broken), message);
            EXPECT_EQ(verify_all(to), message);
            EXPECT_TRUE(same_dump(dump_exams(to), dump_exams(from.string())));
        }
        const ProgramRun run = run_copy(dir, {from.string(), (dir / "run.db").string()});
        std::filesystem::remove(dir / "run.db");
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "quorvel-copy: FROM: " + message + " The copy keeps it as it is.\n");
    }
}

// The read-back finds what a faulty write of the exams changed in TO. The
// faults are triggers in TO.
TEST_F(CopyTest, ReadBackSaysWhatDiffersInTheExams) {
    struct Case {
        const char* trigger;
        std::vector<std::string> differences;
    };
    make_exam_fixture(from);
    // The number of changes of exam 1 is counted in FROM instead of being written down, so
    // add_exams may gain a save without making the expected messages wrong.
    const std::int64_t made =
        SQLite::Database(from.string())
            .execAndGet("SELECT count(*) FROM perio_changes WHERE exam_id = 1")
            .getInt64();
    const std::string chart = "chart " + quoted(HOSTILE_NAMES[0]);
    const std::string first = chart + ": the exam taken at '2024-05-06 07:08:09'";
    // TO has no charts here, so its exams get the same ids, 1 and 2. Most faults show twice: in
    // the comparison with FROM and in TO's own check of the chain. The altered examiner gives one
    // message alone. In the last case the trigger's own insert gets id 3, so its condition does
    // not hold again.
    const Case cases[] = {
        {"AFTER INSERT ON perio_values WHEN NEW.field = 'mobility' BEGIN "
         "UPDATE perio_values SET value = '1' WHERE rowid = NEW.rowid; END",
         {first + ": its values differ", first + ": the check of it in TO finds it altered"}},
        {"AFTER INSERT ON perio_changes WHEN NEW.seq = 2 AND NEW.exam_id = 1 BEGIN "
         "UPDATE perio_changes SET person = 'someone else' WHERE id = NEW.id; END",
         {first + ": change 2 differs: signer",
          first + ": the check of it in TO finds it altered"}},
        {"AFTER INSERT ON perio_changes WHEN NEW.seq = 1 AND NEW.exam_id = 1 BEGIN "
         "DELETE FROM perio_changes WHERE id = NEW.id; END",
         {first + ": change 1 is missing",
          first + ": " + std::to_string(made - 1) + " changes instead of " + std::to_string(made),
          first + ": the check of it in TO finds it altered"}},
        {"AFTER INSERT ON perio_exams WHEN NEW.id = 1 BEGIN "
         "UPDATE perio_exams SET examiner = 'x' WHERE id = NEW.id; END",
         {first + " by 'Dr. O'Brien \"Ann\"' is taken at '2024-05-06 07:08:09' by 'x' in TO"}},
        {"AFTER INSERT ON perio_exams WHEN NEW.id = 2 BEGIN "
         "INSERT INTO perio_exams (session_id, taken_at, examiner) "
         "VALUES (NEW.session_id, '2026-01-01 00:00:00', 'x'); END",
         {chart + ": 3 exams instead of 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        const std::filesystem::path to = dir / "to.db";
        std::filesystem::remove(to);
        {
            Database existing(to.string());
            existing.sqlite().exec(std::string("CREATE TRIGGER fault ") + c.trigger);
        }
        const CopyReport report = copy_charts(from.string(), to.string());
        EXPECT_FALSE(report.ok());
        EXPECT_EQ(report.differences, c.differences);
    }
}

// A file of a program from before the exams copies as before, with none; the
// copy has their tables, empty.
TEST_F(ServerCopyTest, AFileWithoutExamTablesCopiesWithNoExams) {
    // The tables that refer to the exams are dropped before the exams themselves.
    make_signed_charts(from);
    SQLite::Database(from.string(), SQLite::OPEN_READWRITE)
        .exec("DROP TABLE perio_changes; DROP TABLE perio_values; DROP TABLE perio_exams");
    const std::string before = read_bytes(from);
    for (const std::string& to : {(dir / "to.db").string(), server}) {
        SCOPED_TRACE(to);
        const CopyReport report = copy_charts(from.string(), to);
        ASSERT_TRUE(report.ok());
        EXPECT_EQ(report.charts, 2u);
        EXPECT_EQ(report.exams, 0u);
        // Missing exam tables must not affect the rest: the history and its records arrive as from
        // a file that has them.
        EXPECT_TRUE(same_dump(dump_records(to), dump_records(from.string())));
        EXPECT_EQ(verify_all(to), "The history of 2 charts is intact (6 changes).");
    }
    EXPECT_EQ(read_bytes(from), before);
    EXPECT_TRUE(SQLite::Database((dir / "to.db").string()).tableExists("perio_changes"));
    EXPECT_EQ(cluster.query_value(dbname, "SELECT count(*) FROM perio_exams"), "0");
}

// ---------------------------------------------------------------------------
// The program, run as a process.

TEST_F(ServerCopyTest, ProgramSaysWhatHappenedByItsExitStatus) {
    TempDir runs;
    make_fixture(from);
    const std::string to = (dir / "to.db").string();
    const std::string missing = (dir / "missing.db").string();
    const std::string old = (dir / "old.db").string();
    SQLite::Database(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
        .exec(test_support::OLD_LAYOUT_SQL);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string usage =
        "Usage: quorvel-copy FROM TO [--chart NAME]...\n"
        "Try 'quorvel-copy --help' for more information.\n";
    // The order matters, as the runs share TO. The first fills the file, so the second clashes
    // there; the third puts "long note" on the server, so the fourth clashes over this chart and
    // not over "many", which it names first. Status 0 means copied, 1 failed with TO unchanged,
    // and 2 wrong arguments, which are followed by the usage.
    const Case cases[] = {
        // Not a terminal: no progress line.
        {{from.string(), to}, 0, "Copied 7 charts with 1008 history rows; verified.\n", ""},
        {{from.string(), to, "--chart", "many"},
         1,
         "",
         "quorvel-copy: TO already holds 1 chart of the same name, so nothing was written: "
         "'many'\n"},
        {{"--chart=long note", from.string(), server},
         0,
         "Copied 1 charts with 2 history rows; verified.\n",
         ""},
        {{from.string(), server, "--chart", "many", "--chart", "long note"},
         1,
         "",
         "quorvel-copy: TO already holds 1 chart of the same name, so nothing was written: "
         "'long note'\n"},
        {{old, (dir / "new.db").string()},
         0,
         "Copied 1 charts with 0 history rows; verified.\n",
         "quorvel-copy: FROM has an earlier layout; it is left as it is and the copy has the "
         "current one\n"},
        {{missing, to}, 1, "", "quorvel-copy: FROM: " + missing + ": No such file or directory\n"},
        {{from.string(), "host=/nonexistent dbname=x"},
         1,
         "",
         "quorvel-copy: TO: the server refused the connection: connection to server on socket "
         "\"/nonexistent/.s.PGSQL.5432\" failed: No such file or directory\n"},
        {{from.string()}, 2, "", "quorvel-copy: FROM and TO are needed\n" + usage},
        {{from.string(), to, to}, 2, "", "quorvel-copy: too many arguments\n" + usage},
        {{from.string(), to, "--chart"},
         2,
         "",
         "quorvel-copy: --chart needs a chart name\n" + usage},
        {{"--verbose", from.string(), to},
         2,
         "",
         "quorvel-copy: unknown option '--verbose'\n" + usage},
        {{"--version"}, 0, "quorvel-copy " QUORVEL_VERSION "\n", ""},
    };
    for (const Case& c : cases) {
        const ProgramRun run = run_copy(runs, c.args);
        std::string args;
        for (const std::string& a : c.args) {
            args += " " + a;
        }
        EXPECT_EQ(run.status, c.status) << args;
        EXPECT_EQ(run.out, c.out) << args;
        EXPECT_EQ(run.err, c.err) << args;
    }
    const ProgramRun help = run_copy(runs, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: quorvel-copy FROM TO [--chart NAME]...\n", 0), 0u);
    EXPECT_TRUE(help.err.empty());
    // None of the later runs may have altered the file that the first one made.
    EXPECT_TRUE(same_dump(dump_file(from), dump_file(to)));
}

// A disk that fills at TO fails the copy with one line and leaves TO as it
// was: no new file, an existing one with its bytes, nothing left beside it.
TEST_F(CopyTest, AFullDiskAtToFailsCleanly) {
    make_fixture(from);
    TempDir runs;
    // A case without `fill` runs out of room while it copies: the long note alone is 325,000 bytes
    // and is stored as a note, as a label and inside a snapshot, far more than 512 KB together.
    // The other cases leave no room from the start.
    const struct {
        const char* name;
        const char* options;
        bool existing;
        void (*fill)(const std::filesystem::path&);
        bool no_file_made;  // else SQLite's own line for a full disk
    } cases[] = {
        {"no inode left", "size=4m,nr_inodes=16,mode=0700", false, test_support::take_every_inode,
         true},
        {"no block left", "size=256k,mode=0700", false, test_support::take_every_block, false},
        {"full in the middle", "size=512k,mode=0700", false, nullptr, false},
        {"no block left, existing", "size=256k,mode=0700", true, test_support::take_every_block,
         false},
        {"full in the middle, existing", "size=512k,mode=0700", true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path at = dir / c.name;
        const SmallDisk disk(at, c.options);
        // Mounting a tmpfs needs rights that not every machine gives, and without it no disk can
        // be filled.
        if (!disk.mounted()) {
            GTEST_SKIP() << "this machine does not let the test mount a tmpfs ("
                         << std::strerror(disk.error()) << "), and a full disk needs one";
        }
        const std::filesystem::path to = at / "backup.db";
        if (c.existing) {
            Database(to.string()).get_or_create_session("own");
        }
        if (c.fill) {
            c.fill(at);
        }
        // Listed after the disk was filled, so the files used for filling belong to the expected
        // names.
        const std::vector<std::string> names = names_in(at);
        const std::string before = c.existing ? read_bytes(to) : "";

        const ProgramRun run = run_copy(runs, {from.string(), to.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.no_file_made ? "quorvel-copy: TO: cannot make a file beside " +
                                                to.string() + ": No space left on device\n"
                                          : "quorvel-copy: database or disk is full\n");
        EXPECT_EQ(names_in(at), names);
        if (c.existing) {
            // Compared inside EXPECT_TRUE so that a failure does not print the bytes of both
            // files.
            EXPECT_TRUE(read_bytes(to) == before);
        }
    }
}

TEST_F(CopyTest, ProgressLineOnATerminalOnly) {
    make_fixture(from);
    const std::string to = (dir / "to.db").string();
    int master = -1;
    // The child gets a new terminal as its input and output, so the program draws its progress
    // line as it would for a user.
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(QUORVEL_COPY_BINARY, QUORVEL_COPY_BINARY, from.c_str(), to.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    char buffer[4096];
    // Reads before waiting for the child, which would block once the terminal's buffer was full.
    // On Linux the read fails with an error, rather than giving 0, when the child has closed its
    // side; both end the loop.
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
        screen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Drawn at the start and at the last row, then wiped before the result.
    EXPECT_NE(screen.find("\r\033[K  0%  0/1008 rows  0.0 MB"), std::string::npos) << screen;
    // A carriage return followed by ESC [K wipes the line before the next text is drawn over it.
    // The terminal turns each newline into "\r\n", which is why the result ends so.
    EXPECT_NE(screen.find("100%  1008/1008 rows  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" MB/s  0:00 left\r\033[KCopied 7 charts with 1008 history rows; "
                          "verified.\r\n"),
              std::string::npos)
        << screen;
}

// A FROM server asking for a password that none was given for: quorvel-copy asks
// on the terminal, naming whose password and where, with the echo off, asks
// again after a wrong one, and copies with the right one.
TEST_F(ServerCopyTest, APasswordTheServerAsksForIsTypedUnseenOnTheTerminal) {
    {
        ServerStore store(server);
        const auto id = store.get_or_create_session("a");
        // One merged save gives the chart one marking and one history row, the figures in the
        // final message.
        store.save_merged(id, {}, make_map({{"upper_tooth_1", tooth("milk")}}), std::string("U1"));
    }
    cluster.grant_table_access(dbname, PgCluster::PASSWORD_ROLE);
    const std::string from_server = cluster.conninfo(dbname, PgCluster::PASSWORD_ROLE);
    const std::string to = (dir / "to.db").string();
    const std::string wrong = "wrong-Secret-93";
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // libpq would take a password from PGPASSWORD or from the password file without asking, so the
    // child removes the one and points the other to a path that does not exist.
    if (child == 0) {
        ::unsetenv("PGPASSWORD");
        ::setenv("PGPASSFILE", "/nonexistent/pgpass", 1);
        ::execl(QUORVEL_COPY_BINARY, QUORVEL_COPY_BINARY, from_server.c_str(), to.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    // Reads until `text` has been shown `times` times in all, or the end.
    const auto shown = [&](const std::string& text, int times) {
        // Counts over everything read so far, so the second prompt is awaited with 2 and not with
        // 1. Counting comes before reading, as one read may already have brought the text.
        const auto count = [&] {
            int n = 0;
            for (std::size_t at = screen.find(text); at != std::string::npos;
                 at = screen.find(text, at + 1)) {
                ++n;
            }
            return n;
        };
        char buffer[4096];
        while (count() < times) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            screen.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    };
    const std::string prompt =
        "Password for FROM (role " + quorvel::quoted(PgCluster::PASSWORD_ROLE) + " on " +
        cluster.socket_dir() + ":5432, database " + quorvel::quoted(dbname) + "): ";
    ASSERT_TRUE(shown(prompt, 1)) << screen;
    // Both ends of a pseudo-terminal share their settings, so the parent can see here what the
    // program has set. The echo must be off by the time the prompt appears, or what is typed right
    // after it would show.
    termios typing{};
    ASSERT_EQ(::tcgetattr(master, &typing), 0);
    EXPECT_FALSE(typing.c_lflag & ECHO);
    ASSERT_EQ(::write(master, (wrong + "\n").data(), wrong.size() + 1),
              static_cast<ssize_t>(wrong.size() + 1));
    ASSERT_TRUE(shown(prompt, 2)) << screen;
    EXPECT_NE(screen.find("quorvel-copy: FROM: the password was not accepted"), std::string::npos)
        << screen;
    const std::string right = std::string(PgCluster::PASSWORD) + "\n";
    ASSERT_EQ(::write(master, right.data(), right.size()), static_cast<ssize_t>(right.size()));
    // The program does not write this character, so the call reads until the child closes its side
    // and returns false, which is expected.
    shown("\x01", 1);  // to the end
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("Copied 1 charts with 1 history rows; verified."), std::string::npos)
        << screen;
    // Neither password may appear on the screen, not in an echo and not in the message about the
    // wrong one.
    EXPECT_EQ(screen.find(wrong), std::string::npos) << screen;
    EXPECT_EQ(screen.find(PgCluster::PASSWORD), std::string::npos) << screen;
}

// Marks two charts for ever, each change with its history row in one
// transaction, as the server store's merged save writes it.
[[noreturn]] void keep_marking(const std::string& where) {
    try {
        if (is_connection_string(where)) {
            ServerStore store(where);
            const std::int64_t ids[] = {store.get_or_create_session("busy 1"),
                                        store.get_or_create_session("busy 2")};
            // `base` keeps for each chart what the last save returned, because a merged save needs
            // the state it started from. n % 2 changes between the two charts, so a copy that read
            // them at different moments could be caught.
            AnnotationMap base[2];
            for (int n = 0;; ++n) {
                AnnotationMap mine = base[n % 2];
                mine.put("upper_tooth_" + std::to_string(n % 16 + 1),
                         tooth("permanent", "change " + std::to_string(n)));
                base[n % 2] =
                    store.save_merged(ids[n % 2], base[n % 2], mine, "change " + std::to_string(n));
            }
        }
        // Waits up to 10 s for a lock, so a copy reading the file does not make the marking stop.
        SQLite::Database db(where, SQLite::OPEN_READWRITE, 10000);
        AnnotationMap maps[2];
        for (int n = 0;; ++n) {
            // The charts "busy 1" and "busy 2" are the first in a new file and have the ids 1 and
            // 2.
            const std::int64_t id = n % 2 + 1;
            AnnotationMap& map = maps[n % 2];
            map.put("lower_tooth_" + std::to_string(n % 16 + 1),
                    tooth("milk", "change " + std::to_string(n)));
            // IMMEDIATE takes the write lock at the start, so the transaction cannot fail later
            // while turning a read lock into a write lock.
            db.exec("BEGIN IMMEDIATE");
            SQLite::Statement clear(db, "DELETE FROM chart_annotations WHERE session_id = ?");
            clear.bind(1, id);
            clear.exec();
            for (const auto& [key, a] : map) {
                SQLite::Statement insert(db,
                                         "INSERT INTO chart_annotations (session_id, item_key, "
                                         "item_type, status, note) VALUES (?, ?, ?, ?, ?)");
                insert.bind(1, id);
                insert.bind(2, key);
                insert.bind(3, a.item_type);
                insert.bind(4, a.status);
                insert.bind(5, a.note);
                insert.exec();
            }
            SQLite::Statement history(db,
                                      "INSERT INTO chart_history (session_id, action_label, "
                                      "snapshot_json) VALUES (?, 'change', ?)");
            history.bind(1, id);
            // The snapshot is made from the very map whose markings were just inserted, in the
            // same transaction. This is the rule that the test checks in each copy.
            history.bind(2, snapshot_text(map));
            history.exec();
            db.exec("COMMIT");
        }
    } catch (const std::exception& e) {
        // Reached only by an exception, as both loops run without end. The parent notices it by
        // the process being gone.
        std::fprintf(stderr, "marking stopped: %s\n", e.what());
    }
    ::_exit(1);
}

// Each copy is one moment's state of FROM: every chart's newest snapshot is
// the markings copied with it, however busy FROM is.
TEST_F(ServerCopyTest, CopyWhileAnotherProcessMarksIsOneMoment) {
    // Both charts made before the marking starts, so that a copy never finds
    // a server without its tables.
    {
        Database db(from.string());
        ServerStore store(server);
        for (const char* name : {"busy 1", "busy 2"}) {
            db.get_or_create_session(name);
            store.get_or_create_session(name);
        }
    }
    for (const std::string& source : {from.string(), server}) {
        // The stores above are closed by now, so the child shares no connection with the parent
        // and opens its own.
        const pid_t marker = ::fork();
        ASSERT_GE(marker, 0);
        if (marker == 0) {
            keep_marking(source);
        }
        // Until both charts have history: the first copy must find some.
        for (bool marked = false; !marked;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A file that is being written may refuse the read for a moment; such a failure just
            // means another try after the next pause.
            try {
                const std::string sql = "SELECT count(DISTINCT session_id) FROM chart_history";
                marked = (is_connection_string(source)
                              ? cluster.query_value(dbname, sql)
                              : SQLite::Database(source).execAndGet(sql).getString()) == "2";
            } catch (const std::exception&) {
            }
        }
        // first_rows comes from the first copy and last_rows from the last of the eight. A higher
        // last number proves that FROM was being written while the copies ran.
        std::size_t first_rows = 0, last_rows = 0;
        for (int n = 0; n < 8; ++n) {
            const std::filesystem::path to = dir / ("copy" + std::to_string(n) + ".db");
            std::filesystem::remove(to);
            const CopyReport report = copy_charts(source, to.string());
            ASSERT_TRUE(report.ok()) << source;
            (n == 0 ? first_rows : last_rows) = report.history_rows;
            Database copy(to.string());
            for (const std::int64_t id : {1, 2}) {
                const std::vector<HistoryEntry> entries = copy.get_history_entries(id);
                ASSERT_FALSE(entries.empty()) << source;
                // entries[0] is the newest change. Had the copy read markings and history at
                // different moments, a save in between would make the two differ.
                EXPECT_EQ(copy.load_annotations(id), copy.load_history_snapshot(entries[0].id))
                    << source << ", copy " << n << ", chart " << id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int status = 0;
        // With WNOHANG a result of 0 means that the process still runs. Had it stopped early, the
        // copies would have been taken from a FROM at rest.
        EXPECT_EQ(::waitpid(marker, &status, WNOHANG), 0) << "the marking process stopped";
        ::kill(marker, SIGKILL);
        ::waitpid(marker, &status, 0);
        EXPECT_GT(last_rows, first_rows) << source << ": nothing was marked meanwhile";
    }
}

// Killed at any moment, the program leaves TO as it was or holding the whole
// verified copy: a new file appears whole or not at all, an existing one gains
// every chart or none.
TEST_F(CopyTest, KilledAtAnyMomentLeavesToAsItWasOrWhole) {
    make_fixture(from);
    const Dump whole = dump_file(from);
    const std::filesystem::path existing = dir / "existing.db";
    Database(existing.string()).get_or_create_session("own");
    const std::string existing_before = read_bytes(existing);

    // How long one whole copy takes here, to spread the kills over it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_copy(dir, {from.string(), (dir / "timed.db").string()}).status, 0);
    const auto duration = std::chrono::steady_clock::now() - start;
    std::filesystem::remove(dir / "timed.db");

    constexpr int KILLS = 50;
    int as_it_was = 0, complete = 0;
    for (int n = 0; n < KILLS; ++n) {
        const bool to_new = n % 2 == 0;
        const std::filesystem::path to = to_new ? dir / "new" / "copy.db" : dir / "to.db";
        std::filesystem::remove_all(dir / "new");
        // Restores the existing TO before each kill, so each one begins with the same bytes.
        std::filesystem::copy_file(existing, dir / "to.db",
                                   std::filesystem::copy_options::overwrite_existing);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            ::execl(QUORVEL_COPY_BINARY, QUORVEL_COPY_BINARY, from.c_str(), to.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Spreads the kills evenly from the start to beyond the usual end: n = 0 waits not at all,
        // n = 25 for 0.6 and n = 49 for about 1.18 of the measured time. Even numbers write a new
        // file and odd ones the existing one.
        std::this_thread::sleep_for(duration * 1.2 * n / KILLS);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        if (to_new) {
            // A new file needs no recovery before it is looked at: it is either absent or must
            // already be whole.
            if (!std::filesystem::exists(to)) {
                ++as_it_was;
                continue;
            }
            ++complete;
            EXPECT_TRUE(same_dump(dump_file(to), whole)) << "kill " << n;
        } else {
            // What a killed writer left in the journal is rolled back by the
            // next connection that may write.
            {
                SQLite::Database recover(to.string(), SQLite::OPEN_READWRITE);
                // Opening alone does not touch the file; this first read makes SQLite find the
                // journal and roll it back. Only then can the bytes be compared, and dump_file,
                // being read-only, could not do it.
                recover.execAndGet("SELECT count(*) FROM chart_sessions");
            }
            if (read_bytes(to) == existing_before) {
                ++as_it_was;
                continue;
            }
            Dump got;
            for (std::string& line : dump_file(to)) {
                // Leaves out TO's own chart, which has no markings and no history and so takes one
                // line. What remains must be FROM's charts, all of them.
                if (line.rfind("chart T3:own ", 0) != 0) {
                    got.push_back(std::move(line));
                }
            }
            EXPECT_TRUE(same_dump(got, whole)) << "kill " << n;
            ++complete;
        }
    }
    EXPECT_EQ(as_it_was + complete, KILLS);
    RecordProperty("as_it_was", as_it_was);
    RecordProperty("complete", complete);
    std::printf("kills %d: TO as it was %d, TO whole %d\n", KILLS, as_it_was, complete);
}

// A chart whose history holds about 40 MB: long enough to read that a copy is
// still reading it when it is seen under way.
void make_large_history(const std::filesystem::path& path) {
    Database db(path.string());
    const std::int64_t id = db.get_or_create_session("large");
    db.sqlite().exec("BEGIN");
    SQLite::Statement insert(db.sqlite(),
                             "INSERT INTO chart_history (session_id, action_label, snapshot_json) "
                             "VALUES (?, 'row', ?)");
    for (int n = 0; n < 4000; ++n) {
        insert.bind(1, id);
        // 4,000 rows of 10,000 characters make 40,000,000 bytes. These rows are written without a
        // record.
        insert.bind(2, std::string(10000, static_cast<char>('a' + n % 26)));
        insert.exec();
        insert.reset();
    }
    db.sqlite().exec("COMMIT");
}

// Stopped by a signal in the middle of a copy to a new file, the program
// removes what it wrote under a temporary name (and a folder it made) and ends
// by that signal.
TEST_F(CopyTest, StoppedByASignalLeavesNothingAndEndsByTheSignal) {
    make_large_history(from);
    const struct {
        int signal_number;
        bool folder_made;  // else TO's folder exists already
    } cases[] = {{SIGTERM, true}, {SIGINT, false}, {SIGHUP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        const std::filesystem::path folder = dir / (c.folder_made ? "made" : "existing");
        std::filesystem::remove_all(folder);
        if (!c.folder_made) {
            std::filesystem::create_directory(folder);
        }
        const std::filesystem::path to = folder / "copy.db";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As from a terminal: each signal's default action, none blocked.
            sigset_t none;
            // The set of blocked signals and the signals being ignored are both kept by exec. A
            // test started in the background or under nohup could pass them on, and the program
            // would then not be stopped by the signal sent below.
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const int s : {SIGTERM, SIGINT, SIGHUP}) {
                ::signal(s, SIG_DFL);
            }
            std::freopen("/dev/null", "w", stdout);
            std::freopen((dir / "stderr").c_str(), "w", stderr);
            ::execl(QUORVEL_COPY_BINARY, QUORVEL_COPY_BINARY, from.c_str(), to.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Under way: the new file is there under its temporary name. FROM is
        // then held, so that the copy cannot read on and finish meanwhile:
        // its reading of the history waits.
        const auto under_way = [&folder] {
            // The error code keeps the listing from throwing while the folder does not exist yet:
            // the program makes it itself in some cases, and the loop then simply finds nothing.
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
                if (entry.path().filename().string()[0] == '.') {
                    return true;
                }
            }
            return false;
        };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int status = 0;
        bool seen = false;
        // Ends when the temporary file is seen, when the child has ended, or after two minutes.
        // Looking each millisecond matters, as the copy must be caught before it is through.
        while (!(seen = under_way()) && ::waitpid(child, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Waits up to a minute for the lock, since the copy may be in the middle of a read. Once
        // it is held, the copy's next read has to wait.
        SQLite::Database hold(from.string(), SQLite::OPEN_READWRITE, 60000);
        hold.exec("BEGIN EXCLUSIVE");
        // Asked again after the lock is held, because the copy could have ended between being seen
        // and being stopped. From here on it cannot finish on its own.
        if (!seen || ::waitpid(child, &status, WNOHANG) != 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << (seen ? "the copy ended before it could be stopped"
                            : "no sign of the copy under way")
                   << " (status " << status << "): " << read_bytes(dir / "stderr");
        }
        ::kill(child, c.signal_number);
        // The lock is given back only after the child has ended, so the program must clean up and
        // stop while its reading is still blocked.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        hold.exec("ROLLBACK");
        EXPECT_TRUE(WIFSIGNALED(status));
        // The program must end by the signal itself and not by an exit status, so that whoever
        // started it can tell that it was stopped.
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal_number);
        if (c.folder_made) {
            // A folder that the program made goes with the file; one that was there before stays
            // and must be empty.
            EXPECT_FALSE(std::filesystem::exists(folder));
        } else {
            EXPECT_EQ(names_in(folder), std::vector<std::string>());
        }
    }
}

}  // namespace
}  // namespace quorvel
