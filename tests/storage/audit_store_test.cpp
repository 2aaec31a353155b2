// The audit records on both stores: written with every history row, checked
// against the rows, and on the server out of any client's reach.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/pqxx>

#include "old_layout.h"
#include "pg_cluster.h"
#include "records.h"
#include "storage/audit.h"
#include "storage/database.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::PgCluster;
using test_support::TempDir;
using test_support::tooth;

// Each side opens a Database on its store and runs plain SQL beside it, as
// another program (or the store's owner) would.
struct FileSide {
    // Compile-time flag: it names the typed tests and lets one test body pick the SQL dialect with
    // if constexpr.
    static constexpr bool SERVER = false;
    std::unique_ptr<Database> open() { return std::make_unique<Database>(path()); }
    // Runs through a connection of its own, not the program's. OPEN_CREATE matters where the
    // upgrade test builds an old store before any Database has been opened on the path.
    void exec(const std::string& sql) {
        SQLite::Database other(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec(sql);
    }
    // A row of a program that knows only the three tables.
    void add_outside_row(std::int64_t session_id) {
        // A plain insert is enough here, because nothing inside the file signs rows: a record
        // appears only when the program writes one beside the row.
        exec("INSERT INTO chart_history (session_id, action_label, snapshot_json) VALUES (" +
             std::to_string(session_id) + ", 'outside', '{}')");
    }
    // The person the store records for this process.
    std::string person() const { return local_signer().person; }
    std::string path() const { return (tmp / "quorvel.db").string(); }

    TempDir tmp;
};

struct ServerSide {
    static constexpr bool SERVER = true;
    // Every call makes a new Database on the same server database, so tests can hold several at
    // once under different roles. The superuser is the default because the first open makes the
    // schema.
    std::unique_ptr<Database> open(const char* role = PgCluster::SUPERUSER) {
        return std::make_unique<Database>(
            Database::OnServer{PgCluster::shared().conninfo(dbname, role), ""});
    }
    void exec(const std::string& sql) { PgCluster::shared().exec(dbname, sql); }
    // The superuser can pass the trigger by; a client cannot.
    void add_outside_row(std::int64_t session_id) {
        // With session_replication_role set to replica, ordinary triggers do not fire, so the row
        // gets no record. SET LOCAL ends with the COMMIT, so this bypass covers this one insert
        // and later rows are signed again.
        exec(
            "BEGIN; SET LOCAL session_replication_role = replica; "
            "INSERT INTO chart_history (session_id, action_label, snapshot_json) VALUES (" +
            std::to_string(session_id) + ", 'outside', '{}'); COMMIT");
    }
    // On the server the signer is the database role of the connection, not the login of the
    // process, so this holds for the default role of open() only.
    std::string person() const { return PgCluster::SUPERUSER; }

    // The cluster is shared but the database is made anew for each side, which is what lets the
    // tests count on ids starting at 1.
    std::string dbname = PgCluster::shared().create_database();
};

// A chart "c" (id 1) with four saves: history rows 1 to 4.
template <typename Side>
std::unique_ptr<Database> four_saves(Side& side) {
    // Needs a fresh store: the tampering SQL and the tests name chart 1 and rows 1 to 4 literally,
    // so the id is checked here before anything builds on it.
    auto db = side.open();
    const std::int64_t id = db->get_or_create_session("c");
    EXPECT_EQ(id, 1);
    AnnotationMap base;
    for (int n = 1; n <= 3; ++n) {
        // Each round edits a copy of the last stored state and hands both to save_merged, as a
        // client without rivals would. The returned map is the next base: round 2 starts with
        // tooth 1 and adds tooth 2, labelled "Marked tooth 2".
        AnnotationMap mine = base;
        mine.put("upper_tooth_" + std::to_string(n), tooth("milk"));
        base = db->save_merged(id, base, mine, "Marked tooth " + std::to_string(n)).stored;
    }
    // The fourth row comes by the other way in, a history entry without a merge, so both writing
    // paths are covered by the tests that use this chart.
    db->add_history_entry(id, base, "Restored from history");
    return db;
}

template <typename Side>
class AuditStore : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each test starts with its own empty store.
    Side side;
};

struct SideNames {
    template <typename T>
    static std::string GetName(int) {
        // Gives the suites readable names, AuditStore/File and AuditStore/Server, in place of bare
        // type indexes.
        return T::SERVER ? "Server" : "File";
    }
};
using Sides = ::testing::Types<FileSide, ServerSide>;
TYPED_TEST_SUITE(AuditStore, Sides, SideNames);

