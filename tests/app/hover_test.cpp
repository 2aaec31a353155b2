/*
 * Drives the hover state of the chart and checks what the user would see of it: the hovered key,
 * the gold outline, the tooltip and the number of redraws. The first tests call the move and leave
 * handlers directly, with a point on the chart followed by the pointer's place for the tooltip.
 * Later ones send events to the canvas's viewport, so the mapping from viewport to chart is
 * covered too. Redraws are compared with a count taken just before the step, because starting and
 * clicking may redraw as well.
 */
#include <QAccessible>
#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QLabel>
#include <QPen>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "app_fixture.h"

namespace quorvel::testing_support {
namespace {

using HoverTest = AppTest;

// The cost of a move depends on whether the hovered item changes: entering an item redraws once,
// moving on inside it redraws nothing, and crossing to a neighbour redraws once more.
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
    // The tooltip stands 14 pixels right of and below the pointer: 500 + 14 and 300 + 14.
    EXPECT_EQ(first->pos(), QPoint(514, 314));
    EXPECT_TRUE(app->tooltip_label->text().startsWith("U6\nStatus: Unmarked\n"));

    app->on_mouse_move(c.x + 3, c.y - 4, 503, 296);
    // Still the same tooth, so the count stays at before + 1 while the tooltip follows to 503 + 14
    // and 296 + 14.
    EXPECT_EQ(app->redraw_count(), before + 1);
    EXPECT_EQ(app->tooltip, first);  // created once, text replaced
    EXPECT_EQ(first->pos(), QPoint(517, 310));

    const Point d = center_of("upper_tooth_7");
    app->on_mouse_move(d.x, d.y, 600, 300);
    EXPECT_EQ(app->redraw_count(), before + 2);
    EXPECT_EQ(app->tooltip, first);
    EXPECT_TRUE(app->tooltip_label->text().startsWith("U7\n"));
    // As a child of the main window the tooltip is destroyed with it at the latest.
    EXPECT_EQ(first->parentWidget(), root.get());
}

TEST_F(HoverTest, EmptyCanvasClearsTheHighlightWithOneRedrawAndHidesTheTooltip) {
    start();
    const Point c = center_of("lower_space_9");
    app->on_mouse_move(c.x, c.y, 10, 10);
    ASSERT_NE(app->tooltip, nullptr);
    const int before = app->redraw_count();
    // No item lies at this point, so the old highlight has to be drawn away, which costs one
    // redraw. The second move below goes from nothing to nothing and must cost none.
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
    // A QPointer turns null when its widget is deleted. Checking the app's own pointer alone would
    // not tell a destroyed tooltip from one that was merely forgotten.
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
    // The panel's choices are made before the click, since the click marks the tooth with whatever
    // is selected at that moment.
    app->tooth_status_buttons[1]->click();  // milk
    app->flag_boxes[0]->click();            // wobbly
    script.notes = {std::string("loose since May")};
    click("lower_tooth_4");
    const Point c = center_of("lower_tooth_4");
    // Ten units below the centre is still inside the tooth.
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
    // At the starting size the chart is unscaled, so chart coordinates serve as viewport
    // coordinates here.
    QTest::mouseMove(app->canvas->viewport(), QPoint(static_cast<int>(c.x), static_cast<int>(c.y)));
    QApplication::processEvents();
    EXPECT_EQ(app->hovered_key, "upper_tooth_10");
}

// The window on a screen of the free area, once the window system has resized it.
void fit_to(QuorvelApp& app, QMainWindow& root, QSize available, QSize window) {
    // The resize comes through the window system and may arrive late, hence the wait of up to ten
    // seconds. A failed assertion leaves this helper only; the calling test goes on.
    app.fit_to_screen(QRect(QPoint(0, 0), available));
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.size() == window; }, 10000))
        << root.width() << "x" << root.height();
    QApplication::processEvents();
}

void move_on(QWidget* viewport, QPointF at) {
    // Built by hand because QTest::mouseMove takes whole pixels, while a point on a scaled chart
    // is usually fractional. It is sent, not posted, so the handler has run when this returns.
    QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
}

