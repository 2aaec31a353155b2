// The chart by keyboard: moving over the items, marking and unmarking them by the
// same road as the mouse, and the shortcuts of the panel's actions.
#include <QAction>
#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "app/keyboard_help.h"
#include "app_fixture.h"
#include "records.h"

namespace quorvel::testing_support {
namespace {

using test_support::tooth;

// Helpers shared by the keyboard tests. Those that turn a chart position into a screen position do
// so without scaling, so they hold while the chart is shown at full size.
class KeyboardTest : public AppTest {
  protected:
    // Looks through the main window's children by label. A missing button is recorded as a failure
    // without stopping the test, and the caller gets null.
    QPushButton* button(const QString& text) const {
        for (auto* b : root->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    // Where the tooltip of a keyboard item stands: 14 pixels right of and below
    // the item's box, on the screen.
    QPoint tooltip_place(const std::string& key) const {
        // The second corner of the box is its lower right one. Reading with at() makes an unknown
        // key throw instead of yielding an empty box.
        const ItemGeometry& g = app->item_geometry.at(key);
        return app->canvas->viewport()->mapToGlobal(QPointF(g.x2, g.y2)).toPoint() + QPoint(14, 14);
    }

    // The full state an item has when the keyboard chose it: hovered, the one gold outline, and a
    // tooltip with current text placed by the item's box, not by the pointer. A missing tooltip
    // ends this helper only, not the test calling it.
    void expect_keyboard_item(const std::string& key) const {
        EXPECT_EQ(app->hovered_key, key);
        EXPECT_EQ(gold_outlines(), 1);
        ASSERT_NE(app->tooltip, nullptr);
        EXPECT_EQ(app->tooltip->pos(), tooltip_place(key)) << key;
        EXPECT_EQ(app->tooltip_label->text().toStdString(),
                  *tooltip_text(key, app->item_geometry, app->annotations));
    }

    // The centre is cut to whole pixels, as the pointer can only stand on those.
    QPoint screen_point_of(const std::string& key) const {
        const Point c = center_of(key);
        return app->canvas->viewport()->mapToGlobal(
            QPoint(static_cast<int>(c.x), static_cast<int>(c.y)));
    }

    // A pointer event the window system did not send: Qt's own, after a window
    // over the canvas opened or closed, with the pointer where it rests.
    void send_made_up_move() {
        QWidget* viewport = app->canvas->viewport();
        // Uses the cursor's true position, so the event reports no motion. That is what sets it
        // apart from a move by the user.
        const QPoint global = QCursor::pos();
        QMouseEvent move(QEvent::MouseMove, QPointF(viewport->mapFromGlobal(global)),
                         QPointF(global), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    }
    void send_made_up_leave() {
        // Goes to the canvas itself, whereas the made-up move goes to its viewport.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(app->canvas, &leave);
    }

    // Labels of the open chart's history, newest first. An entry without a label shows as
    // "<null>", so it cannot be mistaken for an empty one.
    std::vector<std::string> history_labels() const {
        std::vector<std::string> out;
        for (const HistoryEntry& e : app->db->get_history_entries(app->current_session_id)) {
            out.push_back(e.action_label.value_or("<null>"));
        }
        return out;
    }
};

TEST_F(KeyboardTest, TheCanvasTakesTheFocusByAClickAndByTabAfterTheLastControl) {
    start();
    focus_canvas();
    QPushButton* export_button = button("Export JSON");
    // "Export JSON" is the last control of the panel in tab order, so one Tab from it has to reach
    // the canvas.
    export_button->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    EXPECT_TRUE(app->canvas->hasFocus());
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(export_button->hasFocus());
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    EXPECT_TRUE(app->session_name_entry->hasFocus());  // round to the panel's first control
}

// The chart is four rows: upper gum spaces, upper teeth, lower teeth, lower gum spaces. Upper
// numbers grow to the right and lower ones to the left, so Right lowers the number in the lower
// jaw and Home goes to 16 there. A move past an edge stays on the item.
TEST_F(KeyboardTest, ArrowsHomeAndEndMoveTheHoveredItemWithItsOutlineAndTooltip) {
    start();
    focus_canvas();
    // The steps build on each other, each starting from the item the one before reached, so their
    // order matters.
    const struct {
        Qt::Key key;
        const char* item;
    } steps[] = {
        {Qt::Key_Down, "upper_tooth_1"},  // the first arrow, whichever it is
        {Qt::Key_Right, "upper_tooth_2"},
        {Qt::Key_Up, "upper_space_2"},
        {Qt::Key_Up, "upper_space_2"},
        {Qt::Key_End, "upper_space_16"},
        {Qt::Key_Down, "upper_tooth_16"},
        {Qt::Key_Down, "lower_tooth_1"},  // under upper tooth 16, at the right end
        {Qt::Key_Right, "lower_tooth_1"},
        {Qt::Key_Left, "lower_tooth_2"},
        {Qt::Key_Home, "lower_tooth_16"},
        {Qt::Key_Down, "lower_space_16"},
        {Qt::Key_Down, "lower_space_16"},
        {Qt::Key_Right, "lower_space_15"},
    };
    QWidget* first_tooltip = nullptr;
    for (const auto& step : steps) {
        // Taken before the key, because whether a redraw is due depends on whether the item
        // changes.
        const std::optional<std::string> before = app->hovered_key;
        const int redraws = app->redraw_count();
        key(step.key);
        SCOPED_TRACE(step.item);
        expect_keyboard_item(step.item);
        // One redraw when the item changes, none when a move stays put.
        EXPECT_EQ(app->redraw_count(), redraws + (before == step.item ? 0 : 1));
        if (first_tooltip == nullptr) {
            first_tooltip = app->tooltip;
        }
        // Stepping from item to item moves and refills one tooltip; it does not create a new one
        // each time.
        EXPECT_EQ(app->tooltip, first_tooltip);
    }
}

TEST_F(KeyboardTest, ArrowsStartFromTheItemThePointerHovers) {
    start();
    focus_canvas();
    QTest::mouseMove(app->canvas->viewport(),
                     app->canvas->viewport()->mapFromGlobal(screen_point_of("lower_tooth_7")));
    ASSERT_EQ(app->hovered_key, "lower_tooth_7");
    // Keys go on from the pointer's item and not from tooth 1. In the lower jaw Right counts down,
    // from 7 to 6.
    key(Qt::Key_Right);
    expect_keyboard_item("lower_tooth_6");
}

// Follows one tooth through adding, changing, removing and removing again, checking the prompt,
// the status line, the database and the history on the way.
TEST_F(KeyboardTest, EnterAndSpaceMarkAsALeftClickAndDeleteAndBackspaceUnmarkAsARightClick) {
    start();
    focus_canvas();
    app->flag_boxes[2]->click();  // cavity
    key(Qt::Key_Right);
    key(Qt::Key_Right);  // upper tooth 2, whose centre a click would find upper gum space 1 at
    // The spaces around the note are trimmed, so "deep" is what gets stored.
    script.notes = {std::string("  deep ")};
    // The key acts on the hovered item itself. Going through a click at the item's centre would
    // mark the gum space that overlaps it.
    key(Qt::Key_Return);
    ASSERT_EQ(script.shown.size(), 1u);
    EXPECT_EQ(script.shown[0].title, "Add note");
    EXPECT_EQ(script.shown[0].text, "Enter note for U2 (leave blank for no note):");
    EXPECT_EQ(app->status_var(), "U2: added (Permanent) (+Cavity). Auto-saved.");
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    // The third flag is the cavity chosen on the panel. Comparing the whole map also shows that no
    // neighbour was marked.
    EXPECT_EQ(stored,
              test_support::make_map(
                  {{"upper_tooth_2", tooth("permanent", {false, false, true, false}, "deep")}}));
    EXPECT_TRUE(app->canvas->hasFocus());
    expect_keyboard_item("upper_tooth_2");  // the tooltip tells the new marking

    // The script has no note left. Cancelling still applies the marking, but without a note, so
    // the earlier "deep" is removed.
    key(Qt::Key_Space);  // the prompt is cancelled this time
    ASSERT_EQ(script.shown.size(), 2u);
    EXPECT_EQ(script.shown[1].initial, "deep");
    EXPECT_EQ(app->status_var(),
              "U2: Permanent \xe2\x86\x92 Permanent (note removed). Auto-saved.");

    key(Qt::Key_Delete);
    EXPECT_EQ(app->status_var(), "U2: removed. Auto-saved.");
    EXPECT_TRUE(app->db->load_annotations(app->current_session_id).empty());
    expect_keyboard_item("upper_tooth_2");

    // Backspace on an unmarked item does nothing, as a right click does.
    key(Qt::Key_Backspace);
    EXPECT_EQ(app->status_var(), "U2: removed. Auto-saved.");
    // Three changes and no fourth entry: Backspace on the unmarked tooth recorded nothing.
    EXPECT_EQ(history_labels(),
              (std::vector<std::string>{"U2: removed",
                                        "U2: Permanent \xe2\x86\x92 Permanent (note removed)",
                                        "U2: added (Permanent) (+Cavity)"}));
    // Removing asks for no note, so the two prompts from the marking keys are all there were.
    EXPECT_EQ(script.shown.size(), 2u);
}

TEST_F(KeyboardTest, TheModeRulesHoldForKeysAsForClicks) {
    start();
    focus_canvas();
    key(Qt::Key_Right);
    key(Qt::Key_Up);  // upper gum space 1, in tooth mode
    key(Qt::Key_Return);
    EXPECT_TRUE(script.shown.empty());
    EXPECT_EQ(app->status_var(), "That item is a space. Switch the selection on the left first.");
    // A refusal must stop before the prompt and before anything is recorded, not just show a
    // message.
    EXPECT_TRUE(app->db->get_history_entries(app->current_session_id).empty());

    key(Qt::Key_2, Qt::ControlModifier);  // gum-space mode
    // The wait lets the event loop run until the shortcut has taken effect, as the next key
    // depends on the new mode.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->selected_item_type == SPACE; }));
    EXPECT_TRUE(app->canvas->hasFocus());
    key(Qt::Key_Return);
    EXPECT_EQ(app->status_var(), "UG1: added (Fulfilled). Auto-saved.");

    // Unmarking ignores the mode: a marked tooth goes in gum-space mode.
    app->annotations.put("upper_tooth_1", tooth("milk"));
    // Down from gum space 1 is tooth 1, the one just marked.
    key(Qt::Key_Down);
    key(Qt::Key_Delete);
    EXPECT_EQ(app->status_var(), "U1: removed. Auto-saved.");
}

TEST_F(KeyboardTest, EscapeLeavesTheItemAsLeavingTheCanvasDoes) {
    start();
    focus_canvas();
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    ASSERT_NE(app->tooltip, nullptr);
    // Watches the widget itself, to show that Escape destroys the tooltip and does not just hide
    // it.
    QPointer<QWidget> window = app->tooltip;
    const int redraws = app->redraw_count();
    key(Qt::Key_Escape);
    EXPECT_FALSE(app->hovered_key);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(app->tooltip, nullptr);
    EXPECT_EQ(gold_outlines(), 0);
    EXPECT_EQ(app->redraw_count(), redraws + 1);
    // With no item hovered, a second Escape has nothing to clear and must not redraw.
    key(Qt::Key_Escape);  // nothing left to leave
    EXPECT_EQ(app->redraw_count(), redraws + 1);
    // Escape forgets the place as well. Had tooth 2 been remembered, this key would lead to tooth
    // 3.
    key(Qt::Key_Right);  // starts again at upper tooth 1
    expect_keyboard_item("upper_tooth_1");
}

// Qt reports leaving and moving when windows open or close over a resting pointer. Taking those
// for the user's own motion would throw away the item chosen by keys, so the test goes through
// made-up events, a real prompt, a real move and a real leave in turn.
TEST_F(KeyboardTest, EventsQtMakesUpKeepTheItemAndRealPointerMotionTakesOver) {
    start();
    focus_canvas();
    QWidget* viewport = app->canvas->viewport();
    QTest::mouseMove(viewport, viewport->mapFromGlobal(screen_point_of("upper_tooth_10")));
    ASSERT_EQ(app->hovered_key, "upper_tooth_10");
    // From here the keyboard's item is tooth 11 while the pointer still rests on tooth 10, so a
    // wrongly obeyed event would show.
    key(Qt::Key_Right);
    expect_keyboard_item("upper_tooth_11");

    send_made_up_leave();
    send_made_up_move();
    expect_keyboard_item("upper_tooth_11");

    // A real prompt: Qt tells the canvas the pointer left when it opens and moves
    // the pointer back in when it closes.
    app->dialogs.ask_text = [&](QWidget* parent, const std::string&, const std::string&,
                                const std::string&) -> std::optional<std::string> {
        // The dialog is a real window laid over the canvas, which makes Qt produce its own events
        // on opening and closing.
        QDialog prompt(parent);
        prompt.setGeometry(QRect(viewport->mapToGlobal(QPoint(0, 0)), QSize(1200, 800)));
        // Closes the dialog from inside its own event loop; without this exec() would never
        // return. Tying the timer to the dialog drops it if the dialog goes first.
        QTimer::singleShot(50, &prompt, &QDialog::accept);
        prompt.exec();
        return std::string();
    };
    key(Qt::Key_Return);
    // Lets the events that follow the closing of the dialog arrive before the item is checked.
    QApplication::processEvents();
    EXPECT_EQ(app->status_var(), "U11: added (Permanent). Auto-saved.");
    EXPECT_TRUE(app->canvas->hasFocus());
    expect_keyboard_item("upper_tooth_11");
    // Another key shows that the keyboard's place was really kept, not just its outline.
    key(Qt::Key_Right);
    expect_keyboard_item("upper_tooth_12");

    // The pointer moves: the hover is the pointer's again, the tooltip beside it.
    const QPoint to = viewport->mapFromGlobal(screen_point_of("upper_tooth_5"));
    QTest::mouseMove(viewport, to);
    EXPECT_EQ(app->hovered_key, "upper_tooth_5");
    ASSERT_NE(app->tooltip, nullptr);
    // Measured from the pointer now, while a keyboard item's tooltip is measured from the item's
    // box.
    EXPECT_EQ(app->tooltip->pos(), viewport->mapToGlobal(to) + QPoint(14, 14));

    // Leaving for real after keys drops the item as leaving always does.
    key(Qt::Key_Left);
    expect_keyboard_item("upper_tooth_4");
    // The pointer is taken off the canvas first. The same leave event kept the item further up,
    // where the pointer was still resting on the chart.
    QTest::mouseMove(app->status_label);
    QApplication::processEvents();
    send_made_up_leave();
    EXPECT_FALSE(app->hovered_key);
    EXPECT_EQ(app->tooltip, nullptr);
}

TEST_F(KeyboardTest, AfterThePromptOrABoxTheCanvasHasTheFocusWithTheSameItem) {
    start();
    focus_canvas();
    key(Qt::Key_Right);
    // A prompt that takes the focus, as a real one does, and answers.
    app->dialogs.ask_text = [&](QWidget*, const std::string&, const std::string&,
                                const std::string&) -> std::optional<std::string> {
        // Takes the focus away on purpose, so the canvas has it afterwards only if it is given
        // back.
        app->session_name_entry->setFocus(Qt::OtherFocusReason);
        return std::string("x");
    };
    key(Qt::Key_Return);
    EXPECT_TRUE(app->canvas->hasFocus());
    expect_keyboard_item("upper_tooth_1");
    EXPECT_EQ(app->status_var(), "U1: added (Permanent). Auto-saved.");

    // A failure ends the key's work with an error box; the item stays.
    app->dialogs.ask_text = [&](QWidget*, const std::string&, const std::string&,
                                const std::string&) -> std::optional<std::string> {
        app->session_name_entry->setFocus(Qt::OtherFocusReason);
        // The failure happens after the focus has moved, so the focus must be given back on this
        // way out too. The exception has to end in an error box and not escape into the event
        // loop.
        throw std::runtime_error("prompt failed");
    };
    key(Qt::Key_Space);
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].kind, "error");
    EXPECT_TRUE(app->canvas->hasFocus());
    expect_keyboard_item("upper_tooth_1");
    // Keys still work after the failure and go on from tooth 1.
    key(Qt::Key_Right);
    expect_keyboard_item("upper_tooth_2");
}

TEST_F(KeyboardTest, TabbingAwayLetsGoOfTheItem) {
    start();
    focus_canvas();
    key(Qt::Key_Right);
    // Tab goes from the canvas round to the first control. The item is dropped with the focus, as
    // the outline would otherwise promise that keys still act on it.
    key(Qt::Key_Tab);
    EXPECT_TRUE(app->session_name_entry->hasFocus());
    EXPECT_FALSE(app->hovered_key);
    EXPECT_EQ(app->tooltip, nullptr);
}

// Checks each shortcut twice: first how it is presented on buttons, in tooltips and in the help
// text, then that pressing it runs its command.
TEST_F(KeyboardTest, ShortcutsPressTheActionsAndShowInTooltipsOnly) {
    script.save_path = (dir / "out.json").string();
    start();
    focus_canvas();
    const struct {
        QAbstractButton* button;
        const char* text;
        const char* keys;
    } buttons[] = {
        {app->tooth_mode_button, "Tooth", "Ctrl+1"},
        {app->space_mode_button, "Gum space", "Ctrl+2"},
        {button("Load"), "Load", "Ctrl+L"},
        {button("View History"), "View History", "Ctrl+H"},
        {button("Import JSON"), "Import JSON", "Ctrl+I"},
        {button("Export JSON"), "Export JSON", "Ctrl+E"},
    };
    std::vector<std::string> window_keys;
    for (const QShortcut* s : root->findChildren<QShortcut*>()) {
        // The portable form does not depend on the platform or language, so it can be compared
        // with the fixed texts.
        window_keys.push_back(s->key().toString(QKeySequence::PortableText).toStdString());
    }
    // Seven shortcuts in all, and below each of the seven is found exactly once, so there are no
    // extra ones and no duplicates.
    EXPECT_EQ(window_keys.size(), std::size(buttons));
    const std::string help = keyboard_help_text();
    for (const auto& b : buttons) {
        // The label stays without the keys; they belong in the tooltip, as in "Tooth (Ctrl+1)".
        EXPECT_EQ(b.button->text(), b.text);
        EXPECT_EQ(std::count(window_keys.begin(), window_keys.end(), b.keys), 1) << b.keys;
        EXPECT_EQ(b.button->toolTip(), QString(b.text) + " (" + b.keys + ")");
        EXPECT_NE(help.find(std::string(b.keys) + ": "), std::string::npos) << b.keys;
    }
    // None of them is one of the menu's.
    for (QAction* menu : root->menuBar()->actions()) {
        for (QAction* a : menu->menu()->actions()) {
            const std::string menu_keys =
                a->shortcut().toString(QKeySequence::PortableText).toStdString();
            for (const auto& b : buttons) {
                // Two actions with the same keys would be ambiguous to Qt, and then neither would
                // run.
                EXPECT_NE(b.keys, menu_keys);
            }
        }
    }

    key(Qt::Key_2, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->selected_item_type == SPACE; }));
    // The tooth statuses are disabled with the mode, so the shortcut did what the button does and
    // not just set a variable.
    EXPECT_FALSE(app->tooth_status_buttons.front()->isEnabled());
    key(Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->selected_item_type == TOOTH; }));

    key(Qt::Key_E, Qt::ControlModifier);
    // Waits for the file itself, which shows that the command ran to its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(dir / "out.json"); }));
    EXPECT_EQ(script.shown.back().title, "Export chart as JSON");

    key(Qt::Key_I, Qt::ControlModifier);  // the open dialog is cancelled
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.shown.back().kind == "open"; }));
    EXPECT_EQ(script.shown.back().title, "Import chart from JSON");

    // Emptied first, so that any text appearing afterwards must come from the load.
    app->set_status("");
    key(Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->status_var().empty(); }));
    EXPECT_EQ(app->status_var(), "Loaded 0 marked item(s).");

    key(Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // The history window is a separate top-level window, so it is looked for in the
        // application and not under the main window.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() &&
                w->windowTitle().toStdString() == "History - " + iso("default_chart")) {
                return true;
            }
        }
        return false;
    }));
}

