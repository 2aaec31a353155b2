// The same cases on both stores: a Database on the local file and one on a
// server. What only one store has stays with that store's own tests.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/pqxx>

#include "model/perio.h"
#include "pg_cluster.h"
#include "records.h"
#include "storage/database.h"
#include "storage/server/server_store.h"
#include "storage/snapshot.h"
#include "storage/store_errors.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::PgCluster;
using test_support::space;
using test_support::TempDir;
using test_support::tooth;

// Each side opens Databases on a store of its own and runs plain SQL beside
// them, as another program would; both understand the statements the cases use.
struct FileSide {
    using Error = SQLite::Exception;
    // RAISE(ABORT) undoes the failing insert but leaves an open transaction open, with the rows
    // written before it still pending. A store that did not roll back by itself would be found out
    // by idle() and by the loads that follow.
    static constexpr const char* FAIL_ON_BOOM =
        "CREATE TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "WHEN NEW.item_key = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END";
    // Refuses any new chart_history row and leaves chart_annotations alone, so a save meets its
    // failure after the chart's own rows could be written.
    static constexpr const char* NO_HISTORY =
        "CREATE TRIGGER no_history BEFORE INSERT ON chart_history "
        "BEGIN SELECT RAISE(ABORT, 'no history'); END";
    // COALESCE is needed because SQLite keeps a null sql for the indexes it makes by itself, and
    // joining a null would turn the whole text null, hiding the object's type and name.
    static constexpr const char* LAYOUT =
        "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
        "ORDER BY name";

    std::unique_ptr<Database> open() { return std::make_unique<Database>(path()); }
    // The second connection lives for one call and is closed on return, so it holds no lock that
    // could block the store under test. One string may carry several statements parted by
    // semicolons.
    void exec(const std::string& sql) {
        SQLite::Database other(path(), SQLite::OPEN_READWRITE);
        other.exec(sql);
    }
    // Returns the first column of each row as text, in the query's order. A query without rows
    // gives an empty vector.
    std::vector<std::string> texts(const std::string& sql) {
        SQLite::Database other(path(), SQLite::OPEN_READONLY);
        SQLite::Statement select(other, sql);
        std::vector<std::string> out;
        while (select.executeStep()) {
            out.push_back(select.getColumn(0).getString());
        }
        return out;
    }
    // Whether the store's connection was left without an open transaction.
    bool idle(Database& db) { return sqlite3_get_autocommit(db.sqlite().getHandle()) != 0; }
    std::string path() const { return (tmp / "quorvel.db").string(); }
    // Values beside plain ones that another program may leave in the history, as
    // SQL: the file keeps a value of any type in any column, NUL bytes included.
    static std::vector<std::string> odd_times() {
        // These are SQL literals, quotes included, which the cases paste straight into a VALUES
        // list: a null, an integer and a text of 70000 digits. A plain C++ value would not do
        // here.
        return {"NULL", "4000", "'" + std::string(70000, '9') + "'"};
    }
    // The bytes are written as a hex literal because the statement's own text cannot carry a NUL
    // byte. The cast makes the value a text instead of a blob.
    static std::vector<std::string> odd_labels() { return {"CAST(X'6E756C006C6162656C' AS TEXT)"}; }

    TempDir tmp;
};

// Offers the same members as FileSide, which is all the typed cases rely on: Error, the three SQL
// constants, open, exec, texts, idle, odd_times and odd_labels. A member added to one side and
// used in a typed case has to be added to the other, or the case does not compile.
struct ServerSide {
    using Error = pqxx::sql_error;
    // PostgreSQL triggers call a function, so the function has to be created first; both
    // statements travel in one string. The WHEN clause lets rows with other keys through. After
    // the exception the server refuses further commands in that transaction until it is rolled
    // back.
    static constexpr const char* FAIL_ON_BOOM =
        "CREATE FUNCTION fail_boom() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'boom'; END $$;"
        "CREATE TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "FOR EACH ROW WHEN (NEW.item_key = 'boom') EXECUTE FUNCTION fail_boom()";
    // No WHEN clause here: any row for chart_history is refused, while chart_annotations can still
    // be written.
    static constexpr const char* NO_HISTORY =
        "CREATE FUNCTION no_history() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'no history'; END $$;"
        "CREATE TRIGGER no_history BEFORE INSERT ON chart_history "
        "FOR EACH ROW EXECUTE FUNCTION no_history()";
    // Joins columns, indexes, triggers and functions into one sorted list of texts, so two layouts
    // compare as plain vectors. COALESCE keeps columns without a default from becoming null.
    // tgisinternal leaves out the triggers the server makes for constraints, and the "C" collation
    // sorts by bytes whatever the database's locale is.
    static constexpr const char* LAYOUT =
        "SELECT t FROM (SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type "
        "|| ' ' || "
        "is_nullable || ' ' || COALESCE(column_default, '') AS t FROM "
        "information_schema.columns WHERE table_schema = 'public' UNION ALL "
        "SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public' UNION ALL "
        "SELECT 'trigger ' || pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal "
        "UNION ALL SELECT 'function ' || pg_get_functiondef(p.oid) FROM pg_proc p "
        "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public') AS layout "
        "ORDER BY t COLLATE \"C\"";

    std::unique_ptr<Database> open() {
        return std::make_unique<Database>(
            Database::OnServer{PgCluster::shared().conninfo(dbname), {}});
    }
    // Goes through texts() and drops the rows. A statement that returns none, such as an UPDATE,
    // simply leaves the loop there with nothing to do.
    void exec(const std::string& sql) { texts(sql); }
    // Opens the side's own connection at the first call and keeps it for later ones. With
    // pqxx::nontransaction a statement takes effect without a commit call, so the store sees it at
    // once. The transaction object is a local because a pqxx connection allows one at a time; it
    // is gone before the next call makes another.
    std::vector<std::string> texts(const std::string& sql) {
        if (!other) {
            other = std::make_unique<pqxx::connection>(PgCluster::shared().conninfo(dbname));
        }
        pqxx::nontransaction tx(*other);
        std::vector<std::string> out;
        for (const auto& row : tx.exec(sql)) {
            out.push_back(row[0].c_str());
        }
        return out;
    }
    // The server reports a backend idle, rather than idle in a transaction,
    // before it tells the client that the last command is done.
    bool idle(Database& db) {
        // Asked over the side's own connection, since the store's backend would report itself as
        // active while running the query. The comparison with a list of exactly one "idle" also
        // fails for "idle in transaction", for its aborted form and for a backend that is no
        // longer listed.
        return texts("SELECT state FROM pg_stat_activity WHERE pid = " +
                     std::to_string(db.server()->connection().backendpid())) ==
               std::vector<std::string>{"idle"};
    }

    // A server keeps a time or none, and texts without NUL bytes.
    static std::vector<std::string> odd_times() { return {"NULL"}; }
    // Empty, so the history case adds no label to its common ones on a server.
    static std::vector<std::string> odd_labels() { return {}; }

    // The initializer runs for each side constructed, so two sides in one case work on databases
    // of their own. It stands before the connection, which is therefore closed before the name
    // goes.
    std::string dbname = PgCluster::shared().create_database();
    std::unique_ptr<pqxx::connection> other;
};

// GoogleTest constructs a new fixture for each test, and with it a new side. Cases that loop over
// a table of inputs make a TypeParam side inside the loop instead, because a trigger, an altered
// row or a used id value of one round would otherwise reach the next.
template <typename Side>
class StoreCases : public ::testing::Test {
  protected:
    // Meant for queries that give one number. Without a row at(0) throws, and stoll throws on a
    // text that is no number, so a wrong query ends the test instead of reading as 0.
    std::int64_t integer(const std::string& sql) { return std::stoll(side.texts(sql).at(0)); }
    Side side;
};

// Gives the suites readable names, StoreCases/File and StoreCases/Server, in place of the index
// GoogleTest uses by default.
struct SideNames {
    template <typename T>
    static std::string GetName(int) {
        // Whatever is not FileSide is called "Server", so a third side would need a branch of its
        // own here.
        return std::is_same_v<T, FileSide> ? "File" : "Server";
    }
};
using Sides = ::testing::Types<FileSide, ServerSide>;
// Has to come before the first TYPED_TEST of the suite. Each case below is then compiled and run
// once with FileSide and once with ServerSide as its TypeParam.
TYPED_TEST_SUITE(StoreCases, Sides, SideNames);

