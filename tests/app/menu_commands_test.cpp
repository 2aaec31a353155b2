/*
 * Drives the main window's menu bar and checks what each command leaves behind: the boxes shown,
 * the status line, the window's close events and the PDF files written. Commands are found by
 * their visible text and triggered, while the fixture's script answers the dialogs and records
 * them. A test calls start() first, then sets the script's answers, then triggers, because a
 * dialog takes its answer at the moment it is asked. PDF output is read back as text, page facts
 * or pixels, so the checks rest on the finished file.
 */
#include <QAction>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include <QDate>
#include "app/keyboard_help.h"

#include "app_fixture.h"
#include "canvas/chart_document.h"
#include "pdf_tools.h"

namespace quorvel::testing_support {
namespace {

using test_support::pdf_info;
using test_support::pdf_text;
using test_support::read_bytes;
using test_support::squeezed;

// One character, U+2026. Menu texts are compared exactly, so three full stops in its place would
// match no command.
const QString ELLIPSIS = QString::fromUtf8("\u2026");

// Sees the main window's close events, and can refuse them as a handler that
// keeps the window open would.
class CloseWatch : public QObject {
  public:
    // Counts refused closes too, so a test can tell a refused close from one that was never asked
    // for.
    int closes = 0;
    bool refuse = false;

  protected:
    // Both steps are needed to refuse. A close event starts out accepted, so ignore() is what
    // makes QWidget::close() keep the window open, and returning true keeps the event from the
    // window's own handler, which could accept it again. Other events pass through untouched.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            ++closes;
            if (refuse) {
                event->ignore();
                return true;
            }
        }
        return false;
    }
};

class MenuCommandsTest : public AppTest {
  protected:
    // Searches one level deep, through each title's menu, and returns the first exact match. A
    // missing command fails the test but does not end it, so callers must be ready for null.
    QAction* action(const QString& text) const {
        for (QAction* menu : root->menuBar()->actions()) {
            for (QAction* a : menu->menu()->actions()) {
                if (a->text() == text) {
                    return a;
                }
            }
        }
        ADD_FAILURE() << "no menu command " << text.toStdString();
        return nullptr;
    }

    // A null action has already been reported by action(), so it is just skipped here.
    void trigger(const QString& text) {
        if (QAction* a = action(text)) {
            a->trigger();
        }
    }

    std::string path_of(const char* name) const { return (dir / name).string(); }

    // The document's text without the time of printing, which moves on.
    static std::string timeless(const std::string& pdf) {
        // Two documents made a moment apart can fall in different minutes. With the stamp cut,
        // "Chart: Jones Printed 2001-02-03 04:05 UTC" becomes "Chart: Jones Printed" and the two
        // compare equal. The pattern holds single spaces, so the text is squeezed before it is
        // matched.
        static const std::regex printed("Printed [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC");
        return std::regex_replace(squeezed(pdf_text(pdf)), printed, "Printed");
    }
};

TEST_F(MenuCommandsTest, MenuBarHoldsFileAndHelpAndLeavesTheCanvasInItsPixels) {
    start();
    // The expected bar in display order. A command added, dropped or moved in the program needs
    // the same change here, since both counts and positions are compared.
    const struct {
        const char* menu;
        std::vector<std::pair<QString, QString>> entries;  // text, shortcut; "" a separator
    } menus[] = {
        {"File",
         {{"Export PDF" + ELLIPSIS, "Ctrl+Shift+E"},
          {"Print" + ELLIPSIS, "Ctrl+P"},
          {"Back Up" + ELLIPSIS, ""},
          {"", ""},
          {"Quit", "Ctrl+Q"}}},
        {"View",
         {{"Tooth Numbering", ""},
          {"Dentist's View", ""},
          {"", ""},
          {"Periodontal Chart" + ELLIPSIS, "Ctrl+K"}}},
        {"Help", {{"Keyboard", ""}, {"Verify History" + ELLIPSIS, ""}, {"About Quorvel", ""}}},
    };
    QMenuBar* bar = root->menuBar();
    const QList<QAction*> titles = bar->actions();
    // Must be an ASSERT: the loop below indexes titles by the table's size, and a shorter bar
    // would be read past its end. The entry count is guarded the same way.
    ASSERT_EQ(titles.size(), static_cast<int>(std::size(menus)));
    for (std::size_t m = 0; m < std::size(menus); ++m) {
        QMenu* menu = titles[static_cast<int>(m)]->menu();
        ASSERT_NE(menu, nullptr);
        // title() returns a copy, so stripping the mnemonic's ampersand leaves the real menu as it
        // is.
        EXPECT_EQ(menu->title().remove('&'), menus[m].menu);
        const QList<QAction*> actions = menu->actions();
        ASSERT_EQ(actions.size(), static_cast<int>(menus[m].entries.size())) << menus[m].menu;
        for (std::size_t n = 0; n < menus[m].entries.size(); ++n) {
            const auto& [text, keys] = menus[m].entries[n];
            QAction* a = actions[static_cast<int>(n)];
            EXPECT_EQ(a->isSeparator(), text.isEmpty());
            EXPECT_EQ(a->text(), text);
            // The portable form gives the same key names on each platform and in each language, so
            // the table can hold plain text.
            EXPECT_EQ(a->shortcut().toString(QKeySequence::PortableText), keys)
                << text.toStdString();
        }
    }
    // Tab never stops on the menu bar, so the panel's order of focus is as before.
    EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
    // QRect::bottom() is top plus height minus one: a bar 22 pixels high at y 0 has bottom 21, and
    // a canvas right below it starts at 22.
    EXPECT_GE(app->canvas->mapTo(root.get(), QPoint(0, 0)).y(), bar->geometry().bottom());
    // Scene and viewport coordinates must be the same numbers, because the tests click at an
    // item's scene position as if it were a viewport pixel.
    EXPECT_EQ(app->canvas->mapToScene(QPoint(0, 0)), QPointF(0, 0));
    EXPECT_EQ(app->canvas->sceneRect(), QRectF(QPointF(0, 0), app->canvas->viewport()->size()));
}