TYPED_TEST(AuditStore, EverySaveIsSignedAndChained) {
    auto db = four_saves(this->side);
    const std::vector<HistoryEntry> rows = db->get_history_entries(1);
    ASSERT_EQ(rows.size(), 4u);
    const auto records = db->get_history_audit(1);
    ASSERT_EQ(records.size(), 4u);
    // The first record has no predecessor and must say 0; after that each record must name the
    // history row before it.
    std::int64_t previous = 0;
    for (std::size_t n = 0; n < 4; ++n) {
        // Entries come newest first, so n = 0 reads rows[3], the row with id 1, and n = 3 reads
        // rows[0]. That way seq can be compared with n + 1.
        const HistoryEntry& row = rows[3 - n];  // oldest first
        const AuditRecord& r = records.at(row.id);
        EXPECT_EQ(r.session_id, 1);
        EXPECT_EQ(r.seq, static_cast<std::int64_t>(n + 1));
        EXPECT_EQ(r.previous_id, previous);
        EXPECT_EQ(r.signer.person, this->side.person());
        EXPECT_EQ(r.signer.workstation, local_signer().workstation);
        EXPECT_EQ(r.signer.client_address, "");  // a Unix socket, or a file
        // The record's time must equal the row's own. Two separate clock readings could differ and
        // would make this fail.
        EXPECT_EQ(r.recorded_at, row.edited_at);
        previous = row.id;
    }
    const ChainCheck check = db->verify_history(1);
    EXPECT_EQ(check.chart_name, "c");
    EXPECT_EQ(check.changes, 4u);
    EXPECT_FALSE(check.fault);

    // last_change must agree with the newest entry of the list, which is rows[0].
    const std::optional<AuditRecord> last = db->last_change(1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->history_id, rows[0].id);
    EXPECT_EQ(last->recorded_at, rows[0].edited_at);
    EXPECT_EQ(last->signer.person, this->side.person());
    // A chart that exists but has no history gives an empty optional, not an error or a blank
    // record.
    EXPECT_FALSE(db->last_change(db->get_or_create_session("empty")));
}

// What someone with the store's own rights does behind the program's back, and
// what the check then says first.
struct Tampering {
    const char* name;
    const char* sql;  // both stores understand it
    // Altered names the row whose content no longer fits its hash. Removed names the next
    // surviving row, since the lost one cannot be shown.
    ChainFault::Kind kind;
    std::int64_t at;  // 0: the end
};

// The ids rest on four_saves. Take "middle row removed": row 2 goes, row 3's record still names 2
// as its predecessor, so the fault is Removed at 3. When row 4 goes, no later row is left to point
// at and the fault is at 0. Moving row 2 to another chart looks like a removal from this one, so
// it also gives Removed at 3.
const Tampering TAMPERINGS[] = {
    {"label", "UPDATE chart_history SET action_label = 'Marked tooth 9' WHERE id = 2",
     ChainFault::Kind::Altered, 2},
    {"label made null", "UPDATE chart_history SET action_label = NULL WHERE id = 3",
     ChainFault::Kind::Altered, 3},
    {"snapshot", "UPDATE chart_history SET snapshot_json = '{}' WHERE id = 2",
     ChainFault::Kind::Altered, 2},
    {"time", "UPDATE chart_history SET edited_at = '2001-02-03 04:05:06' WHERE id = 1",
     ChainFault::Kind::Altered, 1},
    {"person", "UPDATE chart_history_audit SET person = 'someone else' WHERE history_id = 3",
     ChainFault::Kind::Altered, 3},
    {"moved to another chart", "UPDATE chart_history SET session_id = 2 WHERE id = 2",
     ChainFault::Kind::Removed, 3},
    {"middle row removed", "DELETE FROM chart_history WHERE id = 2", ChainFault::Kind::Removed, 3},
    {"middle row removed with its record",
     "DELETE FROM chart_history WHERE id = 3; DELETE FROM chart_history_audit WHERE history_id = 3",
     ChainFault::Kind::Removed, 4},
    {"last row removed", "DELETE FROM chart_history WHERE id = 4", ChainFault::Kind::Removed, 0},
    {"two rows swapped",
     "UPDATE chart_history SET snapshot_json = CASE id "
     "WHEN 2 THEN (SELECT snapshot_json FROM chart_history WHERE id = 3) "
     "ELSE (SELECT snapshot_json FROM chart_history WHERE id = 2) END, action_label = CASE id "
     "WHEN 2 THEN 'Marked tooth 3' ELSE 'Marked tooth 2' END WHERE id IN (2, 3)",
     ChainFault::Kind::Altered, 2},
};

