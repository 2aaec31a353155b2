/*
 * Follows an edit from the mouse click to the places it ends up in: the map in memory, the stored
 * annotations, the history rows and the status line. A test sets the mode, status, conditions and
 * script.notes first, because the click reads them, then inspects script.shown for the prompts and
 * reads the database back. Two text helpers, wrap_at_blanks() and isolated(), are tested on tables
 * of cases without the app. The last test makes a save fail by holding the write lock from a
 * second connection.
 */
#include <SQLiteCpp/Database.h>

#include <QCheckBox>
#include <QFontMetricsF>
#include <QRadioButton>

#include "app/widgets.h"

#include "app_fixture.h"
#include "storage/snapshot.h"

namespace quorvel::testing_support {
namespace {

using EditingTest = AppTest;

TEST(WrapAtBlanks, BreaksOnlyAtBlanksAndLineBreaks) {
    QFont font("Arial", 10);
    const QFontMetricsF m(font);
    // Widths are measured with the metrics passed to the call, so the cases hold whichever font
    // stands in for Arial. A break swallows the whole run of blanks ("aaa  bbb" gives "aaa" and
    // "bbb"), but a line that fits keeps both. A word wider than the room, such as "abcdefghij",
    // stays whole, and empty text gives one empty line, not zero lines.
    const struct {
        const char* text;
        qreal width;
        QStringList lines;
    } cases[] = {
        // Room for "a Auto-" but not for "a Auto-saved.": the word goes whole.
        {"a Auto-saved.", m.horizontalAdvance("a Auto-"), {"a", "Auto-saved."}},
        {"a Auto-saved.", m.horizontalAdvance("a Auto-saved."), {"a Auto-saved."}},
        {"aaa  bbb", m.horizontalAdvance("aaa  b"), {"aaa", "bbb"}},
        {"aaa  bbb", 1000, {"aaa  bbb"}},
        {"abcdefghij klm", m.horizontalAdvance("abc"), {"abcdefghij", "klm"}},
        {"one\ntwo three", 1000, {"one", "two three"}},
        {"", 1000, {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrap_at_blanks(c.text, m, c.width), c.lines) << c.text << " " << c.width;
    }
}

// A user's text cannot turn the program's text around it: whatever isolates it
// opens or closes, it ends inside the one put around it.
TEST(Isolated, PutsTheTextBetweenFsiAndPdiWithItsIsolatesBalanced) {
    // U+2066 to U+2068 open an isolate and U+2069 closes one. Text starting with a close gets an
    // extra opening mark in front; text that leaves one open gets an extra close behind. U+202E
    // needs no partner, since the closing U+2069 ends an override inside the isolate too. A byte
    // that is not valid UTF-8 passes through unchanged.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Smith", "\u2068Smith\u2069"},
        {"", "\u2068\u2069"},
        {"\u202Eevil", "\u2068\u202Eevil\u2069"},
        {"\u2066a\u2069 b", "\u2068\u2066a\u2069 b\u2069"},
        // A close of its own would end ours early; an open one would keep it open.
        {"\u2069\u202Eevil", "\u2068\u2068\u2069\u202Eevil\u2069"},
        {"\u2067\u05D0", "\u2068\u2067\u05D0\u2069\u2069"},
        {"bad \xFF byte", "\u2068bad \xFF byte\u2069"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isolated(c.text), c.shown) << c.text;
    }
}

// A long description: its lines break at blanks only, within 280 pixels, and
// the label's text is the status text as it is.
TEST_F(EditingTest, TheStatusLineWrapsALongDescriptionAtBlanksOnly) {
    start();
    // Ticking every condition makes the status too long for one line.
    for (QCheckBox* box : app->flag_boxes) {
        box->setChecked(true);
    }
    click("upper_tooth_3");
    const std::string status = app->status_var();
    ASSERT_EQ(status,
              "U3: added (Permanent) (+Wobbly) (+Filled) (+Cavity) (+Painful/Sensitive). "
              "Auto-saved.");
    EXPECT_EQ(app->status_label->text().toStdString(), status);
    auto* label = dynamic_cast<BlankWrappedLabel*>(app->status_label);
    ASSERT_NE(label, nullptr);
    const QStringList lines = label->lines();
    ASSERT_GT(lines.size(), 1);
    // Joining with single blanks gives back the whole status, so wrapping loses no words.
    EXPECT_EQ(lines.join(' ').toStdString(), status);
    const QFontMetricsF m(label->font());
    for (int n = 0; n < lines.size(); ++n) {
        EXPECT_LE(m.horizontalAdvance(lines[n]), 280) << lines[n].toStdString();
        // section(' ', 0, 0) is the first word of the next line. Had it fitted within 280 together
        // with this line, the break would have come too early.
        if (n + 1 < lines.size()) {
            // Each line as full as the blanks allow.
            EXPECT_GT(m.horizontalAdvance(lines[n] + ' ' + lines[n + 1].section(' ', 0, 0)), 280);
        }
    }
    QApplication::processEvents();
    EXPECT_EQ(label->width(), 280);
    EXPECT_GE(label->height(), static_cast<int>(m.lineSpacing() * lines.size()));
}

// Keeps the order of get_history_entries(), newest first, so front() is the latest edit. An entry
// without a label becomes "<null>", which makes it visible in a failed comparison.
std::vector<std::string> history_labels(QuorvelApp& app) {
    std::vector<std::string> out;
    for (const HistoryEntry& e : app.db->get_history_entries(app.current_session_id)) {
        out.push_back(e.action_label.value_or("<null>"));
    }
    return out;
}

TEST_F(EditingTest, LeftClickMarksAToothWithTheNoteAndSavesItWithHistory) {
    start();
    script.notes = {std::string("loose since May")};
    click("upper_tooth_5");

    ASSERT_EQ(script.shown.size(), 1u);
    EXPECT_EQ(script.shown[0].kind, "text");
    EXPECT_EQ(script.shown[0].title, "Add note");
    EXPECT_EQ(script.shown[0].text, "Enter note for U5 (leave blank for no note):");
    EXPECT_EQ(script.shown[0].initial, "");

    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    ASSERT_EQ(stored.size(), 1u);
    const Annotation* a = stored.find("upper_tooth_5");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->item_type, "tooth");
    EXPECT_EQ(a->status, "permanent");
    EXPECT_EQ(a->note, "loose since May");
    EXPECT_EQ(app->annotations, stored);