// Texts a user, an imported file or another program may bring: SQL and array
// literal syntax, quotes, escapes, controls, letters beyond ASCII in either
// normal form, look-alikes that are not equal, a long text.
const std::vector<std::string> HOSTILE_TEXTS = {
    "",
    "NULL",
    "null",
    "'; DROP TABLE chart_sessions; --",
    "Robert'); DELETE FROM chart_annotations; --",
    R"({"a",\})",
    "{}",
    "a,b",
    "\"",
    "\\",
    "\\0",
    "'",
    "%_%",
    "$1",
    " both ends ",
    "line\nbreak\r\ttab\x01\x1f\x7f",
    "caf\xC3\xA9",   // é as one code point
    "cafe\xCC\x81",  // é as e and a combining accent
    "stra\xC3\x9F"
    "e",
    "strasse",
    "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\xA6\xB7",  // CJK and an emoji of four bytes
    "\xE2\x80\x8B",                               // zero-width space alone
    std::string(100000, 'x'),
};

// The first call takes id 1. Asking for the same name after the second opening returns 1 again but
// uses up the value 2 without adding a row, so the next new name gets 3. The layout is read before
// and after that opening to show that opening an existing store alters no table, index or trigger.
TYPED_TEST(StoreCases, SecondOpenChangesNoTableButUsesOneIdValue) {
    EXPECT_EQ(this->side.open()->get_or_create_session("default_chart"), 1);
    const std::vector<std::string> layout = this->side.texts(TypeParam::LAYOUT);
    auto store = this->side.open();
    EXPECT_EQ(this->side.texts(TypeParam::LAYOUT), layout);
    EXPECT_EQ(store->get_or_create_session("default_chart"), 1);
    EXPECT_EQ(this->integer("SELECT COUNT(*) FROM chart_sessions"), 1);
    EXPECT_EQ(store->get_or_create_session("other"), 3);
}

// Case and a trailing space make a different name. The ids trace the gaps: "Smith" takes 1, its
// second request uses up 2, "smith" takes 3 and "Smith " takes 4, which leaves three rows.
TYPED_TEST(StoreCases, SessionNamesAreExactAndIdsHaveGaps) {
    auto store = this->side.open();
    EXPECT_EQ(store->get_or_create_session("Smith"), 1);
    EXPECT_EQ(store->get_or_create_session("Smith"), 1);
    EXPECT_EQ(store->get_or_create_session("smith"), 3);
    EXPECT_EQ(store->get_or_create_session("Smith "), 4);
    EXPECT_EQ(this->integer("SELECT COUNT(*) FROM chart_sessions"), 3);
    EXPECT_TRUE(this->side.idle(*store));
}

// Every name is a chart of its own, got again by exactly its bytes; looking one
// up reads only, using up no id value and creating nothing.
TYPED_TEST(StoreCases, HostileNamesAreChartsOfTheirOwn) {
    // The first request for a name creates it and the second finds it, so the name at index n gets
    // the id 2n + 1. With the 23 texts the ids run 1, 3, 5 up to 45, and "last" gets 47. A look-up
    // that used up an id value would shift that final number.
    auto store = this->side.open();
    std::vector<std::int64_t> ids;
    for (const std::string& name : HOSTILE_TEXTS) {
        // Cuts the trace to 40 bytes, or a failure on the long text would print all 100000 of its
        // characters.
        SCOPED_TRACE(name.substr(0, 40));
        const std::int64_t id = store->get_or_create_session(name);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);
        ids.push_back(id);
        EXPECT_EQ(store->get_or_create_session(name), id);
        EXPECT_EQ(store->find_session(name), std::optional<std::int64_t>(id));
    }
    // Names close to stored ones that a loose comparison would find: beginnings of "NULL", of
    // "café" and of the long run of x, a pattern character, and a stored name with a space added.
    for (const char* absent : {"NUL", "caf", "%", "strasse ", "x"}) {
        EXPECT_EQ(store->find_session(absent), std::nullopt) << absent;
    }
    // Two id values used up by each name, none by the look-ups.
    EXPECT_EQ(store->get_or_create_session("last"),
              static_cast<std::int64_t>(2 * HOSTILE_TEXTS.size() + 1));

    // Both lists are sorted by bytes before they are compared, because the order of the listing is
    // the next case's matter; here it counts that no name is lost, doubled or altered.
    std::vector<std::string> listed = store->list_sessions();
    std::vector<std::string> expected = HOSTILE_TEXTS;
    expected.push_back("last");
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// ASCII letters without regard to case, every other byte by its value: "[" sorts
// between "Z" and "a" in bytes but before both folded; É and é stay apart.
TYPED_TEST(StoreCases, SessionsListedIgnoringAsciiCaseOnly) {
    // In the longer case the letters count as lower case: "[" (0x5B) and "_" (0x5F) come before
    // "a" (0x61), which folding to upper case would put after "Z" instead. "Alp" precedes "Alpha"
    // as its beginning, and É and é follow "Zulu" since their first byte is 0xC3.
    const struct {
        std::vector<std::string> created;
        std::vector<std::string> listed;
    } cases[] = {
        {{"beta", "Alpha", "gamma"}, {"Alpha", "beta", "gamma"}},
        {{"beta", "Alpha", "gamma", "Zulu", "[x", "_under", "éa", "Éz", "alpha2", "Alp"},
         {"[x", "_under", "Alp", "Alpha", "alpha2", "beta", "gamma", "Zulu", "Éz", "éa"}},
    };
    for (const auto& c : cases) {
        // The listing shows all charts of a store, so each round needs a store without the names
        // of the round before.
        TypeParam side;
        auto store = side.open();
        for (const std::string& name : c.created) {
            store->get_or_create_session(name);
        }
        EXPECT_EQ(store->list_sessions(), c.listed);
    }
}

// The records are put in a different order from the one expected back. In bytes "B" comes before
// "a", and "lower_space_10" before "lower_space_2" because "1" is less than "2"; the numbers in
// the keys are not read as numbers.
TYPED_TEST(StoreCases, SavedRecordsLoadInByteOrderOfKeys) {
    auto store = this->side.open();
    const auto id = store->get_or_create_session("c");
    AnnotationMap map;
    Annotation flagged = tooth("wisdom", std::array<bool, 4>{true, false, true, false},
                               "line one\nzwei é 'q' \"d\"");
    map.put("upper_tooth_1", flagged);
    map.put("lower_space_2", space("fulfilled"));
    map.put("lower_space_10", space("empty", "{\"a\",\\}"));
    map.put("a_2", tooth("milk"));
    map.put("B_1", tooth("milk"));
    store->save_annotations(id, map);

    const AnnotationMap loaded = store->load_annotations(id);
    EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"B_1", "a_2", "lower_space_10",
                                                       "lower_space_2", "upper_tooth_1"}));
    ASSERT_EQ(loaded.size(), map.size());
    // Compared key by key, since the loaded map lists its keys in another order than they were
    // put. The size check before it rules out additional records.
    for (const auto& [key, a] : map) {
        EXPECT_EQ(*loaded.find(key), a) << key;
    }
    // An id that belongs to no chart loads as an empty map and is no error.
    EXPECT_TRUE(store->load_annotations(id + 1).empty());
}

// Every text, as a key, a status, a note and a label, comes back as it went in,
// and the history holds exactly the snapshot text of what was stored.
TYPED_TEST(StoreCases, HostileTextsComeBackByteForByte) {
    auto store = this->side.open();
    const auto id = store->get_or_create_session("c");
    AnnotationMap map;
    for (std::size_t n = 0; n < HOSTILE_TEXTS.size(); ++n) {
        const std::string& text = HOSTILE_TEXTS[n];
        // Teeth and spaces take turns, so both kinds of record carry such texts: even positions
        // become teeth with two conditions set, odd ones spaces. The text serves as key, status
        // and note at once.
        map.put(text, n % 2 == 0 ? tooth(text, std::array<bool, 4>{true, false, false, true}, text)
                                 : space(text, text));
    }
    // A lambda returning void, as the ASSERT macros require. A failed ASSERT leaves the lambda
    // alone and the case goes on, but it is still reported as failed.
    const auto same_records = [&](const AnnotationMap& loaded) {
        ASSERT_EQ(loaded.size(), map.size());
        for (const auto& [key, a] : map) {
            const Annotation* found = loaded.find(key);
            ASSERT_NE(found, nullptr) << key.substr(0, 40);
            EXPECT_EQ(*found, a) << key.substr(0, 40);
        }
    };
    store->save_annotations(id, map);
    same_records(store->load_annotations(id));

    // Empties the chart first, so that the merged saves below start from a store that matches
    // their empty base and nothing is left over to be merged in.
    store->save_annotations(id, {});
    for (const std::string& label : HOSTILE_TEXTS) {
        // Two saves for each label, one filling the chart and one emptying it again, so each round
        // begins with the empty chart its base claims.
        store->save_merged(id, {}, map, label);
        store->save_merged(id, map, {}, label);
    }
    const std::vector<HistoryEntry> entries = store->get_history_entries(id);
    const HistoryLines lines = store->get_history_lines(id);
    ASSERT_EQ(entries.size(), 2 * HOSTILE_TEXTS.size());
    ASSERT_EQ(lines.size(), entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n) {
        // The entries come newest first, two to a label, with the emptying save of each pair on
        // top. With 23 texts, entries 0 and 1 carry the text at index 22 and entries 44 and 45 the
        // one at index 0; an even n is the emptied chart.
        const std::string& label = HOSTILE_TEXTS[HOSTILE_TEXTS.size() - 1 - n / 2];
        SCOPED_TRACE(label.substr(0, 40));
        EXPECT_EQ(entries[n].action_label, label);
        EXPECT_EQ(lines.action_label(n), std::optional<std::string_view>(label));
        const bool emptied = n % 2 == 0;
        EXPECT_EQ(entries[n].snapshot_json, snapshot_text(emptied ? AnnotationMap{} : map));
        EXPECT_EQ(store->history_member_count(entries[n].id), emptied ? 0 : map.size());
        if (!emptied) {
            same_records(store->load_history_snapshot(entries[n].id));
        }
    }
}

