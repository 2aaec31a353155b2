// What only the server store has: its connection settings, its schema on the
// server, announcements of changes, and several workstations at once.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "pg_cluster.h"
#include "records.h"
#include "storage/database.h"
#include "storage/server/server_store.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::PgCluster;
using test_support::tooth;

TEST(ServerConnection, LocalHosts) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"", true},
        {"/run/postgresql", true},
        {"@abstract", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.200.3.4", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false},
        {"10.0.0.5", false},
        {"::2", false},
        {"db.example.org", false},
        {"localhost.example.org", false},
        {"127.0.0.1.example.org", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
    }
}

TEST(ServerConnection, VerifiedTlsTowardsEveryNetworkHost) {
    const struct {
        const char* host;
        const char* hostaddr;
        bool service;
        bool verify;
    } cases[] = {
        {"", "", false, false},  // libpq's default socket
        {"", "", true, true},    // the service file names the host: not known here
        {"/tmp", "", true, false},
        {"localhost", "", false, false},
        {"db.example.org", "", false, true},
        {"localhost,db.example.org", "", false, true},
        {"/tmp,127.0.0.1,::1", "", false, false},
        {"db.example.org", "127.0.0.1", false, false},  // connects to hostaddr
        {"localhost", "10.1.1.1", false, true},
        {"a.example.org,localhost", "127.0.0.1,", false, false},
        {"localhost,localhost", ",10.1.1.1", false, true},
        {"", "10.1.1.1", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_verified_tls(c.host, c.hostaddr, c.service), c.verify)
            << c.host << " / " << c.hostaddr << " / " << c.service;
    }
}

// Settings read back the way libpq reads the composed string.
std::map<std::string, std::string> settings_of(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    EXPECT_NE(options, nullptr) << (error != nullptr ? error : "");
    std::map<std::string, std::string> out;
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (o->val != nullptr) {
            out[o->keyword] = o->val;
        }
    }
    PQconninfoFree(options);
    return out;
}