    const auto history = app->db->get_history_entries(app->current_session_id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].action_label, "U5: added (Permanent)");
    // The history row holds the state after the edit, not the one before it.
    EXPECT_EQ(history[0].snapshot_json, snapshot_text(stored));
    EXPECT_EQ(app->status_var(), "U5: added (Permanent). Auto-saved.");
}

TEST_F(EditingTest, ClickOnTheOtherKindOnlyTellsSo) {
    start();
    app->space_mode_button->click();
    click("upper_tooth_6");
    EXPECT_EQ(app->status_var(), "That item is a tooth. Switch the selection on the left first.");
    // The click is turned down before the note prompt, so the user is never asked for a note that
    // would be dropped.
    EXPECT_TRUE(script.shown.empty());
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->get_history_entries(app->current_session_id).empty());

    app->tooth_mode_button->click();
    click_at(184, 212);  // inside tooth 2's ellipse, but gum space 1 wins
    EXPECT_EQ(app->status_var(), "That item is a space. Switch the selection on the left first.");
    EXPECT_TRUE(script.shown.empty());

    // The same x, 23 pixels lower, is outside the gum space's zone but still on tooth 2.
    click_at(184, 235);
    EXPECT_TRUE(app->annotations.contains("upper_tooth_2"));
    EXPECT_EQ(app->status_var(), "U2: added (Permanent). Auto-saved.");
}

TEST_F(EditingTest, NoteIsTrimmedAndCancelOnAMarkedItemRemovesItsNote) {
    start();
    // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks.
    script.notes = {std::string("  \t sore \u3000")};
    click("lower_tooth_7");
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).find("lower_tooth_7")->note,
              "sore");

    // nullopt stands for Cancel. On an item already marked it does not call off the edit: the
    // marking is saved again with an empty note.
    script.notes = {std::nullopt};
    click("lower_tooth_7");
    EXPECT_EQ(script.shown.back().initial, "sore");
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    const Annotation* a = stored.find("lower_tooth_7");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->note, "");
    EXPECT_EQ(app->status_var(), "L7: Permanent → Permanent (note removed). Auto-saved.");
}

