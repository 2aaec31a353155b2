// The history counter reads beside the program's connection: the rows asked
// for, in their order, and nothing it could make or change.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "records.h"
#include "storage/database.h"
#include "storage/file/history_counter.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::TempDir;
using test_support::tooth;
using Counts = std::vector<std::pair<std::int64_t, std::size_t>>;

TEST(HistoryCounter, GivesTheSessionsRowsInTheRangeNewestFirstUntilTold) {
    TempDir tmp;
    const std::string path = (tmp.path() / "q.db").string();
    Database db(path);
    const std::int64_t mine = db.get_or_create_session("mine");
    const std::int64_t other = db.get_or_create_session("other");
    AnnotationMap map;
    for (int n = 1; n <= 5; ++n) {
        // The same map gains one tooth each round and is saved whole, so the nth row of mine holds
        // n members: id 9, its fifth row, counts 5.
        map.put("upper_tooth_" + std::to_string(n), tooth("milk"));
        db.add_history_entry(mine, map, "edit");
        db.add_history_entry(other, make_map({}), "edit");
    }
    // Ids alternate between the charts: mine has 1, 3, 5, 7, 9.
    db.sqlite().exec("INSERT INTO chart_history (session_id, snapshot_json) VALUES (" +
                     std::to_string(mine) + ", 'not json')");
    EXPECT_EQ(database_file(db.sqlite()), std::filesystem::canonical(path).string());

    HistoryCounter counter(path, [] { return true; });
    // Both bounds are inclusive, the upper one first: rows 11 down to 3 are given and id 1 is left
    // out. Row 11 is not JSON; it counts 0 members and does not end the walk.
    Counts all;
    EXPECT_TRUE(counter.count(mine, 11, 3, [&](std::int64_t id, std::size_t members) {
        all.emplace_back(id, members);
        return true;
    }));
    EXPECT_EQ(all, (Counts{{11, 0}, {9, 5}, {7, 4}, {5, 3}, {3, 2}}));

    // A false from the callback ends the walk and becomes the result of count: it answers true
    // after row 9 and false after row 7, so rows 5, 3 and 1 are not handed over.
    Counts first_two;
    EXPECT_FALSE(counter.count(mine, 9, 1, [&](std::int64_t id, std::size_t members) {
        first_two.emplace_back(id, members);
        return first_two.size() < 2;
    }));
    EXPECT_EQ(first_two, (Counts{{9, 5}, {7, 4}}));
}

TEST(HistoryCounter, OpensOnlyAFileThatExists) {
    TempDir tmp;
    const auto path = tmp.path() / "missing.db";
    EXPECT_THROW(HistoryCounter(path.string(), [] { return true; }), SQLite::Exception);
    // SQLite can create a missing file when it opens one, so the failed attempt must also leave
    // nothing behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer's lock is waited out for as long as the counter is told to wait.
TEST(HistoryCounter, WaitsForALockUntilToldToStop) {
    TempDir tmp;
    const std::string path = (tmp.path() / "q.db").string();
    Database db(path);
    const std::int64_t id = db.get_or_create_session("mine");
    db.add_history_entry(id, make_map({{"upper_tooth_1", tooth("milk")}}), "edit");
    db.sqlite().exec("BEGIN EXCLUSIVE");
    std::atomic<bool> waiting{true};
    std::atomic<int> asked{0};
    HistoryCounter counter(path, [&] {
        ++asked;
        return waiting.load();
    });
    // The lock goes only once the callback has been asked three times, so count must have waited
    // to get its row. Until the join, this thread alone uses db; a counter that never asked would
    // leave the loop spinning and the join hanging.
    std::thread release([&] {
        while (asked < 3) {
            std::this_thread::yield();
        }
        db.sqlite().exec("COMMIT");
    });
    Counts got;
    counter.count(id, 1, 1, [&](std::int64_t row, std::size_t members) {
        got.emplace_back(row, members);
        return true;
    });
    release.join();
    EXPECT_EQ(got, (Counts{{1, 1}}));

    db.sqlite().exec("BEGIN EXCLUSIVE");
    // From here the callback answers false, so count must give up with the lock still held, and
    // throw.
    waiting = false;
    EXPECT_THROW(counter.count(id, 1, 1, [](std::int64_t, std::size_t) { return true; }),
                 SQLite::Exception);
    db.sqlite().exec("COMMIT");
}

}  // namespace
}  // namespace quorvel
