// Failures the user must see, and that must never mix one chart's markings into
// another's or lose a change without a word.
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QDialog>
#include <QItemSelectionModel>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <optional>

#include "app_fixture.h"
#include "records.h"

namespace quorvel::testing_support {
namespace {

using test_support::make_map;
using test_support::tooth;

constexpr const char* FAILED = "The action could not be completed.\n\n";
// This is SQLite's own wording when an authorizer refuses a column read. It names the column that
// was refused, so the text depends on which one the query reads first.
constexpr const char* UNREADABLE = "access to chart_annotations.item_key is prohibited";
constexpr const char* NOT_SAVED =
    "\n\nThe change is shown but not saved. It will be saved with the next change that saves.";

// Makes the program's connection refuse one kind of access to one table, as a
// damaged or unreadable file would, while everything else works.
class Refusal {
  public:
    // SQLite keeps the address of this object and hands it back to decide(), so the object must
    // stay where it is, hence the deleted copies. A connection has one authorizer at a time: a
    // second Refusal on the same app would replace the first, and whichever ends first would lift
    // both. The connection has to outlive the object, since the destructor still uses the handle.
    Refusal(QuorvelApp& app, int action, std::string table)
        : handle_(app.db->sqlite().getHandle()), action_(action), table_(std::move(table)) {
        sqlite3_set_authorizer(handle_, &Refusal::decide, this);
    }
    ~Refusal() { lift(); }
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

    // Passing no callback removes the check. Doing it twice is harmless, so a test may lift early
    // and leave the destructor to do it again.
    void lift() { sqlite3_set_authorizer(handle_, nullptr, nullptr); }

  private:
    static int decide(void* self, int action, const char* table, const char*, const char*,
                      const char*) {
        const auto* r = static_cast<Refusal*>(self);
        // For the read, insert and delete actions used here the first text argument is the table
        // name. For other actions it can be null, and comparing a std::string with null is
        // undefined, so null is tested first. SQLITE_DENY makes preparing the whole statement fail
        // with an error, whereas SQLITE_IGNORE would let a read go on with NULL in place of the
        // column.
        return action == r->action_ && table != nullptr && r->table_ == table ? SQLITE_DENY
                                                                              : SQLITE_OK;
    }

    sqlite3* handle_;
    int action_;
    std::string table_;
};

class FailureTest : public AppTest {
  public:
    // The commands below are run from tables of cases.
    using AppTest::click;
    using AppTest::root;
    using AppTest::type_chart_name;