TEST(ServerConnection, StringKeepsWhatIsGivenAndAddsTheDefaults) {
    // A user's service file and a system one, as libpq reads them.
    test_support::TempDir tmp;
    const std::string user_file = (tmp / "services.conf").string();
    std::ofstream(user_file) << "# the practice\n[lan]\nhost=db.example.org\n\n"
                             << "[local]\n  host=localhost\n[own_tls]\nhost=db.example.org\n"
                             << "sslmode=require\n[opts]\nhost=/tmp\noptions=-c search_path=q\n"
                             << "connect_timeout=3\n";
    std::ofstream((tmp / "pg_service.conf").string()) << "[sys]\nhost=127.0.0.1\n"
                                                      << "[lan]\nhost=localhost\n";
    const auto with_files = [&](std::map<std::string, std::string> env) {
        env["PGSERVICEFILE"] = user_file;
        env["PGSYSCONFDIR"] = tmp.path().string();
        return env;
    };
    const char* none = "-";
    const struct {
        const char* conninfo;
        std::map<std::string, std::string> env;
        const char* key;
        const char* expected;  // none: not set
    } cases[] = {
        {"host=db.example.org dbname=charts", {}, "sslmode", "verify-full"},
        {"postgresql://db.example.org/charts", {}, "sslmode", "verify-full"},
        {"postgresql://db.example.org/charts", {}, "dbname", "charts"},
        {"postgresql://u:p%40ss@db.example.org:6543/charts?application_name=x",
         {},
         "password",
         "p@ss"},
        {"postgresql://u@db.example.org:6543/charts", {}, "port", "6543"},
        {"host=db.example.org sslmode=require", {}, "sslmode", "require"},
        {"host=db.example.org", {{"PGSSLMODE", "prefer"}}, "sslmode", none},
        {"", {{"PGHOST", "db.example.org"}}, "sslmode", "verify-full"},
        {"", {{"PGHOST", "/run/postgresql"}}, "sslmode", none},
        {"host=localhost", {}, "sslmode", none},
        {"service=quorvel", {}, "sslmode", "verify-full"},
        {"service=quorvel", {{"PGHOST", "localhost"}}, "sslmode", none},
        {"service=lan", with_files({}), "sslmode", "verify-full"},
        {"service=local", with_files({}), "sslmode", none},
        {"", with_files({{"PGSERVICE", "local"}}), "sslmode", none},
        {"service=own_tls", with_files({}), "sslmode", none},  // the service's own
        {"service=sys", with_files({}), "sslmode", none},      // the system file
        {"service=missing", with_files({}), "sslmode", "verify-full"},
        {"service=local", with_files({{"PGHOST", "db.example.org"}}), "sslmode", none},
        {"service=lan host=localhost", with_files({}), "sslmode", none},
        {"service=opts", with_files({}), "options", "-c search_path=q -c statement_timeout=8s"},
        {"service=opts", with_files({}), "connect_timeout", none},
        {"hostaddr=10.1.1.1", {}, "sslmode", "verify-full"},
        {"", {{"PGHOSTADDR", "10.1.1.1"}}, "sslmode", "verify-full"},
        {"host=db.example.org", {{"PGHOSTADDR", "127.0.0.1"}}, "sslmode", none},
        {"postgresql://localhost,db.example.org/charts", {}, "sslmode", "verify-full"},
        {"postgresql://localhost,[::1]:6000/charts", {}, "sslmode", none},
        {"postgresql://%2Frun%2Fpostgresql/charts", {}, "sslmode", none},
        {"postgresql:///charts?host=/tmp", {}, "sslmode", none},
        {"postgresql://db.example.org/charts?sslmode=disable", {}, "sslmode", "disable"},
        {"host=/tmp", {}, "connect_timeout", "10"},
        {"host=/tmp connect_timeout=3", {}, "connect_timeout", "3"},
        {"host=/tmp", {{"PGCONNECT_TIMEOUT", "4"}}, "connect_timeout", none},
        {"host=/tmp", {}, "options", "-c statement_timeout=8s"},
        {"host=/tmp options='-c search_path=q'",
         {},
         "options",
         "-c search_path=q -c statement_timeout=8s"},
        {"host=/tmp",
         {{"PGOPTIONS", "-c work_mem=8MB"}},
         "options",
         "-c work_mem=8MB -c statement_timeout=8s"},
        {"host=/tmp options='-c statement_timeout=1s'", {}, "options", "-c statement_timeout=1s"},
        {"host=/tmp client_encoding=LATIN1", {}, "client_encoding", "UTF8"},
        {"host=/tmp password='it\\'s \\\\ odd'", {}, "password", "it's \\ odd"},
        {"host=/tmp", {}, "fallback_application_name", "Quorvel"},
        {"host=db.example.org", {}, "keepalives_idle", "10"},
        {"host=db.example.org", {}, "keepalives_count", "3"},
        {"host=db.example.org keepalives_idle=60", {}, "keepalives_idle", "60"},
    };
    for (const auto& c : cases) {
        const auto getenv = [&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        const auto settings = settings_of(server_connection_string(c.conninfo, getenv));
        const auto found = settings.find(c.key);
        if (std::string(c.expected) == none) {
            EXPECT_EQ(found, settings.end()) << c.conninfo << ": " << c.key;
        } else {
            ASSERT_NE(found, settings.end()) << c.conninfo << ": " << c.key;
            EXPECT_EQ(found->second, c.expected) << c.conninfo << ": " << c.key;
        }
    }
}

TEST(ServerConnection, UnreadableStringGivesLibpqsReason) {
    for (const char* conninfo : {"host", "postgresql://h/db?nosuch=1", "nosuch=1"}) {
        try {
            server_connection_string(conninfo);
            ADD_FAILURE() << conninfo;
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << conninfo;
            EXPECT_NE(std::string(e.what()).back(), '\n') << conninfo;
        }
    }
}

class ServerStoreTest : public ::testing::Test {
  protected:
    PgCluster& cluster = PgCluster::shared();
    std::string dbname = cluster.create_database();
    std::string conninfo(const std::string& user = PgCluster::SUPERUSER) const {
        return cluster.conninfo(dbname, user);
    }
    std::unique_ptr<ServerStore> open(const std::string& user = PgCluster::SUPERUSER) const {
        return std::make_unique<ServerStore>(conninfo(user));
    }
    std::string value(const std::string& sql) const { return cluster.query_value(dbname, sql); }
};

TEST_F(ServerStoreTest, ConnectionCarriesItsLimitsOverTheSocketWithoutTls) {
    auto store = open();
    pqxx::nontransaction tx(store->connection());
    EXPECT_EQ(tx.exec1("SHOW statement_timeout")[0].as<std::string>(), "8s");
    EXPECT_EQ(tx.exec1("SHOW client_encoding")[0].as<std::string>(), "UTF8");
    EXPECT_EQ(tx.exec1("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")[0].as<bool>(),
              false);
    EXPECT_EQ(store->location(), cluster.socket_dir() + ":5432/" + dbname);
    // libpq asks for no TLS on a Unix socket, whatever sslmode says: verify-full
    // towards a host that only a service file names is safe for a local one too.
    ServerStore verified(conninfo() + " sslmode=verify-full");
    EXPECT_TRUE(verified.list_sessions().empty());
}

TEST_F(ServerStoreTest, RefusedLoginGivesLibpqsReasonWithoutThePassword) {
    open();
    cluster.grant_table_access(dbname, PgCluster::PASSWORD_ROLE);
    const std::string wrong = "wrong-Secret-93";
    try {
        ServerStore store(cluster.conninfo(dbname, PgCluster::PASSWORD_ROLE) +
                          " password=" + wrong);
        ADD_FAILURE() << "connected";
    } catch (const pqxx::broken_connection& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
        EXPECT_EQ(message.find(wrong), std::string::npos) << message;
    }
    ServerStore right(cluster.conninfo(dbname, PgCluster::PASSWORD_ROLE) +
                      " password=" + PgCluster::PASSWORD);
    EXPECT_TRUE(right.list_sessions().empty());
}

TEST_F(ServerStoreTest, SchemaHasTheTablesColumnsIndexAndTriggers) {
    open();
    EXPECT_EQ(value("SELECT string_agg(table_name || '.' || column_name, ' ' ORDER BY "
                    "table_name, ordinal_position) FROM information_schema.columns "
                    "WHERE table_schema = 'public'"),
              "chart_annotations.id chart_annotations.session_id chart_annotations.item_key "
              "chart_annotations.item_type chart_annotations.status chart_annotations.wobbly "
              "chart_annotations.filled chart_annotations.cavity chart_annotations.painful "
              "chart_annotations.note chart_annotations.created_at chart_history.id "
              "chart_history.session_id chart_history.edited_at chart_history.action_label "
              "chart_history.snapshot_json chart_history_audit.history_id "
              "chart_history_audit.session_id chart_history_audit.seq "
              "chart_history_audit.previous_id chart_history_audit.person "
              "chart_history_audit.workstation chart_history_audit.client_address "
              "chart_history_audit.recorded_at chart_history_audit.hash "
              "chart_save_tokens.client_token "
              "chart_save_tokens.last_save chart_save_tokens.saved_at chart_sessions.id "
              "chart_sessions.session_name chart_sessions.created_at "
              "perio_changes.id perio_changes.exam_id perio_changes.seq perio_changes.tooth "
              "perio_changes.field perio_changes.part perio_changes.old_value "
              "perio_changes.new_value perio_changes.changed_at perio_changes.to_finished "
              "perio_changes.person perio_changes.workstation perio_changes.client_address "
              "perio_changes.hash perio_exams.id perio_exams.session_id perio_exams.taken_at "
              "perio_exams.examiner perio_values.exam_id perio_values.tooth perio_values.field "
              "perio_values.part perio_values.value");
    EXPECT_EQ(value("SELECT string_agg(tgname, ' ' ORDER BY tgname) FROM pg_trigger "
                    "WHERE NOT tgisinternal"),
              "chart_annotations_notify chart_history_audit_sign chart_history_notify "
              "chart_history_stamp perio_changes_notify perio_changes_sign perio_exams_notify "
              "perio_values_notify");
    EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname = "
                    "'chart_history_by_session'"),
              "1");
}