TYPED_TEST(AuditStore, CheckFindsEachAlteration) {
    for (const Tampering& t : TAMPERINGS) {
        SCOPED_TRACE(t.name);
        // Each case needs an untouched store, so it makes its own side rather than using the
        // fixture's, which would carry the damage of the case before.
        TypeParam side;
        auto db = four_saves(side);
        // The case that moves a row to another chart needs a second chart to move it to.
        db->get_or_create_session("d");  // id 2 on the file; ids are not reused
        // The store changes behind an open Database, so the check has to read the rows again and
        // cannot lean on what the program wrote earlier.
        side.exec(t.sql);
        const ChainCheck check = db->verify_history(1);
        EXPECT_EQ(check.chart_name, "c");
        // An ASSERT, because the lines below dereference the fault. It ends the whole test, so the
        // cases after a missed alteration do not run.
        ASSERT_TRUE(check.fault);
        EXPECT_EQ(check.fault->kind, t.kind);
        EXPECT_EQ(check.fault->history_id, t.at);
        // With 0 there is no row to compare with. Otherwise the fault must describe the row as it
        // now stands: after the "label" case it carries 'Marked tooth 9', and after "label made
        // null" an empty optional.
        if (t.at != 0) {
            const std::vector<HistoryEntry> rows = db->get_history_entries(1);
            const auto row = std::find_if(rows.begin(), rows.end(),
                                          [&](const HistoryEntry& e) { return e.id == t.at; });
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(check.fault->edited_at, row->edited_at);
            EXPECT_EQ(check.fault->action_label, row->action_label);
        }
    }
}

// A program that knows only the three tables goes on working with the store; its
// rows have no record and the check names the first one. The program's next
// record chains on its own last one.
TYPED_TEST(AuditStore, RowsWrittenWithoutTheProgramAreAdded) {
    auto db = four_saves(this->side);
    this->side.add_outside_row(1);
    db->add_history_entry(1, AnnotationMap{}, "after");
    const std::vector<HistoryEntry> rows = db->get_history_entries(1);
    // Newest first: rows[0] is "after", rows[1] is the outside row and rows[2] is the fourth save.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[1].action_label, std::optional<std::string>("outside"));
    const auto records = db->get_history_audit(1);
    EXPECT_EQ(records.count(rows[1].id), 0u);
    // The outside row is stepped over. The sixth row is signed with seq 5 and names row 4 as its
    // predecessor, because the chain links records and not neighbouring rows.
    EXPECT_EQ(records.at(rows[0].id).previous_id, rows[2].id);
    EXPECT_EQ(records.at(rows[0].id).seq, 5);

    const ChainCheck check = db->verify_history(1);
    ASSERT_TRUE(check.fault);
    EXPECT_EQ(check.fault->kind, ChainFault::Kind::Added);
    EXPECT_EQ(check.fault->history_id, rows[1].id);
    EXPECT_EQ(check.fault->action_label, std::optional<std::string>("outside"));

    // Removing the outside row leaves a chain that holds.
    this->side.exec("DELETE FROM chart_history WHERE id = " + std::to_string(rows[1].id));
    // This works because no record ever mentioned the outside row: its removal leaves no gap in
    // seq or previous_id.
    EXPECT_FALSE(db->verify_history(1).fault);

    this->side.add_outside_row(1);
    // Now the newest row is an unsigned one. last_change still reports it, with an empty person,
    // and does not fall back to the last signed row.
    const std::optional<AuditRecord> last = db->last_change(1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->signer.person, "");
}

