// Every write, sync, truncate and lock call of each writing operation is made to
// fail in turn, with an I/O error, a full disk or busy. After each fault the file
// holds the operation's state before or after it, whole; no transaction is left
// open; a failure reaches the caller; and the same connection stores the state
// once the fault has cleared.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "fault_vfs.h"
#include "old_layout.h"
#include "records.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test_support::FAULT_CALLS;
using test_support::FaultCall;
using test_support::FaultVfs;
using test_support::TempDir;
using test_support::tooth;

constexpr int BUSY_WAIT_MS = 50;

AnnotationMap old_chart() {
    return test_support::make_map(
        {{"upper_tooth_3", tooth("permanent", std::array<bool, 4>{false, true, true, false})},
         {"lower_space_7", test_support::space("fulfilled", "old")}});
}

// Every item marked, with notes long enough that the rows fill several pages.
AnnotationMap full_chart() {
    AnnotationMap map;
    for (const ItemRef& item : all_items()) {
        Annotation a;
        a.item_type = item.kind == ItemKind::tooth ? TOOTH : SPACE;
        a.status = item.kind == ItemKind::tooth ? "milk" : "tooth";
        a.cavity = item.kind == ItemKind::tooth;
        a.note = std::string(300, static_cast<char>('a' + item.position % 26));
        map.put(item_key(item), a);
    }
    return map;
}

// The chart "patient" (id 1) with the old chart stored and one history row.
void prepare_patient(const fs::path& path) {
    Database db(path.string(), BUSY_WAIT_MS);
    const auto id = db.get_or_create_session("patient");
    db.save_annotations(id, old_chart());
    db.add_history_entry(id, old_chart(), "before");
}

std::string integrity(const fs::path& path) {
    SQLite::Database conn(path.string(), SQLite::OPEN_READWRITE);
    return conn.execAndGet("PRAGMA integrity_check").getString();
}

struct Operation {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    // The operation under the fault; `db` is open before, except for the schema
    // set-up, which is the opening itself.
    std::function<void(std::unique_ptr<Database>& db, const fs::path&)> run;
    // Read through a new connection: true when the file holds the operation's
    // result, false when it holds the state before it; anything else fails.
    std::function<std::optional<bool>(const fs::path&)> outcome;
    bool opens_first = true;
    // One transaction: a failure reported to the caller leaves the old state. Other
    // operations commit a first step before a later one can fail.
    bool one_transaction = true;
};

// The same records, whatever their order (a map read back comes in key order).
bool same_records(const AnnotationMap& a, const AnnotationMap& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [key, record] : a) {
        const Annotation* other = b.find(key);
        if (other == nullptr || !(*other == record)) {
            return false;
        }
    }
    return true;
}

std::optional<bool> compare(bool is_new, bool is_old) {
    if (is_new == is_old) {
        return std::nullopt;
    }
    return is_new;
}

const Operation OPERATIONS[] = {
    {"save_annotations", prepare_patient,
     [](std::unique_ptr<Database>& db, const fs::path&) { db->save_annotations(1, full_chart()); },
     [](const fs::path& path) {
         const AnnotationMap stored = Database(path.string()).load_annotations(1);
         return compare(same_records(stored, full_chart()), same_records(stored, old_chart()));
     }},
    {"add_history_entry", prepare_patient,
     [](std::unique_ptr<Database>& db, const fs::path&) {
         db->add_history_entry(1, full_chart(), "after");
     },
     [](const fs::path& path) {
         // Newest first: rows added by the operation (once more after a fault), then
         // the row from before.
         const auto history = Database(path.string()).get_history_entries(1);
         bool is_new = history.size() >= 2;
         for (std::size_t i = 0; i + 1 < history.size(); ++i) {
             is_new = is_new && history[i].action_label == "after" &&
                      history[i].snapshot_json == snapshot_text(full_chart());
         }
         return compare(is_new, history.size() == 1);
     }},
    {"get_or_create_session", prepare_patient,
     [](std::unique_ptr<Database>& db, const fs::path&) { db->get_or_create_session("new one"); },
     [](const fs::path& path) {
         SQLite::Database conn(path.string());
         const int rows =
             conn.execAndGet("SELECT count(*) FROM chart_sessions WHERE session_name = 'new one'")
                 .getInt();
         return compare(rows == 1, rows == 0);
     },
     true, false},
    {"schema set-up of a new file", [](const fs::path&) {},
     [](std::unique_ptr<Database>& db, const fs::path& path) {
         db = std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
     },
     // The statements take effect one by one: any prefix of them is a state the
     // next start completes, so only a file that fails to open is a failure.
     [](const fs::path& path) {
         return std::optional<bool>(Database(path.string()).list_sessions().empty());
     },
     false, false},
    {"schema upgrade of an old file",
     [](const fs::path& path) {
         SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         old.exec(test_support::OLD_LAYOUT_SQL);
     },
     [](std::unique_ptr<Database>& db, const fs::path& path) {
         db = std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
     },
     [](const fs::path& path) {
         const AnnotationMap stored = Database(path.string()).load_annotations(1);
         return std::optional<bool>(stored.size() == 1 &&
                                    stored.find("upper_tooth_3")->note == "from before");
     },
     false, false},
};

