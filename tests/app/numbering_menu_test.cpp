/*
 * Drives the running application through its View menu and checks that the tooth numbering and the
 * dentist's view reach the places that depend on them: tooltips, screen reader texts, the exported
 * PDF, the mouse and keyboard, and the settings file. Small helpers find a menu action by its text
 * or fetch the text shown for an item. A test starts the application, triggers an action and reads
 * the results back from the live objects. For what must outlast a run, it stops the application,
 * reads the settings file and starts again, then looks its actions up anew in the new main window.
 */
#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <fstream>

#include "app_fixture.h"
#include "pdf_tools.h"

using quorvel::test_support::pdf_text;
using quorvel::test_support::squeezed;

namespace quorvel::testing_support {
namespace {

using NumberingMenuTest = AppTest;

// The "View" > "Tooth Numbering" actions, by their texts.
std::vector<QAction*> numbering_actions(QMainWindow& root) {
    // Texts are compared whole, mnemonic sign included, so the top menu is matched as "&View"
    // while the submenu's text has no such sign.
    for (QAction* top : root.menuBar()->actions()) {
        if (top->text() != "&View" || top->menu() == nullptr) {
            continue;
        }
        for (QAction* sub : top->menu()->actions()) {
            if (sub->text() == "Tooth Numbering" && sub->menu() != nullptr) {
                // The list is held in a local so that begin and end come from the same object; two
                // calls to actions() would give iterators into two separate lists.
                const QList<QAction*> list = sub->menu()->actions();
                return std::vector<QAction*>(list.begin(), list.end());
            }
        }
    }
    // A missing submenu gives an empty list without a failure here; the size check in the first
    // test or action_named reports it.
    return {};
}

// "View" > "Dentist's View".
QAction* dentist_view_action(QMainWindow& root) {
    for (QAction* top : root.menuBar()->actions()) {
        if (top->text() == "&View" && top->menu() != nullptr) {
            for (QAction* sub : top->menu()->actions()) {
                if (sub->text() == "Dentist's View") {
                    return sub;
                }
            }
        }
    }
    // ADD_FAILURE records the failure but lets the test run on, so a caller must check for null
    // before using the result.
    ADD_FAILURE() << "no action Dentist's View";
    return nullptr;
}

// Searches the menu afresh on each call, so it also works after a restart has built a new window.
// Callers use the result at once, so the text has to be one of the submenu's entries.
QAction* action_named(QMainWindow& root, const char* text) {
    for (QAction* a : numbering_actions(root)) {
        if (a->text() == text) {
            return a;
        }
    }
    ADD_FAILURE() << "no action " << text;
    return nullptr;
}

// What the tooltip shows for the key.
std::string tooltip_of(QuorvelApp& app, const std::string& key) {
    app.show_tooltip(100, 100, key);
    return app.tooltip_label ? app.tooltip_label->text().toStdString() : "(no tooltip)";
}

// The description a screen reader gets for the item at its drawing-order index.
std::string reader_description(QuorvelApp& app, int index) {
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(app.canvas);
    return chart->child(index)->text(QAccessible::Description).toStdString();
}

// Lower tooth n sits at 32 + (n - 1) * 2, so tooth 4 is item 38 and its gum space item 39. Tooth 1
// is item 32, the index the dentist's view test uses.
constexpr int LOWER_TOOTH_4 = 32 + 3 * 2;  // after the 32 upper items, tooth then space
constexpr int LOWER_SPACE_4 = LOWER_TOOTH_4 + 1;

TEST_F(NumberingMenuTest, EveryPlaceGivesTheChosenSystemsCodesAndNothingElseChanges) {
    start();
    const std::vector<QAction*> actions = numbering_actions(*root);
    // Has to be an ASSERT, since the next lines index the list up to 2.
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0]->text(), "FDI");
    EXPECT_EQ(actions[1]->text(), "Universal");
    EXPECT_EQ(actions[2]->text(), "Palmer");
    EXPECT_TRUE(actions[0]->isChecked());

