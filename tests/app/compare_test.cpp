/*
 * Compares an earlier chart state with the present one and checks both places where the result
 * shows: the lines of the compare window and the violet outlines on the canvas. Tests build up
 * history by clicking items, select a line of the history window by its row, with row 0 the
 * newest, and press Compare Selected. They then go through app->shown_compare, which is empty
 * while no comparison is shown, so it is asserted before most uses of its window. Later edits,
 * view changes, chart switches and closing are checked against that same state.
 */
#include <QAbstractGraphicsShapeItem>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "app/history_list.h"
#include "app_fixture.h"
#include "pdf_tools.h"

using quorvel::test_support::pdf_text;
using quorvel::test_support::squeezed;

namespace quorvel::testing_support {
namespace {

QPushButton* button_in(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

class CompareTest : public AppTest {
  protected:
    // The history window with its line `row` selected.
    QWidget* history_with(int row) {
        QWidget* window = app->show_history_window();
        auto* list = window->findChild<QAbstractItemView*>();
        // ClearAndSelect drops an earlier selection, so exactly this row is selected when a button
        // acts on it.
        list->selectionModel()->select(list->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect);
        return window;
    }

    // Without a list widget the result is empty, so a missing list shows up as a failed comparison
    // and not as a crash.
    static QStringList lines_of(QWidget* compare) {
        QStringList out;
        auto* list = compare->findChild<QListWidget*>();
        for (int row = 0; list != nullptr && row < list->count(); ++row) {
            out << list->item(row)->text();
        }
        return out;
    }

    // Keys of the shapes outlined as differing (dark violet, 4 pixels).
    std::vector<std::string> outlined() const {
        std::vector<std::string> keys;
        for (const auto& [key, g] : build_item_geometry()) {
            for (QGraphicsItem* item : app->canvas->scene()->items()) {
                auto* shape = dynamic_cast<QAbstractGraphicsShapeItem*>(item);
                // Key, colour and width must all agree, because a shape can carry another outline
                // for a while, as it does under the pointer. A shape outlined that way is not
                // counted.
                if (shape && shape->data(ITEM_KEY_DATA).toString().toStdString() == key &&
                    shape->pen().color() == QColor(148, 0, 211) && shape->pen().widthF() == 4) {
                    keys.push_back(key);
                }
            }
        }
        // Sorting makes the result independent of the scene's stacking order. Expected values are
        // therefore written alphabetically: lower_ before upper_, and upper_space_ before
        // upper_tooth_.
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    std::size_t history_rows() {
        return app->db->get_history_lines(app->current_session_id).size();
    }
};

TEST_F(CompareTest, ListsAndOutlinesWhatChangedSinceTheSelectedStateAndChangesNothing) {
    start();
    // Each left click that marks an item takes the next note: U3, L5, U4 "old", U4 "new", U3 again
    // and UG2 use up the six. The right click on L5 takes none.
    script.notes = {"", "", "old", "new", "", ""};
    click("upper_tooth_3");
    click("lower_tooth_5");
    click("upper_tooth_4");  // the state compared: U3, L5, U4 with its note "old"
    click("upper_tooth_4");  // the note changed
    app->selected_tooth_status = "milk";
    app->cavity_var = true;
    click("upper_tooth_3");
    click("lower_tooth_5", Qt::RightButton);
    app->space_mode_button->click();
    click("upper_space_2");

    const std::string status = app->status_var();
    const std::size_t rows = history_rows();
    const AnnotationMap shown = app->annotations;
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    // Seven edits give rows 0 to 6 from newest to oldest: UG2, L5 removed, U3 as milk, U4 "new",
    // U4 "old", L5, U3. Row 4 is thus the state after the third click. The text is copied into a
    // string because the object it is read from is a temporary.
    const std::string since =
        std::string(app->db->get_history_lines(app->current_session_id).edited_at(4));

    QWidget* history = history_with(4);
    ASSERT_NE(button_in(history, "Compare Selected"), nullptr);
    button_in(history, "Compare Selected")->click();
    ASSERT_TRUE(app->shown_compare);
    QWidget* compare = app->shown_compare->window;
    EXPECT_EQ(compare->windowTitle().toStdString(), "Changes since " + since);
    // The order is neither that of the clicks nor that of the sorted keys. U4 has the same status
    // on both sides and is listed for its note alone.
    EXPECT_EQ(lines_of(compare),
              (QStringList{
                  "UG2: added (Fulfilled)",
                  QString::fromUtf8("U3: Permanent \u2192 Milk (+Cavity)"),
                  QString::fromUtf8("U4: Permanent \u2192 Permanent (note changed)"),
                  "L5: removed",
              }));
    EXPECT_EQ(outlined(), (std::vector<std::string>{"lower_tooth_5", "upper_space_2",
                                                    "upper_tooth_3", "upper_tooth_4"}));

    EXPECT_EQ(app->status_var(), status);
    EXPECT_EQ(history_rows(), rows);
    EXPECT_EQ(app->annotations, shown);
    EXPECT_EQ(app->db->load_annotations(app->current_session_id), stored);

    // Printed while shown: a page of its own after the items.
    script.save_path = (dir / "compare.pdf").string();
    app->export_pdf();
    const std::string last = squeezed(pdf_text(*script.save_path, 3));
    EXPECT_NE(last.find("Changes since " + since), std::string::npos) << last;
    EXPECT_NE(last.find("UG2: added (Fulfilled) U3: Permanent \u2192 Milk (+Cavity)"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("Page 3 of 3"), std::string::npos) << last;

    // Closed, the outlines go, and a PDF has no such page.
    compare->close();
    // Lets events queued by the close be handled before the state is read.
    QApplication::processEvents();
    EXPECT_FALSE(app->shown_compare);
    EXPECT_TRUE(outlined().empty());
    app->export_pdf();
    EXPECT_EQ(squeezed(pdf_text(*script.save_path)).find("Changes since"), std::string::npos);
    EXPECT_EQ(app->status_var(), "Exported PDF to " + iso(*script.save_path) + ".");
}

TEST_F(CompareTest, TheNewestStateHasNoDifferencesAndNothingSelectedDoesNothing) {
    start();
    script.notes = {""};
    click("upper_tooth_5");
    QWidget* history = app->show_history_window();
    button_in(history, "Compare Selected")->click();
    EXPECT_FALSE(app->shown_compare);

    history = history_with(0);
    button_in(history, "Compare Selected")->click();
    ASSERT_TRUE(app->shown_compare);
    EXPECT_EQ(lines_of(app->shown_compare->window), QStringList{"No differences."});
    EXPECT_TRUE(outlined().empty());
}

TEST_F(CompareTest, AnEditWhileShownIsComparedAndAnotherChartEndsTheCompare) {
    start();
    script.notes = {"", ""};
    click("upper_tooth_5");
    QWidget* history = history_with(0);
    button_in(history, "Compare Selected")->click();
    ASSERT_TRUE(app->shown_compare);
    QWidget* compare = app->shown_compare->window;

    click("lower_tooth_9");
    // The window was fetched before this click, so the line proves that the open comparison
    // refreshes itself without a second press of the button.
    EXPECT_EQ(lines_of(compare), QStringList{"L9: added (Permanent)"});
    EXPECT_EQ(outlined(), std::vector<std::string>{"lower_tooth_9"});
    // The hover's outline shows over it, and gives it back when the pointer goes.
    app->on_mouse_move(center_of("lower_tooth_9").x, center_of("lower_tooth_9").y, 0, 0);
    EXPECT_TRUE(outlined().empty());
    app->on_mouse_leave();
    EXPECT_EQ(outlined(), std::vector<std::string>{"lower_tooth_9"});

    type_chart_name("other");
    app->use_chart();
    EXPECT_FALSE(app->shown_compare);
    EXPECT_TRUE(outlined().empty());
}

TEST_F(CompareTest, ANewCompareTakesThePlaceOfTheLast) {
    start();
    script.notes = {"", ""};
    click("upper_tooth_5");
    click("upper_tooth_6");
    QWidget* history = history_with(1);
    button_in(history, "Compare Selected")->click();
    // A QPointer turns null when its widget is destroyed. The next comparison may delete this
    // window or just hide it, and the check further down accepts either.
    QPointer<QWidget> first = app->shown_compare->window;
    EXPECT_EQ(lines_of(first), QStringList{"U6: added (Permanent)"});
    auto* list = history->findChild<QAbstractItemView*>();
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    button_in(history, "Compare Selected")->click();
    QApplication::processEvents();
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    EXPECT_EQ(lines_of(app->shown_compare->window), QStringList{"No differences."});
    EXPECT_TRUE(outlined().empty());
}

TEST_F(CompareTest, OutlinesFollowTheDentistsView) {
    start();
    app->set_chart_view(ChartView::dentist);
    script.notes = {"", ""};
    click("upper_tooth_6");
    // Lower tooth 1 in this view, above the centre that its gum space's zone covers.
    const Point left_end = {center_of("lower_tooth_16").x, center_of("lower_tooth_16").y - 12};
    click_at(left_end.x, left_end.y);
    // After two clicks row 1 is the state with U6 alone, so lower tooth 1 is the single
    // difference.
    button_in(history_with(1), "Compare Selected")->click();
    ASSERT_TRUE(app->shown_compare);
    ASSERT_EQ(outlined(), std::vector<std::string>{"lower_tooth_1"});
    // Gives the scene x of the middle of the first violet outline found, which is enough because
    // exactly one item is outlined. With none it gives -1, far from both expected positions.
    const auto outline_x = [this] {
        for (QGraphicsItem* item : app->canvas->scene()->items()) {
            auto* shape = dynamic_cast<QAbstractGraphicsShapeItem*>(item);
            if (shape && shape->pen().color() == QColor(148, 0, 211)) {
                return shape->sceneBoundingRect().center().x();
            }
        }
        return -1.0;
    };
    // The two views mirror each other about x = 620: 1240 - 150.15 = 1089.85. The key stays
    // lower_tooth_1 while its outline moves to the other side.
    EXPECT_NEAR(outline_x(), 150.15, 0.01);
    app->set_chart_view(ChartView::standard);
    EXPECT_EQ(outlined(), std::vector<std::string>{"lower_tooth_1"});
    EXPECT_NEAR(outline_x(), 1089.85, 0.01);
}

}  // namespace
}  // namespace quorvel::testing_support
