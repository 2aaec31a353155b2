// The practice server as the README sets it up, statement for statement, and
// what a person's role so set up can and cannot do to the change records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "model/perio.h"
#include "pg_cluster.h"
#include "records.h"
#include "storage/database.h"
#include "storage/server/server_store.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using test_support::PgCluster;
using test_support::tooth;

// The indented blocks of the README's section on setting up the server.
std::vector<std::string> setup_blocks() {
    std::ifstream in(QUORVEL_README);
    std::string line;
    bool inside = false;
    std::vector<std::string> blocks;
    std::string block;
    while (std::getline(in, line)) {
        if (line.rfind("### ", 0) == 0) {
            inside = line == "### Setting up the server";
            continue;
        }
        if (!inside) {
            continue;
        }
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!line.empty() && !block.empty()) {
            blocks.push_back(block);
            block.clear();
        }
    }
    if (!block.empty()) {
        blocks.push_back(block);
    }
    return blocks;
}

std::string block_with(const std::string& text) {
    for (const std::string& b : setup_blocks()) {
        if (b.find(text) != std::string::npos) {
            return b;
        }
    }
    ADD_FAILURE() << "the README's set-up has no block with " << text;
    return "";
}

// A block's statements, comments left out, each with the database it runs in:
// "postgres" until a psql \connect names another. None of the README's
// statements holds a ';' of its own.
struct Statement {
    std::string dbname, sql;
};
std::vector<Statement> statements(const std::string& block) {
    std::vector<Statement> out;
    std::string dbname = "postgres", sql;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("--", 0) == 0) {
            continue;
        }
        if (line.rfind("\\connect ", 0) == 0) {
            dbname = line.substr(std::string("\\connect ").size());
            continue;
        }
        sql += line + "\n";
        for (std::size_t end; (end = sql.find(';')) != std::string::npos;) {
            out.push_back({dbname, sql.substr(0, end)});
            sql.erase(0, end + 1);
        }
    }
    return out;
}

const char* const OWNER = "quorvel_owner";
const char* const PERSON = "dr_weber";

class ReadmeServer : public ::testing::Test {
  protected:
    PgCluster& cluster = PgCluster::shared();

    // The roles and the database "quorvel", as the README's superuser makes them:
    // once for the binary (roles belong to the whole cluster).
    static void SetUpTestSuite() {
        for (const Statement& s : statements(block_with("CREATE DATABASE"))) {
            PgCluster::shared().exec(s.dbname, s.sql);
        }
    }

    // Another database set up the same way: the statements of the superuser's
    // block that make it, with "quorvel" named `name`, and its default
    // privileges when asked for.
    void readme_database(const std::string& name, bool default_privileges) {
        const std::regex database("quorvel\\b");
        for (const Statement& s : statements(block_with("CREATE DATABASE"))) {
            if (s.sql.find(" DATABASE ") != std::string::npos ||
                (default_privileges && s.sql.find("DEFAULT PRIVILEGES") != std::string::npos)) {
                cluster.exec(std::regex_replace(s.dbname, database, name),
                             std::regex_replace(s.sql, database, name));
            }
        }
    }

    void as(const char* role, const std::string& dbname, const std::string& sql) {
        pqxx::connection conn(cluster.conninfo(dbname, role));
        pqxx::nontransaction tx(conn);
        tx.exec(sql);
    }
    // The server's message for a statement that `role` may not run, "" when it ran.
    std::string refused(const char* role, const std::string& dbname, const std::string& sql) {
        try {
            as(role, dbname, sql);
            return "";
        } catch (const pqxx::sql_error& e) {
            return e.what();
        }
    }

    // The owner's first start, with the README's connection string pointed at
    // this cluster.
    void first_start(const std::string& dbname) {
        const std::string line = block_with("QUORVEL_DATABASE=");
        std::smatch quoted;
        ASSERT_TRUE(
            std::regex_search(line, quoted, std::regex("QUORVEL_DATABASE='([^']*)' quorvel")))
            << line;
        std::string conninfo = quoted[1];
        EXPECT_NE(conninfo.find(std::string("user=") + OWNER), std::string::npos) << conninfo;
        conninfo = std::regex_replace(
            conninfo, std::regex("host=\\S+"),
            "host=" + cluster.socket_dir() + " port=" + std::to_string(cluster.port()));
        conninfo = std::regex_replace(conninfo, std::regex("dbname=\\S+"), "dbname=" + dbname);
        ServerStore store(conninfo);
    }