// Conditions are stored as numbers, and any number but 0 loads as true: the 2 and the -1 written
// here give wobbly and filled. The null note loads like that of a record made without one.
TYPED_TEST(StoreCases, RowsWrittenOutsideLoadLeniently) {
    auto store = this->side.open();
    const auto id = store->get_or_create_session("c");
    this->side.exec(
        "INSERT INTO chart_annotations (session_id, item_key, item_type, status, wobbly, filled, "
        "cavity, painful, note) VALUES (" +
        std::to_string(id) + ", 'upper_tooth_2', 'tooth', 'milk', 2, -1, 0, 0, NULL)");
    Annotation expected = tooth("milk", std::array<bool, 4>{true, true, false, false});
    const AnnotationMap loaded = store->load_annotations(id);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(*loaded.find("upper_tooth_2"), expected);
}

// The row ids show the order of writing, so a query by id reveals whether the rows follow the
// map's order and not that of the keys. The other chart's row is written first and stays first
// throughout, which shows that a save replaces the rows of its own chart and no others.
TYPED_TEST(StoreCases, SaveReplacesRowsInMapOrder) {
    auto store = this->side.open();
    const auto mine = store->get_or_create_session("mine");
    const auto other = store->get_or_create_session("other");
    const auto stored_keys = [&] {
        return this->side.texts("SELECT item_key FROM chart_annotations ORDER BY id");
    };
    AnnotationMap kept;
    kept.put("upper_tooth_5", tooth("milk"));
    store->save_annotations(other, kept);

    AnnotationMap map;
    map.put("upper_tooth_9", tooth("permanent"));
    map.put("lower_space_1", space("tooth"));
    map.put("lower_tooth_4", tooth("fake_tooth"));
    store->save_annotations(mine, map);
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{"upper_tooth_5", "upper_tooth_9",
                                                       "lower_space_1", "lower_tooth_4"}));

    // Erasing the key and putting it again moves it to the end of the map. The stored rows have to
    // follow: upper_tooth_9 is written last after this save, though it was the first of this chart
    // before.
    map.erase("upper_tooth_9");
    map.put("upper_tooth_9", tooth("wisdom"));
    store->save_annotations(mine, map);
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{"upper_tooth_5", "lower_space_1",
                                                       "lower_tooth_4", "upper_tooth_9"}));

    // Saving an empty map is how a chart is cleared. The other chart must keep its record.
    store->save_annotations(mine, AnnotationMap{});
    EXPECT_TRUE(store->load_annotations(mine).empty());
    EXPECT_EQ(store->load_annotations(other), kept);
    EXPECT_TRUE(this->side.idle(*store));
}

// The row written by plain SQL gives no time, so its edited_at comes from the table itself and has
// to match the same pattern as the others. A null label and an empty one stay apart: the first
// loads as no value, the second as an empty text.
TYPED_TEST(StoreCases, HistoryNewestFirstPerChart) {
    auto store = this->side.open();
    const auto a = store->get_or_create_session("a");
    const auto b = store->get_or_create_session("b");
    AnnotationMap one;
    one.put("upper_tooth_3", tooth("permanent", "é\t\x01"));
    store->add_history_entry(a, AnnotationMap{}, "first");
    store->add_history_entry(b, one, "elsewhere");
    store->add_history_entry(a, one, "");
    this->side.exec("INSERT INTO chart_history (session_id, action_label, snapshot_json) VALUES (" +
                    std::to_string(a) + ", NULL, '{}')");

    const auto entries = store->get_history_entries(a);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].action_label, std::nullopt);
    EXPECT_EQ(entries[1].action_label, std::optional<std::string>(""));
    EXPECT_EQ(entries[1].snapshot_json, snapshot_text(one));
    EXPECT_EQ(entries[1].snapshot_json,
              "{\"upper_tooth_3\": {\"cavity\": false, \"filled\": false, \"item_type\": "
              "\"tooth\", \"note\": \"é\\t\\u0001\", \"painful\": false, \"status\": "
              "\"permanent\", \"wobbly\": false}}");
    EXPECT_EQ(entries[2].action_label, std::optional<std::string>("first"));
    EXPECT_EQ(entries[2].snapshot_json, "{}");
    EXPECT_GT(entries[0].id, entries[1].id);
    EXPECT_GT(entries[1].id, entries[2].id);
    const std::regex utc_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const auto& e : entries) {
        EXPECT_TRUE(std::regex_match(e.edited_at, utc_time)) << e.edited_at;
    }
    EXPECT_EQ(store->load_history_snapshot(entries[1].id), one);
    EXPECT_TRUE(store->get_history_entries(b + 1).empty());
}

// The listing reads what the full rows read, whatever another program left:
// null and odd values of any kind the store can hold, enough rows and long
// enough texts to fill more than one of the listing's blocks.
TYPED_TEST(StoreCases, HistoryLinesAreTheEntriesWithoutTheirSnapshots) {
    auto store = this->side.open();
    const auto a = store->get_or_create_session("a");
    const auto b = store->get_or_create_session("b");
    const std::vector<std::string> odd_times = TypeParam::odd_times();
    std::vector<std::string> labels = {"'U5: added (Permanent)'", "''", "'caf\xC3\xA9'",
                                       "'" + std::string(3000, 'L') + "'"};
    for (const std::string& label : TypeParam::odd_labels()) {
        labels.push_back(label);
    }
    // One transaction around all 5000 rows, since committing each alone would make the file store
    // sync to disk for every row.
    std::string rows = "BEGIN;";
    for (int n = 0; n < 5000; ++n) {
        // The row number decides everything, so the rows are the same on each run. Each 101st row
        // takes the next odd time: on the file, row 0 a null, row 101 the integer, row 202 the
        // long text, row 303 a null again. The remaining rows get a day from 1 to 9.
        const std::string time = n % 101 == 0 ? odd_times[(n / 101) % odd_times.size()]
                                              : "'2024-05-0" + std::to_string(n % 9 + 1) + "'";
        const std::string label = n % 7 == 0 ? "NULL" : labels[n % labels.size()];
        // One row in eleven has a snapshot that cannot be parsed, and both ways of counting
        // members have to agree on it too. The others repeat the member "k".
        const std::string snapshot = n % 11 == 0 ? "not json" : R"({"k": 1, "l": 2, "k": 3})";
        rows +=
            "INSERT INTO chart_history (session_id, edited_at, action_label, snapshot_json) "
            "VALUES (" +
            std::to_string(n % 3 == 0 ? b : a) + ", " + time + ", " + label + ", '" + snapshot +
            "');";
    }
    this->side.exec(rows + "COMMIT");
    // The last of the three ids belongs to no chart, so both readings must be empty there.
    for (const auto chart : {a, b, b + 1}) {
        const std::vector<HistoryEntry> entries = store->get_history_entries(chart);
        const HistoryLines lines = store->get_history_lines(chart);
        ASSERT_EQ(lines.size(), entries.size());
        for (std::size_t n = 0; n < entries.size(); ++n) {
            const HistoryEntry& e = entries[n];
            ASSERT_EQ(lines.id(n), e.id) << n;
            ASSERT_EQ(lines.edited_at(n), e.edited_at) << n;
            // Whether there is a label is compared before its text, as a missing label must not be
            // read through the optional.
            ASSERT_EQ(lines.action_label(n).has_value(), e.action_label.has_value()) << n;
            if (e.action_label) {
                ASSERT_EQ(*lines.action_label(n), *e.action_label) << n;
            }
            ASSERT_EQ(store->history_member_count(e.id), snapshot_member_count(e.snapshot_json))
                << n;
        }
    }
    // The lowest id is the row made with n = 0, whose snapshot is not JSON. The one after it, n =
    // 1, has the snapshot naming "k" twice and "l" once, which counts as 2.
    const std::int64_t second = this->integer("SELECT MIN(id) FROM chart_history") + 1;
    EXPECT_EQ(store->history_member_count(second), 2u);  // "k" counted once
    // An id without a row counts as 0 members and does not throw.
    EXPECT_EQ(store->history_member_count(999999), 0u);
}

