// The program with its charts on a practice server (QUORVEL_DATABASE): two
// programs on one chart lose nothing and see each other's changes unasked, and
// the local data folder is never made.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <stdexcept>

#include <QAbstractItemView>

#include "app/backup.h"
#include "app_fixture.h"
#include "pg_cluster.h"
#include "records.h"
#include "storage/audit.h"
#include "storage/server/server_store.h"

namespace quorvel::testing_support {
namespace {

using test_support::make_map;
using test_support::PgCluster;
using test_support::tooth;

const auto* const cluster_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::PgClusterEnvironment);

class ServerAppTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        dbname = PgCluster::shared().create_database();
        use_server(PgCluster::shared().conninfo(dbname));
    }
    void TearDown() override {
        AppTest::TearDown();
        unsetenv("QUORVEL_DATABASE");
    }
    // The tables, made as the superuser, and the password role's rights on them.
    void give_password_role_the_tables() {
        const ServerStore made(PgCluster::shared().conninfo(dbname));
        PgCluster::shared().grant_table_access(dbname, PgCluster::PASSWORD_ROLE);
    }
    static void use_server(const std::string& conninfo) {
        setenv("QUORVEL_DATABASE", conninfo.c_str(), 1);
    }

    // Another program's window on the same server.
    struct Other {
        explicit Other(Script& script) {
            AppOptions options;
            options.dialogs = script.dialogs();
            app = std::make_unique<QuorvelApp>(&root, std::move(options));
            root.show();
        }
        ~Other() { app.reset(); }
        void click(const std::string& key) {
            const Point p = item_center(*parse_item_key(key));
            QTest::mouseClick(app->canvas->viewport(), Qt::LeftButton, Qt::NoModifier,
                              QPoint(static_cast<int>(p.x), static_cast<int>(p.y)));
        }
        QMainWindow root;
        std::unique_ptr<QuorvelApp> app;
    };

    std::string dbname;
    Script other_script;
};

const Annotation PERMANENT = tooth("permanent");

// Same items with the same markings, in whatever order they were read.
::testing::AssertionResult same_markings(const AnnotationMap& a, const AnnotationMap& b) {
    bool same = a.size() == b.size();
    for (const auto& [key, annotation] : a) {
        const Annotation* other = b.find(key);
        same = same && other != nullptr && *other == annotation;
    }
    if (same) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
}

TEST_F(ServerAppTest, TwoProgramsKeepEveryChangeAndShowEachOthersUnasked) {
    start();
    Other other(other_script);
    click("upper_tooth_3");
    other.click("lower_tooth_5");
    EXPECT_EQ(other.app->status_var(), "L5: added (Permanent). Auto-saved.");
    const int redraws = other.app->redraw_count();
    click("upper_tooth_7");
    const AnnotationMap all = make_map(
        {{"lower_tooth_5", PERMANENT}, {"upper_tooth_3", PERMANENT}, {"upper_tooth_7", PERMANENT}});
    EXPECT_TRUE(same_markings(app->db->load_annotations(app->current_session_id), all));
    EXPECT_TRUE(same_markings(app->annotations, all));
    // The other program is told by the server: no input reaches it here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.app->annotations.find("upper_tooth_7"); }));
    EXPECT_TRUE(same_markings(other.app->annotations, all));
    EXPECT_GT(other.app->redraw_count(), redraws);
    EXPECT_EQ(other.app->status_var(), "L5: added (Permanent). Auto-saved.");
    EXPECT_FALSE(other.app->unsaved_changes);
    // A script writing the tables is heard as well.
    PgCluster::shared().exec(dbname,
                             "DELETE FROM chart_annotations WHERE item_key = 'upper_tooth_3'");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.size() == 2; }));
    // U3 was this program's: the script's change is nobody's the records know.
    EXPECT_EQ(app->status_var(), "U3: your change was replaced by another program");
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.app->annotations.size() == 2; }));
    EXPECT_EQ(other.app->status_var(), "L5: added (Permanent). Auto-saved.");
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvel"));
}

