// The same cases on both stores: the local file and a server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/pqxx>

#include "pg_cluster.h"
#include "records.h"
#include "storage/database.h"
#include "storage/server_store.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::PgCluster;
using test_support::space;
using test_support::TempDir;
using test_support::tooth;

// Each side opens its store and runs plain SQL beside it, as another program
// would; both understand the statements the cases use.
struct FileSide {
    using Store = Database;
    static constexpr const char* FAIL_ON_BOOM =
        "CREATE TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "WHEN NEW.item_key = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END";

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
    std::string path() const { return (tmp / "quorvel.db").string(); }

    TempDir tmp;
};

struct ServerSide {
    using Store = ServerStore;
    static constexpr const char* FAIL_ON_BOOM =
        "CREATE FUNCTION fail_boom() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'boom'; END $$;"
        "CREATE TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "FOR EACH ROW WHEN (NEW.item_key = 'boom') EXECUTE FUNCTION fail_boom()";

    std::unique_ptr<ServerStore> open() {
        return std::make_unique<ServerStore>(PgCluster::shared().conninfo(dbname));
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

TYPED_TEST(StoreCases, SecondOpenAddsNothingButUsesOneIdValue) {
    EXPECT_EQ(this->side.open()->get_or_create_session("default_chart"), 1);
    auto store = this->side.open();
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
}

// ASCII letters without regard to case, every other byte by its value: "[" sorts
// between "Z" and "a" in bytes but before both folded; É and é stay apart.
TYPED_TEST(StoreCases, SessionsListedIgnoringAsciiCaseOnly) {
    auto store = this->side.open();
    for (const char* name :
         {"beta", "Alpha", "gamma", "Zulu", "[x", "_under", "éa", "Éz", "alpha2", "Alp"}) {
        store->get_or_create_session(name);
    }
    EXPECT_EQ(store->list_sessions(),
              (std::vector<std::string>{"[x", "_under", "Alp", "Alpha", "alpha2", "beta", "gamma",
                                        "Zulu", "Éz", "éa"}));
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

TYPED_TEST(StoreCases, HistoryLinesAreTheEntriesWithoutTheirSnapshots) {
    auto store = this->side.open();
    const auto a = store->get_or_create_session("a");
    const auto b = store->get_or_create_session("b");
    const std::string labels[] = {"U5: added (Permanent)", "", "caf\xC3\xA9",
                                  std::string(3000, 'L')};
    for (int n = 0; n < 60; ++n) {
        const std::string label = n % 7 == 0 ? "NULL" : "'" + labels[n % 4] + "'";
        const std::string snapshot = n % 11 == 0 ? "not json" : R"({"k": 1, "l": 2, "k": 3})";
        this->side.exec(
            "INSERT INTO chart_history (session_id, action_label, snapshot_json) "
            "VALUES (" +
            std::to_string(n % 3 == 0 ? b : a) + ", " + label + ", '" + snapshot + "')");
    }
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

TYPED_TEST(StoreCases, FailedSaveKeepsRows) {
    auto store = this->side.open();
    const auto id = store->get_or_create_session("c");
    AnnotationMap before;
    before.put("upper_tooth_1", tooth("milk"));
    store->save_annotations(id, before);
    this->side.exec(TypeParam::FAIL_ON_BOOM);

    AnnotationMap failing;
    failing.put("upper_tooth_2", tooth("wisdom"));
    failing.put("boom", tooth("wisdom"));
    EXPECT_THROW(store->save_annotations(id, failing), std::exception);
    EXPECT_EQ(store->load_annotations(id), before);

    // Nothing of the failed save comes back with a later write.
    store->add_history_entry(id, before, "after");
    store.reset();
    EXPECT_EQ(this->side.open()->load_annotations(id), before);
}

}  // namespace
}  // namespace quorvel
