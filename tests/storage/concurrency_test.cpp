// Four programs mark and unmark items of one chart at once, of a file or on the
// tests' own server. No change
// a program reported as saved may be lost: every item holds the last change made
// to it, each reported save has its history row, and the newest snapshot is the
// stored chart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pg_cluster.h"
#include "storage/database.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

constexpr int PROGRAMS = 4;
constexpr int EDITS = 500;
const char* const CHART = "shared";

struct DriverRun {
    pid_t pid;
    int out;
};

DriverRun start_driver(const std::string& db, const std::string& name) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string edits = std::to_string(EDITS);
        ::execl(CONCURRENT_DRIVER, CONCURRENT_DRIVER, db.c_str(), CHART, name.c_str(),
                edits.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Its reports, one label a line, until it ends.
std::vector<std::string> read_reports(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const auto* const cluster_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::PgClusterEnvironment);

enum class Store { file, server };

class ConcurrencyTest : public ::testing::TestWithParam<Store> {};

TEST_P(ConcurrencyTest, FourProgramsOnOneChartLoseNoReportedChange) {
    test_support::TempDir dir(test_support::memory_temp_base());
    std::string db_path = (dir / "quorvel.db").string();
    std::unique_ptr<Database> store;
    if (GetParam() == Store::server) {
        test_support::PgCluster& cluster = test_support::PgCluster::shared();
        db_path = cluster.conninfo(cluster.create_database());
        store = std::make_unique<Database>(Database::OnServer{db_path, {}});
    } else {
        store = std::make_unique<Database>(db_path);
    }
    Database& setup = *store;
    const std::int64_t chart = setup.get_or_create_session(CHART);

    std::vector<DriverRun> runs;
    for (int n = 0; n < PROGRAMS; ++n) {
        runs.push_back(start_driver(db_path, "p" + std::to_string(n)));
    }
    // Read all pipes to their ends; each driver's reports in its own order.
    std::set<std::string> reported;
    for (const DriverRun& run : runs) {
        for (const std::string& label : read_reports(run.out)) {
            EXPECT_TRUE(reported.insert(label).second) << "reported twice: " << label;
        }
        int status = 0;
        ::waitpid(run.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver status " << status;
    }

    // The history in commit order gives the last change made to each item; and
    // each save's snapshot is the one before it with that save's change alone, so a
    // change lost for a while and then made again is caught too.
    std::vector<HistoryEntry> history = setup.get_history_entries(chart);
    std::map<std::string, std::string> last_change;  // item key to "unmark" or "status note"
    std::set<std::string> saved;
    int snapshots_losing_a_change = 0;
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
        ASSERT_TRUE(entry->action_label);
        const std::string& label = *entry->action_label;
        EXPECT_TRUE(saved.insert(label).second) << "two history rows: " << label;
        std::istringstream words(label);
        std::string name, index, action, key, status;
        words >> name >> index >> action >> key >> status;
        last_change[key] = action == "unmark" ? "unmark" : status + " " + name + " " + index;

        std::map<std::string, std::string> expected;
        for (const auto& [k, change] : last_change) {
            if (change != "unmark") {
                expected[k] = change;
            }
        }
        std::map<std::string, std::string> snapshot;
        for (const auto& [k, a] : parse_snapshot(entry->snapshot_json)) {
            snapshot[k] = a.status + " " + a.note;
        }
        if (snapshot != expected && ++snapshots_losing_a_change == 1) {
            ADD_FAILURE() << "the snapshot of \"" << label << "\" lost a change";
        }
    }
    EXPECT_EQ(snapshots_losing_a_change, 0);
    EXPECT_EQ(saved, reported);

    const AnnotationMap stored = setup.load_annotations(chart);
    std::size_t marked = 0;
    for (const auto& [key, change] : last_change) {
        const Annotation* a = stored.find(key);
        if (change == "unmark") {
            EXPECT_EQ(a, nullptr) << key << " was unmarked last";
        } else {
            ++marked;
            ASSERT_NE(a, nullptr) << key << " was marked last";
            EXPECT_EQ(a->status + " " + a->note, change) << key;
        }
    }
    EXPECT_EQ(stored.size(), marked);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().snapshot_json, snapshot_text(stored));
    // Saves racing each other still make one unbroken chain of records.
    const ChainCheck check = setup.verify_history(chart);
    EXPECT_FALSE(check.fault) << describe_checks({check});
    EXPECT_EQ(check.changes, history.size());
    EXPECT_EQ(setup.get_history_audit(chart).size(), history.size());

    std::cout << "markings and unmarkings made " << PROGRAMS * EDITS << ", reported "
              << reported.size() << ", history rows " << history.size() << ", items stored "
              << stored.size() << " (the last change of each of " << last_change.size()
              << " items), snapshots that lost a change " << snapshots_losing_a_change << "\n";
}

INSTANTIATE_TEST_SUITE_P(Stores, ConcurrencyTest, ::testing::Values(Store::file, Store::server),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             return info.param == Store::file ? "File" : "Server";
                         });

}  // namespace
}  // namespace quorvel