TEST_F(MenuCommandsTest, HelpBoxesListEveryShortcutAndNameTheProgramAndItsData) {
    start();
    trigger("Keyboard");
    ASSERT_EQ(script.boxes().size(), 1u);
    const Shown keyboard = script.boxes().back();
    EXPECT_EQ(keyboard.kind, "info");
    EXPECT_EQ(keyboard.title, "Keyboard");
    // The text is pinned word for word, order included: twenty lines, with no line break after the
    // last.
    EXPECT_EQ(keyboard.text,
              "Tab, Shift+Tab: Move between the controls of the panel and the chart\n"
              "Space: Press the focused button, choice or check box\n"
              "Arrow keys: On the chart: move to the next item left, right, up or down\n"
              "Home, End: On the chart: go to the left or right end of the row\n"
              "Enter, Space: On the chart: mark the item, as a left click does\n"
              "Delete, Backspace: On the chart: unmark the item, as a right click does\n"
              "Esc: On the chart: leave the item\n"
              "Enter: In the chart name: use or create the chart of that name\n"
              "Ctrl+1: Mark teeth\n"
              "Ctrl+2: Mark gum spaces\n"
              "Ctrl+L: Load the chart again from the database\n"
              "Ctrl+H: View the chart's history\n"
              "Ctrl+I: Import a chart from a JSON file\n"
              "Ctrl+E: Export the chart to a JSON file\n"
              "Alt+F, Alt+H: Open the File or the Help menu\n"
              "Ctrl+Shift+E: Export the chart as a PDF file\n"
              "Ctrl+P: Print the chart\n"
              "Ctrl+K: Open the periodontal chart of the chart shown\n"
              "Ctrl+Q: Quit, as closing the window does\n"
              "Enter, Esc: Confirm or cancel a dialog");
    for (QAction* menu : root->menuBar()->actions()) {
        for (QAction* a : menu->menu()->actions()) {
            const std::string keys =
                a->shortcut().toString(QKeySequence::PortableText).toStdString();
            // Separators and commands without a shortcut give an empty string, which has no line
            // to look for. The colon and space end the key name, so a longer key name that merely
            // starts the same does not count.
            if (!keys.empty()) {
                EXPECT_NE(keyboard.text.find(keys + ": "), std::string::npos) << keys;
            }
        }
    }
    // Nineteen line breaks plus one make twenty lines, which must equal the number of entries in
    // the table, so an entry cannot be left out of the box.
    EXPECT_EQ(std::count(keyboard.text.begin(), keyboard.text.end(), '\n') + 1,
              static_cast<long>(KEYBOARD_HELP.size()));

    trigger("About Quorvel");
    const Shown about = script.boxes().back();
    EXPECT_EQ(about.kind, "info");
    EXPECT_EQ(about.title, "About Quorvel");
    // Two numbers and then the line's end: "Quorvel 1.2" passes, "Quorvel 1.2.3" does not.
    EXPECT_TRUE(std::regex_search(about.text, std::regex("^Quorvel [0-9]+\\.[0-9]+\n")))
        << about.text;
    EXPECT_NE(about.text.find("dental charts"), std::string::npos) << about.text;
    EXPECT_NE(about.text.find("Data: " + db_path().string()), std::string::npos) << about.text;
    // Neither help box may touch the status line, which still reads as it did after start-up.
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
}

