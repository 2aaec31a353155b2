#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QLabel>
#include <QPen>

#include "app_fixture.h"

namespace quorvel::testing_support {
namespace {

using HoverTest = AppTest;

TEST_F(HoverTest, MovingWithinOneItemDoesNotRedrawButMovesTheTooltip) {
    start();
    const Point c = center_of("upper_tooth_6");
    const int before = app->redraw_count();
    app->on_mouse_move(c.x, c.y, 500, 300);
    EXPECT_EQ(app->hovered_key, "upper_tooth_6");
    EXPECT_EQ(app->redraw_count(), before + 1);
    EXPECT_EQ(gold_outlines(), 1);
    ASSERT_NE(app->tooltip, nullptr);
    QWidget* const first = app->tooltip;
    EXPECT_EQ(first->pos(), QPoint(514, 314));
    EXPECT_TRUE(app->tooltip_label->text().startsWith("U6\nStatus: Unmarked\n"));

    app->on_mouse_move(c.x + 3, c.y - 4, 503, 296);
    EXPECT_EQ(app->redraw_count(), before + 1);
    EXPECT_EQ(app->tooltip, first);  // created once, text replaced
    EXPECT_EQ(first->pos(), QPoint(517, 310));

    const Point d = center_of("upper_tooth_7");
    app->on_mouse_move(d.x, d.y, 600, 300);
    EXPECT_EQ(app->redraw_count(), before + 2);
    EXPECT_EQ(app->tooltip, first);
    EXPECT_TRUE(app->tooltip_label->text().startsWith("U7\n"));
    EXPECT_EQ(first->parentWidget(), root.get());
}

TEST_F(HoverTest, EmptyCanvasClearsTheHighlightWithOneRedrawAndHidesTheTooltip) {
    start();
    const Point c = center_of("lower_space_9");
    app->on_mouse_move(c.x, c.y, 10, 10);
    ASSERT_NE(app->tooltip, nullptr);
    const int before = app->redraw_count();
    app->on_mouse_move(620, 430, 20, 20);
    EXPECT_EQ(app->redraw_count(), before + 1);
    EXPECT_FALSE(app->hovered_key);
    EXPECT_EQ(app->tooltip, nullptr);
    EXPECT_EQ(gold_outlines(), 0);
    app->on_mouse_move(621, 431, 21, 21);
    EXPECT_EQ(app->redraw_count(), before + 1);
}

TEST_F(HoverTest, LeavingClearsTheHighlightAndDestroysTheTooltip) {
    start();
    const Point c = center_of("upper_space_8");
    app->on_mouse_move(c.x, c.y, 10, 10);
    ASSERT_NE(app->tooltip, nullptr);
    QPointer<QWidget> window = app->tooltip;
    const int before = app->redraw_count();
    app->on_mouse_leave();
    EXPECT_FALSE(app->hovered_key);
    EXPECT_EQ(app->tooltip, nullptr);
    EXPECT_EQ(app->tooltip_label, nullptr);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(app->redraw_count(), before + 1);
    EXPECT_EQ(gold_outlines(), 0);
}

TEST_F(HoverTest, TooltipShowsTheMarkingOfTheItem) {
    start();
    app->tooth_status_buttons[1]->click();  // milk
    app->flag_boxes[0]->click();            // wobbly
    script.notes = {std::string("loose since May")};
    click("lower_tooth_4");
    const Point c = center_of("lower_tooth_4");
    app->on_mouse_move(c.x, c.y + 10, 10, 10);
    ASSERT_NE(app->tooltip, nullptr);
    EXPECT_EQ(app->tooltip_label->text(),
              "L4\nStatus: Milk\nWobbly\nNote: loose since May\n"
              "FDI permanent: 45 - Lower right second premolar\n"
              "FDI milk: 85 - Lower right primary second molar");
}

TEST_F(HoverTest, PointerMotionOnTheRealViewReachesTheHandler) {
    start();
    const Point c = center_of("upper_tooth_10");
    QTest::mouseMove(app->canvas->viewport(), QPoint(static_cast<int>(c.x), static_cast<int>(c.y)));
    QApplication::processEvents();
    EXPECT_EQ(app->hovered_key, "upper_tooth_10");
}

}  // namespace
}  // namespace quorvel::testing_support
