// Two programs on one chart file: neither loses a change the other reported as
// saved, and each shows the other's changes without any act of its user.
#include <sqlite3.h>

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QWindow>

#include "app/history_list.h"
#include "app_fixture.h"
#include "exchange/chart_file.h"
#include "records.h"
#include "storage/audit.h"
#include "storage/snapshot.h"

namespace quorvel::testing_support {
namespace {

using test_support::make_map;
using test_support::tooth;

// A second program's window on the same data directory.
struct OtherProgram {
    OtherProgram() {
        AppOptions options;
        options.dialogs = script.dialogs();
        app = std::make_unique<QuorvelApp>(&root, std::move(options));
        root.show();
    }
    ~OtherProgram() { app.reset(); }

    void click(const std::string& key, Qt::MouseButton button = Qt::LeftButton) {
        const Point p = item_center(*parse_item_key(key));
        QTest::mouseClick(app->canvas->viewport(), button, Qt::NoModifier,
                          QPoint(static_cast<int>(p.x), static_cast<int>(p.y)));
    }

    Script script;
    QMainWindow root;
    std::unique_ptr<QuorvelApp> app;
};

// Refuses this connection's writes of the chart's markings, as a full disk would.
class RefusedSaves {
  public:
    explicit RefusedSaves(QuorvelApp& app) : handle_(app.db->sqlite().getHandle()) {
        sqlite3_set_authorizer(handle_, &RefusedSaves::decide, nullptr);
    }
    ~RefusedSaves() { lift(); }
    void lift() { sqlite3_set_authorizer(handle_, nullptr, nullptr); }

  private:
    static int decide(void*, int action, const char* table, const char*, const char*, const char*) {
        return action == SQLITE_INSERT && table != nullptr &&
                       std::string(table) == "chart_annotations"
                   ? SQLITE_DENY
                   : SQLITE_OK;
    }
    sqlite3* handle_;
};

class LiveTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        start();
        other = std::make_unique<OtherProgram>();
    }
    void TearDown() override {
        other.reset();
        AppTest::TearDown();
    }

    // Waits until this program shows what the other stored, told by the file alone.
    bool shows(const std::string& key, const std::string& status) {
        return QTest::qWaitFor([&] {
            const Annotation* a = app->annotations.find(key);
            return a != nullptr && a->status == status;
        });
    }

    AnnotationMap stored() { return app->db->load_annotations(app->current_session_id); }

    std::unique_ptr<OtherProgram> other;
};

const Annotation PERMANENT = tooth("permanent");

TEST_F(LiveTest, AChangeOfEitherProgramIsKeptByTheOthersNextSave) {
    click("upper_tooth_3");
    other->click("lower_tooth_5");
    EXPECT_EQ(other->app->status_var(), "L5: added (Permanent). Auto-saved.");
    click("upper_tooth_7");
    EXPECT_EQ(stored(), make_map({{"lower_tooth_5", PERMANENT},
                                  {"upper_tooth_3", PERMANENT},
                                  {"upper_tooth_7", PERMANENT}}));
    EXPECT_EQ(app->annotations.size(), 3u);
    EXPECT_EQ(app->status_var(), "U7: added (Permanent). Auto-saved.");
    // The history row holds the chart as stored, under this program's label.
    const std::vector<HistoryEntry> history = app->db->get_history_entries(app->current_session_id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].action_label, "U7: added (Permanent)");
    EXPECT_EQ(history[0].snapshot_json, snapshot_text(app->annotations));
}