// The menu's commands run in the guard the panel's buttons run in: a failure
// ends in the error box.
TEST_F(MenuCommandsTest, AFailingMenuCommandEndsInTheErrorBox) {
    start();
    // Replaced after start(), so the program itself opens normally and the exception comes from
    // inside the command.
    app->dialogs.ask_save_file = [](QWidget*, const std::string&, const std::string&,
                                    const std::string&, const std::string&,
                                    const std::string&) -> std::optional<std::string> {
        throw std::runtime_error("no dialog today");
    };
    ::testing::internal::CaptureStderr();
    // The capture has to be open before the command runs, as the failure's text is expected on
    // stderr as well as in the box.
    trigger("Export PDF" + ELLIPSIS);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("no dialog today"), std::string::npos);
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].kind, "error");
    EXPECT_EQ(script.boxes()[0].title, "Error");
    EXPECT_EQ(script.boxes()[0].text, "The action could not be completed.\n\nno dialog today");
}

// About names the file the program has open, and makes no folder for it, even
// where the data directory has moved since start-up.
TEST_F(MenuCommandsTest, AboutNamesTheOpenDatabaseAndMakesNothing) {
    start();
    const std::filesystem::path elsewhere = dir / "elsewhere";
    // Set after the database is open. Working the data path out afresh would now lead to the new
    // folder, which both checks below would catch.
    setenv("LOCALAPPDATA", elsewhere.c_str(), 1);
    trigger("About Quorvel");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    ASSERT_FALSE(script.boxes().empty());
    const std::string text = script.boxes().back().text;
    const std::string data = "\n\nData: " + db_path().string();
    // The path must be the very end of the text. The min keeps the start from wrapping below zero:
    // a text of 10 characters against 40 expected starts at 10 - 10 = 0, so the comparison fails
    // and prints the text instead of substr throwing.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), data.size())), data) << text;
}

TEST_F(MenuCommandsTest, QuitClosesTheWindowThroughItsCloseEvent) {
    start();
    CloseWatch watch;
    root->installEventFilter(&watch);
    watch.refuse = true;
    trigger("Quit");
    EXPECT_EQ(watch.closes, 1);
    EXPECT_TRUE(root->isVisible());
    watch.refuse = false;
    trigger("Quit");
    // Two closes, the refused one included: the earlier refusal must not stop a later Quit from
    // asking again.
    EXPECT_EQ(watch.closes, 2);
    EXPECT_FALSE(root->isVisible());
    root->removeEventFilter(&watch);
}