// What another program added since a line this one lists, for the history
// window to put on top.
TYPED_TEST(StoreCases, NewerLinesAreThoseAfterAnId) {
    auto mine = this->side.open();
    auto other = this->side.open();
    const auto id = mine->get_or_create_session("c");
    const auto elsewhere = mine->get_or_create_session("d");
    // Both maps are empty, so nothing changes in the chart, yet the save still adds its history
    // row. The line the window knows of is that one.
    mine->save_merged(id, {}, {}, "own");
    other->add_history_entry(id, {}, "theirs 1");
    other->add_history_entry(elsewhere, {}, "other chart");
    other->add_history_entry(id, {}, "theirs 2");

    // Entries are newest first, so back() is the oldest of the chart, the "own" row. The row of
    // the other chart lies between the two later ones by id and must not be listed.
    const std::int64_t own_id = mine->get_history_entries(id).back().id;
    const HistoryLines newer = mine->get_history_lines_after(id, own_id);
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer.action_label(0), "theirs 2");
    EXPECT_EQ(newer.action_label(1), "theirs 1");
    // The newest id as the mark gives nothing, so the mark itself is left out. A mark of 0 lies
    // below all ids and gives the chart's three rows.
    EXPECT_TRUE(mine->get_history_lines_after(id, newer.id(0)).empty());
    EXPECT_EQ(mine->get_history_lines_after(id, 0).size(), 3u);
    EXPECT_TRUE(mine->get_history_lines_after(elsewhere + 1, 0).empty());
}

// A snapshot has to be a JSON object. An array, a lone string, plain words, an empty text and an
// object cut short all load as an empty map without throwing, and so does an id that has no row.
TYPED_TEST(StoreCases, UnreadableSnapshotsLoadEmpty) {
    auto store = this->side.open();
    const auto id = std::to_string(store->get_or_create_session("c"));
    for (const char* text : {"[]", "not json", "", "\"text\"", "{\"a\": 1"}) {
        this->side.exec("INSERT INTO chart_history (session_id, snapshot_json) VALUES (" + id +
                        ", '" + text + "')");
        EXPECT_TRUE(store->load_history_snapshot(this->integer("SELECT MAX(id) FROM chart_history"))
                        .empty())
            << text;
    }
    EXPECT_TRUE(store->load_history_snapshot(999).empty());
}

// A write that fails part-way stores nothing of itself, leaves no transaction
// open, and nothing of it comes back with a later write.
TYPED_TEST(StoreCases, FailedWritesKeepRowsAndLeaveNoTransaction) {
    const AnnotationMap before = make_map({{"upper_tooth_1", tooth("milk")}});
    // "boom" is put after upper_tooth_2, so when save_annotations writes in map order one new row
    // is already in when the trigger refuses the next. That makes it a failure part-way and not
    // one at the first row.
    AnnotationMap failing = make_map({{"upper_tooth_2", tooth("wisdom")}});
    failing.put("boom", tooth("wisdom"));
    const struct {
        const char* name;
        std::function<void(Database&, std::int64_t)> write;
    } cases[] = {
        {"save_annotations",
         [&](Database& db, std::int64_t id) { db.save_annotations(id, failing); }},
        {"save_merged",
         [&](Database& db, std::int64_t id) { db.save_merged(id, before, failing, "boom"); }},
    };
    // The trigger stays in the store it was created in, so each kind of write gets a side of its
    // own. It is created after the first save, which has to succeed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypeParam side;
        auto store = side.open();
        const auto id = store->get_or_create_session("c");
        store->save_annotations(id, before);
        side.exec(TypeParam::FAIL_ON_BOOM);

        EXPECT_THROW(c.write(*store, id), typename TypeParam::Error);
        EXPECT_TRUE(side.idle(*store));
        EXPECT_EQ(store->load_annotations(id), before);
        EXPECT_TRUE(store->get_history_entries(id).empty());

        // A write that succeeds after the failed one would commit anything still pending along
        // with it. Closing the store and opening it again then shows what is really stored: the
        // old record and the one "after" entry.
        store->add_history_entry(id, before, "after");
        store.reset();
        auto reopened = side.open();
        EXPECT_EQ(reopened->load_annotations(id), before);
        EXPECT_EQ(reopened->get_history_entries(id).size(), 1u);
    }
}

// Every row of the chart tables but their times, in id order.
template <typename Side>
std::vector<std::string> table_rows(Side& side) {
    // Each row becomes one text. In SQL a null joined to a text gives null, so a null in any
    // listed column would hide the rest of its row.
    std::vector<std::string> rows = side.texts(
        "SELECT id || '|' || session_id || '|' || item_key || '|' || item_type || '|' || status "
        "|| '|' || wobbly || '|' || filled || '|' || cavity || '|' || painful || '|' || note "
        "FROM chart_annotations ORDER BY id");
    for (std::string& row : side.texts("SELECT id || '|' || session_id || '|' || action_label || "
                                       "'|' || snapshot_json FROM chart_history ORDER BY id")) {
        // Both kinds of row end up in one list, the chart's records first and the history after
        // them, so one comparison covers both tables.
        rows.push_back(std::move(row));
    }
    return rows;
}

// Two separate stores are given the same edits, one by save_annotations and add_history_entry, the
// other by save_merged alone. The compared rows include their ids, so both ways must also write
// the same number of rows in the same order. The edits cover adding, changing, removing,
// reordering and clearing.
TYPED_TEST(StoreCases, MergedSaveAloneWritesWhatSavingAndAddingHistoryWrite) {
    TypeParam plain_side;
    auto plain = plain_side.open();
    auto merged = this->side.open();
    const auto plain_id = plain->get_or_create_session("c");
    const auto merged_id = merged->get_or_create_session("c");
    const std::vector<AnnotationMap> edits = {
        make_map({{"upper_tooth_9", tooth("permanent")}, {"lower_space_1", space("tooth")}}),
        make_map({{"upper_tooth_9", tooth("milk", "é")},
                  {"lower_space_1", space("tooth")},
                  {"lower_space_10", space("fulfilled")}}),
        make_map({{"lower_space_10", space("fulfilled")}, {"upper_tooth_9", tooth("milk")}}),
        {},
    };
    // The base of each merged save is what the save before it reported as stored. A stale base
    // would make the merge take the chart's own earlier records for another program's.
    AnnotationMap base = merged->load_annotations(merged_id);
    for (const AnnotationMap& mine : edits) {
        plain->save_annotations(plain_id, mine);
        plain->add_history_entry(plain_id, mine, "edit");
        const MergedSave saved = merged->save_merged(merged_id, base, mine, "edit");
        EXPECT_EQ(saved.stored, mine);
        EXPECT_FALSE(saved.history_failure);
        base = saved.stored;
    }
    EXPECT_EQ(table_rows(this->side), table_rows(plain_side));
    EXPECT_TRUE(this->side.idle(*merged));
}

// Window A marks U3, window B marks L5, window A marks U7.
TYPED_TEST(StoreCases, AnotherProgramsSavedChangeIsKept) {
    auto a = this->side.open();
    auto b = this->side.open();
    const auto id = a->get_or_create_session("c");
    const Annotation P = tooth("permanent");

    // Both bases are read before either window saves, so B does not know of U3 when it saves. B's
    // edit against its empty base is just "L5 added"; the stored U3, absent from both of B's maps,
    // is kept and not taken for something B removed.
    AnnotationMap a_base = a->load_annotations(id);
    AnnotationMap b_base = b->load_annotations(id);
    a_base = a->save_merged(id, a_base, make_map({{"upper_tooth_3", P}}), "U3").stored;
    AnnotationMap b_mine = b_base;
    b_mine.put("lower_tooth_5", P);
    const MergedSave b_saved = b->save_merged(id, b_base, b_mine, "L5");
    EXPECT_EQ(b_saved.stored, make_map({{"lower_tooth_5", P}, {"upper_tooth_3", P}}));

    AnnotationMap a_mine = a_base;
    a_mine.put("upper_tooth_7", P);
    const MergedSave a_saved = a->save_merged(id, a_base, a_mine, "U7");
    const AnnotationMap all =
        make_map({{"upper_tooth_3", P}, {"upper_tooth_7", P}, {"lower_tooth_5", P}});
    // A knew U3 and added U7; L5 is in the store but in neither of A's maps, so it stays. The
    // result has all three, though A never loaded L5.
    EXPECT_EQ(a_saved.stored, all);
    EXPECT_EQ(b->load_annotations(id).size(), 3u);
    // The history holds what was stored, under this program's own label.
    const std::vector<HistoryEntry> history = b->get_history_entries(id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].action_label, "U7");
    EXPECT_EQ(history[0].snapshot_json, snapshot_text(all));
    // The middle entry is B's save and shows U3 beside L5: a snapshot is of the merged chart, not
    // of what B had on its screen.
    EXPECT_EQ(history[1].snapshot_json, snapshot_text(b_saved.stored));
}

