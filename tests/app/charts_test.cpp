/*
 * Checks how charts are named, created, chosen, reloaded and cleared in a running app. Two things
 * are kept apart throughout: the text in the name entry, and the chart in use, held as
 * app->current_session_id. Typing changes only the text; use_chart(), Enter in the entry or
 * loading from the chooser moves the app to another chart. app->annotations is the copy in memory,
 * which some tests empty on purpose so that a reload can only have come from the database.
 */
#include <QAbstractItemView>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "app_fixture.h"

namespace quorvel::testing_support {
namespace {

using ChartsTest = AppTest;

// Searches the window's descendants at every depth for an exact text and returns the first match,
// or null when there is none, so callers check before clicking. The window keeps ownership of the
// button.
QPushButton* button_in(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

TEST_F(ChartsTest, BlankNameWarnsAndChangesNothing) {
    start();
    click("upper_tooth_5");
    const auto id = app->current_session_id;
    // A space, a tab and a no-break space: the last must count as blank too, or a chart with an
    // invisible name would be made.
    type_chart_name(" \t\u00a0");
    app->use_chart();
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].kind, "warning");
    EXPECT_EQ(script.boxes()[0].title, "Chart name required");
    EXPECT_EQ(script.boxes()[0].text, "Enter a chart name first.");
    EXPECT_EQ(app->current_session_id, id);
    EXPECT_EQ(app->annotations.size(), 1u);
    // The status line still shows the earlier click, so the refusal speaks through the box alone.
    EXPECT_EQ(app->status_var(), "U5: added (Permanent). Auto-saved.");
}

TEST_F(ChartsTest, NewNameCreatesAnEmptyChartAtOnceAndTheSameNameReloads) {
    start();
    click("upper_tooth_5");
    const auto default_id = app->current_session_id;
    type_chart_name("  Smith ");
    app->use_chart();
    EXPECT_NE(app->current_session_id, default_id);
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_EQ(app->status_var(), "Using chart: " + iso("Smith") + ". Auto-save is ON.");
    // The stored name is trimmed, but the entry keeps the text as typed.
    EXPECT_EQ(app->session_name_var(), "  Smith ");
    EXPECT_EQ(app->db->list_sessions(), (std::vector<std::string>{"default_chart", "Smith"}));
    // Asking for the trimmed name gives the same id, so it finds this chart and makes no second
    // one.
    EXPECT_EQ(app->db->get_or_create_session("Smith"), app->current_session_id);

    click("upper_tooth_6");
    const auto smith_id = app->current_session_id;
    app->annotations.clear();  // as after a preview: memory differs from the stored chart
    // The entry still says "  Smith ", so this names the chart already in use. It must read the
    // stored marking back and not skip the work.
    app->use_chart();
    EXPECT_EQ(app->current_session_id, smith_id);
    EXPECT_EQ(app->annotations.keys(), std::vector<std::string>{"upper_tooth_6"});

    type_chart_name("default_chart");
    app->use_chart();
    EXPECT_EQ(app->current_session_id, default_id);
    // Each chart kept its own marking through the switches.
    EXPECT_EQ(app->annotations.keys(), std::vector<std::string>{"upper_tooth_5"});
}

TEST_F(ChartsTest, ChooserListsNamesAndLoadsTheSelectedOne) {
    start();
    for (const char* name : {"beta", "Alpha"}) {
        type_chart_name(name);
        app->use_chart();
    }
    click("upper_tooth_5");  // into Alpha
    type_chart_name("default_chart");
    app->use_chart();

    // The dialog is modal, yet the call returns while it is open, which is what lets the test go
    // on to press its buttons.
    QDialog* chooser = app->choose_chart();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->windowTitle(), "Choose chart");
    EXPECT_TRUE(chooser->isModal());
    EXPECT_EQ(chooser->size(), QSize(320, 320));
    auto* list = chooser->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    QStringList names;
    for (int i = 0; i < list->count(); ++i) {
        names << list->item(i)->text();
    }
    // The charts were made in the order default_chart, beta, Alpha, so the list is sorted and does
    // not follow creation.
    EXPECT_EQ(names, (QStringList{"Alpha", "beta", "default_chart"}));
    EXPECT_TRUE(list->selectedItems().isEmpty());

    QPushButton* load = button_in(chooser, "Load");
    ASSERT_NE(load, nullptr);
    const std::string status = app->status_var();
    load->click();  // nothing selected: nothing happens
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_EQ(app->status_var(), status);

    // A QPointer turns null when its object is deleted, so the dialog can be asked about after
    // Load without reading freed memory.
    QPointer<QDialog> alive = chooser;
    list->item(0)->setSelected(true);
    load->click();
    EXPECT_EQ(app->session_name_var(), "Alpha");
    EXPECT_EQ(app->annotations.keys(), std::vector<std::string>{"upper_tooth_5"});
    EXPECT_EQ(app->status_var(), "Loaded chart: " + iso("Alpha") + ". Auto-save is ON.");
    QApplication::processEvents();
    // Either outcome will do: the dialog is already deleted, or it still exists but is hidden.
    EXPECT_TRUE(alive.isNull() || !alive->isVisible());
}

TEST_F(ChartsTest, ClosingTheChooserChangesNothing) {
    start();
    QDialog* chooser = app->choose_chart();
    const auto id = app->current_session_id;
    chooser->close();
    EXPECT_EQ(app->current_session_id, id);
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
}