TYPED_TEST(AuditStore, EveryChartInTheChoosersOrder) {
    auto db = this->side.open();
    // "Alpha" is created second but expected first, so the result cannot simply follow the order
    // of creation.
    for (const char* name : {"beta", "Alpha", "gamma"}) {
        const std::int64_t id = db->get_or_create_session(name);
        db->add_history_entry(id, AnnotationMap{}, std::string("first of ") + name);
        // Two entries in each of three charts give the 6 changes in the text below.
        db->add_history_entry(id, AnnotationMap{}, std::string("second of ") + name);
    }
    std::vector<ChainCheck> checks = db->verify_all_histories();
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].chart_name, "Alpha");
    EXPECT_EQ(checks[1].chart_name, "beta");
    EXPECT_EQ(checks[2].chart_name, "gamma");
    EXPECT_EQ(describe_checks(checks), "The history of 3 charts is intact (6 changes).");

    // Damages one row in each of two charts, the first row of beta and the second of gamma, and
    // leaves Alpha whole.
    this->side.exec(
        "UPDATE chart_history SET snapshot_json = '{\"x\": 1}' "
        "WHERE action_label IN ('second of gamma', 'first of beta')");
    checks = db->verify_all_histories();
    const std::string text = describe_checks(checks);
    EXPECT_NE(text.find("\u201cbeta\u201d"), std::string::npos) << text;
    EXPECT_NE(text.find("(first of beta) is not the one recorded."), std::string::npos) << text;
    // The text names only the first faulty chart, but the checks themselves still hold gamma's
    // fault.
    EXPECT_TRUE(checks[2].fault);
}

// The rows of a store made before the records are sealed when the records'
// table is made: not shown as added outside, and still checked afterwards.
TYPED_TEST(AuditStore, OlderRowsAreSealedAtTheUpgrade) {
    // The old tables have to be built by hand before the program's first open, since that open is
    // the upgrade under test. The column types differ between the stores, hence two scripts. Both
    // must leave a chart 'old' with id 1.
    if constexpr (TypeParam::SERVER) {
        this->side.exec(
            "CREATE TABLE chart_sessions (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY "
            "KEY, session_name text UNIQUE NOT NULL, created_at timestamptz DEFAULT "
            "CURRENT_TIMESTAMP);"
            "CREATE TABLE chart_history (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
            "session_id bigint NOT NULL, edited_at timestamptz DEFAULT CURRENT_TIMESTAMP, "
            "action_label text, snapshot_json text NOT NULL);"
            "INSERT INTO chart_sessions (session_name) VALUES ('old')");
    } else {
        this->side.exec(std::string(test_support::OLD_LAYOUT_SQL) +
                        "CREATE TABLE chart_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "session_id INTEGER NOT NULL, edited_at DATETIME DEFAULT "
                        "CURRENT_TIMESTAMP, action_label TEXT, snapshot_json TEXT NOT NULL)");
    }
    // The second chart gets id 2. The rows are interleaved on purpose for the checks below: ids 1
    // and 3 belong to chart 1 and id 2 to chart 2, with one null label among them.
    this->side.exec(
        "INSERT INTO chart_sessions (session_name) VALUES ('later');"
        "INSERT INTO chart_history (session_id, edited_at, action_label, snapshot_json) VALUES "
        "(1, '2020-01-01 10:00:00', 'one', '{}'), (2, '2020-01-01 10:00:01', NULL, '{}'), "
        "(1, '2020-01-01 10:00:02', 'two', '{\"a\": 1}')");
    // Opening makes the records' table and seals the three rows.
    auto db = this->side.open();
    EXPECT_EQ(db->find_session("old"), std::optional<std::int64_t>(1));
    const auto records = db->get_history_audit(1);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(1).seq, 1);
    EXPECT_EQ(records.at(3).seq, 2);
    // Sealing numbers each chart by itself: row 3 is the second change of chart 1 and chains on
    // row 1, not on row 2, which lies between them but belongs to the other chart.
    EXPECT_EQ(records.at(3).previous_id, 1);
    // A sealed row carries no signer, so it is not credited to whoever ran the upgrade.
    EXPECT_EQ(records.at(3).signer.person, "");
    EXPECT_EQ(records.at(3).signer.workstation, "");
    EXPECT_EQ(db->get_history_audit(2).at(2).seq, 1);

    // The new row gets id 4. Chart 1 then has three changes and chart 2 has one, which makes the 4
    // in the text.
    db->add_history_entry(1, AnnotationMap{}, "three");
    EXPECT_EQ(describe_checks(db->verify_all_histories()),
              "The history of 2 charts is intact (4 changes).");
    EXPECT_EQ(db->get_history_audit(1).at(4).previous_id, 3);

    // A second open seals nothing again.
    db = this->side.open();
    // Two sealed records and one signed one. More would mean that the second open had sealed rows
    // which already had records.
    EXPECT_EQ(db->get_history_audit(1).size(), 3u);
    // Sealing protects old rows from then on: a change to row 1 after the upgrade is found like
    // any other.
    this->side.exec("UPDATE chart_history SET action_label = 'uno' WHERE id = 1");
    ASSERT_TRUE(db->verify_history(1).fault);
    EXPECT_EQ(db->verify_history(1).fault->kind, ChainFault::Kind::Altered);
}