    // Every right quorvel_users holds on the chart tables and their columns.
    std::string rights(const std::string& dbname) {
        return cluster.query_value(
            dbname,
            "SELECT string_agg(x, ' ' ORDER BY x) FROM ("
            "SELECT c.relname || ':' || a.privilege_type FROM pg_class c, aclexplode(c.relacl) a "
            "WHERE a.grantee = 'quorvel_users'::regrole UNION ALL "
            "SELECT c.relname || '.' || t.attname || ':' || a.privilege_type "
            "FROM pg_attribute t JOIN pg_class c ON c.oid = t.attrelid, aclexplode(t.attacl) a "
            "WHERE a.grantee = 'quorvel_users'::regrole) AS r(x)");
    }

    // "quorvel" after the owner's first start.
    const std::string& practice() {
        static const std::string name = [this] {
            first_start("quorvel");
            return std::string("quorvel");
        }();
        return name;
    }

    std::unique_ptr<Database> open(const char* role) {
        return std::make_unique<Database>(
            Database::OnServer{cluster.conninfo(practice(), role), ""});
    }
};

// Either way the README offers (default privileges before the first start, or
// its list of grants after it), the people get the same rights, and they suffice.
TEST_F(ReadmeServer, DefaultPrivilegesAndTheListGiveTheSameRights) {
    const std::string by_default = rights(practice());
    readme_database("quorvel_by_hand", false);
    first_start("quorvel_by_hand");
    EXPECT_EQ(rights("quorvel_by_hand"), "");  // no default privileges there
    for (const Statement& s : statements(block_with("ON chart_history_audit TO"))) {
        as(OWNER, "quorvel_by_hand", s.sql);
    }
    EXPECT_EQ(rights("quorvel_by_hand"), by_default);
    EXPECT_EQ(by_default.find("chart_sessions:UPDATE"), std::string::npos) << by_default;
    EXPECT_EQ(by_default.find("chart_history:INSERT"), std::string::npos) << by_default;
    EXPECT_NE(by_default.find("chart_history.snapshot_json:INSERT"), std::string::npos)
        << by_default;

    auto db = open(PERSON);
    const std::int64_t id = db->get_or_create_session("Weber");
    AnnotationMap mine;
    mine.put("upper_tooth_8", tooth("milk"));
    db->save_merged(id, AnnotationMap{}, mine, "mark");
    db->add_history_entry(id, mine, "again");
    EXPECT_EQ(db->load_annotations(id), mine);
    EXPECT_EQ(describe_checks({db->verify_history(id)}),
              "The history of 1 chart is intact (2 changes).");
}

// A person keeps exams through the server's own functions alone: the exams'
// tables are theirs to read, never to write by hand, and each change is signed
// with the person's name.
TEST_F(ReadmeServer, PeopleWriteExamsOnlyThroughTheServersFunctions) {
    auto db = open(PERSON);
    const std::int64_t chart = db->get_or_create_session("Weber exams");
    const std::int64_t exam = db->create_exam(chart, perio::Exam{});
    const perio::ExamChange change = db->save_exam_value(
        exam, perio::site_key(16, perio::Site::B, perio::Field::pd), std::string("5"));
    EXPECT_EQ(change.person, PERSON);
    EXPECT_EQ(db->person(), PERSON);
    EXPECT_EQ(db->load_exam(exam).examiner, PERSON);
    EXPECT_EQ(db->list_exams(chart).size(), 1u);
    EXPECT_FALSE(db->verify_history(chart).fault);
    const std::string id = std::to_string(exam);
    for (const std::string& sql : std::vector<std::string>{
             "UPDATE perio_changes SET person = 'someone'",
             "DELETE FROM perio_changes",
             "INSERT INTO perio_changes (exam_id, seq, tooth, field, part, changed_at, person, "
             "workstation, client_address, hash) VALUES (" +
                 id + ", 9, 16, 'pd', 1, '', '', '', '', '')",
             "UPDATE perio_values SET value = '9'",
             "DELETE FROM perio_values",
             "INSERT INTO perio_exams (session_id, taken_at, examiner) VALUES (1, 'now', 'x')",
             "UPDATE perio_exams SET examiner = 'someone'",
         }) {
        EXPECT_NE(refused(PERSON, practice(), sql).find("permission denied"), std::string::npos)
            << sql;
    }
}

// Tables made after the set-up (here: an empty database, filled as a copy or
// an upgrade fills it) reach the people, narrowed to the same rights; a role
// given nothing but reading keeps only that.
TEST_F(ReadmeServer, TablesMadeLaterReachThePeople) {
    readme_database("quorvel_restored", true);
    as(OWNER, "quorvel_restored",
       "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO " +
           std::string(PgCluster::LIMITED_ROLE));
    { ServerStore made_by_a_copy(cluster.conninfo("quorvel_restored", OWNER)); }
    EXPECT_EQ(rights("quorvel_restored"), rights(practice()));

    Database db(Database::OnServer{cluster.conninfo("quorvel_restored", PERSON), ""});
    const std::int64_t id = db.get_or_create_session("Weber");
    AnnotationMap mine;
    mine.put("upper_tooth_8", tooth("milk"));
    db.save_merged(id, AnnotationMap{}, mine, "mark");
    EXPECT_FALSE(db.verify_history(id).fault);
    EXPECT_NE(refused(PERSON, "quorvel_restored", "DELETE FROM chart_history"), "");
    EXPECT_NE(refused(PERSON, "quorvel_restored", "UPDATE chart_sessions SET session_name = 'x'"),
              "");
    EXPECT_NE(refused(PgCluster::LIMITED_ROLE, "quorvel_restored",
                      "INSERT INTO chart_sessions (session_name) VALUES ('reader')"),
              "");
}

