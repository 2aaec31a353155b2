// The power goes at a random write or sync while the program autosaves (the
// chart and its history row). What the disk held then is written out to real
// files and opened as the next start opens it, through SQLite's own VFS, which
// rolls a hot journal back. Every time the file must be sound and hold the last
// save that returned or the one under way, with that state's history row the
// newest (a save is one transaction).
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crash_states.h"
#include "power_loss_vfs.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test_support::crash_state;
using test_support::PowerLossVfs;

// Connections opened while it lives go through the power-loss VFS.
class OnPowerLossVfs {
  public:
    OnPowerLossVfs() { PowerLossVfs::use_as_default(true); }
    ~OnPowerLossVfs() { PowerLossVfs::use_as_default(false); }
    OnPowerLossVfs(const OnPowerLossVfs&) = delete;
    OnPowerLossVfs& operator=(const OnPowerLossVfs&) = delete;
};

// A new file with the schema and the empty chart, on the disk.
void fresh_file(const fs::path& db_path) {
    for (const auto& entry : fs::directory_iterator(db_path.parent_path())) {
        fs::remove(entry.path());
    }
    Database db(db_path.string());
    db.get_or_create_session(test_support::CRASH_CHART);
}

// As the program saves: onto what is stored, with its history row, in one
// transaction.
void autosave(Database& db, std::int64_t chart, long long i) {
    const AnnotationMap base = db.load_annotations(chart);
    const MergedSave saved =
        db.save_merged(chart, base, crash_state(i), "save " + std::to_string(i));
    if (saved.history_failure) {
        std::rethrow_exception(saved.history_failure);
    }
}

bool same_records(const AnnotationMap& a, const AnnotationMap& b) {
    return a.size() == b.size() && snapshot_text(a) == snapshot_text(b);
}

struct Losses {
    int losses = 0;
    int at_sync = 0;
    int keeping_some = 0;     // the disk took part of the unsynced writes
    int journal_on_disk = 0;  // a hot journal for the start to roll back
    int held_under_way = 0;
    int held_last = 0;
    std::vector<std::string> problems;
};

// What the file at `db_path` holds after a loss: the chart's state, which must be
// `last` (-1: none yet) or `last + 1`, with its history row the newest. Empty
// when something is wrong, with the reason in `problem`.
std::optional<long long> state_after_loss(const fs::path& db_path, long long last, Losses& tally,
                                          std::string& problem) {
    try {
        {
            SQLite::Database conn(db_path.string(), SQLite::OPEN_READWRITE);
            const std::string check = conn.execAndGet("PRAGMA integrity_check").getString();
            if (check != "ok") {
                problem = "integrity check: " + check;
                return std::nullopt;
            }
        }
        Database db(db_path.string());
        const auto chart = db.get_or_create_session(test_support::CRASH_CHART);
        const AnnotationMap stored = db.load_annotations(chart);
        std::optional<long long> state;
        for (long long candidate : {last, last + 1}) {
            if (candidate >= 0 ? same_records(stored, crash_state(candidate)) : stored.empty()) {
                state = candidate;
            }
        }
        if (!state) {
            problem = "the chart is neither save " + std::to_string(last) + " nor the next";
            return std::nullopt;
        }
        const auto history = db.get_history_entries(chart);
        const long long newest =
            history.empty()
                ? -1
                : std::stoll(history.front().action_label.value_or("save -2").substr(5));
        if (newest >= 0 && history.front().snapshot_json != snapshot_text(crash_state(newest))) {
            problem = "the history row of save " + std::to_string(newest) + " is not that save";
            return std::nullopt;
        }
        // The chart and its history row are one commit: they are lost or kept together.
        if (newest != *state) {
            problem = "the newest history row is save " + std::to_string(newest) + " at save " +
                      std::to_string(*state);
            return std::nullopt;
        }
        ++(*state == last ? tally.held_last : tally.held_under_way);
        return state;
    } catch (const SQLite::Exception& e) {
        problem = std::string("the file cannot be read: ") + e.what();
        return std::nullopt;
    }
}