// Pressed on the chart-name entry, every shortcut the Help lists reaches its
// command, while the entry keeps its own editing keys.
TEST_F(KeyboardTest, ShortcutsWorkFromTheChartNameEntryWhichKeepsItsEditingKeys) {
    script.save_path = (dir / "out.json").string();
    start();
    QLineEdit* entry = app->session_name_entry;
    // Run before each shortcut, because a command may have opened a window that took the
    // activation. Its assertions end only the lambda, not the test.
    const auto focus_entry = [&] {
        root->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
        entry->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(entry->hasFocus());
    };

    focus_entry();
    // Traced: End and Backspace leave "ab", Home and "x" give "xab". The chart's own Home and End
    // would have moved an item instead.
    entry->setText("abc");
    QTest::keyClick(entry, Qt::Key_End);
    QTest::keyClick(entry, Qt::Key_Backspace);
    QTest::keyClick(entry, Qt::Key_Home);
    QTest::keyClicks(entry, "x");
    EXPECT_EQ(entry->text(), "xab");
    // Ctrl+Right jumps past the word to the end, Left steps back before the "b" and Delete removes
    // it, leaving "xa".
    QTest::keyClick(entry, Qt::Key_Right, Qt::ControlModifier);
    QTest::keyClick(entry, Qt::Key_Left);
    QTest::keyClick(entry, Qt::Key_Delete);
    EXPECT_EQ(entry->text(), "xa");
    // Ctrl+A selects the text, so typing replaces it. The result is the open chart's name, which
    // the shortcuts below rely on.
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(entry, "default_chart");
    EXPECT_EQ(entry->text(), "default_chart");

    // Builds a check that the last dialog shown is of this kind. A null title accepts any title
    // and is tested first, so it is never compared.
    const auto asked = [this](const char* kind, const char* title) {
        return [this, kind, title] {
            return !script.shown.empty() && script.shown.back().kind == kind &&
                   (title == nullptr || script.shown.back().title == title);
        };
    };
    // The order matters. Ctrl+2 comes before Ctrl+1 because the program starts in tooth mode,
    // where Ctrl+1 would prove nothing, and Ctrl+Q comes last because it closes the window the
    // others need.
    const struct {
        const char* keys;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::function<bool()> done;
    } cases[] = {
        {"Ctrl+E", Qt::Key_E, Qt::ControlModifier, asked("save", "Export chart as JSON")},
        {"Ctrl+I", Qt::Key_I, Qt::ControlModifier, asked("open", "Import chart from JSON")},
        {"Ctrl+Shift+E", Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier,
         asked("save", "Export chart as PDF")},
        {"Ctrl+P", Qt::Key_P, Qt::ControlModifier, asked("print", nullptr)},
        {"Ctrl+2", Qt::Key_2, Qt::ControlModifier,
         [this] { return app->selected_item_type == SPACE; }},
        {"Ctrl+1", Qt::Key_1, Qt::ControlModifier,
         [this] { return app->selected_item_type == TOOTH; }},
        {"Ctrl+L", Qt::Key_L, Qt::ControlModifier,
         [this] { return app->status_var() == "Loaded 0 marked item(s)."; }},
        {"Ctrl+H", Qt::Key_H, Qt::ControlModifier,
         [] {
             for (QWidget* w : QApplication::topLevelWidgets()) {
                 if (w->isVisible() &&
                     w->windowTitle().toStdString() == "History - " + iso("default_chart")) {
                     return true;
                 }
             }
             return false;
         }},
        {"Ctrl+K", Qt::Key_K, Qt::ControlModifier,
         [] {
             for (QWidget* w : QApplication::topLevelWidgets()) {
                 if (w->isVisible() && w->windowTitle().toStdString() ==
                                           "Periodontal chart - " + iso("default_chart")) {
                     // Closed as soon as it is found, so it does not stay in front of the main
                     // window for the next case.
                     w->close();
                     return true;
                 }
             }
             return false;
         }},
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, [this] { return !root->isVisible(); }},
    };
    // Ties the table to the help: a Ctrl shortcut listed there without a case here fails the test.
    // Other keys in the help are passed over.
    for (const KeyHelp& help : KEYBOARD_HELP) {
        if (std::string(help.keys).rfind("Ctrl+", 0) == 0) {
            EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const auto& c) {
                return std::string(c.keys) == help.keys;
            })) << help.keys;
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        focus_entry();
        // Sent to the entry and not to the window, so a shortcut the entry swallowed would never
        // reach its command.
        QTest::keyClick(entry, c.key, c.modifiers);
        EXPECT_TRUE(QTest::qWaitFor(c.done));
        // The shortcut must not leave a letter behind or change the selected chart's name.
        EXPECT_EQ(entry->text(), "default_chart");
    }
}

}  // namespace
}  // namespace quorvel::testing_support
