// Chart names and file contents are shown as typed, never as markup: a label or
// box that took them for rich text would draw this name's letters red.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "app_fixture.h"

namespace quorvel::testing_support {
namespace {

// Eight bold capitals give draws_red solid strokes to find if the tags are interpreted. Shown as
// typed, the tags and letters alike take the widget's ordinary text colour.
const std::string MARKUP_NAME = R"(<font color="#ff0000"><b>RRRRRRRR</b></font>)";

// Renders the widget to an image and stops at the first pixel with red above 150 and both green
// and blue below 90. Pure red (255, 0, 0) passes; black, white and any grey fail, because equal
// channels cannot meet both limits. A blank widget also gives false, so the tests check the text
// separately.
bool draws_red(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 90 && c.blue() < 90) {
                return true;
            }
        }
    }
    return false;
}

class PlainTextTest : public AppTest {
  protected:
    // Searches all descendants for an exact match. text() returns the source string even when a
    // label renders it as rich text, so a match does not show how it is drawn; that still takes
    // draws_red. A miss records a failure without ending the test and returns null, so check the
    // result before using it.
    QLabel* label_with(QWidget* window, const std::string& text) {
        for (auto* label : window->findChildren<QLabel*>()) {
            if (label->text().toStdString() == text) {
                return label;
            }
        }
        ADD_FAILURE() << "no label reads " << text;
        return nullptr;
    }
};

TEST_F(PlainTextTest, StatusLineAndHistoryHeadingShowTheNameAsTyped) {
    start();
    type_chart_name(MARKUP_NAME);
    app->use_chart();
    const std::string using_text = "Using chart: " + iso(MARKUP_NAME) + ". Auto-save is ON.";
    ASSERT_EQ(app->status_var(), using_text);
    EXPECT_FALSE(draws_red(app->status_label));

    QWidget* history = app->show_history_window();
    EXPECT_EQ(history->windowTitle().toStdString(), "History - " + iso(MARKUP_NAME));
    // The heading is expected to hold the bare name, whereas the window title and status line hold
    // it passed through iso().
    QLabel* heading = label_with(history, "Edit history for chart: " + MARKUP_NAME);
    ASSERT_NE(heading, nullptr);
    EXPECT_FALSE(draws_red(heading));
    history->close();

    script.open_path = (dir / "chart.json").string();
    // An empty annotations object is enough: the import reports 0 items but still puts the chart
    // name in the status line and the closing box.
    test_support::write_bytes(*script.open_path, R"({"annotations": {}})");
    app->import_json();
    ASSERT_EQ(app->status_var(), "Imported 0 item(s) into chart '" + iso(MARKUP_NAME) + "'.");
    EXPECT_FALSE(draws_red(app->status_label));
    ASSERT_FALSE(script.boxes().empty());
    EXPECT_EQ(script.boxes().back().text,
              "Chart imported and saved locally into '" + MARKUP_NAME + "'.");
}

// A history row written by another program may carry markup in its label.
TEST_F(PlainTextTest, HistoryLinesShowLabelsAsTyped) {
    start();
    // Storing the row directly lets the label itself be markup; the empty map accounts for the "0
    // marked item(s)" expected below.
    app->db->add_history_entry(app->current_session_id, AnnotationMap(), MARKUP_NAME);
    QWidget* history = app->show_history_window();
    auto* list = history->findChild<QAbstractItemView*>();
    ASSERT_NE(list, nullptr);
    const std::string line = list->model()->index(0, 0).data().toString().toStdString();
    EXPECT_NE(line.find("  |  " + MARKUP_NAME + "  |  0 marked item(s)"), std::string::npos)
        << line;
    QApplication::processEvents();
    // The rows are painted on the view's viewport, not held in child labels, so the viewport is
    // what gets checked.
    EXPECT_FALSE(draws_red(list->viewport()));
    history->close();
}

// The program's own message boxes, opened for real and read while they are up.
TEST_F(PlainTextTest, MessageBoxesShowTheirTextAsTyped) {
    const Dialogs qt = qt_dialogs();
    const std::string text = "Chart imported and saved locally into '" + MARKUP_NAME + "'.";
    const struct {
        const char* kind;
        std::function<void()> open;
    } cases[] = {
        {"warning", [&] { qt.show_warning(nullptr, "Title", text); }},
        {"info", [&] { qt.show_info(nullptr, "Title", text); }},
        {"error", [&] { qt.show_error(nullptr, "Title", text); }},
        {"yes_no", [&] { qt.ask_yes_no(nullptr, "Title", text, DefaultAnswer::yes); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        bool seen = false;
        QTimer poll;
        // The call that opens the box returns only after it closes, so the checks run from a timer
        // fired by the box's own event loop.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;  // not up yet
            }
            poll.stop();
            seen = true;
            EXPECT_EQ(box->text().toStdString(), text);
            // The text's own label: the error box's icon is red by design.
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            EXPECT_FALSE(draws_red(label));
            // Closing the box lets c.open() return; the answer is discarded, so the result code
            // does not matter.
            box->done(0);
        });
        poll.start(10);
        c.open();
        // Without this, a call that never showed a message box would pass with none of the checks
        // run.
        EXPECT_TRUE(seen);
    }
}

// Enter gives the answer the question names as its default.
TEST_F(PlainTextTest, EnterInAYesNoQuestionGivesItsDefault) {
    const Dialogs qt = qt_dialogs();
    // Trying both defaults catches a box that ignores the argument: one always answering yes would
    // fail the first round.
    for (const DefaultAnswer answer : {DefaultAnswer::no, DefaultAnswer::yes}) {
        const bool yes = answer == DefaultAnswer::yes;
        SCOPED_TRACE(yes ? "yes" : "no");
        bool seen = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            poll.stop();
            seen = true;
            EXPECT_EQ(box->defaultButton(), box->button(yes ? QMessageBox::Yes : QMessageBox::No));
            // Return both answers and closes the box. With DefaultAnswer::no, it should press No,
            // so ask_yes_no gives false, equal to yes.
            QTest::keyClick(box, Qt::Key_Return);
        });
        poll.start(10);
        EXPECT_EQ(qt.ask_yes_no(nullptr, "Title", "Go on?", answer), yes);
        EXPECT_TRUE(seen);
    }
}

}  // namespace
}  // namespace quorvel::testing_support