// Saves on and on from the file in `dir`, losing the power `count` times; after a
// loss that broke the file the run goes on from a new one. `pragma` is run on the
// saving connection.
Losses lose_power(const fs::path& db_path, int count, const char* pragma, std::uint32_t seed) {
    std::mt19937 random(seed);
    fresh_file(db_path);

    // The write and sync calls of one save when the power stays, from a few.
    int calls_per_save = 0;
    {
        constexpr int SAVES = 4;
        PowerLossVfs::load(db_path.parent_path());
        OnPowerLossVfs on;
        Database db(db_path.string());
        const auto chart = db.get_or_create_session(test_support::CRASH_CHART);
        PowerLossVfs::disarm();
        for (int i = 0; i < SAVES; ++i) {
            autosave(db, chart, i);
        }
        calls_per_save = PowerLossVfs::calls() / SAVES;
    }
    // Anywhere over the next three saves.
    std::uniform_int_distribution<int> lose_at(1, 3 * calls_per_save);
    std::bernoulli_distribution keep_some(0.5);

    Losses tally;
    long long last = -1;  // the last save known to be held
    while (tally.losses < count) {
        PowerLossVfs::load(db_path.parent_path());
        const long long first = last + 1;
        {
            OnPowerLossVfs on;
            Database db(db_path.string());
            if (pragma != nullptr) {
                db.sqlite().exec(pragma);
            }
            const auto chart = db.get_or_create_session(test_support::CRASH_CHART);
            const bool keeping = keep_some(random);
            PowerLossVfs::arm(lose_at(random), keeping, static_cast<std::uint32_t>(random()));
            for (long long i = first; !PowerLossVfs::lost(); ++i) {
                try {
                    autosave(db, chart, i);
                    last = i;
                } catch (const SQLite::Exception& e) {
                    if (!PowerLossVfs::lost()) {
                        ADD_FAILURE() << "save " << i << " failed with the power on: " << e.what();
                        return tally;
                    }
                }
            }
            ++tally.losses;
            tally.at_sync += PowerLossVfs::lost_at_sync() ? 1 : 0;
            tally.keeping_some += keeping ? 1 : 0;
        }
        for (const auto& [name, content] : PowerLossVfs::disk()) {
            if (name == db_path.string() + "-journal" && !content.empty()) {
                ++tally.journal_on_disk;
            }
        }
        PowerLossVfs::write_disk(db_path.parent_path());
        std::string problem;
        const std::optional<long long> state = state_after_loss(db_path, last, tally, problem);
        if (state) {
            last = *state;
        } else {
            tally.problems.push_back("loss " + std::to_string(tally.losses) + ": " + problem);
            fresh_file(db_path);
            last = -1;
        }
    }
    return tally;
}

void print(const char* what, const Losses& t) {
    std::cout << what << ": " << t.losses << " losses (" << t.at_sync << " at a sync, "
              << t.losses - t.at_sync << " at a write; " << t.keeping_some
              << " with part of the unsynced writes on the disk), " << t.journal_on_disk
              << " with a hot journal to roll back; " << t.held_last
              << " held the last save that returned, " << t.held_under_way << " the one under way; "
              << t.problems.size() << " broken or losing a save" << std::endl;
}

class PowerLoss : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { PowerLossVfs::install(); }

    test_support::TempDir dir{test_support::memory_temp_base()};
    fs::path db_path = (dir / "quorvel.db").lexically_normal();
};

TEST_F(PowerLoss, AutosavesLosingThePowerKeepTheLastSaveOrTheOneUnderWayInASoundFile) {
    const Losses t = lose_power(db_path, 500, nullptr, 20261217);
    print("power loss", t);
    EXPECT_EQ(t.losses, 500);
    for (const std::string& problem : t.problems) {
        ADD_FAILURE() << problem;
    }
    // Both ways back were taken: the start rolled a journal back, and found none.
    EXPECT_GT(t.journal_on_disk, 0);
    EXPECT_LT(t.journal_on_disk, t.losses);
}

// The test itself: a connection that never syncs leaves a disk without its saves,
// and the losses must show it.
TEST_F(PowerLoss, ASaveThatIsNotDurableIsFound) {
    const Losses t = lose_power(db_path, 100, "PRAGMA synchronous=OFF", 20261218);
    print("power loss with synchronous=OFF", t);
    EXPECT_GT(t.problems.size(), 0u);
}

}  // namespace
}  // namespace quorvel
