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
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/pqxx>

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
    static constexpr const char* FAIL_ON_BOOM =
        "CREATE TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "WHEN NEW.item_key = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END";
    static constexpr const char* NO_HISTORY =
        "CREATE TRIGGER no_history BEFORE INSERT ON chart_history "
        "BEGIN SELECT RAISE(ABORT, 'no history'); END";
    static constexpr const char* LAYOUT =
        "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
        "ORDER BY name";

    std::unique_ptr<Database> open() { return std::make_unique<Database>(path()); }
    void exec(const std::string& sql) {
        SQLite::Database other(path(), SQLite::OPEN_READWRITE);
        other.exec(sql);
    }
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
        return {"NULL", "4000", "'" + std::string(70000, '9') + "'"};
    }
    static std::vector<std::string> odd_labels() { return {"CAST(X'6E756C006C6162656C' AS TEXT)"}; }

    TempDir tmp;
};

struct ServerSide {
    using Error = pqxx::sql_error;
    static constexpr const char* FAIL_ON_BOOM =
        "CREATE FUNCTION fail_boom() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'boom'; END $$;"
        "CREATE TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "FOR EACH ROW WHEN (NEW.item_key = 'boom') EXECUTE FUNCTION fail_boom()";
    static constexpr const char* NO_HISTORY =
        "CREATE FUNCTION no_history() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'no history'; END $$;"
        "CREATE TRIGGER no_history BEFORE INSERT ON chart_history "
        "FOR EACH ROW EXECUTE FUNCTION no_history()";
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
    void exec(const std::string& sql) { texts(sql); }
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
        return texts("SELECT state FROM pg_stat_activity WHERE pid = " +
                     std::to_string(db.server()->connection().backendpid())) ==
               std::vector<std::string>{"idle"};
    }

    // A server keeps a time or none, and texts without NUL bytes.
    static std::vector<std::string> odd_times() { return {"NULL"}; }
    static std::vector<std::string> odd_labels() { return {}; }

    std::string dbname = PgCluster::shared().create_database();
    std::unique_ptr<pqxx::connection> other;
};

template <typename Side>
class StoreCases : public ::testing::Test {
  protected:
    std::int64_t integer(const std::string& sql) { return std::stoll(side.texts(sql).at(0)); }
    Side side;
};

struct SideNames {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, FileSide> ? "File" : "Server";
    }
};
using Sides = ::testing::Types<FileSide, ServerSide>;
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