// Workstation A ticks Cavity on U8 with its note pre-filled and left as it was;
// meanwhile B stores a new note for U8. Neither change undoes the other.
TYPED_TEST(StoreCases, ANoteStoredMeanwhileSurvivesAConditionTickedOnTheSameItem) {
    auto a = this->side.open();
    auto b = this->side.open();
    const auto id = a->get_or_create_session("c");
    const std::string NOTE = "ALLERGY penicillin - ask before treatment";
    // What this save stored is the common base of both later saves, with the note "old" and no
    // condition set.
    const AnnotationMap read =
        a->save_merged(id, {}, make_map({{"upper_tooth_8", tooth("permanent", "old")}}), "U8")
            .stored;

    b->save_merged(id, read, make_map({{"upper_tooth_8", tooth("permanent", NOTE)}}), "U8 note");
    // Against the base, A changed cavity and left the note at "old"; B changed the note alone. The
    // merge therefore works on the single fields of a record: A's cavity and B's note are both
    // kept, where taking A's whole record would bring "old" back.
    const AnnotationMap ticked =
        make_map({{"upper_tooth_8", tooth("permanent", {false, false, true, false}, "old")}});
    const AnnotationMap both =
        make_map({{"upper_tooth_8", tooth("permanent", {false, false, true, false}, NOTE)}});
    EXPECT_EQ(a->save_merged(id, read, ticked, "U8 cavity").stored, both);
    EXPECT_EQ(b->load_annotations(id), both);
    EXPECT_EQ(b->get_history_entries(id).front().snapshot_json, snapshot_text(both));
}

// A history row that fails is reported in the result and not thrown, and the chart's records stay
// stored. This differs from a failing chart row, which throws and undoes the whole save. The other
// program's L5, missing from the empty base given here, is merged in all the same.
TYPED_TEST(StoreCases, AFailedHistoryRowLeavesTheChartStored) {
    auto db = this->side.open();
    auto other = this->side.open();
    const auto id = db->get_or_create_session("c");
    other->save_annotations(id, make_map({{"lower_tooth_5", tooth("milk")}}));
    this->side.exec(TypeParam::NO_HISTORY);

    const AnnotationMap mine = make_map({{"upper_tooth_3", tooth("permanent")}});
    const MergedSave saved = db->save_merged(id, {}, mine, "U3");
    const AnnotationMap both =
        make_map({{"upper_tooth_3", tooth("permanent")}, {"lower_tooth_5", tooth("milk")}});
    EXPECT_EQ(saved.stored, both);
    // Must be checked first, because rethrow_exception needs a pointer that is not null.
    // Rethrowing then shows that it carries the store's own failure with the trigger's message; an
    // exception of another type would leave the case and fail it.
    ASSERT_TRUE(saved.history_failure);
    try {
        std::rethrow_exception(saved.history_failure);
    } catch (const typename TypeParam::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no history"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(this->side.idle(*db));
    EXPECT_EQ(other->load_annotations(id).size(), 2u);
    EXPECT_TRUE(other->get_history_entries(id).empty());
}

// Another program holding what a save needs past the store's wait, on either
// store: the save fails as the store busy, with the store's own failure nested.
struct HeldFile {
    // The second argument is the time the store waits for a lock, kept short so that the case does
    // not last long.
    std::unique_ptr<Database> impatient(FileSide& side) {
        return std::make_unique<Database>(side.path(), 50);
    }
    // BEGIN IMMEDIATE takes SQLite's write lock at once without writing anything. The lock lasts
    // while this connection lives, so the connection is kept in a member and not in a local.
    void hold(FileSide& side) {
        holder = std::make_unique<SQLite::Database>(side.path(), SQLite::OPEN_READWRITE);
        holder->exec("BEGIN IMMEDIATE");
    }
    std::unique_ptr<SQLite::Database> holder;
};
struct HeldServer {
    // The server ends a statement of this connection after 200 ms, time spent waiting for a lock
    // included. The space before "options" parts it from the connection settings it is added to.
    std::unique_ptr<Database> impatient(ServerSide& side) {
        return std::make_unique<Database>(Database::OnServer{
            PgCluster::shared().conninfo(side.dbname) + " options='-c statement_timeout=200'", {}});
    }
    // An ACCESS EXCLUSIVE lock stops plain reads of these tables too, and lasts until its
    // transaction ends, which is why the transaction is kept. Both tables are named so that the
    // chart's case and the exam's case can use the same lock.
    void hold(ServerSide& side) {
        holder = std::make_unique<pqxx::connection>(PgCluster::shared().conninfo(side.dbname));
        tx = std::make_unique<pqxx::work>(*holder);
        tx->exec("LOCK TABLE chart_annotations, perio_values IN ACCESS EXCLUSIVE MODE");
    }
    std::unique_ptr<pqxx::connection> holder;
    // Declared after the connection so that it is destroyed first: a pqxx transaction must not
    // outlive the connection it runs on.
    std::unique_ptr<pqxx::work> tx;
};
// The overloads pick the kind of lock by the type of the side; the argument itself is not used.
HeldFile held_by_another(FileSide&) {
    return {};
}
HeldServer held_by_another(ServerSide&) {
    return {};
}

TYPED_TEST(StoreCases, ASaveWaitingPastTheStoresWaitFindsItBusy) {
    auto held = held_by_another(this->side);
    const std::unique_ptr<Database> db = held.impatient(this->side);
    // The chart is created before the lock is taken, since creating it is a write as well and
    // would fail in the wrong place.
    const std::int64_t id = db->get_or_create_session("c");
    held.hold(this->side);
    const AnnotationMap mine = make_map({{"upper_tooth_3", tooth("permanent")}});
    // Written as try and catch because the caught exception is looked at further.
    // rethrow_if_nested does nothing when no exception is nested, so the inner EXPECT_THROW fails
    // if the store's own failure got lost.
    try {
        db->save_merged(id, {}, mine, "U3");
        ADD_FAILURE() << "the save went through a lock held elsewhere";
    } catch (const StoreBusy& e) {
        EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
    }
}

// The same for a single exam value. Chart and exam are made before the lock, so the save of the
// value is the one call that meets it.
TYPED_TEST(StoreCases, AnExamValueSavedPastTheStoresWaitFindsItBusy) {
    auto held = held_by_another(this->side);
    const std::unique_ptr<Database> db = held.impatient(this->side);
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    const std::int64_t exam_id = db->create_exam(db->get_or_create_session("c"), exam);
    held.hold(this->side);
    EXPECT_THROW(db->save_exam_value(exam_id, perio::site_key(16, perio::Site::B, perio::Field::pd),
                                     std::string("4")),
                 StoreBusy);
}

// The periodontal exams.

using perio::Field;
using perio::Site;
using perio::ValueKey;

// An exam with a value of every kind: all 192 sites probed with both numbers
// and a spread of flags, missing teeth, an implant, grades, a note.
perio::Exam full_exam(const std::string& taken_at) {
    // The values run through the ranges the store accepts up to their ends: depths 0 to 19 and
    // margins -9 to 19. The first site gets depth 0, margin -9 and all three flags; site number 25
    // gets depth 5, margin 16 and plaque alone.
    perio::Exam exam;
    exam.taken_at = taken_at;
    exam.examiner = "Hy O'Gienist";
    exam.note = "recall in 3 months; \"ask\" about 'floss'\n\xC3\xA9";
    int n = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        perio::Tooth& tooth = exam.tooth(fdi);
        for (perio::SiteValues& site : tooth.sites) {
            site.pd = n % 20;
            site.rec = n % 29 - 9;
            site.bop = n % 3 == 0;
            site.sup = n % 7 == 0;
            site.plq = n % 5 == 0;
            ++n;
        }
        // Grades go just to the entrances the tooth has, the first one 1, the second 2 and so on,
        // because a grade at an entrance the tooth lacks is refused.
        const std::vector<perio::Entrance> entrances = perio::furcation_entrances(fdi);
        for (std::size_t e = 0; e < entrances.size(); ++e) {
            tooth.furcation[static_cast<std::size_t>(entrances[e])] = static_cast<int>(e + 1);
        }
        tooth.mobility = fdi % 4;
    }
    // Exceptions set after the loop, which would overwrite some of them: a missing tooth with its
    // sites emptied, an implant, and one site that has a margin but no depth.
    exam.tooth(18).missing = true;
    exam.tooth(18).sites = {};
    exam.tooth(36).implant = true;
    exam.tooth(46).sites[perio::site_index(Site::DL)].pd = std::nullopt;
    return exam;
}