// Workstations that start at once on an empty database all get the schema.
TEST_F(ServerStoreTest, ManyFirstStartsAtOnceCreateTheSchemaOnce) {
    std::vector<std::future<std::int64_t>> starts;
    for (int n = 0; n < 6; ++n) {
        starts.push_back(std::async(
            std::launch::async, [this] { return open()->get_or_create_session("default_chart"); }));
    }
    for (auto& start : starts) {
        EXPECT_EQ(start.get(), 1);
    }
}

TEST_F(ServerStoreTest, LeastPrivilegedRoleWorksOnExistingTables) {
    try {
        open(PgCluster::LIMITED_ROLE);
        ADD_FAILURE() << "created the schema without the right to";
    } catch (const pqxx::sql_error& e) {
        EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
    }
    open();
    cluster.grant_table_access(dbname, PgCluster::LIMITED_ROLE);

    auto store = open(PgCluster::LIMITED_ROLE);
    const auto id = store->get_or_create_session("c");
    AnnotationMap map;
    map.put("upper_tooth_1", tooth("milk"));
    store->save_annotations(id, map);
    EXPECT_EQ(store->save_merged(id, map, AnnotationMap{}, std::string("removed")),
              AnnotationMap{});
    store->add_history_entry(id, map, "x");
    EXPECT_EQ(store->get_history_entries(id).size(), 2u);
    EXPECT_EQ(store->load_annotations(id), AnnotationMap{});
    EXPECT_EQ(store->list_sessions(), std::vector<std::string>{"c"});
}