// The record goes with its row: a save whose record cannot be written stores the
// chart without the row, as for any failing history row.
TEST(AuditFile, RowAndRecordTogetherOrNeither) {
    FileSide side;
    auto db = side.open();
    const std::int64_t id = db->get_or_create_session("c");
    // Written before the trigger exists, so there is one good row and record to compare with
    // afterwards.
    db->add_history_entry(id, AnnotationMap{}, "before");
    side.exec(
        "CREATE TRIGGER no_records BEFORE INSERT ON chart_history_audit "
        "BEGIN SELECT RAISE(ABORT, 'no records'); END");
    AnnotationMap mine;
    mine.put("upper_tooth_1", tooth("milk"));
    // The two calls fail differently. save_merged has a chart to keep, so it stores that and
    // reports the lost row in history_failure; add_history_entry has nothing else to save, so it
    // throws.
    const MergedSave saved = db->save_merged(id, AnnotationMap{}, mine, "mark");
    EXPECT_TRUE(saved.history_failure);
    EXPECT_EQ(db->load_annotations(id), mine);
    EXPECT_THROW(db->add_history_entry(id, mine, "again"), SQLite::Exception);
    // Only "before" is left. Had either failed call kept its row without the record, the count
    // would be higher and the check would report an added row.
    EXPECT_EQ(db->get_history_entries(id).size(), 1u);
    EXPECT_FALSE(db->verify_history(id).fault);
}

