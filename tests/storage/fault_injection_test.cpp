// Every write, sync, truncate, lock, open and delete call of each writing
// operation is made to fail in turn, with an I/O error, a full disk or busy.
// After each fault the connection that suffered it reports the failure (or got
// over it) and reads back the operation's state before or after it, whole, from
// a sound file; no transaction is left open; and the same connection stores the
// state once the fault has cleared.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

std::string integrity(Database& db) {
    return db.sqlite().execAndGet("PRAGMA integrity_check").getString();
}

struct Operation {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    // The operation under the fault; `db` is open before, except for the schema
    // set-up, which is the opening itself.
    std::function<void(std::unique_ptr<Database>& db, const fs::path&)> run;
    // Read through the given connection: true when the file holds the operation's
    // result, false when it holds the state before it; anything else fails.
    std::function<std::optional<bool>(Database&)> outcome;
    bool opens_first = true;
    // One transaction: a failure reported to the caller leaves the old state. Other
    // operations commit a first step before a later one can fail.
    bool one_transaction = true;
    // Set where storage is known to fail a check: the test then expects some fault
    // to be caught, and fails once none is, so that the mark is removed.
    const char* known_fault = nullptr;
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
     [](Database& db) {
         const AnnotationMap stored = db.load_annotations(1);
         return compare(same_records(stored, full_chart()), same_records(stored, old_chart()));
     }},
    {"save_merged (the autosave)", prepare_patient,
     [](std::unique_ptr<Database>& db, const fs::path&) {
         const MergedSave saved = db->save_merged(1, old_chart(), full_chart(), "after");
         if (saved.history_failure) {
             std::rethrow_exception(saved.history_failure);
         }
     },
     [](Database& db) {
         // The chart with its history row, or (when only the row failed) without it.
         const AnnotationMap stored = db.load_annotations(1);
         const auto history = db.get_history_entries(1);
         bool rows_are_new = true;
         for (std::size_t i = 0; i + 1 < history.size(); ++i) {
             rows_are_new = rows_are_new && history[i].action_label == "after" &&
                            history[i].snapshot_json == snapshot_text(full_chart());
         }
         return compare(same_records(stored, full_chart()) && rows_are_new,
                        same_records(stored, old_chart()) && history.size() == 1);
     },
     true, false},
    {"add_history_entry", prepare_patient,
     [](std::unique_ptr<Database>& db, const fs::path&) {
         db->add_history_entry(1, full_chart(), "after");
     },
     [](Database& db) {
         // Newest first: rows added by the operation (once more after a fault), then
         // the row from before.
         const auto history = db.get_history_entries(1);
         bool is_new = history.size() >= 2;
         for (std::size_t i = 0; i + 1 < history.size(); ++i) {
             is_new = is_new && history[i].action_label == "after" &&
                      history[i].snapshot_json == snapshot_text(full_chart());
         }
         return compare(is_new, history.size() == 1);
     }},
    {"get_or_create_session", prepare_patient,
     [](std::unique_ptr<Database>& db, const fs::path&) { db->get_or_create_session("new one"); },
     [](Database& db) {
         const int rows =
             db.sqlite()
                 .execAndGet("SELECT count(*) FROM chart_sessions WHERE session_name = 'new one'")
                 .getInt();
         return compare(rows == 1, rows == 0);
     },
     true, false},
    {"schema set-up of a new file", [](const fs::path&) {},
     [](std::unique_ptr<Database>& db, const fs::path& path) {
         db = std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
     },
     // Whatever the set-up left, a connection it gave out has the whole schema.
     [](Database& db) {
         const int columns =
             db.sqlite()
                 .execAndGet(
                     "SELECT (SELECT count(*) FROM pragma_table_info('chart_sessions')) "
                     "|| ' ' || (SELECT count(*) FROM pragma_table_info('chart_annotations')) "
                     "|| ' ' || (SELECT count(*) FROM pragma_table_info('chart_history'))")
                 .getString() == "3 11 5";
         return std::optional<bool>(columns && db.list_sessions().empty());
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
     // A connection the upgrade gave out reads the old row, flags and all; a file
     // left in the old layout still holds it.
     [](Database& db) {
         if (!db.has_complete_layout()) {
             const std::string note = db.sqlite().execAndGet(
                 "SELECT note FROM chart_annotations WHERE item_key = 'upper_tooth_3'");
             return note == "from before" ? std::optional<bool>(false) : std::nullopt;
         }
         const AnnotationMap stored = db.load_annotations(1);
         const Annotation* a = stored.find("upper_tooth_3");
         return std::optional<bool>(stored.size() == 1 && a != nullptr &&
                                    a->note == "from before" && !a->wobbly && !a->painful);
     },
     // The upgrade is one transaction: a failure leaves the old layout whole.
     false, true},
};