// An import says where it is saved; an open history window lists this program's
// own saves on a server as on a file.
TEST_F(ServerAppTest, AnImportSaysSavedWithoutLocallyAndOwnSavesReachTheOpenHistory) {
    start();
    QWidget* history = app->show_history_window();
    auto* list = history->findChild<QAbstractItemView*>();
    const auto line = [&](int row) {
        return list->model()->index(row, 0).data().toString().toStdString();
    };
    click("upper_tooth_3");
    ASSERT_EQ(list->model()->rowCount(), 1);
    EXPECT_NE(line(0).find("U3: added (Permanent)  |  1 marked item(s)"), std::string::npos)
        << line(0);

    script.open_path = (dir / "chart.json").string();
    test_support::write_bytes(*script.open_path,
                              R"({"annotations": {"upper_tooth_9": {"item_type": "tooth",)"
                              R"( "status": "wisdom"}}})");
    app->import_json();
    ASSERT_FALSE(script.boxes().empty());
    EXPECT_EQ(script.boxes().back().title, "Import complete");
    EXPECT_EQ(script.boxes().back().text, "Chart imported and saved into 'default_chart'.");
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_NE(line(0).find("Imported chart from JSON  |  1 marked item(s)"), std::string::npos)
        << line(0);
    history->close();
}

// A server restarted, or gone for a while, under an idle program: the window says
// that it is not connected, connects again by itself, reads the chart again
// (what was announced meanwhile is gone) and listens again; no input reaches it.
TEST_F(ServerAppTest, AnIdleProgramConnectsAgainByItselfAfterTheServerRestarts) {
    PgCluster& cluster = PgCluster::shared();
    const std::string not_connected = "Not connected to the server: trying again \u2026";
    for (const bool gone_a_while : {false, true}) {
        SCOPED_TRACE(gone_a_while ? "stopped, then started" : "restarted");
        start();
        click("upper_tooth_3");
        cluster.stop_immediate();
        if (gone_a_while) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return app->status_var() == not_connected; }, 30000));
        }
        cluster.start();
        // Stored after the restart, possibly before the program listens again.
        cluster.exec(dbname,
                     "INSERT INTO chart_annotations (session_id, item_key, item_type, status) "
                     "SELECT id, 'lower_tooth_5', 'tooth', 'permanent' FROM chart_sessions "
                     "WHERE session_name = 'default_chart'");
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.find("lower_tooth_5"); }, 90000))
            << app->status_var();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->status_var() != not_connected; }, 30000));
        if (gone_a_while) {
            EXPECT_EQ(app->status_var(), "Connected to the server again.");
        }
        // Heard as it is stored.
        cluster.exec(dbname, "DELETE FROM chart_annotations");
        EXPECT_TRUE(QTest::qWaitFor([&] { return app->annotations.empty(); }, 30000));
        EXPECT_FALSE(app->unsaved_changes);
        stop();
    }
}

// Every server process stopped under a window: a marking and the next command
// each end with the error box (within the store's limit of 10 s apiece), the
// window says that it is not connected, and once the server goes on it connects
// again by itself, and the next marking stores what was shown.
TEST_F(ServerAppTest, MarkingsOnAFrozenServerEndWithTheErrorAndTheWindowGoesOn) {
    PgCluster& cluster = PgCluster::shared();
    start();
    cluster.freeze();
    struct Thaw {
        PgCluster& cluster;
        ~Thaw() { cluster.thaw(); }
    } thaw{cluster};
    for (const auto& [key, label] : {std::pair{"upper_tooth_3", "U3"}, {"upper_tooth_4", "U4"}}) {
        SCOPED_TRACE(key);
        const std::size_t boxes = script.boxes().size();
        const auto start = std::chrono::steady_clock::now();
        click(key);
        // Measured, not asserted: the limit is the store's.
        std::cout << key << " held the window "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s\n";
        ASSERT_EQ(script.boxes().size(), boxes + 1);
        EXPECT_EQ(script.boxes().back().kind, "error");
        EXPECT_EQ(script.boxes().back().text,
                  "The action could not be completed.\n\nThe chart server did not answer within "
                  "10 seconds, so the command was given up.\n\nThe change is shown but not "
                  "saved. It will be saved with the next change that saves.");
        EXPECT_TRUE(app->unsaved_changes);
        // Until the chart is stored, the line first says that it is not.
        EXPECT_EQ(app->status_var(), std::string("Not saved: ") + label +
                                         ": added (Permanent). Not connected to the server: "
                                         "trying again \u2026");
    }
    cluster.thaw();
    const std::string again = "Not saved: U4: added (Permanent). Connected to the server again.";
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->status_var() == again; }, 120000))
        << app->status_var();
    click("upper_tooth_5");
    EXPECT_EQ(app->status_var(), "U5: added (Permanent). Auto-saved.");
    EXPECT_FALSE(app->unsaved_changes);
    EXPECT_EQ(PgCluster::shared().query_value(dbname, "SELECT count(*) FROM chart_annotations"),
              "3");
}