TEST_F(ServerStoreTest, TimesAreUtcTextWhateverTheSessionZone) {
    auto store = open();
    const auto id = store->get_or_create_session("c");
    // The server stamps a new row with its own clock; the owner may change it.
    cluster.exec(dbname, "INSERT INTO chart_history (session_id, snapshot_json) VALUES (" +
                             std::to_string(id) +
                             ", '{}'); UPDATE chart_history SET edited_at = "
                             "'2024-03-05 23:30:07+00'");
    ServerStore far(conninfo() + " options='-c TimeZone=Pacific/Chatham'");
    EXPECT_EQ(far.get_history_entries(id).at(0).edited_at, "2024-03-05 23:30:07");
    EXPECT_EQ(far.get_history_lines(id).edited_at(0), "2024-03-05 23:30:07");
}

// libpq would cut a text short at a NUL without a word; the store refuses it and
// leaves everything as it was.
TEST_F(ServerStoreTest, TextsWithNulAreRefused) {
    auto store = open();
    const auto id = store->get_or_create_session("c");
    AnnotationMap before;
    before.put("upper_tooth_1", tooth("milk"));
    store->save_annotations(id, before);
    const std::string nul("a\0b", 3);
    AnnotationMap with_nul_note, with_nul_key;
    with_nul_note.put("upper_tooth_2", tooth("milk", nul));
    with_nul_key.put(nul, tooth("milk"));
    EXPECT_THROW(store->get_or_create_session(nul), std::invalid_argument);
    EXPECT_THROW(store->save_annotations(id, with_nul_note), std::invalid_argument);
    EXPECT_THROW(store->save_merged(id, before, with_nul_key), std::invalid_argument);
    EXPECT_THROW(store->add_history_entry(id, before, nul), std::invalid_argument);
    EXPECT_EQ(store->list_sessions(), std::vector<std::string>{"c"});
    EXPECT_EQ(store->load_annotations(id), before);
    EXPECT_TRUE(store->get_history_entries(id).empty());
}