// An earlier release's server: its staff's rights are narrowed, and its history
// ids become the server's alone, at the owner's first start of this one.
TEST_F(ReadmeServer, UpgradeNarrowsEarlierRights) {
    readme_database("quorvel_earlier", false);
    first_start("quorvel_earlier");
    as(OWNER, "quorvel_earlier",
       "DROP TRIGGER chart_history_stamp ON chart_history; "
       "ALTER TABLE chart_history ALTER COLUMN id SET GENERATED BY DEFAULT; "
       // It had no exams: whoever reads the history reads them after the upgrade.
       "DROP TABLE perio_changes, perio_values, perio_exams; "
       // The earlier README's list.
       "GRANT SELECT, INSERT, UPDATE ON chart_sessions, chart_save_tokens TO quorvel_users; "
       "GRANT SELECT, INSERT, DELETE ON chart_annotations TO quorvel_users; "
       "GRANT SELECT, INSERT ON chart_history TO quorvel_users; "
       "GRANT SELECT ON chart_history_audit TO quorvel_users");
    EXPECT_EQ(refused(PERSON, "quorvel_earlier",
                      "INSERT INTO chart_sessions (session_name) VALUES ('x'); "
                      "UPDATE chart_sessions SET session_name = 'y'"),
              "");
    first_start("quorvel_earlier");
    EXPECT_EQ(rights("quorvel_earlier"), rights(practice()));
    EXPECT_EQ(cluster.query_value("quorvel_earlier",
                                  "SELECT attidentity FROM pg_attribute WHERE attrelid = "
                                  "'chart_history'::regclass AND attname = 'id'"),
              "a");
}

// What a person's role tries on the records, and what comes of it.
TEST_F(ReadmeServer, APersonCannotBendTheRecords) {
    auto db = open(PERSON);
    const std::int64_t id = db->get_or_create_session("Bend");
    db->add_history_entry(id, AnnotationMap{}, "first");
    const std::string chart = std::to_string(id);
    const struct {
        const char* what;
        std::string sql;
    } refused_cases[] = {
        {"a time of its own",
         "INSERT INTO chart_history (session_id, edited_at, snapshot_json) VALUES (" + chart +
             ", '2026-01-05 09:00:00+00', '{}')"},
        {"an id of its own",
         "INSERT INTO chart_history (id, session_id, snapshot_json) VALUES (0, " + chart +
             ", '{}')"},
        {"an id of its own, overriding",
         "INSERT INTO chart_history (id, session_id, snapshot_json) OVERRIDING SYSTEM VALUE "
         "VALUES (1000000, " +
             chart + ", '{}')"},
        {"a chart renamed", "UPDATE chart_sessions SET session_name = 'Other' WHERE id = " + chart},
        {"a marking changed in place", "UPDATE chart_annotations SET note = 'x'"},
        {"a marking with an id of its own",
         "INSERT INTO chart_annotations (id, session_id, item_key, item_type, status) VALUES "
         "(1000000, " +
             chart + ", 'upper_tooth_1', 'tooth', 'Milk')"},
    };
    for (const auto& c : refused_cases) {
        const std::string message = refused(PERSON, practice(), c.sql);
        EXPECT_TRUE(message.find("permission denied") != std::string::npos ||
                    message.find("cannot insert a non-DEFAULT value") != std::string::npos)
            << c.what << ": " << message;
    }

    // Whoever may name the time (the owner, here) is signed with the server's.
    as(OWNER, practice(),
       "INSERT INTO chart_history (session_id, edited_at, snapshot_json) VALUES (" + chart +
           ", '2026-01-05 09:00:00+00', '{}')");
    EXPECT_EQ(cluster.query_value(practice(),
                                  "SELECT count(*) FROM chart_history WHERE edited_at < "
                                  "'2026-06-01'"),
              "0");
    // An id below every other is checked in the chain's order, not by its id.
    as(OWNER, practice(),
       "INSERT INTO chart_history (id, session_id, snapshot_json) OVERRIDING SYSTEM VALUE "
       "VALUES (-5, " +
           chart + ", '{}')");
    EXPECT_EQ(describe_checks({db->verify_history(id)}),
              "The history of 1 chart is intact (3 changes).");
    db->add_history_entry(id, AnnotationMap{}, "after");
    EXPECT_EQ(db->get_history_entries(id).size(), 4u);
    EXPECT_FALSE(db->verify_history(id).fault);
}