TEST_F(LiveTest, AnotherProgramsChangeReachesCanvasTooltipAndHistoryAlone) {
    const HistoryLines before = app->db->get_history_lines(app->current_session_id);
    QWidget* history = app->show_history_window();
    auto* list = history->findChild<QAbstractItemView*>();
    ASSERT_FALSE(list->isEnabled());
    // The pointer rests on U5, whose tooltip shows.
    const Point u5 = center_of("upper_tooth_5");
    app->on_mouse_move(u5.x, u5.y, 100, 100);
    ASSERT_NE(app->tooltip_label, nullptr);
    EXPECT_TRUE(app->tooltip_label->text().contains("Status: Unmarked"));
    app->set_status("status before");
    type_chart_name("typed, not used");
    const int redraws = app->redraw_count();

    other->app->selected_tooth_status = "milk";
    other->click("upper_tooth_5");
    ASSERT_TRUE(shows("upper_tooth_5", "milk"));
    EXPECT_GT(app->redraw_count(), redraws);
    EXPECT_TRUE(app->tooltip_label->text().contains("Status: Milk"));
    EXPECT_FALSE(app->unsaved_changes);
    // Only the canvas, the tooltip and the history window change.
    EXPECT_EQ(app->status_var(), "status before");
    EXPECT_EQ(app->session_name_var(), "typed, not used");
    EXPECT_TRUE(script.shown.empty());
    EXPECT_TRUE(list->isEnabled());
    ASSERT_EQ(list->model()->rowCount(), 1);
    EXPECT_TRUE(list->model()->index(0, 0).data().toString().endsWith(
        "  |  U5: added (Milk)  |  1 marked item(s)"));

    // A second change goes on top of the list; a selected line stays selected.
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    other->click("upper_tooth_5", Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.empty(); }));
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_TRUE(list->model()->index(0, 0).data().toString().endsWith(
        "  |  U5: removed  |  0 marked item(s)"));
    EXPECT_TRUE(list->selectionModel()->isRowSelected(1, QModelIndex()));
    EXPECT_TRUE(app->tooltip_label->text().contains("Status: Unmarked"));
    history->close();
}

// Without the file's notice, the main window's next input is the moment to look:
// a click right after another program's change acts on that change.
TEST_F(LiveTest, InputToTheWindowLooksForChangesBeforeItIsHandled) {
    other->click("upper_tooth_4");
    // No event loop has run since: the file watcher has told nothing yet.
    ASSERT_FALSE(app->annotations.contains("upper_tooth_4"));
    const Point u4 = center_of("upper_tooth_4");
    const QPoint in_window = app->canvas->viewport()->mapTo(
        root.get(), QPoint(static_cast<int>(u4.x), static_cast<int>(u4.y)));
    QTest::mouseClick(root->windowHandle(), Qt::RightButton, Qt::NoModifier, in_window);
    EXPECT_EQ(app->status_var(), "U4: removed. Auto-saved.");
    EXPECT_TRUE(stored().empty());

    other->click("upper_tooth_6");
    QTest::keyClick(root->windowHandle(), Qt::Key_Shift);
    EXPECT_TRUE(app->annotations.contains("upper_tooth_6"));
}

TEST_F(LiveTest, AnUnsavedChangeStaysShownAndUnsavedThroughAnotherProgramsChange) {
    {
        RefusedSaves refused(*app);
        click("upper_tooth_3");
    }
    ASSERT_TRUE(app->unsaved_changes);
    other->click("lower_tooth_5");
    ASSERT_TRUE(shows("lower_tooth_5", "permanent"));
    EXPECT_TRUE(app->annotations.contains("upper_tooth_3"));
    EXPECT_TRUE(app->unsaved_changes);
    EXPECT_EQ(stored(), make_map({{"lower_tooth_5", PERMANENT}}));

    click("upper_tooth_7");
    EXPECT_FALSE(app->unsaved_changes);
    EXPECT_EQ(stored(), make_map({{"lower_tooth_5", PERMANENT},
                                  {"upper_tooth_3", PERMANENT},
                                  {"upper_tooth_7", PERMANENT}}));
}

TEST_F(LiveTest, APreviewStaysUntilTheUserActsAndItsDifferencesAreThisProgramsChange) {
    click("upper_tooth_3");
    click("upper_tooth_4");
    QWidget* history = app->show_history_window();
    auto* list = history->findChild<QAbstractItemView*>();
    // The older line: U3 alone.
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    app->preview_selected(list, *static_cast<const HistoryListModel*>(list->model()));
    ASSERT_EQ(app->annotations, make_map({{"upper_tooth_3", PERMANENT}}));

    other->click("lower_tooth_5");
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() == 3; }));
    EXPECT_EQ(app->annotations, make_map({{"upper_tooth_3", PERMANENT}}));
    EXPECT_EQ(app->status_var(), "Previewed selected history snapshot.");

    // The edit saves the preview as shown: U4 and L5, which it lacks, go.
    click("upper_tooth_7");
    EXPECT_EQ(stored(), make_map({{"upper_tooth_3", PERMANENT}, {"upper_tooth_7", PERMANENT}}));
    EXPECT_EQ(app->annotations,
              make_map({{"upper_tooth_3", PERMANENT}, {"upper_tooth_7", PERMANENT}}));
    history->close();
}