// Whether two exams hold the same time, examiner and values (the ids aside).
::testing::AssertionResult same_exam(const perio::Exam& a, const perio::Exam& b) {
    // Time and examiner are compared apart from the rest, as no ValueKey stands for them. A
    // failure names the first differing key and how many there are, so that a full exam is not
    // printed whole.
    if (a.taken_at != b.taken_at || a.examiner != b.examiner) {
        return ::testing::AssertionFailure() << a.taken_at << " by " << a.examiner << " vs "
                                             << b.taken_at << " by " << b.examiner;
    }
    const std::vector<ValueKey> keys = perio::differing_keys(a, b);
    if (!keys.empty()) {
        return ::testing::AssertionFailure()
               << keys.size() << " values differ, first " << perio::key_text(keys.front());
    }
    return ::testing::AssertionSuccess();
}

// The start for a replay: the time and the examiner are fixed when an exam is made and no change
// records them, so exam_after() has to be given them. All else must come out of the changes.
perio::Exam shell_of(const perio::Exam& exam) {
    perio::Exam shell;
    shell.taken_at = exam.taken_at;
    shell.examiner = exam.examiner;
    return shell;
}

// Tooth 0 marks a value of the exam as a whole instead of one tooth's.
const ValueKey FINISHED{0, Field::finished, 0};
const ValueKey NOTE{0, Field::note, 0};

TYPED_TEST(StoreCases, AFullExamComesBackAsItWasMadeAndAsItsChangesReplay) {
    auto db = this->side.open();
    const auto chart = db->get_or_create_session("c");
    const auto other_chart = db->get_or_create_session("other");
    perio::Exam older = full_exam("2024-01-02 08:00:00");
    older.finished = true;
    const perio::Exam newer = full_exam("2024-06-07 10:11:12");
    const std::int64_t older_id = db->create_exam(chart, older);
    const std::int64_t newer_id = db->create_exam(chart, newer);
    // An exam of another chart with a later date than both: it would be on top of the list if the
    // charts were not kept apart.
    perio::Exam elsewhere;
    elsewhere.taken_at = "2025-01-01 00:00:00";
    elsewhere.examiner = "x";
    db->create_exam(other_chart, elsewhere);

    const std::vector<ExamLine> lines = db->list_exams(chart);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].id, newer_id);
    EXPECT_EQ(lines[0].taken_at, newer.taken_at);
    EXPECT_EQ(lines[0].examiner, newer.examiner);
    EXPECT_FALSE(lines[0].finished);
    EXPECT_EQ(lines[1].id, older_id);
    EXPECT_TRUE(lines[1].finished);

    for (const perio::Exam* made : {&std::as_const(older), &newer}) {
        const std::int64_t id = made == &older ? older_id : newer_id;
        // A Database opened anew, so what it loads comes from the store and not from anything the
        // writing one might hold.
        auto reader = this->side.open();
        const perio::Exam loaded = reader->load_exam(id);
        EXPECT_EQ(loaded.id, id);
        EXPECT_TRUE(same_exam(loaded, *made));
        // The first change makes it unfinished, the last finishes it when it is.
        const std::vector<perio::ExamChange> changes = reader->exam_changes(id);
        ASSERT_GE(changes.size(), 3u);
        EXPECT_EQ(changes.front().key, FINISHED);
        EXPECT_EQ(changes.front().new_value, std::optional<std::string>("0"));
        EXPECT_EQ(changes[1].key, NOTE);
        EXPECT_EQ(changes.back().key == FINISHED, made->finished);
        EXPECT_EQ(changes.back().person, reader->person());
        EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end(),
                                   [](const auto& a, const auto& b) { return a.id < b.id; }));
        for (const perio::ExamChange& change : changes) {
            // Making an exam writes its values as changes, and none of these counts as made to a
            // finished exam, since the finishing change comes last. An old value appears just
            // there: FINISHED goes from "0" to "1", while the other keys are set for the first
            // time.
            EXPECT_FALSE(change.to_finished);
            EXPECT_FALSE(change.old_value && change.key != FINISHED);
        }
        // Replaying all changes on the bare exam must give what the value rows give. The two are
        // stored apart, and this equality is the rule that ties them.
        EXPECT_TRUE(same_exam(perio::exam_after(shell_of(*made), changes, changes.size()), loaded));
    }
    EXPECT_FALSE(db->verify_history(chart).fault);
    // An unknown exam id throws when the exam is loaded but gives an empty list when its changes
    // are asked for.
    EXPECT_THROW(db->load_exam(newer_id + 100), std::out_of_range);
    EXPECT_TRUE(db->exam_changes(newer_id + 100).empty());
    EXPECT_TRUE(this->side.idle(*db));
}

// Each save stores the value and its change, the old value as it was stored; a
// value typed again is a change of its own.
TYPED_TEST(StoreCases, ExamValuesAreSavedReplacedAndEmptied) {
    auto db = this->side.open();
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    exam.examiner = "ann";
    const std::int64_t id = db->create_exam(db->get_or_create_session("c"), exam);
    const ValueKey pd16 = perio::site_key(16, Site::MB, Field::pd);
    const ValueKey rec16 = perio::site_key(16, Site::MB, Field::rec);
    const ValueKey furc = ValueKey{26, Field::furcation, static_cast<int>(perio::Entrance::M)};
    const struct {
        ValueKey key;
        std::optional<std::string> value, old_value;
    } saves[] = {
        {pd16, "5", std::nullopt},
        {pd16, "12", "5"},
        {pd16, "12", "12"},
        {rec16, "-3", std::nullopt},
        {pd16, std::nullopt, "12"},
        {furc, "2", std::nullopt},
        {ValueKey{36, Field::missing, 0}, "1", std::nullopt},
        {ValueKey{36, Field::missing, 0}, "0", "1"},
        {NOTE, "a note", std::nullopt},
        {NOTE, "", "a note"},
        {perio::site_key(48, Site::L, Field::bop), "1", std::nullopt},
    };
    std::vector<std::int64_t> ids;
    for (const auto& save : saves) {
        SCOPED_TRACE(perio::key_text(save.key) + " := " + save.value.value_or("none"));
        const perio::ExamChange change = db->save_exam_value(id, save.key, save.value);
        EXPECT_EQ(change.key, save.key);
        EXPECT_EQ(change.new_value, save.value);
        EXPECT_EQ(change.old_value, save.old_value);
        EXPECT_EQ(change.person, db->person());
        EXPECT_EQ(change.changed_at.size(), 19u) << change.changed_at;
        EXPECT_FALSE(change.to_finished);
        ids.push_back(change.id);
        // The local exam takes the same steps as the stored one, so the whole exam is compared
        // after each save and a save that touched another value would show.
        perio::apply_value(exam, save.key, save.value);
        EXPECT_TRUE(same_exam(db->load_exam(id), exam));
    }
    const std::vector<perio::ExamChange> changes = db->exam_changes(id);
    // The additional change is the one that marks the exam unfinished when it is made, so the
    // saves start at index 1: eleven saves make twelve changes.
    ASSERT_EQ(changes.size(), std::size(saves) + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(changes[i + 1].id, ids[i]);
    }
    // An empty depth has no row; the margin, the grade and the flags have theirs.
    EXPECT_EQ(this->integer("SELECT count(*) FROM perio_values WHERE field = 'pd'"), 0);
    // The six are the exam's finished flag, the margin of 16, the furcation of 26, the missing
    // flag of 36 now at "0", the note now empty, and the bleeding of 48. A flag set back and an
    // emptied note keep their rows.
    EXPECT_EQ(this->integer("SELECT count(*) FROM perio_values"), 6);
    EXPECT_FALSE(db->verify_history(db->get_or_create_session("c")).fault);
    EXPECT_TRUE(this->side.idle(*db));
}