// A file of the old program, three tables only, is still one for it after we
// wrote to it; our table is beside the three.
TEST(AuditFile, ThreeTableReadersSeeTheSameTables) {
    FileSide side;
    {
        // The block closes the program's Database before the other program opens the file.
        auto db = side.open();
        db->add_history_entry(db->get_or_create_session("c"), AnnotationMap{}, "x");
    }
    // Without OPEN_CREATE this throws if the file is not there, so the test cannot pass on a new,
    // empty one.
    SQLite::Database other(side.path(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(other.execAndGet("SELECT count(*) FROM chart_history").getInt(), 1);
    other.exec("INSERT INTO chart_history (session_id, snapshot_json) VALUES (1, '{}')");
    // Still one record after the second row: the insert by the other program works beside the
    // extra table and leaves it alone.
    EXPECT_EQ(other.execAndGet("SELECT count(*) FROM chart_history_audit").getInt(), 1);
}

// A history long enough to be read in parts at once: each part's first link
// chains on the part before it, and a fault in any part is found.
TEST(AuditFile, LongHistoryIsCheckedInParts) {
    // 3 * 4096 + 3 is 12291 rows, or 4097 in each part: ids 1 to 4097, 4098 to 8194 and 8195 to
    // 12291.
    constexpr int ROWS = 3 * 4096 + 3;  // three parts: the second begins at id 4098
    // The cases sit on the seams. Row 4097 is the last of its part, so its removal can only show
    // at 4098, in the next part. Rows 5000 and 9000 lie in different parts, and the lower one must
    // be named whichever part is done first.
    const struct {
        const char* name;
        std::string sql;
        std::optional<ChainFault::Kind> kind;
        std::int64_t at;
    } cases[] = {
        {"intact", "", std::nullopt, 0},
        {"first row of the second part",
         "UPDATE chart_history SET snapshot_json = '{}' "
         "WHERE id = 4098",
         ChainFault::Kind::Altered, 4098},
        {"last row of the first part removed", "DELETE FROM chart_history WHERE id = 4097",
         ChainFault::Kind::Removed, 4098},
        {"in the last part", "UPDATE chart_history SET action_label = 'x' WHERE id = 12000",
         ChainFault::Kind::Altered, 12000},
        {"two faults: the first is named",
         "UPDATE chart_history SET action_label = 'x' WHERE id IN (9000, 5000)",
         ChainFault::Kind::Altered, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSide side;
        auto db = side.open();
        const std::int64_t id = db->get_or_create_session("long");
        {
            // Signed as the store signs them, in one transaction for speed.
            SQLite::Transaction tx(db->sqlite());
            // The rows are written past the program's own save methods, so everything the store
            // would fill in has to be given here, the hash included. The block ends the statements
            // and the transaction before another connection changes the file.
            SQLite::Statement row(db->sqlite(),
                                  "INSERT INTO chart_history (session_id, edited_at, "
                                  "action_label, snapshot_json) VALUES (?, ?, ?, ?)");
            SQLite::Statement record(
                db->sqlite(),
                "INSERT INTO chart_history_audit (history_id, session_id, seq, previous_id, "
                "person, workstation, client_address, recorded_at, hash) "
                "VALUES (?, ?, ?, ?, 'p', 'w', '', ?, ?)");
            // Empty for the first row, which starts the chain; after that it holds the hash of the
            // row just written.
            std::string hash;
            for (int n = 1; n <= ROWS; ++n) {
                // The seconds wrap, so row 61 has the same time as row 1. The intact case
                // therefore passes only if the rows are taken in order of id or seq and not of
                // time.
                const std::string at = "2024-01-01 00:00:" + std::to_string(n % 60);
                const std::string label = "edit " + std::to_string(n);
                const std::string snapshot = "{\"n\": " + std::to_string(n) + "}";
                row.bind(1, id);
                row.bind(2, at);
                row.bind(3, label);
                row.bind(4, snapshot);
                row.exec();
                // A statement that has run must be reset before it can be bound again.
                row.reset();
                // The chart name must be the one the session was created with, as it is part of
                // the digest.
                hash = audit_hash(hash, "long", at, label, snapshot, AuditSigner{"p", "w", ""});
                // Relies on the new table numbering its rows from 1, so that n is also the id of
                // the row just inserted.
                record.bind(1, static_cast<std::int64_t>(n));
                record.bind(2, id);
                record.bind(3, n);
                record.bind(4, n - 1);
                // Gives 0 for the first row, the mark for no predecessor.
                record.bind(5, at);
                // Bound with its length as a blob, since a raw digest may contain zero bytes.
                record.bind(6, hash.data(), static_cast<int>(hash.size()));
                record.exec();
                record.reset();
            }
            // Without the commit the destructor would roll all the rows back.
            tx.commit();
        }
        if (!c.sql.empty()) {
            side.exec(c.sql);
        }
        const ChainCheck check = db->verify_history(id);
        // changes counts the rows that are there, not the records. The comparison adds up to 1 for
        // the removal case: 12290 instead of 12291.
        EXPECT_EQ(check.changes,
                  static_cast<std::size_t>(ROWS) - (c.kind == ChainFault::Kind::Removed));
        ASSERT_EQ(check.fault.has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(check.fault->kind, *c.kind);
            EXPECT_EQ(check.fault->history_id, c.at);
        }
    }
}

class AuditServer : public ::testing::Test {
  protected:
    PgCluster& cluster = PgCluster::shared();
    ServerSide side;
    void SetUp() override {
        // Has to come first, because the grants need existing tables. The superuser then owns
        // them, and the refusals tested below depend on the other roles not being owners.
        side.open();  // the schema, made by the superuser
        cluster.grant_table_access(side.dbname, PgCluster::LIMITED_ROLE);
        cluster.grant_table_access(side.dbname, PgCluster::PASSWORD_ROLE);
    }
    // Runs one statement as `role`; gives the server's message, or "" when it passed.
    std::string as_role(const char* role, const std::string& sql) {
        // Only errors the server reports for the statement become a message. A connection that
        // fails is not caught and fails the test, so it cannot pass for a refusal.
        try {
            pqxx::connection conn(cluster.conninfo(side.dbname, role) +
                                  (std::string(role) == PgCluster::PASSWORD_ROLE
                                       ? std::string(" password=") + PgCluster::PASSWORD
                                       : std::string()));
            // A nontransaction opens no transaction of its own, so SQL that brings its own BEGIN
            // and COMMIT can run here.
            pqxx::nontransaction tx(conn);
            tx.exec(sql);
            return "";
        } catch (const pqxx::sql_error& e) {
            return e.what();
        }
    }
};

// What the program's least-privileged role may do to the history and its records.
TEST_F(AuditServer, LeastPrivilegedRoleMayOnlyAddHistory) {
    // The schema exists by now, so this role can open the store without the right to make tables.
    auto db = side.open(PgCluster::LIMITED_ROLE);
    const std::int64_t id = db->get_or_create_session("c");
    AnnotationMap mine;
    mine.put("upper_tooth_1", tooth("milk"));
    db->save_merged(id, AnnotationMap{}, mine, "mark");
    db->add_history_entry(id, mine, "again");
    EXPECT_EQ(db->get_history_entries(id).size(), 2u);
    EXPECT_EQ(db->get_history_audit(id).size(), 2u);
    EXPECT_EQ(db->get_history_audit(id).begin()->second.signer.person, PgCluster::LIMITED_ROLE);
    EXPECT_FALSE(db->verify_history(id).fault);

    // These are the ways round the signing: changing or emptying the history, forging or editing
    // records, and switching off or replacing the trigger or its function.
    const struct {
        const char* sql;
    } refused[] = {
        {"UPDATE chart_history SET action_label = 'x'"},
        {"DELETE FROM chart_history"},
        {"TRUNCATE chart_history"},
        {"INSERT INTO chart_history_audit VALUES (99, 1, 9, 0, 'me', 'ws', '', 'now', '\\x00')"},
        {"UPDATE chart_history_audit SET person = 'me'"},
        {"DELETE FROM chart_history_audit"},
        {"DROP TRIGGER chart_history_audit_sign ON chart_history"},
        {"ALTER TABLE chart_history DISABLE TRIGGER chart_history_audit_sign"},
        {"CREATE OR REPLACE FUNCTION quorvel_sign_history() RETURNS trigger LANGUAGE plpgsql "
         "AS $$ BEGIN RETURN NULL; END $$"},
        {"SET session_replication_role = replica"},
    };
    for (const auto& r : refused) {
        const std::string message = as_role(PgCluster::LIMITED_ROLE, r.sql);
        EXPECT_FALSE(message.empty()) << r.sql;
        // The wording depends on whether a privilege or ownership is lacking, so both are
        // accepted. Any other error, such as a misspelt table, must not count as a refusal.
        EXPECT_TRUE(message.find("permission denied") != std::string::npos ||
                    message.find("must be owner") != std::string::npos)
            << r.sql << ": " << message;
    }
    // A history row it inserts by hand is still signed, with its own name.
    EXPECT_EQ(as_role(PgCluster::LIMITED_ROLE,
                      "INSERT INTO chart_history (session_id, snapshot_json) VALUES (" +
                          std::to_string(id) + ", '{}')"),
              "");
    const auto last = db->last_change(id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->signer.person, PgCluster::LIMITED_ROLE);
    EXPECT_EQ(last->signer.workstation, "");  // a script sets none
    EXPECT_FALSE(db->verify_history(id).fault);
}

TEST_F(AuditServer, EachRoleSignsItsOwnRows) {
    auto rw = side.open(PgCluster::LIMITED_ROLE);
    auto pw = std::make_unique<Database>(Database::OnServer{
        cluster.conninfo(side.dbname, PgCluster::PASSWORD_ROLE), PgCluster::PASSWORD});
    const std::int64_t id = rw->get_or_create_session("shared");
    AnnotationMap stored;
    for (int n = 0; n < 4; ++n) {
        // The roles take turns: rw writes "mark 0" and "mark 2", pw writes "mark 1" and "mark 3".
        // Each builds on the map the other stored, so one chain runs through both signers.
        Database& db = n % 2 ? *pw : *rw;
        AnnotationMap mine = stored;
        mine.put("upper_tooth_" + std::to_string(n + 1), tooth("milk"));
        stored = db.save_merged(id, stored, mine, "mark " + std::to_string(n)).stored;
    }
    const std::vector<HistoryEntry> rows = rw->get_history_entries(id);
    const auto records = pw->get_history_audit(id);
    ASSERT_EQ(rows.size(), 4u);
    for (const HistoryEntry& row : rows) {
        // Comparing an optional with text is false when it is empty, so a missing label would
        // count as rw's here.
        const bool by_pw = row.action_label == "mark 1" || row.action_label == "mark 3";
        EXPECT_EQ(records.at(row.id).signer.person,
                  by_pw ? PgCluster::PASSWORD_ROLE : PgCluster::LIMITED_ROLE)
            << *row.action_label;
    }
    EXPECT_FALSE(pw->verify_history(id).fault);
    // "mark 3" is the last one, written by pw.
    EXPECT_EQ(pw->last_change(id)->signer.person, PgCluster::PASSWORD_ROLE);
}

// The copy tool, as the records' owner, brings records of its own; anyone else
// asking for that is signed as usual.
TEST_F(AuditServer, OnlyTheOwnerMayCopyRecords) {
    auto db = side.open();
    const std::int64_t id = db->get_or_create_session("c");
    // Any role may set a custom setting like this one, so the setting alone must not decide: the
    // role counts too.
    const std::string insert =
        "BEGIN; SET LOCAL quorvel.copying = 'on'; "
        "INSERT INTO chart_history (session_id, snapshot_json) VALUES (" +
        std::to_string(id) + ", '{}'); COMMIT";
    EXPECT_EQ(as_role(PgCluster::LIMITED_ROLE, insert), "");
    // The limited role's row was signed in spite of the setting.
    EXPECT_EQ(db->get_history_audit(id).size(), 1u);
    EXPECT_EQ(as_role(PgCluster::SUPERUSER, insert), "");
    // The superuser's row is there, as the two entries below show, but has no record: the trigger
    // left that to the one who copies.
    EXPECT_EQ(db->get_history_audit(id).size(), 1u);
    EXPECT_EQ(db->get_history_entries(id).size(), 2u);
    // Only for that transaction.
    db->add_history_entry(id, AnnotationMap{}, "after");
    EXPECT_EQ(db->get_history_audit(id).size(), 2u);
}

// The check anyone can run on the server without the program (as the README
// gives it): the trigger's hashes are recomputed by plain SQL.
TEST_F(AuditServer, PlainSqlRecomputesTheChain) {
    // Each field is hashed as its byte length in 8 bytes, then its bytes; a null is the length -1
    // alone, so it differs from an empty text. lag() fetches the hash of the chart's record
    // before, or 32 zero bytes for the first. The temporary function lives only as long as its
    // session, so it travels in the same text as the query.
    const std::string mismatches =
        "CREATE FUNCTION pg_temp.part(t text) RETURNS bytea LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT CASE WHEN t IS NULL THEN int8send(-1::bigint) "
        "ELSE int8send(octet_length(convert_to(t, 'UTF8'))::bigint) "
        "|| convert_to(t, 'UTF8') END $$; "
        "WITH r AS (SELECT s.session_name, h.id, h.edited_at, h.action_label, h.snapshot_json, "
        "a.person, a.workstation, a.client_address, a.hash, "
        "lag(a.hash) OVER (PARTITION BY h.session_id ORDER BY a.seq) AS previous "
        "FROM chart_history h JOIN chart_history_audit a ON a.history_id = h.id "
        "JOIN chart_sessions s ON s.id = h.session_id) "
        "SELECT coalesce(string_agg(id::text, ' ' ORDER BY id), '') FROM r WHERE hash <> sha256("
        "coalesce(previous, decode(repeat('00', 32), 'hex')) || pg_temp.part(session_name) "
        "|| pg_temp.part(coalesce(to_char(edited_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD HH24:MI:SS'), '')) || pg_temp.part(action_label) "
        "|| pg_temp.part(snapshot_json) || pg_temp.part(person) || pg_temp.part(workstation) "
        "|| pg_temp.part(client_address))";
    auto db = four_saves(side);
    // Lengths must count bytes and not characters: this chart name has 5 characters but 8 bytes in
    // UTF-8, and the label has 4 characters but 5 bytes.
    db->add_history_entry(db->get_or_create_session("Zo\u00eb \u2764"), AnnotationMap{},
                          "caf\u00e9");
    EXPECT_EQ(cluster.query_value(side.dbname, mismatches), "");
    cluster.exec(side.dbname, "UPDATE chart_history SET snapshot_json = '{}' WHERE id = 3");
    // Row 4 is not listed, although it chains on row 3: lag() reads the stored hash of row 3,
    // which the update did not touch.
    EXPECT_EQ(cluster.query_value(side.dbname, mismatches), "3");
}

// The workstation is told to every new connection, after a lost one too.
TEST_F(AuditServer, WorkstationIsSetAgainAfterReconnect) {
    auto db = side.open(PgCluster::LIMITED_ROLE);
    const std::int64_t id = db->get_or_create_session("c");
    db->add_history_entry(id, AnnotationMap{}, "before");
    // Ends the role's sessions from the server's side, so the program learns of it only when it
    // next uses its connection.
    cluster.exec(side.dbname,
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" +
                     std::string(PgCluster::LIMITED_ROLE) + "'");
    // The first command meets the lost connection; the next connects again.
    try {
        // The outcome is left open, whether the row is lost or written. What counts is that the
        // next entry goes through on a working connection.
        db->add_history_entry(id, AnnotationMap{}, "lost");
    } catch (const ConnectionLost&) {
    }
    db->add_history_entry(id, AnnotationMap{}, "after");
    const auto last = db->last_change(id);
    ASSERT_TRUE(last);
    // The new session knows nothing of the old one's settings, so an empty workstation here would
    // mean that it was not told again.
    EXPECT_EQ(last->signer.workstation, local_signer().workstation);
    EXPECT_FALSE(db->verify_history(id).fault);
}

}  // namespace
}  // namespace quorvel