TEST_F(ServerStoreTest, SavingToAMissingChartFails) {
    auto store = open();
    EXPECT_THROW(store->save_annotations(42, AnnotationMap{}), std::runtime_error);
    EXPECT_THROW(store->save_merged(42, AnnotationMap{}, AnnotationMap{}), std::runtime_error);
    EXPECT_THROW(store->add_history_entry(42, AnnotationMap{}, "x"), pqxx::sql_error);
}

// Waits for the store's socket, at most a few seconds, and takes what came.
std::vector<ChartChange> changes_after_wait(ServerStore& store) {
    pollfd fd{store.socket(), POLLIN, 0};
    std::vector<ChartChange> changes = store.take_changes();
    for (int rounds = 0; changes.empty() && rounds < 50; ++rounds) {
        ::poll(&fd, 1, 100);
        changes = store.take_changes();
    }
    return changes;
}

TEST_F(ServerStoreTest, EveryChangeIsAnnouncedWithItsChart) {
    auto listener = open();
    auto writer = open();
    const auto a = writer->get_or_create_session("a");
    const auto b = writer->get_or_create_session("b");
    listener->listen();
    ASSERT_GE(listener->socket(), 0);
    EXPECT_TRUE(listener->take_changes().empty());

    const auto ids = [](const std::vector<ChartChange>& changes) {
        std::vector<std::int64_t> out;
        for (const ChartChange& c : changes) {
            EXPECT_FALSE(c.own);
            out.push_back(c.session_id);
        }
        return out;
    };
    const std::string sa = std::to_string(a), sb = std::to_string(b);
    const struct {
        std::string sql;
        std::vector<std::int64_t> charts;
    } cases[] = {
        {"INSERT INTO chart_annotations (session_id, item_key, item_type, status) VALUES (" + sa +
             ", 'k', 'tooth', 'milk'), (" + sa + ", 'l', 'tooth', 'milk')",
         {a}},
        {"UPDATE chart_annotations SET status = 'wisdom'", {a}},
        {"UPDATE chart_annotations SET session_id = " + sb + " WHERE item_key = 'k'", {a, b}},
        {"DELETE FROM chart_annotations WHERE session_id = " + sb, {b}},
        {"INSERT INTO chart_history (session_id, snapshot_json) VALUES (" + sb + ", '{}')", {b}},
    };
    for (const auto& c : cases) {
        cluster.exec(dbname, c.sql);
        EXPECT_EQ(ids(changes_after_wait(*listener)), c.charts) << c.sql;
    }
    // No statement reads the chart tables while listening: a change is heard
    // between commands too, and one's own changes say so.
    AnnotationMap map;
    map.put("upper_tooth_1", tooth("milk"));
    writer->save_annotations(a, map);
    EXPECT_EQ(ids(changes_after_wait(*listener)), std::vector<std::int64_t>{a});
    listener->save_annotations(b, map);
    const auto own = changes_after_wait(*listener);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].session_id, b);
    EXPECT_TRUE(own[0].own);
}