TEST_F(HoverTest, OnASmallScreenTheWindowFitsAndTheScaledChartIsHitWhereItIsDrawn) {
    start();
    QWidget* viewport = app->canvas->viewport();
    // Sizes at full scale, kept to prove at the end that shrinking leaves no trace.
    const QSize full_viewport = viewport->size();
    const QRect full_panel = app->panel_scroll->geometry();
    ASSERT_TRUE(app->canvas->transform().isIdentity());
    ASSERT_EQ(app->canvas->chart_scale(), 1.0);
    QPushButton* last_button = nullptr;
    for (QPushButton* b : app->panel_scroll->findChildren<QPushButton*>()) {
        if (b->text() == "Export JSON") {
            last_button = b;
        }
    }
    ASSERT_NE(last_button, nullptr);

    // The window takes the whole free area, its frame included.
    const struct {
        QSize screen;
        const char* key;
    } screens[] = {{{1280, 720}, "lower_tooth_8"}, {{1366, 768}, "upper_tooth_12"}};
    // The wait in fit_to compares the size without the frame, so the frame is taken off the screen
    // size. A frame 30 pixels high would leave 690 of 720.
    const QSize frame = root->frameGeometry().size() - root->size();
    for (const auto& s : screens) {
        SCOPED_TRACE(s.key);
        fit_to(*app, *root, s.screen, s.screen - frame);
        const double scale = app->canvas->chart_scale();
        EXPECT_LT(scale, 1.0);
        EXPECT_EQ(scale, chart_scale(viewport->width(), viewport->height()));
        EXPECT_EQ(app->canvas->transform(), QTransform::fromScale(scale, scale));
        // The whole chart is on the canvas.
        const QPointF far = app->canvas->to_viewport(QPointF(CHART_EXTENT_W, CHART_EXTENT_H));
        // The far corner may touch the edge exactly, so a tiny tolerance absorbs floating-point
        // rounding.
        EXPECT_LE(far.x(), viewport->width() + 1e-9);
        EXPECT_LE(far.y(), viewport->height() + 1e-9);

        // Hover, tooltip and click at the item's place on the scaled chart.
        const Point c = center_of(s.key);
        const QPointF at = app->canvas->to_viewport(QPointF(c.x, c.y));
        EXPECT_NEAR(at.x(), c.x * scale, 1e-9);
        move_on(viewport, at);
        EXPECT_EQ(app->hovered_key, s.key);
        ASSERT_NE(app->tooltip_label, nullptr);
        EXPECT_TRUE(app->tooltip_label->text().startsWith(
            QString::fromStdString(item_label(*parse_item_key(s.key)))));
        // A screen reader finds the item there, and its box around it.
        const QPoint global = viewport->mapToGlobal(at.toPoint());
        // Accessibility works in screen coordinates, hence the mapped global point.
        QAccessibleInterface* found =
            QAccessible::queryAccessibleInterface(app->canvas)->childAt(global.x(), global.y());
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->text(QAccessible::Name)
                        .startsWith(QString::fromStdString(item_label(*parse_item_key(s.key)))));
        EXPECT_TRUE(found->rect().contains(global));
        // Set anew in each round, because the click below opens the note prompt.
        script.notes = {""};
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, at.toPoint());
        // Read from the database, so the click both hit the right item and was saved.
        EXPECT_NE(app->db->load_annotations(app->current_session_id).find(s.key), nullptr);

        // The panel scrolls to its last button.
        app->panel_scroll->ensureWidgetVisible(last_button, 0, 0);
        // The rectangle is taken relative to the scroll area's viewport; containing it means the
        // button is wholly visible, not just partly.
        const QRect button = QRect(last_button->mapTo(app->panel_scroll->viewport(), QPoint(0, 0)),
                                   last_button->size());
        EXPECT_TRUE(app->panel_scroll->viewport()->rect().contains(button));
    }
    EXPECT_GT(app->panel_scroll->verticalScrollBar()->maximum(), 0);  // at 1366 x 768

    // On a screen that holds the window, everything is as it was.
    fit_to(*app, *root, QSize(1920, 1080), QSize(WINDOW_W, WINDOW_H));
    EXPECT_TRUE(app->canvas->transform().isIdentity());
    EXPECT_EQ(app->canvas->chart_scale(), 1.0);
    EXPECT_EQ(viewport->size(), full_viewport);
    EXPECT_EQ(app->panel_scroll->geometry(), full_panel);
    EXPECT_EQ(app->panel_scroll->verticalScrollBar()->maximum(), 0);
    const Point c = center_of("upper_tooth_5");
    // At full scale the mapping has to be exact, so no tolerance is given.
    EXPECT_EQ(app->canvas->to_scene(QPointF(c.x, c.y)), QPointF(c.x, c.y));
}

}  // namespace
}  // namespace quorvel::testing_support