// The limits are tested one step outside: depth 20 and margin -10 are refused where 19 and -9 are
// stored by other cases. "05" is refused although it reads as 5, and a missing value suits a depth
// but not a flag or a note. Bad values throw invalid_argument, unknown exams and charts
// out_of_range.
TYPED_TEST(StoreCases, AnExamValueNoExamCanHoldIsRefusedWithNothingWritten) {
    auto db = this->side.open();
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    const std::int64_t id = db->create_exam(db->get_or_create_session("c"), exam);
    // Counted after the exam is made, as making it writes a change already. The refused saves must
    // leave this number as it is.
    const std::int64_t changes = this->integer("SELECT count(*) FROM perio_changes");
    const struct {
        const char* why;
        ValueKey key;
        std::optional<std::string> value;
    } refused[] = {
        {"no such tooth", perio::site_key(19, Site::B, Field::pd), "3"},
        {"a site field without its site", ValueKey{16, Field::pd, 6}, "3"},
        {"an entrance the tooth lacks", ValueKey{11, Field::furcation, 0}, "1"},
        {"the note on a tooth", ValueKey{16, Field::note, 0}, "x"},
        {"a depth too deep", perio::site_key(16, Site::B, Field::pd), "20"},
        {"a depth below zero", perio::site_key(16, Site::B, Field::pd), "-1"},
        {"a margin too high", perio::site_key(16, Site::B, Field::rec), "-10"},
        {"a depth in words", perio::site_key(16, Site::B, Field::pd), "five"},
        {"a depth with a leading zero", perio::site_key(16, Site::B, Field::pd), "05"},
        {"a flag of 2", perio::site_key(16, Site::B, Field::bop), "2"},
        {"an empty flag", perio::site_key(16, Site::B, Field::bop), std::nullopt},
        {"mobility 4", ValueKey{16, Field::mobility, 0}, "4"},
        {"an empty note", NOTE, std::nullopt},
    };
    for (const auto& r : refused) {
        EXPECT_THROW(db->save_exam_value(id, r.key, r.value), std::invalid_argument) << r.why;
    }
    EXPECT_EQ(this->integer("SELECT count(*) FROM perio_changes"), changes);
    // The one row is the finished flag written when the exam was made.
    EXPECT_EQ(this->integer("SELECT count(*) FROM perio_values"), 1);
    EXPECT_THROW(db->save_exam_value(id + 1, perio::site_key(16, Site::B, Field::pd), "3"),
                 std::out_of_range);
    EXPECT_THROW(db->create_exam(12345, exam), std::out_of_range);
    EXPECT_EQ(this->integer("SELECT count(*) FROM perio_exams"), 1);
    EXPECT_TRUE(this->side.idle(*db));
}

// Whether a change is marked depends on the exam's state just before it. The change that reopens
// the exam is therefore still marked, and the one after it is not. Being made as finished does not
// count as a later change, and an unknown exam answers false.
TYPED_TEST(StoreCases, AChangeToAFinishedExamIsKeptAndMarked) {
    auto db = this->side.open();
    perio::Exam exam = full_exam("2024-05-06 09:00:00");
    exam.finished = true;
    const std::int64_t id = db->create_exam(db->get_or_create_session("c"), exam);
    const ValueKey key = perio::site_key(21, Site::DB, Field::pd);
    // Made finished, and not changed since.
    EXPECT_FALSE(db->exam_changed_after_finishing(id));
    EXPECT_FALSE(db->exam_changed_after_finishing(id + 1));
    const perio::ExamChange late = db->save_exam_value(id, key, std::string("7"));
    EXPECT_TRUE(late.to_finished);
    EXPECT_TRUE(db->exam_changed_after_finishing(id));
    // Index 0 is the site DB, the one the key above names.
    EXPECT_EQ(db->load_exam(id).tooth(21).sites[0].pd, 7);
    // Made unfinished: that change is still to a finished exam, the next is not.
    EXPECT_TRUE(db->save_exam_value(id, FINISHED, std::string("0")).to_finished);
    EXPECT_FALSE(db->save_exam_value(id, key, std::string("8")).to_finished);
    const std::vector<perio::ExamChange> changes = db->exam_changes(id);
    ASSERT_GE(changes.size(), 3u);
    // The last three changes are the late depth, the reopening and the depth after it, so the
    // third from the end is the marked "7".
    EXPECT_TRUE(changes[changes.size() - 3].to_finished);
    EXPECT_FALSE(changes.back().to_finished);
    EXPECT_FALSE(db->list_exams(db->get_or_create_session("c")).front().finished);
    EXPECT_FALSE(db->verify_history(db->get_or_create_session("c")).fault);
}

// Two programs on one exam, on sites of their own and then on one site in turn:
// every value as last written, every change kept, the chain whole.
TYPED_TEST(StoreCases, TwoProgramsOnOneExamLoseNothing) {
    auto a = this->side.open();
    auto b = this->side.open();
    const auto chart = a->get_or_create_session("c");
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    const std::int64_t id = a->create_exam(chart, exam);
    const ValueKey shared = perio::site_key(11, Site::B, Field::pd);
    for (int i = 0; i < 6; ++i) {
        const Site site = perio::ALL_SITES[static_cast<std::size_t>(i)];
        const auto old_a =
            a->save_exam_value(id, perio::site_key(16, site, Field::pd), std::to_string(i))
                .old_value;
        EXPECT_EQ(old_a, std::nullopt);
        b->save_exam_value(id, perio::site_key(46, site, Field::pd), std::to_string(i + 1));
        // The programs take turns on the shared site, A with the even rounds. Round 0 writes 10
        // and finds nothing there; round 3 is B's, writes 13 and must find A's 12. An old value
        // taken from a program's own earlier reading would be wrong here.
        Database& writer = i % 2 == 0 ? *a : *b;
        const perio::ExamChange change = writer.save_exam_value(id, shared, std::to_string(10 + i));
        EXPECT_EQ(change.old_value,
                  i == 0 ? std::nullopt : std::optional<std::string>(std::to_string(9 + i)));
    }
    const perio::Exam stored = b->load_exam(id);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(stored.tooth(16).sites[static_cast<std::size_t>(i)].pd, i);
        EXPECT_EQ(stored.tooth(46).sites[static_cast<std::size_t>(i)].pd, i + 1);
    }
    EXPECT_EQ(stored.tooth(11).sites[perio::site_index(Site::B)].pd, 15);
    const std::vector<perio::ExamChange> changes = a->exam_changes(id);
    // One change from making the exam, and three saves in each of the six rounds.
    EXPECT_EQ(changes.size(), 1u + 18u);
    EXPECT_TRUE(same_exam(perio::exam_after(shell_of(stored), changes, changes.size()), stored));
    EXPECT_FALSE(a->verify_history(chart).fault);
}

