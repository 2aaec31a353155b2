// The program with its charts on a practice server (QUORVEL_DATABASE): two
// programs on one chart lose nothing and see each other's changes unasked, and
// the local data folder is never made.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <QAbstractItemView>

#include "app/backup.h"
#include "app_fixture.h"
#include "pg_cluster.h"
#include "records.h"
#include "storage/audit.h"
#include "storage/server_store.h"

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

// Announcements sent while a program was cut off are gone: once a command has
// connected again, the chart is read anew.
TEST_F(ServerAppTest, AfterALostConnectionTheChartIsReadAgain) {
    start();
    Other other(other_script);
    PgCluster& cluster = PgCluster::shared();
    cluster.stop_immediate();
    cluster.start();
    // The other program's first command may meet the lost connection; the next
    // one connects again.
    for (int tries = 0; tries < 3 && !other.app->annotations.find("lower_tooth_5"); ++tries) {
        other.click("lower_tooth_5");
    }
    for (int tries = 0; tries < 3 && other.app->unsaved_changes; ++tries) {
        other.click("lower_tooth_6");
    }
    ASSERT_FALSE(other.app->unsaved_changes);
    QTest::qWait(200);
    EXPECT_EQ(app->annotations.find("lower_tooth_5"), nullptr);
    // Any command that reaches the server, here the history window.
    for (int tries = 0; tries < 2 && !app->annotations.find("lower_tooth_5"); ++tries) {
        app->guarded([&] { app->show_history_window()->close(); });
    }
    EXPECT_TRUE(same_markings(app->annotations, other.app->annotations));
    EXPECT_FALSE(app->unsaved_changes);
    // And it listens again.
    other.click("lower_tooth_8");
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->annotations.find("lower_tooth_8"); }));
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
    EXPECT_EQ(app->status_var(), "Backed up 1 charts to " + backup + ".");
    EXPECT_TRUE(std::filesystem::exists(backup));
    stop();

    struct Case {
        std::optional<std::string> answer;
        std::string reason;
    };
    for (const Case& c : {Case{std::nullopt, "no password was given"},
                          Case{std::string("wrong"), "password authentication failed"}}) {
        SCOPED_TRACE(c.reason);
        Script refused;
        refused.password = c.answer;
        QMainWindow window;
        AppOptions options;
        options.dialogs = refused.dialogs();
        try {
            QuorvelApp failed(&window, std::move(options));
            ADD_FAILURE() << "started without the password";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvel"));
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