// This program ticks Cavity on U8 while its note prompt, pre-filled with U8's
// note, is open; meanwhile the other stores a new note for U8: both stay.
TEST_F(LiveTest, AConditionTickedDuringTheNotePromptKeepsTheNoteStoredMeanwhile) {
    const std::string NOTE = "ALLERGY penicillin - ask before treatment";
    other->script.notes = {"old"};
    other->click("upper_tooth_8");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.contains("upper_tooth_8"); }));

    app->cavity_var = true;
    app->dialogs.ask_text = [&](QWidget*, const std::string&, const std::string&,
                                const std::string& initial) {
        other->script.notes = {NOTE};
        other->click("upper_tooth_8");
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return app->annotations.find("upper_tooth_8")->note == NOTE; }));
        return std::optional<std::string>(initial);
    };
    click("upper_tooth_8");
    const AnnotationMap both =
        make_map({{"upper_tooth_8", tooth("permanent", {false, false, true, false}, NOTE)}});
    EXPECT_EQ(stored(), both);
    EXPECT_EQ(app->annotations, both);
    EXPECT_EQ(app->status_var(), "U8: Permanent \u2192 Permanent (+Cavity). Auto-saved.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->app->annotations == both; }));
    // The other's note was kept: nothing to tell.
    EXPECT_EQ(other->app->status_var(),
              "U8: Permanent \u2192 Permanent (note changed). Auto-saved.");
}

// A field the other program set and this one then changes is the other's change
// replaced: it is told there once, as is this program's change that the other
// then removes.
TEST_F(LiveTest, AFieldSetByOneProgramAndReplacedByAnotherIsToldToTheFirst) {
    other->script.notes = {"theirs"};
    other->click("upper_tooth_8");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.contains("upper_tooth_8"); }));

    script.notes = {"mine"};
    click("upper_tooth_8");
    const AuditSigner us = local_signer();
    const std::string replaced =
        "U8: your change was replaced by " + us.person + " on " + us.workstation;
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->app->status_var() == replaced; }))
        << other->app->status_var();
    EXPECT_EQ(app->status_var(), "U8: Permanent \u2192 Permanent (note changed). Auto-saved.");

    // Told once, and only of the fields it set: the status is still its own.
    other->app->set_status("after");
    app->cavity_var = true;
    script.notes = {"mine"};
    click("upper_tooth_8");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return other->app->annotations.find("upper_tooth_8")->cavity; }));
    EXPECT_EQ(other->app->status_var(), "after");
    app->selected_tooth_status = "milk";
    script.notes = {"mine"};
    click("upper_tooth_8");
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->app->status_var() == replaced; }))
        << other->app->status_var();

    // A removal replaces whatever this program set; several items are told at once.
    script.notes = {""};
    click("upper_tooth_10");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return other->app->annotations.contains("upper_tooth_10"); }));
    other->app->_right_click_item("upper_tooth_10");
    other->app->_right_click_item("upper_tooth_8");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.empty(); }));
    EXPECT_EQ(app->status_var(),
              "U8, U10: your changes were replaced by " + us.person + " on " + us.workstation);

    // A change that left no history row is nobody's that the records know of.
    script.notes = {""};
    click("upper_tooth_5");
    sqlite3* script_db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &script_db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(script_db, "DELETE FROM chart_annotations", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(script_db);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->annotations.empty(); }));
    EXPECT_EQ(app->status_var(), "U5: your change was replaced by another program");
}

// An import replaces the whole target chart as stored when the import reads it,
// whatever chart this program showed before.
TEST_F(LiveTest, AnImportReplacesWhatTheTargetChartHolds) {
    other->app->session_name_entry->setText("imported");
    other->app->use_chart();
    other->click("lower_tooth_5");
    const std::string file = (dir / "chart.json").string();
    ASSERT_FALSE(write_chart_file(
        file, chart_file_text("imported", make_map({{"upper_tooth_3", PERMANENT}}))));
    type_chart_name("imported");
    script.open_path = file;
    app->import_json();
    EXPECT_EQ(stored(), make_map({{"upper_tooth_3", PERMANENT}}));
    EXPECT_EQ(app->annotations, make_map({{"upper_tooth_3", PERMANENT}}));
}

}  // namespace
}  // namespace quorvel::testing_support