// Verify names the exam and the change or value altered outside the program;
// the chart's own history is checked first and its messages stay its own.
TYPED_TEST(StoreCases, VerifyNamesAnExamAlteredOutsideTheProgram) {
    // Three rules are visible in the expected places. Altered content is reported at its own seq.
    // A removed change is noticed at the one that follows it, so deleting 3 reports 4. A value row
    // that disagrees with the changes has no change to name and reports seq 0 with its key. The
    // exam's examiner counts as part of the first change.
    const struct {
        const char* why;
        const char* sql;
        ExamFault::Kind kind;
        std::int64_t seq;
        const char* key;  // none: the key of the change at `seq`
    } cases[] = {
        {"a change's new value", "UPDATE perio_changes SET new_value = '9' WHERE seq = 4",
         ExamFault::Kind::ChangeAltered, 4, nullptr},
        {"a change's signer", "UPDATE perio_changes SET person = 'mallory' WHERE seq = 3",
         ExamFault::Kind::ChangeAltered, 3, nullptr},
        {"a change's hash", "UPDATE perio_changes SET hash = hash || hash WHERE seq = 2",
         ExamFault::Kind::ChangeAltered, 2, nullptr},
        {"the exam's examiner", "UPDATE perio_exams SET examiner = 'someone'",
         ExamFault::Kind::ChangeAltered, 1, nullptr},
        {"a change removed", "DELETE FROM perio_changes WHERE seq = 3",
         ExamFault::Kind::ChangeRemoved, 4, nullptr},
        {"the first change removed", "DELETE FROM perio_changes WHERE seq = 1",
         ExamFault::Kind::ChangeRemoved, 2, nullptr},
        {"a value altered",
         "UPDATE perio_values SET value = '19' WHERE tooth = 17 AND field = 'pd' AND part = 1",
         ExamFault::Kind::ValueAltered, 0, "17 B pd"},
        {"a value row removed",
         "DELETE FROM perio_values WHERE tooth = 38 AND field = 'rec' AND part = 5",
         ExamFault::Kind::ValueAltered, 0, "38 ML rec"},
        {"a value row added",
         "INSERT INTO perio_values (exam_id, tooth, field, part, value) "
         "SELECT id, 0, 'zz', 0, '1' FROM perio_exams",
         ExamFault::Kind::ValueAltered, 0, "0 zz 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TypeParam side;
        auto db = side.open();
        const auto chart = db->get_or_create_session("Mrs \u00d6");
        db->add_history_entry(chart, make_map({{"upper_tooth_1", tooth("permanent")}}), "U1");
        perio::Exam exam = full_exam("2024-05-06 09:00:00");
        const std::int64_t id = db->create_exam(chart, exam);
        // Makes this depth 3, so that the 19 written in one of the cases below is sure to differ
        // from it.
        db->save_exam_value(id, perio::site_key(17, Site::B, Field::pd), std::string("3"));
        // The history must be whole before it is altered, or the fault found later would prove
        // nothing.
        ASSERT_FALSE(db->verify_history(chart).fault);
        const std::vector<perio::ExamChange> made = db->exam_changes(id);
        // Taken from the list read before the alteration, since removing a change would move the
        // later ones up. The seq counts from 1 and the vector from 0.
        const std::string key =
            c.key != nullptr ? c.key
                             : perio::key_text(made.at(static_cast<std::size_t>(c.seq - 1)).key);
        side.exec(c.sql);
        const ChainCheck check = db->verify_history(chart);
        ASSERT_TRUE(check.fault);
        ASSERT_TRUE(check.fault->exam);
        EXPECT_EQ(check.fault->exam->kind, c.kind);
        EXPECT_EQ(check.fault->exam->seq, c.seq);
        EXPECT_EQ(check.fault->exam->key_text, key);
        EXPECT_EQ(check.fault->exam->taken_at, "2024-05-06 09:00:00");
        const std::string text = describe_checks({check});
        // Searching backwards from position 0 can match at the very start alone, so this tests how
        // the text begins.
        EXPECT_EQ(text.rfind("The periodontal exam of 2024-05-06 09:00:00 of the chart "
                             "\u201cMrs \u00d6\u201d was altered outside the program: ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find(key), std::string::npos) << text;
        // Verify All finds it too.
        EXPECT_TRUE(db->verify_all_histories().at(0).fault);
    }
}

// Both the chart's history and the exam are altered here. The fault reported has no exam part and
// is of the chart's own kind, so the exam's fault stays hidden until the chart's is dealt with.
TYPED_TEST(StoreCases, TheChartsOwnFaultComesBeforeItsExams) {
    auto db = this->side.open();
    const auto chart = db->get_or_create_session("c");
    db->add_history_entry(chart, make_map({{"upper_tooth_1", tooth("permanent")}}), "U1");
    const std::int64_t id = db->create_exam(chart, full_exam("2024-05-06 09:00:00"));
    this->side.exec("UPDATE chart_history SET action_label = 'U2'");
    this->side.exec("UPDATE perio_changes SET new_value = '1' WHERE exam_id = " +
                    std::to_string(id) + " AND seq = 5");
    const ChainCheck check = db->verify_history(chart);
    ASSERT_TRUE(check.fault);
    EXPECT_FALSE(check.fault->exam);
    EXPECT_EQ(check.fault->kind, ChainFault::Kind::Altered);
}

// A server has no SQLite file beneath and no counter of its commits: asking for
// either is a mistake of the caller, never a quiet answer.
TEST(ServerStoreCases, HasNoFileBeneathNorItsCommitCounter) {
    // A plain TEST and not a typed one, as the same two calls have a real answer on a file: the
    // idle check of FileSide uses sqlite() itself.
    ServerSide side;
    const std::unique_ptr<Database> db = side.open();
    EXPECT_THROW(db->sqlite(), std::logic_error);
    EXPECT_THROW(db->data_version(), std::logic_error);
}

// A file from before the exams gets their tables at its next opening, its
// charts as they were.
TEST(FileExamStore, AFileWithoutTheExamTablesGetsThem) {
    FileSide side;
    {
        auto db = side.open();
        db->add_history_entry(db->get_or_create_session("c"),
                              make_map({{"upper_tooth_1", tooth("permanent")}}), "U1");
    }
    // Runs after the store above is closed at the end of its block. The exams go last, as both
    // other tables hold rows that belong to them.
    side.exec("DROP TABLE perio_changes; DROP TABLE perio_values; DROP TABLE perio_exams");
    {
        // Opening with the ExistingFile tag adds no tables. The exam tables are still missing, the
        // chart's are there, and listing exams gives an empty list instead of failing on a table
        // that does not exist. The ordinary opening further down is the one that creates them.
        Database existing(side.path(), 1000, Database::ExistingFile{});
        EXPECT_FALSE(existing.has_complete_layout());
        EXPECT_TRUE(existing.has_chart_layout());
        EXPECT_TRUE(existing.list_exams(1).empty());
    }
    auto db = side.open();
    EXPECT_TRUE(db->has_complete_layout());
    const std::int64_t id = db->create_exam(1, full_exam("2024-05-06 09:00:00"));
    EXPECT_TRUE(same_exam(db->load_exam(id), full_exam("2024-05-06 09:00:00")));
    EXPECT_FALSE(db->verify_history(1).fault);
    EXPECT_EQ(db->get_history_entries(1).size(), 1u);
}

// Threads of their own, each with its Database on one file, saving as fast as
// they can on sites of their own and on one site they share: each change's old
// value is the one the change before it on that site left, and the exam as
// stored is its changes' replay.
TEST(FileExamStore, ThreadsSavingAtOnceLoseNothing) {
    FileSide side;
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    exam.examiner = "ann";
    std::int64_t id = 0;
    {
        auto db = side.open();
        id = db->create_exam(db->get_or_create_session("c"), exam);
    }
    // The threads write to separate teeth and, after each such save, to one shared site, so that
    // site's changes come from all three in an order nobody can foretell. The checks therefore
    // follow the order the store recorded and do not expect a fixed one.
    constexpr int THREADS = 3, SAVES = 40;
    const ValueKey shared = perio::site_key(11, Site::B, Field::rec);
    std::vector<std::future<void>> running;
    for (int t = 0; t < THREADS; ++t) {
        // launch::async makes each task run in a thread of its own; the default would let it be
        // put off until get(). t is captured by value because the loop goes on changing it.
        running.push_back(std::async(std::launch::async, [&, t] {
            // A long wait, since the threads keep getting in each other's way and a short one
            // could end a save as busy. Each thread opens its own Database, as a separate program
            // would.
            Database db(side.path(), 20000);
            const int fdi = perio::TOOTH_CODES[static_cast<std::size_t>(t)];
            for (int n = 0; n < SAVES; ++n) {
                const Site site = perio::ALL_SITES[static_cast<std::size_t>(n % 6)];
                db.save_exam_value(id, perio::site_key(fdi, site, Field::pd),
                                   std::to_string(n % 20));
                // The value tells the writer: thread 0 writes 0 to 4, thread 1 writes 5 to 9 and
                // thread 2 writes 10 to 14, all within the margin's range.
                db.save_exam_value(id, shared, std::to_string(t * 5 + n % 5));
            }
        }));
    }
    // get() throws again whatever a thread threw, so a failed save fails the test instead of
    // vanishing with its thread.
    for (auto& r : running) {
        r.get();
    }
    auto db = side.open();
    const std::vector<perio::ExamChange> changes = db->exam_changes(id);
    // The exam's first change plus two saves in each of 40 rounds of three threads: 241.
    ASSERT_EQ(changes.size(), 1u + 2u * THREADS * SAVES);
    std::map<ValueKey, std::optional<std::string>> last;
    for (const perio::ExamChange& change : changes) {
        // Keeps the last value seen for each key. Two saves that had both read the same old value
        // would show up here, as the second would not name the first one's value.
        const auto before = last.find(change.key);
        EXPECT_EQ(change.old_value, before == last.end() ? std::nullopt : before->second)
            << perio::key_text(change.key);
        last[change.key] = change.new_value;
    }
    const perio::Exam stored = db->load_exam(id);
    EXPECT_TRUE(same_exam(perio::exam_after(shell_of(stored), changes, changes.size()), stored));
    for (int t = 0; t < THREADS; ++t) {
        const int fdi = perio::TOOTH_CODES[static_cast<std::size_t>(t)];
        for (int s = 0; s < 6; ++s) {
            // The last save of each site is the n with n % 6 == s nearest the end.
            const int n = SAVES - 1 - ((SAVES - 1 - s) % 6);
            EXPECT_EQ(stored.tooth(fdi).sites[static_cast<std::size_t>(s)].pd, n % 20);
        }
    }
    EXPECT_FALSE(db->verify_history(1).fault);
}

// Another connection's commit may have been an exam's: the look says so.
TEST(FileExamStore, AnotherProgramsExamSaveIsAnOutsideChange) {
    FileSide side;
    auto shown = side.open();
    auto other = side.open();
    const auto chart = shown->get_or_create_session("c");
    const std::int64_t id = other->create_exam(chart, perio::Exam{});
    // The mark is taken after the other connection has made the exam, so that commit lies before
    // the watch and the first look reports no exams.
    shown->watch_outside_changes(shown->changes_mark());
    EXPECT_FALSE(shown->take_outside_changes(chart).exams);
    other->save_exam_value(id, perio::site_key(16, Site::B, Field::pd), std::string("4"));
    // Taking the answer also uses it up: the second look, without a new commit in between, says
    // no.
    EXPECT_TRUE(shown->take_outside_changes(chart).exams);
    EXPECT_FALSE(shown->take_outside_changes(chart).exams);
    EXPECT_EQ(shown->person(), local_signer().person);
}

}  // namespace
}  // namespace quorvel