    QPushButton* button(QWidget* window, const QString& text) {
        for (auto* b : window->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // Looks through the main window and everything below it for a button with exactly this text,
    // so "Load" does not find "Load Existing Chart".
    void press(const QString& text) { button(root.get(), text)->click(); }

    // Ends one case of a table, so the next starts on a new data directory.
    void next_case() {
        // The app is stopped and the locking connection dropped before the directory goes, so
        // neither still has the database open when its file is removed. The fresh Script also
        // forgets the answers and boxes of the last case.
        stop();
        release_write_lock();
        std::filesystem::remove_all(dir / "Quorvel");
        script = Script();
    }

    // Two stored charts: the current default_chart with U5, and Other with L7.
    void start_with_two_charts() {
        start(100);
        // Other is filled through the database directly, which writes no history row and leaves
        // the current chart alone. Tests rely on both: Other starts with 0 rows, and default_id
        // can be read from the current session after the click.
        other_id = app->db->get_or_create_session("Other");
        app->db->save_annotations(other_id, make_map({{"lower_tooth_7", tooth("milk")}}));
        click("upper_tooth_5");
        default_id = app->current_session_id;
    }

    // Another program holds the write lock: every save fails as busy.
    void hold_write_lock() {
        locker = std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE);
        locker->exec("BEGIN IMMEDIATE");
    }
    // Destroying the connection rolls back its open transaction, and that frees the lock. Without
    // a held lock this does nothing.
    void release_write_lock() { locker.reset(); }

    // Keeps just the error boxes, so that questions put to the user do not upset the counts.
    std::vector<Shown> errors() const {
        std::vector<Shown> out;
        for (const Shown& s : script.boxes()) {
            if (s.kind == "error") {
                out.push_back(s);
            }
        }
        return out;
    }

    std::size_t history_rows(std::int64_t id) const {
        return app->db->get_history_entries(id).size();
    }

    std::int64_t default_id = 0;
    std::int64_t other_id = 0;
    std::unique_ptr<SQLite::Database> locker;
};

// ---- A failed read switches nothing -------------------------------------------

struct Switch {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores.
    const char* name;
    // Runs the command as the user would; the chooser, when one is used, is left in
    // `chooser`.
    std::function<void(FailureTest&, QPointer<QDialog>& chooser)> run;
};

class SwitchFailureTest : public FailureTest, public ::testing::WithParamInterface<Switch> {};

TEST_P(SwitchFailureTest, LeavesTheCurrentChartItsMapAndTheEntryAsTheyWere) {
    start_with_two_charts();
    const AnnotationMap before = app->annotations;
    const std::string status = app->status_var();
    QPointer<QDialog> chooser;
    std::string entry;
    {
        // The refusal ends with this block. The checks after it read chart_annotations themselves
        // and would fail if it were still in force.
        Refusal unreadable(*app, SQLITE_READ, "chart_annotations");
        ::testing::internal::CaptureStderr();
        GetParam().run(*this, chooser);
        // Taken before the chooser is closed, so it shows what the failed load itself left in the
        // entry.
        entry = app->session_name_var();
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(UNREADABLE), std::string::npos);
    }
    EXPECT_EQ(app->current_session_id, default_id);
    EXPECT_EQ(app->annotations, before);
    EXPECT_EQ(app->status_var(), status);
    EXPECT_FALSE(app->unsaved_changes);
    // The entry is checked for the chooser alone. The other command begins by typing "Other" into
    // it, so there the name stays as the user wrote it.
    if (chooser) {
        EXPECT_EQ(entry, "default_chart");
        EXPECT_TRUE(chooser->isVisible());
        chooser->close();
    }
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].title, "Error");
    EXPECT_EQ(errors()[0].text, std::string(FAILED) + UNREADABLE);