    // One place in three codes: the permanent tooth is 45, 29 or LR5, and the milk tooth 85, T or
    // LRE. The words around the codes stay the same, so a mismatch points at the numbering.
    const struct {
        const char* choice;
        const char* tooth_lines;
        const char* space_lines;
        const char* pdf_row;
    } cases[] = {
        {"FDI",
         "FDI permanent: 45 - Lower right second premolar\n"
         "FDI milk: 85 - Lower right primary second molar",
         "Gum space below permanent tooth 45\nGum space below milk tooth 85",
         "85 Lower right primary second molar (permanent 45)"},
        {"Universal",
         "Universal permanent: 29 - Lower right second premolar\n"
         "Universal milk: T - Lower right primary second molar",
         "Gum space below permanent tooth 29\nGum space below milk tooth T",
         "T Lower right primary second molar (permanent 29)"},
        {"Palmer",
         "Palmer permanent: LR5 - Lower right second premolar\n"
         "Palmer milk: LRE - Lower right primary second molar",
         "Gum space below permanent tooth LR5\nGum space below milk tooth LRE",
         "LRE Lower right primary second molar (permanent LR5)"},
    };
    // In the FDI case the choice is made back from Palmer.
    for (const char* first : {"Universal", "Palmer", "FDI"}) {
        // The result is dereferenced without a check against the end, so each name in the loop
        // must also be a choice in the table. Wrapping in std::string compares the characters and
        // not the pointers.
        const auto& c = *std::find_if(std::begin(cases), std::end(cases), [&](const auto& k) {
            return std::string(k.choice) == first;
        });
        SCOPED_TRACE(c.choice);
        // Both are read just before the trigger, so the comparisons below cover the switch alone
        // and not the tooltips or the export that follow.
        const std::string status = app->status_var();
        const int redraws = app->redraw_count();
        action_named(*root, c.choice)->trigger();
        EXPECT_TRUE(action_named(*root, c.choice)->isChecked());
        EXPECT_EQ(app->status_var(), status);
        EXPECT_EQ(app->redraw_count(), redraws);

        EXPECT_EQ(tooltip_of(*app, "lower_tooth_4"),
                  std::string("L4\nStatus: Unmarked\n") + c.tooth_lines);
        EXPECT_EQ(tooltip_of(*app, "lower_space_4"),
                  std::string("LG4\nStatus: Unmarked\n") + c.space_lines);
        EXPECT_EQ(reader_description(*app, LOWER_TOOTH_4),
                  std::string("L4\nStatus: Unmarked\n") + c.tooth_lines);
        EXPECT_EQ(reader_description(*app, LOWER_SPACE_4),
                  std::string("LG4\nStatus: Unmarked\n") + c.space_lines);

        // With a milk tooth marked, the PDF row leads with the milk code and gives the permanent
        // one in brackets. The mark is taken out again after the export, because the next pass
        // expects "Status: Unmarked" for the same tooth.
        Annotation milk;
        milk.item_type = "tooth";
        milk.status = "milk";
        app->annotations.put("lower_tooth_4", milk);
        script.save_path = (dir / (std::string(c.choice) + ".pdf")).string();
        app->export_pdf();
        app->annotations.erase("lower_tooth_4");
        const std::string page = squeezed(pdf_text(*script.save_path, 2));
        EXPECT_NE(page.find(std::string(c.choice) + " tooth"), std::string::npos) << page;
        EXPECT_NE(page.find(c.pdf_row), std::string::npos) << page;
    }
}

TEST_F(NumberingMenuTest, ATooltipOnShowChangesAtOnce) {
    start();
    const Point c = center_of("lower_tooth_4");
    app->on_mouse_move(c.x, c.y, 100, 100);
    ASSERT_EQ(app->hovered_key, "lower_tooth_4");
    ASSERT_NE(app->tooltip_label, nullptr);
    EXPECT_NE(app->tooltip_label->text().toStdString().find("FDI permanent: 45 -"),
              std::string::npos);
    // The mouse does not move between this trigger and the reads below, so the new text can come
    // from the switch alone.
    action_named(*root, "Universal")->trigger();
    ASSERT_NE(app->tooltip_label, nullptr);
    EXPECT_EQ(app->tooltip_label->text().toStdString(),
              "L4\nStatus: Unmarked\nUniversal permanent: 29 - Lower right second premolar\n"
              "Universal milk: T - Lower right primary second molar");
}

TEST_F(NumberingMenuTest, TheChoiceIsKeptForTheNextStart) {
    start();
    action_named(*root, "Palmer")->trigger();
    stop();
    EXPECT_EQ(QSettings(QString::fromStdString(settings_path().string()), QSettings::IniFormat)
                  .value("tooth_numbering")
                  .toString(),
              "Palmer");
    start();
    EXPECT_TRUE(action_named(*root, "Palmer")->isChecked());
    // Place 16 is a third molar, which has no milk tooth, so the text ends after the permanent
    // line. Comparing the whole string proves that no milk line follows.
    EXPECT_EQ(tooltip_of(*app, "upper_space_16"),
              "UG16\nStatus: Unmarked\n"
              "Gum space above permanent tooth UL8");
}