// Each history line names the role that saved it, and the chain the server kept
// checks as intact for a role that may only read the records.
TEST_F(ServerAppTest, HistoryLinesNameTheRoleThatSavedThemAndVerifyAsIntact) {
    start();
    click("upper_tooth_3");
    stop();
    PgCluster::shared().grant_table_access(dbname, PgCluster::LIMITED_ROLE);
    use_server(PgCluster::shared().conninfo(dbname, PgCluster::LIMITED_ROLE));
    start();
    click("upper_tooth_7");
    QWidget* window = app->show_history_window();
    const QAbstractItemModel* lines = window->findChild<QAbstractItemView*>()->model();
    ASSERT_EQ(lines->rowCount(), 2);
    const std::string on = " on " + local_signer().workstation;
    EXPECT_EQ(lines->index(0, 0).data(Qt::ToolTipRole).toString().toStdString(),
              "Saved by " + std::string(PgCluster::LIMITED_ROLE) + on);
    EXPECT_EQ(lines->index(1, 0).data(Qt::ToolTipRole).toString().toStdString(),
              "Saved by " + std::string(PgCluster::SUPERUSER) + on);
    delete window;

    script.choice = false;
    app->guarded([this] { app->verify_history(); });
    ASSERT_FALSE(script.boxes().empty());
    EXPECT_EQ(script.boxes().back().kind, "info");
    EXPECT_EQ(script.boxes().back().text, "The history of 1 chart is intact (2 changes).");
}

TEST_F(ServerAppTest, AboutNamesTheServerAndNoPassword) {
    use_server(PgCluster::shared().conninfo(dbname, PgCluster::PASSWORD_ROLE) +
               " password=" + PgCluster::PASSWORD);
    give_password_role_the_tables();
    start();
    app->show_about();
    ASSERT_EQ(script.boxes().size(), 1u);
    const std::string about = script.boxes()[0].text;
    EXPECT_NE(about.find(":" + std::to_string(PgCluster::shared().port()) + "/" + dbname),
              std::string::npos)
        << about;
    EXPECT_EQ(about.find(PgCluster::PASSWORD), std::string::npos) << about;
}