    // The next edit goes to the chart that is still current, and only there.
    click("upper_tooth_6");
    // U6 joins U5 in default_chart while Other keeps its one tooth and its empty history. Had the
    // failed switch changed the current id or the map, this click would have written to the wrong
    // chart.
    EXPECT_EQ(app->db->load_annotations(default_id).keys(),
              (std::vector<std::string>{"upper_tooth_5", "upper_tooth_6"}));
    EXPECT_EQ(app->db->load_annotations(other_id).keys(),
              std::vector<std::string>{"lower_tooth_7"});
    EXPECT_EQ(history_rows(other_id), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SwitchFailureTest,
    ::testing::Values(Switch{"UseChart",
                             [](FailureTest& t, QPointer<QDialog>&) {
                                 t.type_chart_name("Other");
                                 t.press("Use / Create Chart");
                             }},
                      Switch{"LoadSelected",
                             [](FailureTest& t, QPointer<QDialog>& chooser) {
                                 t.press("Load Existing Chart");
                                 chooser = t.root->findChild<QDialog*>();
                                 auto* list = chooser->findChild<QAbstractItemView*>();
                                 // With its default arguments match() stops at the first row whose
                                 // text begins with "Other", so one index is the most it can
                                 // return.
                                 const auto names = list->model()->match(list->model()->index(0, 0),
                                                                         Qt::DisplayRole, "Other");
                                 // A failed ASSERT_ in a lambda leaves the lambda and not the
                                 // test, so the checks after the command still run.
                                 ASSERT_EQ(names.size(), 1);
                                 list->selectionModel()->select(names[0],
                                                                QItemSelectionModel::Select);
                                 t.button(chooser, "Load")->click();
                             }}),
    [](const ::testing::TestParamInfo<Switch>& info) { return info.param.name; });

// ---- A failed save is shown and remembered --------------------------------------

struct Change {
    const char* name;
    std::function<void(FailureTest&)> run;
    const char* label;  // of the save that fails
};

class FailedSaveTest : public FailureTest, public ::testing::WithParamInterface<Change> {};

TEST_P(FailedSaveTest, ShowsTheErrorSaysNotSavedUntilTheNextSaveStoresIt) {
    start_with_two_charts();
    // Just the import case opens this file; for the others it lies unused.
    script.open_path = (dir / "chart.json").string();
    test_support::write_bytes(*script.open_path,
                              R"({"annotations": {"upper_tooth_9": {"item_type": "tooth",)"
                              R"( "status": "wisdom"}}})");
    const std::size_t rows = history_rows(default_id);

    // Every save of the chart's markings fails; the rest of the database works.
    Refusal unsaveable(*app, SQLITE_DELETE, "chart_annotations");
    ::testing::internal::CaptureStderr();
    // Refusing DELETE on this one table is enough to fail the save, whichever command starts it,
    // while reading and the history table go on working.
    GetParam().run(*this);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line on standard error, as before the error box existed.
    EXPECT_EQ(err.find("Quorvel: error: not authorized\n"), err.rfind("Quorvel: error")) << err;
    // If there were no error line at all, both searches above would give npos and agree, so its
    // presence needs a check of its own.
    EXPECT_NE(err.find("Quorvel: error: not authorized\n"), std::string::npos) << err;
    const std::string not_saved = std::string("Not saved: ") + GetParam().label + ".";
    EXPECT_EQ(app->status_var(), not_saved);
    EXPECT_TRUE(app->unsaved_changes);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].title, "Error");
    EXPECT_EQ(errors()[0].text, std::string(FAILED) + "not authorized" + NOT_SAVED);
    const AnnotationMap shown = app->annotations;

    // A command that stores nothing says so too.
    script.save_path = (dir / "out.json").string();
    // Exporting stores nothing in the database, so the pending change stays pending and its
    // message stays in front of the new one.
    press("Export JSON");
    EXPECT_EQ(app->status_var(), not_saved + " Exported JSON to " + iso(*script.save_path));

    // Lifted by hand because the next click has to save. That click writes the whole map, so the
    // change that failed before is stored with it.
    unsaveable.lift();
    click("lower_tooth_12");
    EXPECT_FALSE(app->unsaved_changes);
    EXPECT_EQ(app->status_var(), "L12: added (Permanent). Auto-saved.");
    AnnotationMap expected = shown;
    expected.put("lower_tooth_12", tooth("permanent"));
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    EXPECT_EQ(stored.size(), expected.size());
    // Comparing by key and size leaves the order of the entries out of it.
    for (const auto& [key, a] : expected) {
        ASSERT_TRUE(stored.contains(key)) << key;
        EXPECT_EQ(*stored.find(key), a) << key;
    }
    // The import case ends up in Other, which had 0 rows; the others stay in default_chart with
    // the rows counted at the start. Either way the total grows by one, for L12, because the
    // failed save wrote no row.
    EXPECT_EQ(history_rows(app->current_session_id),
              (app->current_session_id == default_id ? rows : 0u) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FailedSaveTest,
    ::testing::Values(Change{"LeftClick", [](FailureTest& t) { t.click("upper_tooth_7"); },
                             "U7: added (Permanent)"},
                      Change{"RightClick",
                             [](FailureTest& t) { t.click("upper_tooth_5", Qt::RightButton); },
                             "U5: removed"},
                      Change{"Clear", [](FailureTest& t) { t.press("Clear Current Chart"); },
                             "Cleared current chart"},
                      Change{"Import",
                             [](FailureTest& t) {
                                 // The name is typed first so that the import lands in Other,
                                 // which makes this the one case where the current chart changes
                                 // as well.
                                 t.type_chart_name("Other");
                                 t.press("Import JSON");
                             },
                             "Imported chart from JSON"},
                      Change{"Restore",
                             [](FailureTest& t) {
                                 t.press("View History");
                                 QWidget* window = nullptr;
                                 // The history window is found by the start of its title among the
                                 // top-level windows, since the button press gives no pointer to
                                 // it.
                                 for (QWidget* w : QApplication::topLevelWidgets()) {
                                     if (w->windowTitle().startsWith("History - ")) {
                                         window = w;
                                     }
                                 }
                                 ASSERT_NE(window, nullptr);
                                 auto* list = window->findChild<QAbstractItemView*>();
                                 // Row 0 is the single history line, the one of marking U5.
                                 // Restoring it leaves the markings as they are, yet it still
                                 // counts as a change that has to be saved.
                                 list->selectionModel()->select(list->model()->index(0, 0),
                                                                QItemSelectionModel::Select);
                                 t.button(window, "Restore Selected")->click();
                                 window->close();
                             },
                             "Restored from history"}),
    [](const ::testing::TestParamInfo<Change>& info) { return info.param.name; });