TYPED_TEST(StoreCases, SecondOpenChangesNoTableButUsesOneIdValue) {
    EXPECT_EQ(this->side.open()->get_or_create_session("default_chart"), 1);
    const std::vector<std::string> layout = this->side.texts(TypeParam::LAYOUT);
    auto store = this->side.open();
    EXPECT_EQ(this->side.texts(TypeParam::LAYOUT), layout);
    EXPECT_EQ(store->get_or_create_session("default_chart"), 1);
    EXPECT_EQ(this->integer("SELECT COUNT(*) FROM chart_sessions"), 1);
    EXPECT_EQ(store->get_or_create_session("other"), 3);
}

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
    auto store = this->side.open();
    std::vector<std::int64_t> ids;
    for (const std::string& name : HOSTILE_TEXTS) {
        SCOPED_TRACE(name.substr(0, 40));
        const std::int64_t id = store->get_or_create_session(name);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);
        ids.push_back(id);
        EXPECT_EQ(store->get_or_create_session(name), id);
        EXPECT_EQ(store->find_session(name), std::optional<std::int64_t>(id));
    }
    for (const char* absent : {"NUL", "caf", "%", "strasse ", "x"}) {
        EXPECT_EQ(store->find_session(absent), std::nullopt) << absent;
    }
    // Two id values used up by each name, none by the look-ups.
    EXPECT_EQ(store->get_or_create_session("last"),
              static_cast<std::int64_t>(2 * HOSTILE_TEXTS.size() + 1));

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
    const struct {
        std::vector<std::string> created;
        std::vector<std::string> listed;
    } cases[] = {
        {{"beta", "Alpha", "gamma"}, {"Alpha", "beta", "gamma"}},
        {{"beta", "Alpha", "gamma", "Zulu", "[x", "_under", "éa", "Éz", "alpha2", "Alp"},
         {"[x", "_under", "Alp", "Alpha", "alpha2", "beta", "gamma", "Zulu", "Éz", "éa"}},
    };
    for (const auto& c : cases) {
        TypeParam side;
        auto store = side.open();
        for (const std::string& name : c.created) {
            store->get_or_create_session(name);
        }
        EXPECT_EQ(store->list_sessions(), c.listed);
    }
}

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
    for (const auto& [key, a] : map) {
        EXPECT_EQ(*loaded.find(key), a) << key;
    }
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
        map.put(text, n % 2 == 0 ? tooth(text, std::array<bool, 4>{true, false, false, true}, text)
                                 : space(text, text));
    }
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

    store->save_annotations(id, {});
    for (const std::string& label : HOSTILE_TEXTS) {
        store->save_merged(id, {}, map, label);
        store->save_merged(id, map, {}, label);
    }
    const std::vector<HistoryEntry> entries = store->get_history_entries(id);
    const HistoryLines lines = store->get_history_lines(id);
    ASSERT_EQ(entries.size(), 2 * HOSTILE_TEXTS.size());
    ASSERT_EQ(lines.size(), entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n) {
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

    map.erase("upper_tooth_9");
    map.put("upper_tooth_9", tooth("wisdom"));
    store->save_annotations(mine, map);
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{"upper_tooth_5", "lower_space_1",
                                                       "lower_tooth_4", "upper_tooth_9"}));

    store->save_annotations(mine, AnnotationMap{});
    EXPECT_TRUE(store->load_annotations(mine).empty());
    EXPECT_EQ(store->load_annotations(other), kept);
    EXPECT_TRUE(this->side.idle(*store));
}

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
    std::string rows = "BEGIN;";
    for (int n = 0; n < 5000; ++n) {
        const std::string time = n % 101 == 0 ? odd_times[(n / 101) % odd_times.size()]
                                              : "'2024-05-0" + std::to_string(n % 9 + 1) + "'";
        const std::string label = n % 7 == 0 ? "NULL" : labels[n % labels.size()];
        const std::string snapshot = n % 11 == 0 ? "not json" : R"({"k": 1, "l": 2, "k": 3})";
        rows +=
            "INSERT INTO chart_history (session_id, edited_at, action_label, snapshot_json) "
            "VALUES (" +
            std::to_string(n % 3 == 0 ? b : a) + ", " + time + ", " + label + ", '" + snapshot +
            "');";
    }
    this->side.exec(rows + "COMMIT");
    for (const auto chart : {a, b, b + 1}) {
        const std::vector<HistoryEntry> entries = store->get_history_entries(chart);
        const HistoryLines lines = store->get_history_lines(chart);
        ASSERT_EQ(lines.size(), entries.size());
        for (std::size_t n = 0; n < entries.size(); ++n) {
            const HistoryEntry& e = entries[n];
            ASSERT_EQ(lines.id(n), e.id) << n;
            ASSERT_EQ(lines.edited_at(n), e.edited_at) << n;
            ASSERT_EQ(lines.action_label(n).has_value(), e.action_label.has_value()) << n;
            if (e.action_label) {
                ASSERT_EQ(*lines.action_label(n), *e.action_label) << n;
            }
            ASSERT_EQ(store->history_member_count(e.id), snapshot_member_count(e.snapshot_json))
                << n;
        }
    }
    const std::int64_t second = this->integer("SELECT MIN(id) FROM chart_history") + 1;
    EXPECT_EQ(store->history_member_count(second), 2u);  // "k" counted once
    EXPECT_EQ(store->history_member_count(999999), 0u);
}

// What another program added since a line this one lists, for the history
// window to put on top.
TYPED_TEST(StoreCases, NewerLinesAreThoseAfterAnId) {
    auto mine = this->side.open();
    auto other = this->side.open();
    const auto id = mine->get_or_create_session("c");
    const auto elsewhere = mine->get_or_create_session("d");
    mine->save_merged(id, {}, {}, "own");
    other->add_history_entry(id, {}, "theirs 1");
    other->add_history_entry(elsewhere, {}, "other chart");
    other->add_history_entry(id, {}, "theirs 2");

    const std::int64_t own_id = mine->get_history_entries(id).back().id;
    const HistoryLines newer = mine->get_history_lines_after(id, own_id);
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer.action_label(0), "theirs 2");
    EXPECT_EQ(newer.action_label(1), "theirs 1");
    EXPECT_TRUE(mine->get_history_lines_after(id, newer.id(0)).empty());
    EXPECT_EQ(mine->get_history_lines_after(id, 0).size(), 3u);
    EXPECT_TRUE(mine->get_history_lines_after(elsewhere + 1, 0).empty());
}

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
    std::vector<std::string> rows = side.texts(
        "SELECT id || '|' || session_id || '|' || item_key || '|' || item_type || '|' || status "
        "|| '|' || wobbly || '|' || filled || '|' || cavity || '|' || painful || '|' || note "
        "FROM chart_annotations ORDER BY id");
    for (std::string& row : side.texts("SELECT id || '|' || session_id || '|' || action_label || "
                                       "'|' || snapshot_json FROM chart_history ORDER BY id")) {
        rows.push_back(std::move(row));
    }
    return rows;
}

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
    EXPECT_EQ(a_saved.stored, all);
    EXPECT_EQ(b->load_annotations(id).size(), 3u);
    // The history holds what was stored, under this program's own label.
    const std::vector<HistoryEntry> history = b->get_history_entries(id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].action_label, "U7");
    EXPECT_EQ(history[0].snapshot_json, snapshot_text(all));
    EXPECT_EQ(history[1].snapshot_json, snapshot_text(b_saved.stored));
}