TEST_F(MenuCommandsTest, ExportPdfWritesTheChartAndSaysWhere) {
    start();
    app->flag_boxes[2]->click();
    // One note for each of the two clicks below; the empty one gives a table line that ends after
    // the condition.
    script.notes = {std::string("deep"), std::string("")};
    click("upper_tooth_5");
    click("lower_tooth_10");
    script.save_path = path_of("chart.pdf");
    trigger("Export PDF" + ELLIPSIS);

    ASSERT_FALSE(script.shown.empty());
    EXPECT_EQ(script.shown.back().kind, "save");
    EXPECT_EQ(script.shown.back().title, "Export chart as PDF");
    EXPECT_EQ(script.shown.back().text, "PDF files (*.pdf)");
    EXPECT_EQ(script.shown.back().initial, "pdf");
    // The chart's name and the date are offered, as "Back Up…" offers them.
    ASSERT_FALSE(script.save_names.empty());
    // The chart's name, a space, the local date and the extension, for example "default_chart
    // 2001-02-03.pdf".
    EXPECT_EQ(
        script.save_names.back(),
        "default_chart " + QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ".pdf");
    EXPECT_EQ(app->status_var(), "Exported PDF to " + iso(*script.save_path) + ".");
    EXPECT_TRUE(script.boxes().empty());

    // With position 0, rfind tests the very start of the file and nowhere else.
    EXPECT_EQ(read_bytes(*script.save_path).rfind("%PDF-", 0), 0u);
    EXPECT_EQ(pdf_info(*script.save_path).at("Pages"), "2");
    const std::string text = squeezed(pdf_text(*script.save_path));
    // Items are counted along the row from the patient's right, and the second number is the FDI
    // one: the upper row runs 18, 17, 16, 15, 14, so U5 is 14. The milk tooth's number is 40
    // higher, 54.
    for (const char* expected : {"Chart: default_chart",
                                 "U5 14 Upper right first premolar (milk 54) Permanent Cavity deep",
                                 "L10 32 Lower left lateral incisor (milk 72) Permanent Cavity",
                                 "Page 1 of 2", "Page 2 of 2"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    }
    // Written beside the data folder through a temporary file, which is gone.
    EXPECT_EQ(temp_dir.names(), (std::vector<std::string>{"Quorvel", "chart.pdf"}));
}

TEST_F(MenuCommandsTest, HoveredItemIsNotOutlinedOnPaper) {
    start();
    click("upper_tooth_5");
    const Point c = center_of("upper_tooth_5");
    app->on_mouse_move(c.x, c.y, 0, 0);
    // Without a real hover the search for gold below would pass while proving nothing.
    ASSERT_EQ(app->hovered_key, "upper_tooth_5");
    script.save_path = path_of("hover.pdf");
    app->export_pdf();

    const auto page = test_support::render_page(*script.save_path, 1, 100, dir);
    const test_support::Pixel gold{255, 215, 0};
    int gold_pixels = 0;
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            // Adds one for each pixel of exactly this colour.
            gold_pixels += page.at(x, y) == gold;
        }
    }
    EXPECT_EQ(gold_pixels, 0);
    // The item itself is there, in its fill.
    const ItemGeometry g = app->item_geometry.at("upper_tooth_5");
    // The item's box is held in canvas coordinates, so it is mapped to page points first and then,
    // by px(), to pixels of the rendered page.
    const QRectF box =
        chart_to_page_points().mapRect(QRectF(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2)));
    // The box is drawn in by 2 points on each side to leave out its border, and the commonest
    // colour is taken so that lines or text inside do not decide the result.
    EXPECT_EQ(test_support::commonest_colour(page, page.px(box.left() + 2), page.px(box.top() + 2),
                                             page.px(box.right() - 2), page.px(box.bottom() - 2)),
              (test_support::Pixel{255, 255, 255}));
}

TEST_F(MenuCommandsTest, CancelledOrFailedPdfExportKeepsTheStatusLine) {
    start();
    click("upper_tooth_5");
    const std::string status = app->status_var();

    // No save path is set yet, so the scripted dialog answers as if cancelled.
    app->export_pdf();
    EXPECT_TRUE(script.boxes().empty());
    EXPECT_EQ(app->status_var(), status);

    // Two ways for the write to fail: the parent folder is missing, or the target is itself an
    // existing folder.
    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {path_of("no/such/dir/chart.pdf"), "No such file or directory"},
        {dir.string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Forgets the previous case's box, so that exactly one box is expected in each round.
        script.shown.clear();
        script.save_path = c.path;
        app->export_pdf();
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].kind, "error");
        EXPECT_EQ(script.boxes()[0].title, "Export failed");
        EXPECT_NE(script.boxes()[0].text.find(c.error), std::string::npos)
            << script.boxes()[0].text;
        EXPECT_EQ(app->status_var(), status);
    }
    // A failed export must leave no temporary file behind either.
    EXPECT_EQ(temp_dir.names(), std::vector<std::string>{"Quorvel"});
}

TEST_F(MenuCommandsTest, PrintGoesThroughThePrintDialogAndGivesThePdfsPages) {
    start();
    script.notes = {std::string("crown")};
    click("upper_tooth_3");
    // The spaces around the name are there on purpose: the page is expected to say "Chart: Jones".
    type_chart_name("  Jones ");
    const std::string status = app->status_var();

    trigger("Print" + ELLIPSIS);  // cancelled
    ASSERT_EQ(script.shown.back().kind, "print");
    EXPECT_EQ(app->status_var(), status);

    // With a path set, the scripted print dialog sends the pages to a PDF file, which can then be
    // compared with an export of the same chart.
    script.print_path = path_of("printed.pdf");
    trigger("Print" + ELLIPSIS);
    EXPECT_EQ(script.shown.back().kind, "print");
    EXPECT_EQ(script.shown.back().text, "landscape");
    EXPECT_EQ(app->status_var(), "Printed the chart.");
    EXPECT_TRUE(script.boxes().empty());

    script.save_path = path_of("exported.pdf");
    app->export_pdf();
    const auto printed = pdf_info(*script.print_path);
    EXPECT_EQ(printed.at("Pages"), "2");
    EXPECT_EQ(printed.at("Page size"), pdf_info(*script.save_path).at("Page size"));
    // Print and export must give the same text, the time of printing aside.
    EXPECT_EQ(timeless(*script.print_path), timeless(*script.save_path));
    EXPECT_NE(timeless(*script.print_path).find("Chart: Jones Printed"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing_support