// A write to any of an exam's tables is announced as its chart's exam change,
// apart from the chart's own; the program looking at that chart is told to read
// its exams again, and one on another chart is not.
TEST_F(ServerStoreTest, ExamWritesAreAnnouncedAsTheirChartsExamChanges) {
    auto listener = open();
    auto writer = open();
    const auto a = writer->get_or_create_session("a");
    const auto b = writer->get_or_create_session("b");
    perio::Exam exam;
    exam.taken_at = "2024-05-06 09:00:00";
    const std::int64_t id = writer->create_exam(a, exam);
    listener->listen();
    EXPECT_TRUE(listener->take_changes().empty());

    const std::string sid = std::to_string(id);
    const struct {
        const char* why;
        std::function<void()> write;
    } cases[] = {
        {"a value saved",
         [&] {
             writer->save_exam_value(id, perio::site_key(16, perio::Site::B, perio::Field::pd),
                                     std::string("4"));
         }},
        {"a value row changed by hand",
         [&] {
             cluster.exec(dbname, "UPDATE perio_values SET value = '5' WHERE exam_id = " + sid);
         }},
        {"a change removed by hand",
         [&] {
             cluster.exec(dbname,
                          "DELETE FROM perio_changes WHERE exam_id = " + sid + " AND seq = 2");
         }},
        {"the exam's examiner changed",
         [&] { cluster.exec(dbname, "UPDATE perio_exams SET examiner = 'x' WHERE id = " + sid); }},
    };
    for (const auto& c : cases) {
        c.write();
        const std::vector<ChartChange> heard = changes_after_wait(*listener);
        ASSERT_EQ(heard.size(), 1u) << c.why;
        EXPECT_EQ(heard[0].session_id, a) << c.why;
        EXPECT_TRUE(heard[0].exam) << c.why;
        EXPECT_FALSE(heard[0].own) << c.why;
    }

    const auto on_chart = [&](std::int64_t shown) {
        Database db(Database::OnServer{cluster.conninfo(dbname), {}});
        const ChangeWatch watch = db.watch_outside_changes(db.changes_mark());
        writer->save_exam_value(id, perio::site_key(16, perio::Site::MB, perio::Field::pd),
                                std::string("3"));
        pollfd fd{watch.socket, POLLIN, 0};
        ::poll(&fd, 1, 5000);
        OutsideChanges changes = db.take_outside_changes(shown);
        for (int rounds = 0; !changes.exams && rounds < 10; ++rounds) {
            ::poll(&fd, 1, 100);
            changes = db.take_outside_changes(shown);
        }
        EXPECT_FALSE(changes.chart);
        return changes.exams;
    };
    EXPECT_TRUE(on_chart(a));
    EXPECT_FALSE(on_chart(b));
}

// The other workstation's insert of the name is not committed yet when this one
// asks: it waits, then gets that chart.
TEST_F(ServerStoreTest, SameNameCreatedAtOnceGivesOneChart) {
    auto store = open();
    pqxx::connection other(conninfo());
    pqxx::work tx(other);
    const auto theirs = tx.exec1(
                              "INSERT INTO chart_sessions (session_name) VALUES ('Smith') "
                              "RETURNING id")[0]
                            .as<std::int64_t>();
    auto mine =
        std::async(std::launch::async, [&] { return store->get_or_create_session("Smith"); });
    // Until the insert above waits on the other transaction (or, should it not
    // wait at all, a while).
    for (int n = 0; n < 2000 && value("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0";
         ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tx.commit();
    EXPECT_EQ(mine.get(), theirs);
    EXPECT_EQ(value("SELECT count(*) FROM chart_sessions"), "1");
}

TEST_F(ServerStoreTest, SaveMergesOnWhatIsStoredAndReturnsIt) {
    auto first = open();
    auto second = open();
    const auto id = first->get_or_create_session("c");
    AnnotationMap base;
    base.put("upper_tooth_3", tooth("milk"));
    first->save_annotations(id, base);

    // Both read base; the second marks L5, then the first marks U7.
    AnnotationMap theirs = base;
    theirs.put("lower_tooth_5", tooth("wisdom"));
    EXPECT_EQ(second->save_merged(id, base, theirs, std::string("L5")), theirs);
    AnnotationMap mine = base;
    mine.put("upper_tooth_7", tooth("permanent"));
    const AnnotationMap stored = first->save_merged(id, base, mine, std::string("U7"));

    AnnotationMap expected = mine;
    expected.put("lower_tooth_5", tooth("wisdom"));
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(value("SELECT string_agg(item_key, ' ' ORDER BY id) FROM chart_annotations"),
              "upper_tooth_3 upper_tooth_7 lower_tooth_5");
    const auto history = first->get_history_entries(id);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].action_label, std::optional<std::string>("U7"));
    EXPECT_EQ(history[0].snapshot_json, snapshot_text(expected));

    // Alone on the chart, a save stores exactly its map and writes no history
    // without a label.
    AnnotationMap alone;
    alone.put("upper_tooth_1", tooth("milk"));
    EXPECT_EQ(first->save_merged(id, stored, alone), alone);
    EXPECT_EQ(first->get_history_entries(id).size(), 2u);
}