// Workstation A ticks Cavity on U8 with its note pre-filled and left as it was;
// meanwhile B stores a new note for U8. Neither change undoes the other.
TYPED_TEST(StoreCases, ANoteStoredMeanwhileSurvivesAConditionTickedOnTheSameItem) {
    auto a = this->side.open();
    auto b = this->side.open();
    const auto id = a->get_or_create_session("c");
    const std::string NOTE = "ALLERGY penicillin - ask before treatment";
    const AnnotationMap read =
        a->save_merged(id, {}, make_map({{"upper_tooth_8", tooth("permanent", "old")}}), "U8")
            .stored;

    b->save_merged(id, read, make_map({{"upper_tooth_8", tooth("permanent", NOTE)}}), "U8 note");
    const AnnotationMap ticked =
        make_map({{"upper_tooth_8", tooth("permanent", {false, false, true, false}, "old")}});
    const AnnotationMap both =
        make_map({{"upper_tooth_8", tooth("permanent", {false, false, true, false}, NOTE)}});
    EXPECT_EQ(a->save_merged(id, read, ticked, "U8 cavity").stored, both);
    EXPECT_EQ(b->load_annotations(id), both);
    EXPECT_EQ(b->get_history_entries(id).front().snapshot_json, snapshot_text(both));
}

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
    std::unique_ptr<Database> impatient(FileSide& side) {
        return std::make_unique<Database>(side.path(), 50);
    }
    void hold(FileSide& side) {
        holder = std::make_unique<SQLite::Database>(side.path(), SQLite::OPEN_READWRITE);
        holder->exec("BEGIN IMMEDIATE");
    }
    std::unique_ptr<SQLite::Database> holder;
};
struct HeldServer {
    std::unique_ptr<Database> impatient(ServerSide& side) {
        return std::make_unique<Database>(Database::OnServer{
            PgCluster::shared().conninfo(side.dbname) + " options='-c statement_timeout=200'", {}});
    }
    void hold(ServerSide& side) {
        holder = std::make_unique<pqxx::connection>(PgCluster::shared().conninfo(side.dbname));
        tx = std::make_unique<pqxx::work>(*holder);
        tx->exec("LOCK TABLE chart_annotations IN ACCESS EXCLUSIVE MODE");
    }
    std::unique_ptr<pqxx::connection> holder;
    std::unique_ptr<pqxx::work> tx;
};
HeldFile held_by_another(FileSide&) {
    return {};
}
HeldServer held_by_another(ServerSide&) {
    return {};
}

TYPED_TEST(StoreCases, ASaveWaitingPastTheStoresWaitFindsItBusy) {
    auto held = held_by_another(this->side);
    const std::unique_ptr<Database> db = held.impatient(this->side);
    const std::int64_t id = db->get_or_create_session("c");
    held.hold(this->side);
    const AnnotationMap mine = make_map({{"upper_tooth_3", tooth("permanent")}});
    try {
        db->save_merged(id, {}, mine, "U3");
        ADD_FAILURE() << "the save went through a lock held elsewhere";
    } catch (const StoreBusy& e) {
        EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
    }
}

// A server has no SQLite file beneath and no counter of its commits: asking for
// either is a mistake of the caller, never a quiet answer.
TEST(ServerStoreCases, HasNoFileBeneathNorItsCommitCounter) {
    ServerSide side;
    const std::unique_ptr<Database> db = side.open();
    EXPECT_THROW(db->sqlite(), std::logic_error);
    EXPECT_THROW(db->data_version(), std::logic_error);
}

}  // namespace
}  // namespace quorvel
