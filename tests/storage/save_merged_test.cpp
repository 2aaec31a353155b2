// The autosave of programs sharing one chart file: each save puts its own change
// on top of what is stored, and alone it writes what the plain operations write.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "records.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::space;
using test_support::TempDir;
using test_support::tooth;

// Every row of the chart tables but their times, in id order.
std::vector<std::string> table_rows(Database& db) {
    std::vector<std::string> rows;
    // The ids are part of each text, so two databases match only if their rows also went in under
    // the same numbers. A row deleted and inserted again where the other side kept it would show
    // up here. The four flags run together as digits, so a tooth with only `filled` set reads
    // 0100.
    SQLite::Statement annotations(
        db.conn,
        "SELECT id || '|' || session_id || '|' || item_key || '|' || item_type || '|' || status "
        "|| '|' || wobbly || filled || cavity || painful || '|' || note FROM chart_annotations "
        "ORDER BY id");
    while (annotations.executeStep()) {
        rows.push_back(annotations.getColumn(0).getString());
    }
    SQLite::Statement history(db.conn,
                              "SELECT id || '|' || session_id || '|' || action_label || '|' || "
                              "snapshot_json FROM chart_history ORDER BY id");
    while (history.executeStep()) {
        rows.push_back(history.getColumn(0).getString());
    }
    return rows;
}

// Opening the same name twice gives two connections to one file, which is how these tests stand
// for two programs. Each test has a directory of its own, so its ids and history start fresh.
class SaveMergedTest : public ::testing::Test {
  protected:
    std::unique_ptr<Database> open(const std::string& name = "quorvel.db") {
        return std::make_unique<Database>((tmp / name).string());
    }
    TempDir tmp;
};

TEST_F(SaveMergedTest, AloneItWritesWhatSavingAndAddingHistoryWrite) {
    auto plain = open("plain.db");
    auto merged = open("merged.db");
    const auto plain_id = plain->get_or_create_session("c");
    const auto merged_id = merged->get_or_create_session("c");
    // In turn the edits add two items, change one and add another, drop `lower_space_1` and clear
    // a note, then empty the chart. The third lists its keys in a different order from the second.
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
        // The next merge must start from what was stored. With `base` left empty, the third edit
        // would find `lower_space_1` in the file but in neither `base` nor `mine`, and keep it as
        // another program's mark.
        base = saved.stored;
    }
    EXPECT_EQ(table_rows(*merged), table_rows(*plain));
    // SQLite reports 1 here only when no transaction is open, so the last save has finished its
    // own.
    EXPECT_EQ(sqlite3_get_autocommit(merged->conn.getHandle()), 1);
}

// Window A marks U3, window B marks L5, window A marks U7.
TEST_F(SaveMergedTest, AnotherProgramsSavedChangeIsKept) {
    auto a = open();
    auto b = open();
    const auto id = a->get_or_create_session("c");
    const Annotation P = tooth("permanent");

    AnnotationMap a_base = a->load_annotations(id);
    // Both bases are read before either window saves, so B's stays empty while A stores U3.
    AnnotationMap b_base = b->load_annotations(id);
    a_base = a->save_merged(id, a_base, make_map({{"upper_tooth_3", P}}), "U3").stored;
    AnnotationMap b_mine = b_base;
    b_mine.put("lower_tooth_5", P);
    // U3 is missing from both `b_base` and `b_mine`, so B has not removed it and the merge keeps
    // it beside L5.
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
    // Entries come newest first, so index 0 is A's second save and index 1 is B's.
    EXPECT_EQ(history[0].action_label, "U7");
    EXPECT_EQ(history[0].snapshot_json, snapshot_text(all));
    EXPECT_EQ(history[1].snapshot_json, snapshot_text(b_saved.stored));
}