TEST_F(EditingTest, ReMarkingDescribesTheChangeAndKeepsThePlaceInTheMap) {
    start();
    click("upper_tooth_6");
    click("upper_tooth_7");
    app->tooth_status_buttons[1]->click();  // milk
    app->flag_boxes[0]->click();            // wobbly
    script.notes = {std::string("new")};
    click("upper_tooth_6");
    // The map lists keys in the order they were first added, so re-marking U6 after U7 leaves it
    // in front.
    EXPECT_EQ(app->annotations.keys(),
              (std::vector<std::string>{"upper_tooth_6", "upper_tooth_7"}));
    EXPECT_EQ(history_labels(*app).front(), "U6: Permanent → Milk (+Wobbly) (note added)");

    // Same marking again still writes a history row.
    script.notes = {std::string("new")};
    click("upper_tooth_6");
    // In the newest label neither the condition nor the note is named, because both were already
    // there before the click; "Milk → Milk" is what remains.
    EXPECT_EQ(
        history_labels(*app),
        (std::vector<std::string>{"U6: Milk → Milk", "U6: Permanent → Milk (+Wobbly) (note added)",
                                  "U7: added (Permanent)", "U6: added (Permanent)"}));
}

TEST_F(EditingTest, GumSpaceIsMarkedWithoutConditionsEvenWhenTicked) {
    start();
    for (auto* box : app->flag_boxes) {
        box->click();
    }
    app->space_mode_button->click();
    app->space_status_buttons[1]->click();  // "tooth"
    click("upper_space_6");
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    const Annotation* a = stored.find("upper_space_6");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->item_type, "space");
    EXPECT_EQ(a->status, "tooth");
    // The ticked boxes apply to teeth alone. The status "tooth" above is one of the values a gum
    // space can have and does not change its item type.
    EXPECT_FALSE(a->wobbly || a->filled || a->cavity || a->painful);
    EXPECT_EQ(app->status_var(), "UG6: added (Tooth). Auto-saved.");
}

TEST_F(EditingTest, ConditionsStayTickedAcrossClicks) {
    start();
    app->flag_boxes[2]->click();  // cavity
    click("upper_tooth_8");
    click("upper_tooth_9");
    EXPECT_TRUE(app->flag_boxes[2]->isChecked());
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    EXPECT_TRUE(stored.find("upper_tooth_8")->cavity);
    EXPECT_TRUE(stored.find("upper_tooth_9")->cavity);
    EXPECT_EQ(app->status_var(), "U9: added (Permanent) (+Cavity). Auto-saved.");
}

TEST_F(EditingTest, RightClickUnmarksWhateverTheModeAndIgnoresUnmarkedItems) {
    start();
    click("upper_tooth_5", Qt::RightButton);
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    EXPECT_TRUE(app->db->get_history_entries(app->current_session_id).empty());
    EXPECT_TRUE(script.shown.empty());

    app->space_mode_button->click();
    click("upper_space_4");
    app->tooth_mode_button->click();
    // The space was marked in space mode and is removed in tooth mode: the mode check that stops a
    // left click does not apply here.
    click("upper_space_4", Qt::RightButton);
    EXPECT_EQ(app->status_var(), "UG4: removed. Auto-saved.");
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->load_annotations(app->current_session_id).empty());
    EXPECT_EQ(history_labels(*app).front(), "UG4: removed");
    EXPECT_EQ(app->db->get_history_entries(app->current_session_id).front().snapshot_json, "{}");
}

TEST_F(EditingTest, ClickOnEmptyCanvasDoesNothing) {
    start();
    click_at(620, 430);
    click_at(620, 430, Qt::RightButton);
    EXPECT_TRUE(script.shown.empty());
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
}

TEST_F(EditingTest, FailedSaveKeepsTheChangeInMemoryAndTheNextSaveStoresBoth) {
    start(100);
    SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once but still lets other connections read, so the
    // program's save fails while its reads work.
    other.exec("BEGIN IMMEDIATE");

    const int redraws = app->redraw_count();
    ::testing::internal::CaptureStderr();
    click("upper_tooth_5");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(app->annotations.contains("upper_tooth_5"));
    EXPECT_EQ(app->status_var(), "Not saved: U5: added (Permanent).");
    // A failed save must not bring on a full redraw of the chart.
    EXPECT_EQ(app->redraw_count(), redraws);

    other.exec("ROLLBACK");
    click("upper_tooth_6");
    const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
    EXPECT_TRUE(stored.contains("upper_tooth_5"));
    EXPECT_TRUE(stored.contains("upper_tooth_6"));
    // A save writes the whole map, so U5 is stored along with U6. The failed edit gets no history
    // row of its own afterwards.
    EXPECT_EQ(history_labels(*app), std::vector<std::string>{"U6: added (Permanent)"});
    EXPECT_EQ(app->status_var(), "U6: added (Permanent). Auto-saved.");
}

}  // namespace
}  // namespace quorvel::testing_support