TEST_F(FailureTest, AFailedHistoryRowAloneLeavesNothingUnsaved) {
    start_with_two_charts();
    Refusal no_history(*app, SQLITE_INSERT, "chart_history");
    click("upper_tooth_7");
    no_history.lift();
    // unsaved_changes is about the markings. They are stored here, so the error text comes without
    // the NOT_SAVED ending.
    EXPECT_FALSE(app->unsaved_changes);
    EXPECT_TRUE(app->db->load_annotations(default_id).contains("upper_tooth_7"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].text, std::string(FAILED) + "not authorized");
}

// The history window opens only once its lines are read; the lines counted
// after it opened, on a connection of their own, are never read again when they
// are shown, so a failing program connection cannot blank them.
TEST_F(FailureTest, HistoryReadFailuresOpenNoWindowAndShownLinesAreNeverReadAgain) {
    start();
    // One transaction around the inserts turns 80 commits into one.
    app->db->sqlite().exec("BEGIN");
    for (int n = 0; n < 80; ++n) {
        app->db->add_history_entry(app->current_session_id, AnnotationMap(),
                                   "edit " + std::to_string(n));
    }
    app->db->sqlite().exec("COMMIT");
    const auto history_window = []() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->windowTitle().startsWith("History - ")) {
                return w;
            }
        }
        return nullptr;
    };
    {
        Refusal refused(*app, SQLITE_READ, "chart_history");
        press("View History");
    }
    EXPECT_EQ(history_window(), nullptr);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].text, std::string(FAILED) + "access to chart_history.id is prohibited");

    press("View History");
    QWidget* window = history_window();
    ASSERT_NE(window, nullptr);
    const QAbstractItemModel* lines = window->findChild<QAbstractItemView*>()->model();
    // The window opens with part of the lines and the rest arrive later, so the event loop has to
    // run until all 80 are there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines->rowCount() == 80; }));
    {
        Refusal refused(*app, SQLITE_READ, "chart_history");
        for (int row = 0; row < 80; ++row) {
            // The newest line comes first: row 0 is "edit 79" and row 79 is "edit 0". The
            // snapshots are empty maps, hence 0 marked items.
            EXPECT_TRUE(lines->index(row, 0).data().toString().endsWith(
                QString("  |  edit %1  |  0 marked item(s)").arg(79 - row)))
                << row;
        }
    }
    // Still the one box from the refused opening; reading the shown lines under the second refusal
    // added none.
    EXPECT_EQ(errors().size(), 1u);
    window->close();
}