struct Fault {
    FaultCall call;
    int result;
};

// An I/O error and a full disk where data is written; busy and an I/O error where
// a lock is taken.
const Fault FAULTS[] = {
    {FaultCall::write, SQLITE_IOERR_WRITE},
    {FaultCall::write, SQLITE_FULL},
    {FaultCall::sync, SQLITE_IOERR_FSYNC},
    {FaultCall::sync, SQLITE_FULL},
    {FaultCall::truncate, SQLITE_IOERR_TRUNCATE},
    {FaultCall::truncate, SQLITE_FULL},
    {FaultCall::lock, SQLITE_BUSY},
    {FaultCall::lock, SQLITE_IOERR_LOCK},
};

// The operation's starting file, opened already where the operation expects it.
std::unique_ptr<Database> prepare(const Operation& op, const fs::path& path) {
    op.prepare(path);
    if (!op.opens_first) {
        return nullptr;
    }
    return std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
}

class FaultInjection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { FaultVfs::install(); }
    void TearDown() override { FaultVfs::disarm(); }
};

TEST_F(FaultInjection, EveryFailingCallLeavesTheOldStateOrTheNewWholeAndTheNextTryStores) {
    int injected = 0;
    int survived = 0;
    for (const Operation& op : OPERATIONS) {
        // How many calls of each kind the operation makes when nothing fails.
        std::array<int, FAULT_CALLS.size()> calls{};
        {
            TempDir dir(test_support::memory_temp_base());
            const fs::path path = dir / "quorvel.db";
            std::unique_ptr<Database> db = prepare(op, path);
            FaultVfs::disarm();
            op.run(db, path);
            for (FaultCall call : FAULT_CALLS) {
                calls[static_cast<std::size_t>(call)] = FaultVfs::count(call);
            }
            ASSERT_EQ(op.outcome(path), std::optional<bool>(true)) << op.name;
        }
        for (const Fault& fault : FAULTS) {
            for (int n = 1; n <= calls[static_cast<std::size_t>(fault.call)]; ++n) {
                SCOPED_TRACE(std::string(op.name) + ": " + fault_call_name(fault.call) + " #" +
                             std::to_string(n) + " fails with " + sqlite3_errstr(fault.result));
                TempDir dir(test_support::memory_temp_base());
                const fs::path path = dir / "quorvel.db";
                std::unique_ptr<Database> db = prepare(op, path);
                FaultVfs::arm(fault.call, n, fault.result);
                bool threw = false;
                try {
                    op.run(db, path);
                } catch (const SQLite::Exception&) {
                    threw = true;
                }
                const bool fired = FaultVfs::fired();
                FaultVfs::disarm();
                if (!fired) {
                    continue;
                }
                ++injected;
                const auto* result =
                    ::testing::UnitTest::GetInstance()->current_test_info()->result();
                const int parts_before = result->total_part_count();

                // Nothing of a failed transaction stays pending on the connection.
                if (db) {
                    EXPECT_NE(sqlite3_get_autocommit(db->conn.getHandle()), 0);
                }
                EXPECT_EQ(integrity(path), "ok");
                const std::optional<bool> outcome = op.outcome(path);
                ASSERT_TRUE(outcome) << "neither the old state nor the new";
                // A failure reaches the caller; a fault SQLite got over (a lock
                // retried in the busy wait) leaves the new state.
                if (op.one_transaction) {
                    EXPECT_EQ(*outcome, !threw);
                } else if (!threw) {
                    EXPECT_TRUE(*outcome);
                }

                // Once the fault is gone the same connection stores the state.
                if (!db) {
                    db = std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
                }
                op.run(db, path);
                EXPECT_NE(sqlite3_get_autocommit(db->conn.getHandle()), 0);
                db.reset();
                EXPECT_EQ(op.outcome(path), std::optional<bool>(true));
                EXPECT_EQ(integrity(path), "ok");
                if (result->total_part_count() == parts_before) {
                    ++survived;
                }
            }
        }
    }
    std::cout << "fault injection: " << injected << " faults injected, " << survived << " survived"
              << std::endl;
    EXPECT_GT(injected, 0);
    EXPECT_EQ(survived, injected);
}

}  // namespace
}  // namespace quorvel
