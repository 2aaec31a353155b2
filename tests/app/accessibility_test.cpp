// What screen readers are told: the chart's 64 items as accessible children with
// names, descriptions and boxes, the keyboard item as the focus, and the panel's
// controls by their names.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <vector>

#include "canvas/chart_access.h"
#include "reader_fixture.h"
#include "records.h"

namespace quorvel::testing_support {
namespace {

using test_support::make_map;
using test_support::space;
using test_support::tooth;

using AccessibilityTest = ReaderTest;

// The expected names and descriptions come from the program's own functions, run on the same map
// the test stores. The loop therefore proves that the accessible items agree with those functions,
// and the literal texts after it pin the wording itself.
TEST_F(AccessibilityTest, TheChartHasOneChildPerItemInDrawingOrderWithNameTextAndBox) {
    const AnnotationMap stored =
        make_map({{"upper_tooth_3", tooth("permanent", {false, true, true, false}, "old")},
                  {"lower_space_9", space("empty")}});
    {
        // This runs before start(), so the test makes the data folder itself. The inner block
        // closes this connection before the application opens the same file.
        std::filesystem::create_directories(db_path().parent_path());
        Database db(db_path().string());
        db.save_annotations(db.get_or_create_session(DEFAULT_CHART), stored);
    }
    start();
    QAccessibleInterface* canvas = chart();
    ASSERT_NE(canvas, nullptr);
    ASSERT_EQ(canvas->childCount(), 64);
    EXPECT_EQ(canvas->text(QAccessible::Name), "Chart");

    const auto items = build_item_geometry();
    QWidget* viewport = app->canvas->viewport();
    for (int i = 0; i < 64; ++i) {
        // Child i is compared with geometry entry i, so a change in the order of either one fails
        // here.
        const auto& [key, g] = items[i];
        QAccessibleInterface* item = canvas->child(i);
        ASSERT_NE(item, nullptr) << key;
        // Only two items are stored, so for the other 62 the lookup finds nothing and the name
        // must be the unmarked one.
        EXPECT_EQ(item->text(QAccessible::Name).toStdString(),
                  item_reader_name(g.label, stored.find(key)));
        EXPECT_EQ(item->text(QAccessible::Description).toStdString(),
                  *tooltip_text(key, app->item_geometry, stored));
        const QRect box = item->rect();
        // Accessible boxes are in screen coordinates and the geometry is in the viewport's, so the
        // viewport's corner is added. One pixel of tolerance allows for rounding to whole pixels.
        const QPoint top_left = viewport->mapToGlobal(QPoint(0, 0));
        EXPECT_NEAR(box.left(), top_left.x() + g.x1, 1) << key;
        EXPECT_NEAR(box.top(), top_left.y() + g.y1, 1) << key;
        // QRect::right() is left + width - 1: a box at 10 that is 20 wide gives 29, and adding 1
        // gives the edge at 30. bottom() works the same way.
        EXPECT_NEAR(box.right() + 1, top_left.x() + g.x2, 1) << key;
        EXPECT_NEAR(box.bottom() + 1, top_left.y() + g.y2, 1) << key;
        EXPECT_EQ(item->parent(), canvas);
        EXPECT_EQ(canvas->indexOfChild(item), i);
        EXPECT_EQ(item->role(), QAccessible::ListItem);
        EXPECT_TRUE(item->state().focusable);
        EXPECT_FALSE(item->state().focused);
    }
    // The stored note "old" is not part of the name.
    EXPECT_EQ(canvas->child(drawing_index("upper_tooth_3"))->text(QAccessible::Name),
              "U3, Permanent, Filled, Cavity");
    EXPECT_EQ(canvas->child(drawing_index("upper_space_4"))->text(QAccessible::Name),
              "UG4, not marked");
    EXPECT_EQ(canvas->child(drawing_index("lower_space_9"))->text(QAccessible::Name), "LG9, Empty");

    // A point finds the item the mouse would, gum spaces before teeth.
    const QPoint u2 = viewport->mapToGlobal(QPoint(184, 212));
    EXPECT_EQ(canvas->childAt(u2.x(), u2.y()), canvas->child(drawing_index("upper_space_1")));
    // The same empty spot that focus_canvas() clicks; here the answer must be null, not the canvas
    // itself.
    const QPoint empty = viewport->mapToGlobal(QPoint(620, 430));
    EXPECT_EQ(canvas->childAt(empty.x(), empty.y()), nullptr);
}

TEST_F(AccessibilityTest, InTheDentistsViewEveryBoxIsWhereTheItemIsDrawn) {
    start();
    QAccessibleInterface* canvas = chart();
    // The canvas interface was taken before the view changes, so it must report the new boxes
    // without being fetched again.
    app->set_chart_view(ChartView::dentist);
    // The same children in the same order, each boxed where the view draws it.
    const auto standard = build_item_geometry();
    const auto dentist = build_item_geometry(ChartView::dentist);
    const QPoint top_left = app->canvas->viewport()->mapToGlobal(QPoint(0, 0));
    for (int i = 0; i < 64; ++i) {
        const auto& [key, g] = dentist[i];
        // Stops at the first difference, since the checks below would otherwise compare unrelated
        // items.
        ASSERT_EQ(key, standard[i].first);
        QAccessibleInterface* item = canvas->child(i);
        EXPECT_EQ(item->text(QAccessible::Name).toStdString(), g.label + ", not marked");
        const QRect box = item->rect();
        EXPECT_NEAR(box.left(), top_left.x() + g.x1, 1) << key;
        EXPECT_NEAR(box.right() + 1, top_left.x() + g.x2, 1) << key;
        EXPECT_NEAR(box.top(), top_left.y() + g.y1, 1) << key;
    }
    const QPoint l8 = top_left + QPoint(579, 750);
    EXPECT_EQ(canvas->childAt(l8.x(), l8.y()), canvas->child(drawing_index("lower_tooth_8")));
}

TEST_F(AccessibilityTest, TheKeyboardItemIsTheAccessibleFocusWhileTheCanvasHasTheKeys) {
    start();
    QAccessibleInterface* canvas = chart();
    // The click lands on empty canvas, so the canvas gets the keyboard while no item is chosen
    // yet.
    focus_canvas();
    EXPECT_EQ(canvas->focusChild(), nullptr);
    // Collects the indexes of all focused children, so a second item left focused by an earlier
    // key would show up too.
    const auto focused = [&] {
        std::vector<int> out;
        for (int i = 0; i < canvas->childCount(); ++i) {
            if (canvas->child(i)->state().focused) {
                out.push_back(i);
            }
        }
        return out;
    };
    // Each step starts from where the last one ended, so their order matters. Right and Left both
    // begin with no item chosen, and both land on upper_tooth_1.
    const struct {
        Qt::Key key;
        const char* item;  // "": none
    } steps[] = {
        {Qt::Key_Right, "upper_tooth_1"}, {Qt::Key_Up, "upper_space_1"},
        {Qt::Key_End, "upper_space_16"},  {Qt::Key_Escape, ""},
        {Qt::Key_Left, "upper_tooth_1"},
    };
    for (const auto& step : steps) {
        key(step.key);
        const std::string item = step.item;
        if (item.empty()) {
            EXPECT_EQ(canvas->focusChild(), nullptr);
            EXPECT_TRUE(focused().empty());
        } else {
            EXPECT_EQ(canvas->focusChild(), canvas->child(drawing_index(item))) << item;
            EXPECT_EQ(focused(), std::vector<int>{drawing_index(item)}) << item;
        }
    }
    // Without the keys the canvas has no accessible focus, even with an item hovered.
    app->session_name_entry->setFocus(Qt::OtherFocusReason);
    // Left over from the last step, which shows that the focus below is gone because the keyboard
    // moved, not because the item was cleared.
    EXPECT_EQ(app->hovered_key, "upper_tooth_1");
    EXPECT_EQ(canvas->focusChild(), nullptr);
    EXPECT_TRUE(focused().empty());
}

TEST_F(AccessibilityTest, PanelControlsAreNamedByTheirTexts) {
    start();
    QWidget* panel = app->session_name_entry->parentWidget();
    const auto name_of = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
    };
    // The entry's name must say what the field is for, not repeat the chart name typed in it.
    EXPECT_EQ(name_of(app->session_name_entry), "Chart name");
    const QList<QAbstractButton*> buttons = panel->findChildren<QAbstractButton*>();
    // findChildren searches nested widgets too, and radio buttons and check boxes are also
    // QAbstractButtons. The sum is 22; adding or removing a button in the panel means changing it.
    EXPECT_EQ(buttons.size(), 2 + 2 + 6 + 4 + 3 + 5);
    for (QAbstractButton* b : buttons) {
        // Qt leaves a mnemonic's "&" out of the accessible name, so this equality holds only for
        // texts without one.
        EXPECT_EQ(name_of(b), b->text());
    }
    for (QGroupBox* g : panel->findChildren<QGroupBox*>()) {
        EXPECT_EQ(name_of(g), g->title());
    }
    EXPECT_EQ(name_of(app->status_label), "Ready. Auto-save is ON.");
}

}  // namespace
}  // namespace quorvel::testing_support