TEST_F(SaveMergedTest, AFailedHistoryRowLeavesTheChartStored) {
    auto db = open();
    auto other = open();
    const auto id = db->get_or_create_session("c");
    other->save_annotations(id, make_map({{"lower_tooth_5", tooth("milk")}}));
    // A TEMP trigger exists only on the connection that made it, so `other` is unaffected. ABORT
    // undoes the failing insert but leaves the transaction open, so the chart rows written before
    // it can still be committed.
    db->conn.exec(
        "CREATE TEMP TRIGGER no_history BEFORE INSERT ON chart_history "
        "BEGIN SELECT RAISE(ABORT, 'no history'); END");

    const AnnotationMap mine = make_map({{"upper_tooth_3", tooth("permanent")}});
    const MergedSave saved = db->save_merged(id, {}, mine, "U3");
    const AnnotationMap both =
        make_map({{"upper_tooth_3", tooth("permanent")}, {"lower_tooth_5", tooth("milk")}});
    EXPECT_EQ(saved.stored, both);
    // This has to stop the test on failure, because rethrowing a null exception pointer is
    // undefined.
    ASSERT_TRUE(saved.history_failure);
    try {
        std::rethrow_exception(saved.history_failure);
    } catch (const SQLite::Exception& e) {
        EXPECT_STREQ(e.what(), "no history");
    }
    EXPECT_EQ(sqlite3_get_autocommit(db->conn.getHandle()), 1);
    // Reading through the second connection shows that the chart was committed, not merely visible
    // to the connection that wrote it.
    EXPECT_EQ(other->load_annotations(id).size(), 2u);
    // `save_annotations` adds no history row, so the earlier save by `other` leaves none either.
    EXPECT_TRUE(other->get_history_entries(id).empty());
}

TEST_F(SaveMergedTest, AFailedChartWriteStoresNothing) {
    auto db = open();
    const auto id = db->get_or_create_session("c");
    const AnnotationMap before = make_map({{"upper_tooth_1", tooth("milk")}});
    db->save_annotations(id, before);
    db->conn.exec(
        "CREATE TEMP TRIGGER fail_boom BEFORE INSERT ON chart_annotations "
        "WHEN NEW.item_key = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END");

    AnnotationMap mine = before;
    mine.put("boom", tooth("wisdom"));
    // Unlike a failed history row, which comes back in the result, a failed chart write is thrown.
    EXPECT_THROW(db->save_merged(id, before, mine, "boom"), SQLite::Exception);
    EXPECT_EQ(sqlite3_get_autocommit(db->conn.getHandle()), 1);
    // Closing the connection first means the checks read what the file holds, not the state of the
    // connection that failed.
    db.reset();
    auto reopened = open();
    EXPECT_EQ(reopened->load_annotations(id), before);
    EXPECT_TRUE(reopened->get_history_entries(id).empty());
}

TEST_F(SaveMergedTest, DataVersionAndNewerLinesTellOfOtherProgramsCommits) {
    auto mine = open();
    auto other = open();
    const auto id = mine->get_or_create_session("c");
    const auto elsewhere = mine->get_or_create_session("d");
    const std::int64_t first = mine->data_version();
    // Even with nothing to change, the save adds a history row, which `own_id` below relies on. A
    // connection's own commit must not move its version.
    mine->save_merged(id, {}, {}, "own");
    EXPECT_EQ(mine->data_version(), first);
    other->add_history_entry(id, {}, "theirs 1");
    // This row's id falls between the two of chart `c`, so the query below has to filter by chart
    // as well as by id.
    other->add_history_entry(elsewhere, {}, "other chart");
    other->add_history_entry(id, {}, "theirs 2");
    EXPECT_NE(mine->data_version(), first);

    // The list runs newest first, so `back()` is the oldest entry, this program's own.
    const std::int64_t own_id = mine->get_history_entries(id).back().id;
    const HistoryLines newer = mine->get_history_lines_after(id, own_id);
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer.action_label(0), "theirs 2");
    EXPECT_EQ(newer.action_label(1), "theirs 1");
    // The bound is exclusive: asking again from the newest id seen returns nothing, so no line is
    // delivered twice.
    EXPECT_TRUE(mine->get_history_lines_after(id, newer.id(0)).empty());
}

}  // namespace
}  // namespace quorvel