// Two sessions whose transactions each see the chain as it was when they began
// would both extend it from the same record.
TEST_F(ReadmeServer, SnapshotTransactionsCannotForkTheChain) {
    auto db = open(PERSON);
    const std::int64_t id = db->get_or_create_session("Fork");
    db->add_history_entry(id, AnnotationMap{}, "first");
    for (const char* level : {"REPEATABLE READ", "SERIALIZABLE"}) {
        pqxx::connection a(cluster.conninfo(practice(), PERSON));
        pqxx::connection b(cluster.conninfo(practice(), PERSON));
        pqxx::nontransaction ta(a), tb(b);
        const std::string insert =
            "INSERT INTO chart_history (session_id, snapshot_json) VALUES (" + std::to_string(id) +
            ", '{}')";
        ta.exec(std::string("BEGIN ISOLATION LEVEL ") + level + "; SELECT 1");
        tb.exec(std::string("BEGIN ISOLATION LEVEL ") + level + "; SELECT 1");
        for (pqxx::nontransaction* tx : {&ta, &tb}) {
            try {
                tx->exec(insert);
                tx->exec("COMMIT");
            } catch (const pqxx::sql_error& e) {
                EXPECT_NE(std::string(e.what()).find("READ COMMITTED"), std::string::npos)
                    << level << ": " << e.what();
                tx->exec("ROLLBACK");
            }
        }
    }
    EXPECT_EQ(cluster.query_value(practice(),
                                  "SELECT count(*) - count(DISTINCT seq) FROM chart_history_audit "
                                  "WHERE session_id = " +
                                      std::to_string(id)),
              "0");
    EXPECT_FALSE(db->verify_history(id).fault);
}

// A save waits for the lock that the signing trigger extends the chain under,
// which the person's role takes without any right to change the chart's row,
// and before it touches the chart's markings.
TEST_F(ReadmeServer, SaveTakesTheChartsLockWithoutARowLock) {
    auto db = open(PERSON);
    const std::int64_t id = db->get_or_create_session("Locked");
    pqxx::connection holder(cluster.conninfo(practice(), PERSON));
    pqxx::work hold(holder);
    hold.exec("SELECT pg_advisory_xact_lock(1366650738, " + std::to_string(id) + ")");
    AnnotationMap mine;
    mine.put("upper_tooth_1", tooth("milk"));
    auto saved = std::async(std::launch::async,
                            [&] { return db->save_merged(id, AnnotationMap{}, mine, "mark"); });
    // Until the save waits on that lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string waiting;
    while ((waiting = cluster.query_value(practice(),
                                          "SELECT pid FROM pg_locks WHERE locktype = 'advisory' "
                                          "AND NOT granted"))
               .empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::yield();
    }
    EXPECT_EQ(
        cluster.query_value(practice(), "SELECT count(*) FROM pg_locks WHERE pid = " + waiting +
                                            " AND relation = 'chart_annotations'::regclass"),
        "0");
    EXPECT_EQ(saved.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    hold.commit();
    EXPECT_EQ(saved.get().stored, mine);
    EXPECT_EQ(cluster.query_value(practice(),
                                  "SELECT count(*) FROM chart_sessions WHERE "
                                  "session_name = 'Locked'"),
              "1");
}

// The README's commands for the practice's certificate authority and the
// server's certificate, run in a folder of their own: a chain that a
// workstation verifies for the server's name, and for no other.
TEST(ReadmeCertificates, MakeAChainTheWorkstationsVerify) {
    const test_support::TempDir dir;
    std::string script = "set -e\n";
    std::istringstream lines(block_with("openssl req"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cd ", 0) == 0) {
            line = "cd '" + dir.path().string() + "'";
        } else if (line.rfind("chown ", 0) == 0) {
            line = line.substr(line.find("&& ") + 3);  // the server's user may not be here
        }
        script += line + "\n";
    }
    std::ofstream(dir.path() / "make.sh") << script;
    const auto run = [&](const std::string& command) {
        return std::system(
            ("cd '" + dir.path().string() + "' && " + command + " >>commands.log 2>&1").c_str());
    };
    ASSERT_EQ(run("bash make.sh"), 0) << script;
    EXPECT_EQ(run("openssl verify -CAfile practice-ca.crt -verify_hostname charts.practice.lan "
                  "server.crt"),
              0);
    EXPECT_NE(run("openssl verify -CAfile practice-ca.crt -verify_hostname other.practice.lan "
                  "server.crt"),
              0);
    EXPECT_EQ(std::filesystem::status(dir.path() / "server.key").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace quorvel