TEST_F(NumberingMenuTest, AValueNeverWrittenByTheProgramReadsAsFdi) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // start() reads it. The value differs from the menu's "Universal" in its first letter's case,
    // which is enough to fall back to FDI.
    std::ofstream(settings_path()) << "[General]\ntooth_numbering=universal\n";
    start();
    EXPECT_TRUE(action_named(*root, "FDI")->isChecked());
    EXPECT_NE(tooltip_of(*app, "upper_tooth_9").find("FDI permanent: 21 -"), std::string::npos);
}

TEST_F(NumberingMenuTest, TheDentistsViewMovesTheLowerArchForMouseKeysAndReaders) {
    start();
    QAction* action = dentist_view_action(*root);
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->isCheckable());
    EXPECT_FALSE(action->isChecked());
    // Taken in the standard view and then hidden, so the tooltip compared later must come from the
    // hover.
    const std::string standard_tooltip = tooltip_of(*app, "lower_tooth_1");
    app->hide_tooltip();
    // Where lower tooth 1 goes; above the centre, which its gum space's zone covers.
    const Point left_end = {center_of("lower_tooth_16").x, center_of("lower_tooth_16").y - 12};

    // The point left_end was worked out before this, while lower tooth 16 was drawn there. From
    // here on the same point belongs to lower tooth 1.
    action->trigger();
    EXPECT_TRUE(action->isChecked());
    EXPECT_EQ(app->current_chart_view(), ChartView::dentist);

    // The mouse: hover and a click at the left end find lower tooth 1, whose
    // tooltip, key and stored form are as ever.
    app->on_mouse_move(left_end.x, left_end.y, 100, 100);
    EXPECT_EQ(app->hovered_key, "lower_tooth_1");
    ASSERT_NE(app->tooltip_label, nullptr);
    EXPECT_EQ(app->tooltip_label->text().toStdString(), standard_tooltip);
    EXPECT_NE(standard_tooltip.find("FDI permanent: 48 -"), std::string::npos);
    app->on_mouse_leave();
    // The click asks for a note, so the answer has to be queued before it.
    script.notes = {""};
    click_at(left_end.x, left_end.y);
    EXPECT_NE(app->db->load_annotations(app->current_session_id).find("lower_tooth_1"), nullptr);
    EXPECT_EQ(app->status_var(), "L1: added (Permanent). Auto-saved.");

    // The keys: down from upper tooth 1 is the lower tooth below it.
    app->hovered_key = "upper_tooth_1";
    // The hovered key is the place the arrow keys start from, which is why setting it by hand is
    // enough.
    app->on_canvas_key(CanvasKey::down);
    EXPECT_EQ(app->hovered_key, "lower_tooth_1");

    // Screen readers: the item's box is where it is drawn, and found there.
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(app->canvas);
    // The index follows the item and not its place on screen: L1 stays child 32 although it is now
    // drawn at the other end.
    QAccessibleInterface* l1 = chart->child(32);
    ASSERT_EQ(l1->text(QAccessible::Name).toStdString(), "L1, Permanent");
    // Accessible boxes are in screen coordinates, so the canvas point is mapped through the
    // viewport before it is compared.
    const QPoint at = app->canvas->viewport()->mapToGlobal(
        QPoint(static_cast<int>(left_end.x), static_cast<int>(left_end.y)));
    EXPECT_TRUE(l1->rect().contains(at));
    EXPECT_EQ(chart->childAt(at.x(), at.y()), l1);

    // Kept for the next start, and off again as before.
    stop();
    EXPECT_TRUE(QSettings(QString::fromStdString(settings_path().string()), QSettings::IniFormat)
                    .value("dentist_view")
                    .toBool());
    // The restart builds a new window, so the earlier action and chart pointers are not used past
    // this point.
    start();
    EXPECT_TRUE(dentist_view_action(*root)->isChecked());
    EXPECT_EQ(app->_find_item_at(left_end.x, left_end.y), "lower_tooth_1");
    dentist_view_action(*root)->trigger();
    EXPECT_EQ(app->current_chart_view(), ChartView::standard);
    EXPECT_EQ(app->_find_item_at(left_end.x, left_end.y), "lower_tooth_16");
    // Read while the application still runs, so the trigger itself must store the value, not the
    // stop.
    EXPECT_FALSE(QSettings(QString::fromStdString(settings_path().string()), QSettings::IniFormat)
                     .value("dentist_view")
                     .toBool());
}

}  // namespace
}  // namespace quorvel::testing_support
