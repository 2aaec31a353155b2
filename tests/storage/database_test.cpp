/*
 * Drives the chart store through real SQLite files in a temporary folder and checks both what its
 * calls return and what they leave on disk. A test usually puts a file into some state (new, old
 * layout, foreign, locked or damaged), opens it through the fixture, and then looks at it by a
 * second route: raw SQL on the same connection, another connection, or the file's bytes. Where a
 * call must fail, the test compares the bytes from before and after and looks for a leftover
 * journal. Set-up connections sit in inner blocks so that they are closed before the store opens
 * the file, except where a second connection is the point of the test.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "damaged_file.h"
#include "old_layout.h"
#include "records.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "store_failure.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

using test_support::space;
using test_support::tooth;

// Collects the first column of each row in the order the query gives; a query without rows gives
// an empty vector.
std::vector<std::string> column_texts(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement select(db, sql);
    std::vector<std::string> out;
    while (select.executeStep()) {
        out.push_back(select.getColumn(0).getString());
    }
    return out;
}

// For queries that yield one number. A row must come back, since SQLiteCpp throws when a column is
// read without one.
std::int64_t single_int(SQLite::Database& db, const std::string& sql) {
    return db.execAndGet(sql).getInt64();
}

// GoogleTest builds a new fixture object for each test, so the tests share no file and a session
// id of 1 can be relied on for the first session in a new file.
class DatabaseTest : public ::testing::Test {
  protected:
    std::string db_path() const { return (tmp / "quorvel.db").string(); }
    // Opening also creates or upgrades the tables. The connection lives as long as the returned
    // pointer, so a test closes it with reset() or by dropping the result of open().
    std::unique_ptr<Database> open(int busy_timeout_ms = Database::DEFAULT_BUSY_TIMEOUT_MS) {
        return std::make_unique<Database>(db_path(), busy_timeout_ms);
    }
    // The rowid order is the order of creation, so the expected list depends on it. The name
    // pattern keeps out SQLite's own tables, such as the sequence table that AUTOINCREMENT brings.
    std::vector<std::string> schema(Database& db) {
        return column_texts(db.sqlite(),
                            "SELECT sql FROM sqlite_master WHERE type = 'table' AND "
                            "name LIKE 'chart_%' ORDER BY rowid");
    }

    TempDir tmp;
};

TEST_F(DatabaseTest, NewFileGetsTheThreeTablesExactly) {
    // The folder must start without the file, or the test would be looking at an upgrade instead
    // of a creation.
    ASSERT_FALSE(fs::exists(db_path()));
    auto db = open();
    EXPECT_TRUE(fs::exists(db_path()));

    const std::vector<std::string> expected = {
        "CREATE TABLE chart_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_name TEXT UNIQUE NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
        "CREATE TABLE chart_annotations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_id INTEGER NOT NULL, item_key TEXT NOT NULL, item_type TEXT NOT NULL, "
        "status TEXT NOT NULL, wobbly INTEGER NOT NULL DEFAULT 0, "
        "filled INTEGER NOT NULL DEFAULT 0, cavity INTEGER NOT NULL DEFAULT 0, "
        "painful INTEGER NOT NULL DEFAULT 0, note TEXT, "
        "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(session_id, item_key), "
        "FOREIGN KEY(session_id) REFERENCES chart_sessions(id) ON DELETE CASCADE)",
        "CREATE TABLE chart_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_id INTEGER NOT NULL, edited_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
        "action_label TEXT, snapshot_json TEXT NOT NULL, "
        "FOREIGN KEY(session_id) REFERENCES chart_sessions(id) ON DELETE CASCADE)",
        // Beside the three: the history rows' audit records.
        "CREATE TABLE chart_history_audit (history_id INTEGER PRIMARY KEY, "
        "session_id INTEGER NOT NULL, seq INTEGER NOT NULL, "
        "previous_id INTEGER NOT NULL DEFAULT 0, person TEXT NOT NULL, "
        "workstation TEXT NOT NULL, client_address TEXT NOT NULL DEFAULT '', "
        "recorded_at TEXT NOT NULL, hash BLOB NOT NULL)",
    };
    // SQLite keeps the column list of a CREATE TABLE as it was typed, so this compares text: a
    // changed space or a reordered column in the statement fails here even if the table would
    // behave the same.
    EXPECT_EQ(schema(*db), expected);
    // Nothing but the busy wait is set on the connection.
    EXPECT_EQ(single_int(db->sqlite(), "PRAGMA foreign_keys"), 0);
    // In this mode a transaction's journal is a separate file that is deleted on commit, which the
    // journal checks in other tests depend on.
    EXPECT_EQ(column_texts(db->sqlite(), "PRAGMA journal_mode"),
              std::vector<std::string>{"delete"});
}

TEST_F(DatabaseTest, OldLayoutGainsFlagColumnsAtTheEnd) {
    {
        SQLite::Database old(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(test_support::OLD_LAYOUT_SQL);
    }
    // The first pass upgrades the file and the second opens one already upgraded, which must not
    // try to add the columns again or touch the row.
    for (int open_count = 1; open_count <= 2; ++open_count) {
        auto db = open();
        // The added columns come after created_at, whereas a new file has them before note. Code
        // that reads this table by column position would therefore mix up the two layouts; it has
        // to go by name.
        EXPECT_EQ(
            column_texts(db->sqlite(), "SELECT name FROM pragma_table_info('chart_annotations')"),
            (std::vector<std::string>{"id", "session_id", "item_key", "item_type", "status", "note",
                                      "created_at", "wobbly", "filled", "cavity", "painful"}))
            << "open " << open_count;
        // The one row from the old file must read 0 in all four added columns, not NULL, which
        // would drop it from this count.
        EXPECT_EQ(single_int(db->sqlite(),
                             "SELECT COUNT(*) FROM chart_annotations WHERE wobbly = 0 AND "
                             "filled = 0 AND cavity = 0 AND painful = 0"),
                  1);
        AnnotationMap expected;
        expected.put("upper_tooth_3", tooth("milk", "from before"));
        EXPECT_EQ(db->load_annotations(1), expected);
    }

    // Writing must work on an upgraded file too, with a flag that the old layout had no column
    // for.
    auto db = open();
    EXPECT_TRUE(db->sqlite().tableExists("chart_history"));
    AnnotationMap map;
    Annotation a = tooth("permanent");
    a.painful = true;
    map.put("lower_tooth_1", a);
    db->save_annotations(1, map);
    EXPECT_EQ(db->load_annotations(1), map);
}

// A file edited by another program may hold a flag as text or a real number; a
// flag is set when the stored value is not 0.
TEST_F(DatabaseTest, FlagsOfAnyStoredTypeAreSetWhenNotZero) {
    // The columns have INTEGER affinity, so '0' and 0.0 are stored as the integer 0, while 0.5,
    // 'yes' and the blob X'00' keep their own type. Reading those as an integer would give 0 (0.5
    // is cut to 0, 'yes' has no leading digits) and lose the flag.
    const struct {
        const char* stored;
        bool set;
    } cases[] = {{"0.5", true}, {"'yes'", true}, {"-0.25", true}, {"X'00'", true},
                 {"0", false},  {"0.0", false},  {"'0'", false},  {"-0.0", false}};
    auto db = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Each case inserts the same session and item key, which the table's UNIQUE constraint
        // would refuse while the previous row is still there.
        db->sqlite().exec("DELETE FROM chart_annotations");
        // Session 1 has no row in chart_sessions; the insert passes because foreign keys are not
        // enforced on this connection.
        db->sqlite().exec(std::string("INSERT INTO chart_annotations (session_id, item_key, "
                                      "item_type, status, wobbly, filled, cavity, painful) VALUES "
                                      "(1, 'upper_tooth_2', 'tooth', 'milk', ") +
                          c.stored + ", " + c.stored + ", " + c.stored + ", " + c.stored + ")");
        // Copied out at once: find points into the map returned by load_annotations, and that
        // temporary is gone at the end of the statement.
        const Annotation a = *db->load_annotations(1).find("upper_tooth_2");
        EXPECT_EQ(a.wobbly, c.set);
        EXPECT_EQ(a.filled, c.set);
        EXPECT_EQ(a.cavity, c.set);
        EXPECT_EQ(a.painful, c.set);
    }
}

// The file holds health records: a new one is its owner's alone, and so is its
// journal; a file that exists keeps its mode.
TEST_F(DatabaseTest, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
    // The umask belongs to the whole process, so it is kept here and put back after the loop for
    // the tests that follow.
    const mode_t old_mask = ::umask(0);
    // Mask 0 takes nothing away, so a file made with wide permissions would show. Mask 0277 takes
    // away too much: 0600 & ~0277 is 0400, so asking for 0600 at creation is not enough and the
    // owner's write bit must be set in another way.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        TempDir dir;
        const std::string path = (dir / "quorvel.db").string();
        Database db(path);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        db.sqlite().exec("BEGIN IMMEDIATE");
        db.sqlite().exec("INSERT INTO chart_sessions (session_name) VALUES ('x')");
        // The first change of a transaction creates the journal beside the file.
        EXPECT_EQ(fs::status(path + "-journal").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        db.sqlite().exec("COMMIT");
    }
    ::umask(old_mask);

    // SQLite accepts an empty file as a new database, so opening it creates the tables in a file
    // that already had a mode of its own.
    write_bytes(db_path(), "");
    fs::permissions(db_path(), fs::perms(0644));
    // The returned pointer is dropped at once, so the connection is closed before the mode is
    // read.
    open();
    EXPECT_EQ(fs::status(db_path()).permissions(), fs::perms(0644));
}

// The file keeps a NUL inside any text; a server's texts cannot hold one, and
// the server store refuses such a text instead.
TEST_F(DatabaseTest, NulInsideTextsSurvives) {
    auto db = open();
    // The length is given because a string built from the literal alone would end at the NUL: 6 +
    // 1 + 5 = 12 bytes here, and 13 + 1 + 1 = 15 for the key below.
    const std::string note("before\0after", 12);
    const std::string key("upper_tooth_1\0x", 15);
    const auto id = db->get_or_create_session(std::string("nul\0name", 8));
    // If names were cut at the NUL, both would be "nul" and the second call would return the first
    // session's id.
    EXPECT_NE(db->get_or_create_session("nul"), id);
    AnnotationMap map;
    map.put(key, tooth("permanent", note));
    db->save_annotations(id, map);
    EXPECT_EQ(db->load_annotations(id), map);

    db->add_history_entry(id, map, std::string("label\0tail", 10));
    const auto entries = db->get_history_entries(id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action_label, std::string("label\0tail", 10));
    EXPECT_EQ(db->load_history_snapshot(entries[0].id), map);
}

// What tells the program that another one wrote the file: its own commits,
// merged saves included, leave the number as it is.
TEST_F(DatabaseTest, DataVersionTellsOfOtherConnectionsCommitsOnly) {
    auto mine = open();
    auto other = open();
    const auto id = mine->get_or_create_session("c");
    // The number is compared only with later ones from this same connection; it is not a count of
    // changes to the file.
    const std::int64_t first = mine->data_version();
    mine->save_merged(id, {}, {}, "own");
    mine->add_history_entry(id, {}, "own");
    EXPECT_EQ(mine->data_version(), first);
    other->add_history_entry(id, {}, "theirs");
    EXPECT_NE(mine->data_version(), first);
}

// The listing's index stands beside the three tables as they are declared: a
// file written by a program that knows only the tables gains it, and the listing
// reads the index alone, never the snapshots.
TEST_F(DatabaseTest, HistoryIndexServesTheListing) {
    {
        // This file has neither chart_annotations nor the index, so opening it has to add both
        // while keeping the history row.
        SQLite::Database other(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec(
            "CREATE TABLE chart_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "session_name TEXT UNIQUE NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE chart_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "session_id INTEGER NOT NULL, edited_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
            "action_label TEXT, snapshot_json TEXT NOT NULL);"
            "INSERT INTO chart_history (session_id, action_label, snapshot_json) "
            "VALUES (1, 'before', '{}')");
    }
    auto db = open();
    // The indexes SQLite makes by itself for UNIQUE constraints have a NULL sql, so the filter
    // leaves only those made by a CREATE INDEX.
    EXPECT_EQ(column_texts(db->sqlite(),
                           "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql NOT NULL"),
              std::vector<std::string>{"CREATE INDEX chart_history_by_session ON chart_history "
                                       "(session_id, id, edited_at, action_label)"});
    {
        // The index holds all three selected columns and is ordered by id within a session, so it
        // can be walked backwards. A query that needed a separate sort would show a second line in
        // the plan.
        SQLite::Statement explain(db->sqlite(),
                                  "EXPLAIN QUERY PLAN SELECT id, edited_at, action_label "
                                  "FROM chart_history WHERE session_id = 1 ORDER BY id DESC");
        std::vector<std::string> plan;
        while (explain.executeStep()) {
            plan.push_back(explain.getColumn("detail").getString());
        }
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_NE(plan[0].find("COVERING INDEX chart_history_by_session"), std::string::npos)
            << plan[0];
    }

    // Rows the other program writes afterwards are listed with the rest.
    db.reset();
    {
        // Opened without the store's code, as a program that knows nothing of the index would do;
        // SQLite itself keeps the index up to date on insert.
        SQLite::Database other(db_path(), SQLite::OPEN_READWRITE);
        other.exec(
            "INSERT INTO chart_history (session_id, action_label, snapshot_json) "
            "VALUES (1, 'after', '{\"a\": 1}')");
    }
    db = open();
    // Lines come newest first, so the row inserted last is at 0.
    const HistoryLines lines = db->get_history_lines(1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.action_label(0), std::optional<std::string_view>("after"));
    EXPECT_EQ(lines.action_label(1), std::optional<std::string_view>("before"));
    // The count is that of the snapshot's top-level members: {"a": 1} has one.
    EXPECT_EQ(db->history_member_count(lines.id(0)), 1u);
}

TEST_F(DatabaseTest, LockedDatabaseFailsBusyAndLeavesRows) {
    // The short wait keeps the test quick, as each writer below sits out the busy time before it
    // fails.
    auto db = open(50);
    const auto id = db->get_or_create_session("c");
    AnnotationMap before;
    before.put("upper_tooth_1", tooth("milk"));
    db->save_annotations(id, before);

    SQLite::Database other(db_path(), SQLite::OPEN_READWRITE);
    // Takes the write lock without changing anything. Other connections can still read, but a
    // second writer gets SQLITE_BUSY.
    other.exec("BEGIN IMMEDIATE");

    AnnotationMap changed;
    changed.put("upper_tooth_2", tooth("wisdom"));
    const std::vector<std::pair<const char*, std::function<void()>>> writers = {
        {"save_annotations", [&] { db->save_annotations(id, changed); }},
        {"add_history_entry", [&] { db->add_history_entry(id, changed, "x"); }},
        {"get_or_create_session", [&] { db->get_or_create_session("new"); }},
    };
    for (const auto& [name, write] : writers) {
        try {
            write();
            ADD_FAILURE() << name << " did not fail";
        } catch (const StoreBusy& e) {
            // The caller sees StoreBusy, and the SQLite error it came from stays nested inside
            // with its code.
            EXPECT_EQ(test_support::nested_sqlite_code(e), SQLITE_BUSY) << name << ": " << e.what();
        }
        // Autocommit is 1 when no transaction is open. One left behind by a failed write would
        // make the next BEGIN on this connection fail.
        EXPECT_EQ(sqlite3_get_autocommit(db->sqlite().getHandle()), 1) << name;
    }
    // Reading still works under the other connection's write lock.
    EXPECT_EQ(db->load_annotations(id), before);

    other.exec("ROLLBACK");
    EXPECT_EQ(db->load_annotations(id), before);
    EXPECT_TRUE(db->get_history_entries(id).empty());
    // The same connection must be able to write once the lock is gone, without being reopened.
    db->save_annotations(id, changed);
    EXPECT_EQ(db->load_annotations(id), changed);
}

// The upgrade is one transaction under the write lock: while another connection
// holds the lock it waits the busy time and fails with the file unchanged; a
// lock let go within that time is waited for, and the upgrade is then whole.
TEST_F(DatabaseTest, OldLayoutUnderAHeldLockIsRefusedUnchangedOrWaitedForAndUpgradedWhole) {
    {
        SQLite::Database old(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(test_support::OLD_LAYOUT_SQL);
    }
    // Read after the set-up connection has closed, so this is the finished file.
    const std::string before = read_bytes(db_path());
    // The old layout has 7 columns here and the upgraded one 11, the difference being the four
    // flags; a number in between would mean a partial upgrade.
    const auto columns = [](SQLite::Database& conn) {
        return single_int(conn, "SELECT COUNT(*) FROM pragma_table_info('chart_annotations')");
    };
    SQLite::Database other(db_path(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    try {
        open(50);
        ADD_FAILURE() << "set up under a held lock";
    } catch (const StoreBusy& e) {
        EXPECT_EQ(test_support::nested_sqlite_code(e), SQLITE_BUSY) << e.what();
    }
    // Asked through the connection that holds the lock, which can read without waiting.
    EXPECT_EQ(columns(other), 7);
    other.exec("ROLLBACK");
    EXPECT_EQ(read_bytes(db_path()), before);
    EXPECT_FALSE(fs::exists(db_path() + "-journal"));

    other.exec("BEGIN IMMEDIATE");
    // From here until the join the connection `other` belongs to this thread, and the main thread
    // must not use it. The 200 ms hold is far below the 30000 ms that the opening is ready to
    // wait.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.exec("ROLLBACK");
    });
    std::unique_ptr<Database> db;
    // Not an ASSERT: a fatal failure would return with the thread still joinable, and its
    // destructor would end the whole test program. The check on the pointer therefore comes after
    // the join.
    EXPECT_NO_THROW(db = open(30000));
    release.join();
    ASSERT_TRUE(db);
    EXPECT_EQ(columns(db->sqlite()), 11);
    EXPECT_TRUE(db->sqlite().tableExists("chart_history"));
    EXPECT_EQ(single_int(db->sqlite(),
                         "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                         "'chart_history_by_session'"),
              1);
}

// A table of ours by name that lacks one of our columns belongs to another
// program or layout: the file is refused and left as it was.
TEST_F(DatabaseTest, ForeignLayoutIsRefusedUnchanged) {
    // Each file holds a single table with a known name and one column missing; the tables it lacks
    // altogether are no reason for refusal, as an upgrade adds those.
    const struct {
        const char* missing;
        const char* sql;
    } cases[] = {
        {"session_name",
         "CREATE TABLE chart_sessions (id INTEGER PRIMARY KEY, name TEXT, created_at DATETIME)"},
        {"snapshot_json",
         "CREATE TABLE chart_history (id INTEGER PRIMARY KEY, session_id INTEGER, "
         "edited_at DATETIME, action_label TEXT, snapshot TEXT)"},
        {"item_key",
         "CREATE TABLE chart_annotations (id INTEGER PRIMARY KEY, session_id INTEGER, "
         "item_type TEXT, status TEXT, note TEXT, created_at DATETIME)"},
    };
    for (const auto& c : cases) {
        // On the first pass there is nothing to remove, which fs::remove reports by returning
        // false, not by throwing.
        fs::remove(db_path());
        {
            SQLite::Database foreign(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            foreign.exec(c.sql);
        }
        const std::string before = read_bytes(db_path());
        try {
            open();
            ADD_FAILURE() << c.missing << ": opened";
        } catch (const DamagedFile& e) {
            // The file is a valid database to SQLite; the "not a database" code is the store's own
            // verdict on the layout, and the message must name the missing column.
            EXPECT_EQ(test_support::nested_sqlite_code(e), SQLITE_NOTADB) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_bytes(db_path()), before) << c.missing;
        EXPECT_FALSE(fs::exists(db_path() + "-journal")) << c.missing;
        // Opened as an existing file, the same layout gets past the constructor and is refused
        // only when asked whether it is complete.
        Database existing(db_path(), 50, Database::ExistingFile{});
        EXPECT_THROW(existing.has_complete_layout(), DamagedFile) << c.missing;
    }
}

// Opening an existing file to read makes and writes nothing, whatever its schema.
TEST_F(DatabaseTest, ExistingFileIsOpenedWithoutWriting) {
    // In this mode a missing file is an error and is not created, and the error arrives as
    // SQLite's own exception, not as one of the store's.
    EXPECT_THROW(Database(db_path(), 50, Database::ExistingFile{}), SQLite::Exception);
    EXPECT_FALSE(fs::exists(db_path()));

    {
        SQLite::Database old(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(test_support::OLD_LAYOUT_SQL);
    }
    const std::string before = read_bytes(db_path());
    Database old(db_path(), 50, Database::ExistingFile{});
    // An old layout gives false, in contrast to a foreign one, which throws: the first can be
    // upgraded, the second cannot.
    EXPECT_FALSE(old.has_complete_layout());
    EXPECT_EQ(old.find_session("old"), std::optional<std::int64_t>(1));
    EXPECT_EQ(old.find_session("other"), std::nullopt);
    EXPECT_EQ(read_bytes(db_path()), before);

    // The upgrade is a separate step on a connection opened this way, and the same connection sees
    // its result.
    old._create_tables();
    EXPECT_TRUE(old.has_complete_layout());
}

// Writes wait for the gate and fail with what it holds; reads pass it.
TEST_F(DatabaseTest, WritesWaitForTheGateAndFailWithoutWritingWhenItFails) {
    {
        auto db = open();
        // Makes session 1 with no annotations, so any row found later must come from a write that
        // passed the gate.
        db->save_annotations(db->get_or_create_session("c"), AnnotationMap{});
    }
    const std::string before = read_bytes(db_path());
    AnnotationMap changed;
    changed.put("upper_tooth_2", tooth("wisdom"));

    // Opening this way does not write, so the gate can be set before the first write is tried.
    Database db(db_path(), 50, Database::ExistingFile{});
    std::promise<void> failed;
    failed.set_exception(std::make_exception_ptr(std::runtime_error("damaged")));
    // The future is shared because each write waits on the same one; a plain future gives up its
    // result once, and the second writer could not ask again.
    db.set_write_gate(failed.get_future().share());
    const std::vector<std::pair<const char*, std::function<void()>>> writers = {
        {"save_annotations", [&] { db.save_annotations(1, changed); }},
        {"add_history_entry", [&] { db.add_history_entry(1, changed, "x"); }},
        {"get_or_create_session", [&] { db.get_or_create_session("new"); }},
        {"_create_tables", [&] { db._create_tables(); }},
    };
    for (const auto& [name, write] : writers) {
        try {
            write();
            ADD_FAILURE() << name << " passed a failed gate";
        } catch (const std::runtime_error& e) {
            // The gate's exception reaches the caller as it is, not wrapped in a store error.
            EXPECT_STREQ(e.what(), "damaged") << name;
        }
    }
    EXPECT_EQ(db.find_session("c"), std::optional<std::int64_t>(1));
    EXPECT_TRUE(db.load_annotations(1).empty());
    EXPECT_EQ(read_bytes(db_path()), before);
    EXPECT_FALSE(fs::exists(db_path() + "-journal"));

    std::promise<void> open_later;
    // Replaces the failed gate with one that is still undecided, so writes on this connection now
    // wait instead of failing.
    db.set_write_gate(open_later.get_future().share());
    // Needs a thread of its own, as the save blocks until this thread opens the gate further down.
    std::future<void> save =
        std::async(std::launch::async, [&] { db.save_annotations(1, changed); });
    // A timeout shows that the save is still waiting after 100 ms, and the unchanged bytes show
    // that it has not written ahead of the gate.
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(read_bytes(db_path()), before);
    open_later.set_value();
    // Rethrows whatever the save threw and makes sure it has finished before the result is read.
    save.get();
    EXPECT_EQ(db.load_annotations(1), changed);
}

// The check finds lost pages below an index that SQLite itself reads as merely
// empty; it reads only, leaving the file as it was and making no journal.
TEST_F(DatabaseTest, CheckFindsADamagedIndexAndWritesNothing) {
    test_support::make_small_chart_file(db_path());
    // The sound file passes first, so the failure further down can only come from the damage done
    // in between.
    DatabaseCheck(db_path(), 50).run();

    test_support::empty_index_root(db_path(), "sqlite_autoindex_chart_sessions_1");
    const std::string before = read_bytes(db_path());
    try {
        DatabaseCheck(db_path(), 50).run();
        ADD_FAILURE() << "damage not found";
    } catch (const SQLite::Exception& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_CORRUPT);
        // The wording is that of SQLite's own integrity check for pages that nothing refers to, so
        // the test depends on that text.
        EXPECT_NE(std::string(e.what()).find("is never used"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_bytes(db_path()), before);
    EXPECT_FALSE(fs::exists(db_path() + "-journal"));

    DatabaseCheck interrupted(db_path(), 50);
    // SQLite's interrupt affects only statements that are already running, so a request made
    // before run has to be remembered. The file is still damaged here, and the interruption must
    // be reported instead of the damage.
    interrupted.interrupt();
    try {
        interrupted.run();
        ADD_FAILURE() << "not interrupted";
    } catch (const SQLite::Exception& e) {
        EXPECT_EQ(e.getErrorCode(), SQLITE_INTERRUPT) << e.what();
    }

    write_bytes(db_path(), "");
    EXPECT_NO_THROW(DatabaseCheck(db_path(), 50).run()) << "an empty file is a new database";
}

// A name that SQLite would take as a URI is a file on disk like any other.
TEST_F(DatabaseTest, UriLikeNamesAreFilesOnDisk) {
    const fs::path folder = tmp / "file:x?mode=memory&";
    fs::create_directories(folder);
    // Enters a folder for the length of a block. The member `before` is initialised ahead of the
    // constructor's body, so it holds the folder from before the change.
    struct InFolder {
        const fs::path before = fs::current_path();
        explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
        ~InFolder() { fs::current_path(before); }
    };
    {
        // The name must be relative, because SQLite looks for a URI only in names that begin with
        // "file:", and an absolute path begins with a slash. The guard is declared before the
        // database, so the connection closes before the folder is changed back.
        const InFolder in_tmp(tmp.path());
        // Read as a URI, this would ask for a database in memory, and the session would be lost
        // when the block ends.
        Database db("file:x?mode=memory&/quorvel.db");
        db.get_or_create_session("kept");
    }
    ASSERT_TRUE(fs::exists(folder / "quorvel.db"));
    EXPECT_EQ(Database((folder / "quorvel.db").string()).list_sessions(),
              std::vector<std::string>{"kept"});
}

// An extended code carries its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
// 0xff is 10, SQLITE_IOERR, so both are judged alike. In the same way SQLITE_CORRUPT_VTAB, 267,
// goes with SQLITE_CORRUPT, 11.
TEST(UpgradeFailures, JudgedByPrimaryResultCode) {
    const struct {
        int code;
        bool ignored;
    } cases[] = {
        {SQLITE_ERROR, true},
        {SQLITE_PERM, true},
        {SQLITE_ABORT, true},
        {SQLITE_BUSY, true},
        {SQLITE_LOCKED, true},
        {SQLITE_READONLY, true},
        {SQLITE_INTERRUPT, true},
        {SQLITE_IOERR, true},
        {SQLITE_FULL, true},
        {SQLITE_CANTOPEN, true},
        {SQLITE_PROTOCOL, true},
        {SQLITE_EMPTY, true},
        {SQLITE_SCHEMA, true},
        {SQLITE_IOERR_READ, true},
        {SQLITE_BUSY_SNAPSHOT, true},
        {SQLITE_READONLY_DBMOVED, true},
        {SQLITE_CORRUPT, false},
        {SQLITE_NOTADB, false},
        {SQLITE_CORRUPT_VTAB, false},
        {SQLITE_CONSTRAINT, false},
        {SQLITE_CONSTRAINT_NOTNULL, false},
        {SQLITE_NOMEM, false},
        {SQLITE_MISUSE, false},
        {SQLITE_RANGE, false},
        {SQLITE_NOTFOUND, false},
        {SQLITE_AUTH, false},
    };
    for (const auto& c : cases) {
        // The exception is built by hand with each code, so no database is needed to bring the
        // failure about.
        EXPECT_EQ(is_ignored_upgrade_failure(SQLite::Exception("test", c.code)), c.ignored)
            << c.code;
    }
}

// Damage that shows in the file's first page, where opening reads the schema.
TEST_F(DatabaseTest, DamagedOrForeignFilesFailUnchanged) {
    {
        auto db = open();
        AnnotationMap map;
        map.put("upper_tooth_1", tooth("milk"));
        db->save_annotations(db->get_or_create_session("c"), map);
    }
    // The sound bytes are kept so that each case damages a fresh copy and not the result of the
    // case before.
    const std::string good = read_bytes(db_path());
    // The farthest overwrite ends at 3800 + 200 = 4000, so with at least 4096 bytes it replaces
    // existing bytes and does not lengthen the file.
    ASSERT_GE(good.size(), 4096u);
    const struct {
        const char* what;
        std::size_t offset;  // of the overwritten bytes, or npos for a text file
        int code;
    } cases[] = {
        {"header", 0, SQLITE_NOTADB},
        {"first page header", 100, SQLITE_CORRUPT},
        {"schema records", 3800, SQLITE_CORRUPT},
        {"text file", std::string::npos, SQLITE_NOTADB},
    };
    for (const auto& c : cases) {
        std::string bytes = "just some text\nnot a database\n";
        if (c.offset != std::string::npos) {
            bytes = good;
            // As many bytes go in as come out, so the size stays right and only the content is
            // wrong. Offset 0 hits the file's signature, offset 100 the page header just after the
            // 100-byte file header, and 3800 the records, which SQLite fills in from the end of
            // the page.
            bytes.replace(c.offset, 200, std::string(200, 'Z'));
        }
        write_bytes(db_path(), bytes);
        try {
            open();
            ADD_FAILURE() << c.what << " opened";
        } catch (const DamagedFile& e) {
            // The mask reduces an extended code to its primary one, so the table need not say
            // which variant SQLite picks.
            EXPECT_EQ(test_support::nested_sqlite_code(e) & 0xff, c.code)
                << c.what << ": " << e.what();
        }
        // Refusing a file must not change it: no repair, no tables added, no journal left beside
        // it.
        EXPECT_EQ(read_bytes(db_path()), bytes) << c.what;
        EXPECT_FALSE(fs::exists(db_path() + "-journal")) << c.what;
    }
}

}  // namespace
}  // namespace quorvel