struct Fault {
    FaultCall call;
    int result;
    const char* result_name;
    // A second fault in what SQLite does about the first: the `then_nth` call of
    // `then_call` after it fails too (none when `then_result` is SQLITE_OK).
    FaultCall then_call = FaultCall::write;
    int then_nth = 0;
    int then_result = SQLITE_OK;
    const char* then_name = "";
};

// An I/O error and a full disk where data is written or a file made or removed;
// busy and an I/O error where a lock is taken. No operation truncates a file in
// the default rollback-journal mode; only the rollback after a failed commit
// does, to undo the file's growth, so truncates fail only after a first fault
// (the suite fails on a row that nothing reaches).
#define QUORVEL_FAULT(call, result) \
    { FaultCall::call, result, #result }
#define QUORVEL_FAULT_THEN(call, result, then_call, then_nth, then_result) \
    { FaultCall::call, result, #result, FaultCall::then_call, then_nth, then_result, #then_result }
const Fault FAULTS[] = {
    QUORVEL_FAULT(write, SQLITE_IOERR_WRITE),
    QUORVEL_FAULT(write, SQLITE_FULL),
    QUORVEL_FAULT(sync, SQLITE_IOERR_FSYNC),
    QUORVEL_FAULT(sync, SQLITE_FULL),
    QUORVEL_FAULT(lock, SQLITE_BUSY),
    QUORVEL_FAULT(lock, SQLITE_IOERR_LOCK),
    QUORVEL_FAULT(open, SQLITE_CANTOPEN),
    QUORVEL_FAULT(open, SQLITE_FULL),
    QUORVEL_FAULT(remove, SQLITE_IOERR_DELETE),
    QUORVEL_FAULT(remove, SQLITE_IOERR_ACCESS),
    // The rollback of a failed commit cannot undo the file's growth, or cannot
    // write the first page back.
    QUORVEL_FAULT_THEN(write, SQLITE_FULL, truncate, 1, SQLITE_IOERR_TRUNCATE),
    QUORVEL_FAULT_THEN(write, SQLITE_IOERR_WRITE, write, 1, SQLITE_IOERR_WRITE),
};
#undef QUORVEL_FAULT_THEN
#undef QUORVEL_FAULT
constexpr std::size_t FAULT_ROWS = std::size(FAULTS);

std::string fault_name(const Fault& fault) {
    std::string name =
        std::string(fault_call_name(fault.call)) + " fails with " + fault.result_name;
    if (fault.then_result != SQLITE_OK) {
        name += ", then " + std::string(fault_call_name(fault.then_call)) + " #" +
                std::to_string(fault.then_nth) + " with " + fault.then_name;
    }
    return name;
}

// The operation's starting file, opened already where the operation expects it.
std::unique_ptr<Database> prepare(const Operation& op, const fs::path& path) {
    op.prepare(path);
    if (!op.opens_first) {
        return nullptr;
    }
    return std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
}

// Per fault row: faults armed (one per call the operation makes when nothing
// fails), reached (the call was made under the fault), reported to the caller,
// and survived (every check below held).
struct Tally {
    int armed = 0;
    int reached = 0;
    int reported = 0;
    int survived = 0;

    Tally& operator+=(const Tally& o) {
        armed += o.armed;
        reached += o.reached;
        reported += o.reported;
        survived += o.survived;
        return *this;
    }
};

std::string tally_line(const std::string& what, const Tally& t) {
    return what + ": " + std::to_string(t.armed) + " injected, " + std::to_string(t.reached) +
           " reached, " + std::to_string(t.reported) + " reported, " + std::to_string(t.survived) +
           " survived";
}

class FaultInjection : public ::testing::TestWithParam<const Operation*> {
  protected:
    static void SetUpTestSuite() {
        FaultVfs::install();
        totals = {};
        operations_run = 0;
    }
    static void TearDownTestSuite() {
        Tally all;
        for (std::size_t i = 0; i < FAULT_ROWS; ++i) {
            std::cout << "fault injection, all operations, "
                      << tally_line(fault_name(FAULTS[i]), totals[i]) << std::endl;
            all += totals[i];
            // A row that no operation reaches proves nothing.
            if (operations_run == std::size(OPERATIONS) && totals[i].reached == 0) {
                ADD_FAILURE() << "no operation reaches " << fault_name(FAULTS[i]);
            }
        }
        std::cout << "fault injection, " << tally_line("all operations and faults", all)
                  << std::endl;
    }
    void TearDown() override { FaultVfs::disarm(); }

    static inline std::array<Tally, FAULT_ROWS> totals{};
    static inline std::size_t operations_run = 0;
};

// What is wrong after the fault, empty when nothing is: the connection that
// suffered it reads a sound file holding the old state or the new (the new one
// when it reported nothing), keeps no transaction open, and stores the state
// once the fault is gone. Only when the opening itself failed is there no such
// connection: the next start opens anew.
std::string check_after_fault(const Operation& op, std::unique_ptr<Database>& db,
                              const fs::path& path, bool threw) {
    try {
        if (!db) {
            if (!threw) {
                return "no connection and no failure reported";
            }
            // Looked at as it is: a connection that set the schema up would hide
            // what the failed start left.
            db = fs::exists(path) ? std::make_unique<Database>(path.string(), BUSY_WAIT_MS,
                                                               Database::ExistingFile{})
                                  : std::make_unique<Database>(path.string(), BUSY_WAIT_MS);
        }
        if (sqlite3_get_autocommit(db->sqlite().getHandle()) == 0) {
            return "a transaction is left open";
        }
        if (const std::string check = integrity(*db); check != "ok") {
            return "integrity check: " + check;
        }
        const std::optional<bool> outcome = op.outcome(*db);
        if (!outcome) {
            return "neither the old state nor the new";
        }
        if (!threw && !*outcome) {
            return "no failure reported, yet the old state";
        }
        if (op.one_transaction && threw && *outcome) {
            return "a failure reported, yet the new state";
        }
        op.run(db, path);
        if (sqlite3_get_autocommit(db->sqlite().getHandle()) == 0) {
            return "the retry leaves a transaction open";
        }
        if (op.outcome(*db) != std::optional<bool>(true)) {
            return "the retry does not store the new state";
        }
        db.reset();
        Database next(path.string(), BUSY_WAIT_MS);
        if (op.outcome(next) != std::optional<bool>(true) || integrity(next) != "ok") {
            return "the next start does not find the new state whole";
        }
    } catch (const SQLite::Exception& e) {
        return std::string("the connection fails after the fault: ") + e.what();
    } catch (const StoreError& e) {
        return std::string("the connection fails after the fault: ") + e.what();
    }
    return "";
}

TEST_P(FaultInjection, EveryFailingCallIsReportedOrGotOverAndLeavesTheOldStateOrTheNewWhole) {
    const Operation& op = *GetParam();
    ++operations_run;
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
        ASSERT_EQ(op.outcome(*db), std::optional<bool>(true)) << op.name;
    }
    std::array<Tally, FAULT_ROWS> tallies{};
    std::map<std::string, int> known_caught;
    for (std::size_t row = 0; row < FAULT_ROWS; ++row) {
        const Fault& fault = FAULTS[row];
        Tally& tally = tallies[row];
        for (int n = 1; n <= calls[static_cast<std::size_t>(fault.call)]; ++n) {
            SCOPED_TRACE(std::string(op.name) + ": " + fault_call_name(fault.call) + " #" +
                         std::to_string(n) + ": " + fault_name(fault));
            ++tally.armed;
            TempDir dir(test_support::memory_temp_base());
            const fs::path path = dir / "quorvel.db";
            std::unique_ptr<Database> db = prepare(op, path);
            FaultVfs::arm(fault.call, n, fault.result);
            if (fault.then_result != SQLITE_OK) {
                FaultVfs::arm_then(fault.then_call, fault.then_nth, fault.then_result);
            }
            bool threw = false;
            try {
                op.run(db, path);
            } catch (const SQLite::Exception&) {
                threw = true;
            } catch (const StoreError&) {
                threw = true;
            }
            const bool fired = FaultVfs::fired();
            FaultVfs::disarm();
            if (!fired) {
                continue;
            }
            ++tally.reached;
            tally.reported += threw ? 1 : 0;
            const std::string problem = check_after_fault(op, db, path, threw);
            if (problem.empty()) {
                ++tally.survived;
            } else if (op.known_fault != nullptr) {
                ++known_caught[std::string(fault_name(fault)) + ": " + problem];
            } else {
                ADD_FAILURE() << problem;
            }
        }
    }
    Tally all;
    for (std::size_t row = 0; row < FAULT_ROWS; ++row) {
        std::cout << "fault injection, " << op.name << ", "
                  << tally_line(fault_name(FAULTS[row]), tallies[row]) << std::endl;
        totals[row] += tallies[row];
        all += tallies[row];
    }
    EXPECT_GT(all.reached, 0);
    if (op.known_fault != nullptr) {
        std::cout << "fault injection, " << op.name << ": known fault (" << op.known_fault
                  << ") caught:" << std::endl;
        for (const auto& [what, times] : known_caught) {
            std::cout << "  " << times << " x " << what << std::endl;
        }
        EXPECT_FALSE(known_caught.empty())
            << "no longer caught, remove the mark: " << op.known_fault;
    } else {
        EXPECT_EQ(all.survived, all.reached);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection, ::testing::ValuesIn([] {
                             std::vector<const Operation*> ops;
                             for (const Operation& op : OPERATIONS) {
                                 ops.push_back(&op);
                             }
                             return ops;
                         }()),
                         [](const ::testing::TestParamInfo<const Operation*>& info) {
                             std::string name;
                             for (const char* c = info.param->name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace quorvel