TEST_F(ChartsTest, LoadReloadsTheStoredChartAndCountsItems) {
    start();
    click("upper_tooth_5");
    click("upper_tooth_6");
    app->annotations.clear();
    app->load_annotations();
    // Memory was emptied above, so both items must come from the database, where each click had
    // saved them.
    EXPECT_EQ(app->annotations.size(), 2u);
    EXPECT_EQ(app->status_var(), "Loaded 2 marked item(s).");
}

TEST_F(ChartsTest, ClearAsksAndOnYesEmptiesTheChartWithAHistoryRow) {
    start();
    click("upper_tooth_5");
    // With No as the answer, neither the markings nor the history may change: the one row is that
    // of the click.
    script.yes = false;
    app->clear_annotations();
    EXPECT_EQ(script.shown.back().kind, "yes_no");
    EXPECT_EQ(script.shown.back().title, "Clear current chart");
    EXPECT_EQ(script.shown.back().text, "Remove all markings from the current chart?");
    EXPECT_EQ(app->annotations.size(), 1u);
    EXPECT_EQ(app->db->get_history_entries(app->current_session_id).size(), 1u);

    script.yes = true;
    app->clear_annotations();
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->load_annotations(app->current_session_id).empty());
    const auto history = app->db->get_history_entries(app->current_session_id);
    ASSERT_EQ(history.size(), 2u);
    // The newest entry comes first, so index 0 is the clearing and index 1 the click. The clearing
    // is a history row like any other, with the empty chart "{}" as its snapshot.
    EXPECT_EQ(history[0].action_label, "Cleared current chart");
    EXPECT_EQ(history[0].snapshot_json, "{}");
    EXPECT_EQ(app->status_var(), "Cleared current chart. Auto-saved.");
}

// Enter in the entry uses the chart it names; until then the entry shows that
// it names another chart than the one shown.
TEST_F(ChartsTest, EnterInTheNameUsesItsChartAndAnUnusedNameIsShownAsSuch) {
    start();
    QLineEdit* entry = app->session_name_entry;
    const QString hint = "Not the chart shown: press Enter to use it";
    // The four signs have to change together: italic text, tooltip, accessible description and
    // background. The background is compared with the application's own palette for this widget,
    // so no fixed colour is assumed.
    const auto expect_names_chart_shown = [&](bool shown) {
        EXPECT_EQ(entry->font().italic(), !shown);
        EXPECT_EQ(entry->toolTip(), shown ? QString() : hint);
        EXPECT_EQ(entry->accessibleDescription(), shown ? QString() : hint);
        EXPECT_EQ(entry->palette().color(QPalette::Base) ==
                      QApplication::palette(entry).color(QPalette::Base),
                  shown);
    };
    expect_names_chart_shown(true);
    type_chart_name("  default_chart\t");  // trimmed, it names the chart shown
    expect_names_chart_shown(true);
    type_chart_name("Smith");
    expect_names_chart_shown(false);
    type_chart_name("default_chart");
    expect_names_chart_shown(true);

    type_chart_name(" Smith ");
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_EQ(app->db->list_sessions(), (std::vector<std::string>{"default_chart", "Smith"}));
    EXPECT_EQ(app->current_session_id, *app->db->find_session("Smith"));
    EXPECT_EQ(app->status_var(), "Using chart: " + iso("Smith") + ". Auto-save is ON.");
    EXPECT_EQ(entry->text(), " Smith ");
    // Once used, the name counts as that of the chart shown, though the entry still holds the
    // blanks around it.
    expect_names_chart_shown(true);

    // The chooser puts the name it loads into the entry.
    QDialog* chooser = app->choose_chart();
    auto* names = chooser->findChild<QListWidget*>();
    // Row 0 is default_chart, which sorts before Smith when case is ignored.
    names->setCurrentRow(0);
    app->load_selected(chooser, names);
    EXPECT_EQ(entry->text(), "default_chart");
    expect_names_chart_shown(true);

    type_chart_name("");
    expect_names_chart_shown(false);
    QTest::keyClick(entry, Qt::Key_Return);
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].title, "Chart name required");
    // The refused empty name leaves the entry marked, since it still does not name the chart
    // shown.
    expect_names_chart_shown(false);
}

TEST_F(ChartsTest, TypedButUnusedNameLeavesCommandsOnTheCurrentChart) {
    start();
    click("upper_tooth_5");
    const auto id = app->current_session_id;
    type_chart_name("Typed");
    click("upper_tooth_6");
    app->load_annotations();
    EXPECT_EQ(app->current_session_id, id);
    EXPECT_EQ(app->annotations.size(), 2u);
    app->clear_annotations();
    EXPECT_TRUE(app->db->load_annotations(id).empty());
    // No chart called "Typed" was made: the marking, the reload and the clearing all went to the
    // chart in use.
    EXPECT_EQ(app->db->list_sessions(), std::vector<std::string>{"default_chart"});

    QWidget* history = app->show_history_window();
    EXPECT_EQ(history->windowTitle().toStdString(), "History - " + iso("Typed"));
    auto* list = history->findChild<QAbstractItemView*>();
    // Two clicks and the clearing make three rows; the reload in between adds none.
    EXPECT_EQ(list->model()->rowCount(), 3);
    bool heading = false;
    for (auto* l : history->findChildren<QLabel*>()) {
        heading = heading || l->text() == "Edit history for chart: Typed";
    }
    EXPECT_TRUE(heading);
}

}  // namespace
}  // namespace quorvel::testing_support