// Another program's write lock stops the counting of lines, never the window:
// only counted lines are rows, each whole, and the rest follow once the lock
// is gone.
TEST_F(FailureTest, AnotherProgramsLockHoldsBackUncountedLinesNotTheWindow) {
    start();
    app->db->sqlite().exec("BEGIN");
    for (int n = 0; n < 80; ++n) {
        app->db->add_history_entry(
            app->current_session_id,
            make_map({{"upper_tooth_" + std::to_string(n % 3 + 1), tooth("milk")}}),
            "edit " + std::to_string(n));
    }
    app->db->sqlite().exec("COMMIT");
    const auto line_of = [](int row) {
        return QString("  |  edit %1  |  1 marked item(s)").arg(79 - row);
    };
    QWidget* window = app->show_history_window();
    auto* list = window->findChild<QAbstractItemView*>();
    const QAbstractItemModel* lines = list->model();
    // The lines of the first screen are counted before the window opens; the lock
    // is taken before the others are.
    SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
    // EXCLUSIVE also shuts out readers, unless the database is in WAL mode; the IMMEDIATE lock
    // used for failed saves would let the counting go on.
    other.exec("BEGIN EXCLUSIVE");
    // Runs the event loop for a while, so that counting which ignored the lock would have had time
    // to add rows.
    QTest::qWait(50);
    const int counted = lines->rowCount();
    EXPECT_GE(counted, 18);
    EXPECT_LT(counted, 80);
    list->setCurrentIndex(lines->index(0, 0));
    QTest::keyClick(list, Qt::Key_End);
    // End must stop at the last counted line, because rows not yet counted do not exist for the
    // view.
    EXPECT_EQ(list->currentIndex().row(), counted - 1);
    // Assistive programs read the list through this interface, so it has to report the same rows
    // and the same whole texts as the model.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->tableInterface(), nullptr);
    ASSERT_EQ(view->tableInterface()->rowCount(), counted);
    for (int row = 0; row < counted; ++row) {
        EXPECT_TRUE(lines->index(row, 0).data().toString().endsWith(line_of(row))) << row;
        EXPECT_TRUE(
            view->tableInterface()->cellAt(row, 0)->text(QAccessible::Name).endsWith(line_of(row)))
            << row;
    }
    other.exec("ROLLBACK");
    // Nothing is pressed after the lock is gone: the counting resumes by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines->rowCount() == 80; }));
    for (int row = 0; row < 80; ++row) {
        EXPECT_TRUE(lines->index(row, 0).data().toString().endsWith(line_of(row))) << row;
    }
    EXPECT_TRUE(errors().empty());
    window->close();
}

// Counting that cannot go on (here the file is gone) is a failure of the
// command: the error box, and the window keeps the lines it has.
TEST_F(FailureTest, CountingThatFailsAfterTheWindowOpenedShowsTheErrorBox) {
    start();
    app->db->sqlite().exec("BEGIN");
    for (int n = 0; n < 80; ++n) {
        // Each entry has the same label, so the last line can be checked without knowing how many
        // were counted.
        app->db->add_history_entry(app->current_session_id, AnnotationMap(), "edit");
    }
    app->db->sqlite().exec("COMMIT");
    QWidget* window = app->show_history_window();
    const QAbstractItemModel* lines = window->findChild<QAbstractItemView*>()->model();
    // The event loop has not run since the window opened, so the remaining lines are still
    // uncounted when the file goes.
    std::filesystem::remove(db_path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors().empty(); }));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].title, "Error");
    // rfind() from position 0 tests that the text begins with FAILED. The rest is left open, since
    // it is the wording of the underlying error.
    EXPECT_EQ(errors()[0].text.rfind(FAILED, 0), 0u) << errors()[0].text;
    EXPECT_LT(lines->rowCount(), 80);
    EXPECT_TRUE(lines->index(lines->rowCount() - 1, 0)
                    .data()
                    .toString()
                    .endsWith("  |  edit  |  0 marked item(s)"));
    window->close();
}

TEST_F(FailureTest, ACommandThatWouldDropUnsavedChangesAsksFirst) {
    const struct {
        const char* command;
        bool yes;
    } cases[] = {{"Use / Create Chart", false},
                 {"Use / Create Chart", true},
                 {"Load", false},
                 {"Load", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.yes ? " yes" : " no"));
        start_with_two_charts();
        hold_write_lock();
        click("upper_tooth_7");
        // The lock is gone before the command runs, so the question below comes from the
        // remembered unsaved change and not from a new failure.
        release_write_lock();
        ASSERT_TRUE(app->unsaved_changes);
        // Drops the note prompt and the error box of the failed save, so that shown[0] is the
        // first thing the command brings up.
        script.shown.clear();
        script.yes = c.yes;
        type_chart_name("Other");
        press(c.command);
        ASSERT_FALSE(script.shown.empty());
        EXPECT_EQ(script.shown[0].kind, "yes_no");
        EXPECT_EQ(script.shown[0].title, "Unsaved changes");
        EXPECT_EQ(script.shown[0].text,
                  "The last changes could not be saved and will be lost. Continue anyway?");
        EXPECT_EQ(script.shown[0].initial, "no");
        // No keeps both the flag and U7 in the map; yes lets go of both and carries on with the
        // command.
        EXPECT_EQ(app->unsaved_changes, !c.yes);
        EXPECT_EQ(app->annotations.contains("upper_tooth_7"), !c.yes);
        next_case();
    }
}