TEST_F(ServerAppTest, APasswordAskedForAtStartUpIsUsedAndACancelEndsTheStart) {
    give_password_role_the_tables();
    use_server(PgCluster::shared().conninfo(dbname, PgCluster::PASSWORD_ROLE));
    script.password = PgCluster::PASSWORD;
    start();
    ASSERT_EQ(script.shown.size(), 1u);
    EXPECT_EQ(script.shown[0].kind, "password");
    click("upper_tooth_3");
    EXPECT_EQ(app->status_var(), "U3: added (Permanent). Auto-saved.");
    // A backup's own connection is given the typed password too.
    const std::string backup = (dir / "backup.db").string();
    script.save_path = backup;
    back_up_charts(*app, PgCluster::shared().conninfo(dbname, PgCluster::PASSWORD_ROLE));
    EXPECT_EQ(app->status_var(), "Backed up 1 charts to " + iso(backup) + ".");
    EXPECT_TRUE(std::filesystem::exists(backup));
    stop();

    // The prompt names whose password and where; a wrong one is asked for again,
    // three tries in all.
    const std::string asked = "Password of role \"" + std::string(PgCluster::PASSWORD_ROLE) +
                              "\" on the chart server " + PgCluster::shared().socket_dir() +
                              ":5432, database \"" + dbname + "\":";
    const std::string again = "The password was not accepted (try ";
    struct Case {
        std::vector<std::optional<std::string>> answers;
        std::string reason;  // none: started
    };
    const std::optional<std::string> right = std::string(PgCluster::PASSWORD), wrong = "wrong",
                                     cancel;
    for (const Case& c :
         {Case{{cancel}, "no password was given"},
          Case{{wrong, wrong, wrong}, "password authentication failed"},
          Case{{wrong, cancel}, "no password was given"}, Case{{wrong, wrong, right}, ""}}) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> prompts;
        QMainWindow window;
        AppOptions options;
        options.dialogs = script.dialogs();
        options.dialogs.ask_password = [&](QWidget*, const std::string&,
                                           const std::string& prompt) {
            prompts.push_back(prompt);
            return prompts.size() <= c.answers.size() ? c.answers[prompts.size() - 1] : cancel;
        };
        try {
            QuorvelApp started(&window, std::move(options));
            EXPECT_EQ(c.reason, "") << "started without the password";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(c.reason, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        ASSERT_EQ(prompts.size(), c.answers.size());
        for (std::size_t n = 0; n < prompts.size(); ++n) {
            EXPECT_EQ(prompts[n],
                      n == 0 ? asked : again + std::to_string(n + 1) + " of 3).\n" + asked);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvel"));
}

// The texts of three faults name what is at fault: a save whose answer was
// lost, a role that may only read, and a search_path naming no schema.
TEST_F(ServerAppTest, ServerFaultsAreToldAsWhatTheyAre) {
    PgCluster& cluster = PgCluster::shared();
    start();
    // The commit of U8's save is cut: its server process ends while committing,
    // and the program never hears whether it was stored.
    cluster.exec(dbname,
                 "CREATE FUNCTION cut_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$; "
                 "CREATE CONSTRAINT TRIGGER cut AFTER INSERT ON chart_history "
                 "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
                 "WHEN (NEW.action_label LIKE 'U8:%') EXECUTE FUNCTION cut_commit()");
    click("upper_tooth_8");
    ASSERT_FALSE(script.boxes().empty());
    const std::string in_doubt = script.boxes().back().text;
    EXPECT_NE(in_doubt.find("the change may have been saved. It stays shown, and the next save "
                            "checks whether it was stored."),
              std::string::npos)
        << in_doubt;
    EXPECT_EQ(in_doubt.find("not saved"), std::string::npos) << in_doubt;
    cluster.exec(dbname, "DROP TRIGGER cut ON chart_history");
    click("upper_tooth_7");
    EXPECT_EQ(app->status_var(), "U7: added (Permanent). Auto-saved.");
    EXPECT_FALSE(app->unsaved_changes);
    stop();

    // A role that may read the charts and nothing else.
    const std::string reader = "quorvel_reader_" + dbname;
    cluster.exec(dbname, "CREATE ROLE " + reader +
                             " LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA "
                             "public TO " +
                             reader);
    use_server(cluster.conninfo(dbname, reader));
    start();
    const std::size_t boxes = script.boxes().size();
    click("upper_tooth_5");
    ASSERT_EQ(script.boxes().size(), boxes + 1) << app->status_var();
    EXPECT_NE(script.boxes().back().text.find("The change is shown but not saved: the role \"" +
                                              reader + "\" may not change charts on this server."),
              std::string::npos)
        << script.boxes().back().text;
    EXPECT_EQ(script.boxes().back().text.find("next change that saves"), std::string::npos);
    stop();

    use_server(cluster.conninfo(dbname) + " options=-csearch_path=nowhere");
    QMainWindow window;
    AppOptions options;
    options.dialogs = script.dialogs();
    try {
        QuorvelApp failed(&window, std::move(options));
        ADD_FAILURE() << "started without a schema";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("search_path setting (\"nowhere\", from the "
                                             "connection's options or PGOPTIONS) names no schema"),
                  std::string::npos)
            << e.what();
    }
}

// The connection and the reads run beside the window system's start-up; what
// writes (the schema, the default chart) waits until it is up.
TEST_F(ServerAppTest, StartUpWritesToTheServerOnlyOnceTheWindowSystemIsUp) {
    const auto tables = [&] {
        return PgCluster::shared().query_value(dbname,
                                               "SELECT count(*) FROM pg_tables WHERE "
                                               "tablename LIKE 'chart\\_%'");
    };
    const auto run_task = [](StartingChartTask& task) {
        return std::async(std::launch::async, [&task] { task.run(); });
    };
    {
        StartingChartTask task(Database::DEFAULT_BUSY_TIMEOUT_MS);
        std::future<StartingChart> chart = task.chart();
        std::future<void> work = run_task(task);
        EXPECT_EQ(chart.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
        EXPECT_EQ(tables(), "0");
        task.window_system_up();
        const StartingChart start = chart.get();
        task.ready().get();
        EXPECT_TRUE(start.annotations.empty());
        EXPECT_NE(tables(), "0");
        work.get();
    }
    {
        // Everything there already: the chart is given before the window system is up.
        StartingChartTask task(Database::DEFAULT_BUSY_TIMEOUT_MS);
        std::future<StartingChart> chart = task.chart();
        std::future<void> work = run_task(task);
        ASSERT_EQ(chart.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_GT(chart.get().session_id, 0);
        task.ready().get();
        work.get();
    }
}

}  // namespace
}  // namespace quorvel::testing_support
