// The accessibility events of the chart, heard inside the program's process as
// the screen reader's bridge hears them. Qt sends them only while a reader
// listens, so this suite runs on an X display with the AT-SPI bus of a desktop,
// not offscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "a11y_session.h"
#include "reader_fixture.h"
#include "x_session.h"

namespace quorvel::testing_support {
namespace {

using ReaderEventsTest = ReaderTest;

TEST_F(ReaderEventsTest, TheKeyboardItemIsTheFocusAndChangesOfItOrOfItsMarkingAreHeard) {
    start();
    QAccessibleInterface* canvas = chart();
    focus_canvas();
    EXPECT_EQ(canvas->focusChild(), nullptr);
    forget_heard();

    key(Qt::Key_Right);
    key(Qt::Key_Right);
    EXPECT_EQ(heard_of(QAccessible::Focus),
              (std::vector<int>{drawing_index("upper_tooth_1"), drawing_index("upper_tooth_2")}));
    QAccessibleInterface* u2 = canvas->child(drawing_index("upper_tooth_2"));
    EXPECT_EQ(canvas->focusChild(), u2);
    EXPECT_TRUE(u2->state().focused);
    EXPECT_FALSE(canvas->child(drawing_index("upper_tooth_1"))->state().focused);
    EXPECT_TRUE(heard_of(QAccessible::NameChanged).empty());

    // Marking changes the name and the description of that item alone.
    forget_heard();
    app->flag_boxes[0]->click();
    script.notes = {std::string("loose")};
    key(Qt::Key_Return);
    EXPECT_EQ(u2->text(QAccessible::Name), "U2, Permanent, Wobbly");
    EXPECT_EQ(heard_of(QAccessible::NameChanged), std::vector<int>{drawing_index("upper_tooth_2")});
    EXPECT_EQ(heard_of(QAccessible::DescriptionChanged),
              std::vector<int>{drawing_index("upper_tooth_2")});
    EXPECT_TRUE(heard_of(QAccessible::Focus).empty());  // the same item still
    EXPECT_EQ(canvas->focusChild(), u2);

    // A re-marking with the same marking but another note changes the description.
    forget_heard();
    script.notes = {std::string("looser")};
    key(Qt::Key_Space);
    EXPECT_TRUE(heard_of(QAccessible::NameChanged).empty());
    EXPECT_EQ(heard_of(QAccessible::DescriptionChanged),
              std::vector<int>{drawing_index("upper_tooth_2")});

    // Any change of the chart is heard, not only the keys': here an unmark by mouse.
    forget_heard();
    click_at(184, 235, Qt::RightButton);  // on upper tooth 2, clear of its gum space's zone
    EXPECT_EQ(heard_of(QAccessible::NameChanged), std::vector<int>{drawing_index("upper_tooth_2")});

    // Leaving the item puts the focus on the chart itself; leaving the chart, elsewhere.
    forget_heard();
    key(Qt::Key_Right);
    key(Qt::Key_Escape);
    EXPECT_EQ(heard_of(QAccessible::Focus), (std::vector<int>{drawing_index("upper_tooth_3"), -1}));
    EXPECT_EQ(canvas->focusChild(), nullptr);
    key(Qt::Key_Down);
    key(Qt::Key_Tab);
    EXPECT_EQ(canvas->focusChild(), nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_FALSE(canvas->child(i)->state().focused) << i;
    }
}

TEST_F(ReaderEventsTest, AnotherToothNumberingIsHeardAsEveryItemsNewDescription) {
    start();
    QAccessibleInterface* canvas = chart();
    forget_heard();
    app->set_tooth_numbering(ToothNumbering::palmer);
    std::vector<int> every(64);
    for (int i = 0; i < 64; ++i) {
        every[static_cast<std::size_t>(i)] = i;
    }
    // Every item gives a tooth code; names hold none.
    EXPECT_EQ(heard_of(QAccessible::DescriptionChanged), every);
    EXPECT_TRUE(heard_of(QAccessible::NameChanged).empty());
    EXPECT_NE(canvas->child(drawing_index("lower_tooth_4"))
                  ->text(QAccessible::Description)
                  .indexOf("Palmer permanent: LR5"),
              -1);
    forget_heard();
    app->set_tooth_numbering(ToothNumbering::palmer);
    EXPECT_TRUE(heard_of(QAccessible::DescriptionChanged).empty());
}

// Another program's change that replaces one of this program's is said at once,
// whatever has the focus: the status line that shows it is told as an alert.
TEST_F(ReaderEventsTest, AChangeReplacedByAnotherProgramIsTold) {
    start();
    script.notes = {std::string("mine")};
    click("upper_tooth_8");
    listen_to(app->status_label);
    forget_heard();

    Database other(db_path().string());
    const AnnotationMap read = other.load_annotations(app->current_session_id);
    AnnotationMap theirs = read;
    theirs.put("upper_tooth_8", Annotation{"tooth", "permanent", false, false, false, false, "x"});
    other.save_merged(app->current_session_id, read, theirs, "U8 note");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->status_var().rfind("U8: your change", 0) == 0; }))
        << app->status_var();
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    EXPECT_EQ(heard_of(QAccessible::Announcement), std::vector<int>{-1});
#else
    EXPECT_EQ(heard_of(QAccessible::Alert), std::vector<int>{-1});
#endif
}

TEST_F(ReaderEventsTest, TheDentistsViewIsHeardAsEveryItemMovingAndNothingElse) {
    start();
    chart();
    forget_heard();
    app->set_chart_view(ChartView::dentist);
    std::vector<int> every(64);
    for (int i = 0; i < 64; ++i) {
        every[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(heard_of(QAccessible::LocationChanged), every);
    EXPECT_TRUE(heard_of(QAccessible::NameChanged).empty());
    EXPECT_TRUE(heard_of(QAccessible::DescriptionChanged).empty());
    forget_heard();
    app->_draw_chart();
    EXPECT_TRUE(heard_of(QAccessible::LocationChanged).empty());
    app->set_chart_view(ChartView::standard);
    EXPECT_EQ(heard_of(QAccessible::LocationChanged), every);
}

}  // namespace
}  // namespace quorvel::testing_support

namespace {

// The suite under its own X server and buses; these go with it whatever happens,
// and a server or bus that cannot start is the suite's failure.
int run_suite(char** argv) {
    quorvel::e2e::XServer x;
    quorvel::e2e::AccessibilityBus bus(x);
    for (const auto& [name, value] : bus.environment()) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // The bridge to the AT-SPI bus comes up within the event loop.
    QElapsedTimer waited;
    waited.start();
    while (!QAccessible::isActive() && waited.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (!QAccessible::isActive()) {
        std::cerr << "Qt's accessibility did not come up on the AT-SPI bus\n";
        return 1;
    }
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    try {
        return run_suite(argv);
    } catch (const std::exception& e) {
        std::cerr << "The suite could not start: " << e.what() << "\n";
        return 1;
    }
}