// ---- Closing the window ----------------------------------------------------------

TEST_F(FailureTest, ClosingWithNothingUnsavedNeitherSavesNorAsks) {
    start_with_two_charts();
    const std::size_t rows = history_rows(default_id);
    EXPECT_TRUE(root->close());
    EXPECT_TRUE(script.shown.empty() || script.shown.back().kind != "yes_no");
    EXPECT_EQ(history_rows(default_id), rows);
}

// The question says what is lost: the changes themselves only when the chart is
// not stored. Enter answers No, which keeps the window and the changes.
TEST_F(FailureTest, ClosingWithUnsavedChangesSavesThemOrAsks) {
    constexpr const char* LOST =
        "The last changes could not be saved and will be lost. Close anyway?";
    constexpr const char* NO_HISTORY_ROW =
        "The chart is saved, but the history entry of the last changes could not be written. "
        "Close anyway?";
    // lock_stays keeps the database locked during the close, so the markings cannot be stored.
    // history_refused lets the markings through and fails just the history row. With neither, the
    // close saves by itself and question is null.
    const struct {
        const char* name;
        bool lock_stays;
        bool history_refused;
        bool yes;
        bool closes;
        const char* question;  // none: nothing asked
    } cases[] = {
        {"the save on closing works", false, false, false, true, nullptr},
        {"it fails and the answer is no", true, false, false, false, LOST},
        {"it fails and the answer is yes", true, false, true, true, LOST},
        {"only its history row fails, the answer is no", false, true, false, false, NO_HISTORY_ROW},
        {"only its history row fails, the answer is yes", false, true, true, true, NO_HISTORY_ROW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_two_charts();
        hold_write_lock();
        click("upper_tooth_7");
        ASSERT_TRUE(app->unsaved_changes);
        if (!c.lock_stays) {
            release_write_lock();
        }
        script.shown.clear();
        script.yes = c.yes;
        ::testing::internal::CaptureStderr();
        {
            // The optional lets the refusal exist in some cases only, and emplace() builds it in
            // place because it can be neither copied nor moved. It ends with the block, before the
            // database is examined.
            std::optional<Refusal> no_history;
            if (c.history_refused) {
                no_history.emplace(*app, SQLITE_INSERT, "chart_history");
            }
            // close() returns false when the window refuses to close, which is what the answer No
            // leads to.
            EXPECT_EQ(root->close(), c.closes);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(root->isVisible(), !c.closes);
        release_write_lock();

        if (c.question != nullptr) {
            // The two causes leave different texts: a held lock is reported by SQLite as "database
            // is locked", a refused insert as "not authorized".
            EXPECT_NE(err.find(c.lock_stays ? "database is locked" : "not authorized"),
                      std::string::npos)
                << err;
            ASSERT_EQ(script.shown.size(), 1u);
            EXPECT_EQ(script.shown[0].kind, "yes_no");
            EXPECT_EQ(script.shown[0].title, "Unsaved changes");
            EXPECT_EQ(script.shown[0].text, c.question);
            EXPECT_EQ(script.shown[0].initial, "no");
        } else {
            EXPECT_TRUE(script.shown.empty());
        }
        // Whether U7 is stored depends on the lock and not on the answer: with only the history
        // row failing, the markings are saved before the question is asked.
        EXPECT_EQ(app->db->load_annotations(default_id).contains("upper_tooth_7"), !c.lock_stays);
        const auto history = app->db->get_history_entries(default_id);
        // front() exists in each case, since marking U5 left a row. The closing row is there just
        // when nothing had to be asked.
        EXPECT_EQ(history.front().action_label == std::optional<std::string>("Saved on closing"),
                  c.question == nullptr);
        next_case();
    }
}

}  // namespace
}  // namespace quorvel::testing_support