// Programs saving one chart at once, each from what it last read: no change is
// lost, one history row per save, and the last snapshot is the stored chart.
TEST_F(ServerStoreTest, ConcurrentMergedSavesLoseNothing) {
    constexpr int PROGRAMS = 3;
    constexpr int SAVES = 60;
    const auto id = open()->get_or_create_session("c");
    std::vector<std::future<void>> programs;
    for (int p = 0; p < PROGRAMS; ++p) {
        programs.push_back(std::async(std::launch::async, [this, id, p] {
            auto store = open();
            AnnotationMap shown = store->load_annotations(id);
            for (int n = 0; n < SAVES; ++n) {
                AnnotationMap mine = shown;
                const std::string key = "item_" + std::to_string(p) + "_" + std::to_string(n);
                mine.put(key, tooth("milk"));
                if (n % 3 == 2) {
                    mine.erase("item_" + std::to_string(p) + "_" + std::to_string(n - 1));
                }
                shown = store->save_merged(id, shown, mine, key);
            }
        }));
    }
    for (auto& program : programs) {
        program.get();
    }
    auto store = open();
    const AnnotationMap stored = store->load_annotations(id);
    for (int p = 0; p < PROGRAMS; ++p) {
        for (int n = 0; n < SAVES; ++n) {
            const std::string key = "item_" + std::to_string(p) + "_" + std::to_string(n);
            EXPECT_EQ(stored.contains(key), n % 3 != 1) << key;
        }
    }
    const auto history = store->get_history_entries(id);
    ASSERT_EQ(history.size(), static_cast<std::size_t>(PROGRAMS * SAVES));
    EXPECT_EQ(
        parse_snapshot(history[0].snapshot_json), stored.empty() ? stored : [&] {
            // The snapshot is in key order; compare as sets of members.
            AnnotationMap sorted;
            for (const auto& [key, a] : parse_snapshot(snapshot_text(stored))) {
                sorted.put(key, a);
            }
            return sorted;
        }());
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A server that went away and came back: the command in between fails with
// libpq's reason, the next one connects again, and listening goes on.
TEST_F(ServerStoreTest, LostServerFailsOneCommandThenConnectsAgain) {
    auto store = open();
    const auto id = store->get_or_create_session("c");
    store->listen();
    EXPECT_EQ(store->connections_made(), 1u);
    cluster.stop_immediate();
    EXPECT_THROW(store->load_annotations(id), pqxx::broken_connection);
    try {
        store->list_sessions();
        ADD_FAILURE() << "no server, yet the command ran";
    } catch (const pqxx::broken_connection& e) {
        EXPECT_NE(std::string(e.what()).find(cluster.socket_dir()), std::string::npos) << e.what();
    }
    cluster.start();

    AnnotationMap map;
    map.put("upper_tooth_1", tooth("milk"));
    store->save_annotations(id, map);
    EXPECT_EQ(store->load_annotations(id), map);
    EXPECT_EQ(store->connections_made(), 2u);
    cluster.exec(dbname, "INSERT INTO chart_history (session_id, snapshot_json) VALUES (" +
                             std::to_string(id) + ", '{}')");
    const auto changes = changes_after_wait(*store);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().session_id, id);
}

}  // namespace
}  // namespace quorvel
