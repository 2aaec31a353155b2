// The periodontal window's record of an exam: its changes listed, the exam
// shown as it stood after one of them, its note, and the list marking a
// finished exam changed since.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "app/perio_changes.h"
#include "app/perio_window.h"
#include "app_fixture.h"
#include "canvas/perio_scene.h"

namespace quorvel::testing_support {
namespace {

using perio::Field;
using perio::Site;

// Works on changes built by hand, with no window or database, and compares the whole line: time,
// person, what was changed, old and new value, and the ending for a change made after finishing.
TEST(ExamChangeText, NamesTheKeyInWordsWithTheNumberingAndTheValues) {
    // Time and person are fixed, so the cases differ in key, values and numbering alone. A missing
    // optional means that no value was stored and reads "empty"; an empty string is a value of its
    // own and reads as a pair of quotes.
    const auto change = [](perio::ValueKey key, std::optional<std::string> old_value,
                           std::optional<std::string> new_value, bool to_finished = false) {
        perio::ExamChange c;
        c.key = key;
        c.old_value = std::move(old_value);
        c.new_value = std::move(new_value);
        c.changed_at = "2026-12-18 09:30:00";
        c.person = "anna";
        c.to_finished = to_finished;
        return c;
    };
    // The lambda is called on the spot so that the change can be altered first while the result
    // stays const. A change with no person must still give a full line, with "unknown person" in
    // the name's place.
    const std::string none_person = [&] {
        perio::ExamChange c = change(perio::ValueKey{0, Field::finished, 0}, "0", "1");
        c.person.clear();
        return exam_change_text(c, ToothNumbering::fdi);
    }();
    EXPECT_EQ(none_person, "2026-12-18 09:30:00, unknown person: finished, no -> yes");

    // Keys hold the FDI number whatever the numbering: 46 is written as 30 and 18 as 1 under
    // Universal. Values that belong to the whole exam, such as age, note or diagnosis, use tooth
    // 0, and their lines name no tooth.
    struct Case {
        perio::ExamChange change;
        ToothNumbering numbering;
        std::string text;
    };
    // The field decides how a value reads. For bleeding, missing or diabetes, 0 and 1 become no
    // and yes, while for furcation and mobility a 0 stays 0. Smoking codes become words, so
    // "10_or_more" reads "10 or more a day". A diagnosis is stored as JSON: its null parts are
    // left out of the line, and so are the "by" and "at" of an imported one.
    const std::vector<Case> cases = {
        {change(perio::site_key(16, Site::DB, Field::pd), std::nullopt, "5"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: 16 distobuccal depth, empty -> 5"},
        // The oral side of an upper tooth is palatal; the code follows the numbering.
        {change(perio::site_key(26, Site::DL, Field::rec), "1", "-2"), ToothNumbering::universal,
         "2026-12-18 09:30:00, anna: 14 distopalatal margin, 1 -> -2"},
        {change(perio::site_key(46, Site::L, Field::bop), "0", "1"), ToothNumbering::universal,
         "2026-12-18 09:30:00, anna: 30 lingual bleeding, no -> yes"},
        {change(perio::site_key(36, Site::MB, Field::pd), "12", std::nullopt), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: 36 mesiobuccal depth, 12 -> empty"},
        {change(perio::ValueKey{36, Field::furcation, static_cast<int>(perio::Entrance::L)}, "0",
                "2"),
         ToothNumbering::fdi, "2026-12-18 09:30:00, anna: 36 furcation L, 0 -> 2"},
        {change(perio::ValueKey{21, Field::mobility, 0}, "0", "3"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: 21 mobility, 0 -> 3"},
        {change(perio::ValueKey{18, Field::missing, 0}, "0", "1"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: 18 missing, no -> yes"},
        // The inputs and the diagnosis, as a reader takes them.
        {change(perio::ValueKey{0, Field::age, 0}, std::nullopt, "52"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: age, empty -> 52"},
        {change(perio::ValueKey{0, Field::bone_loss_pct, 0}, "30", "40"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: bone loss %, 30 -> 40"},
        {change(perio::ValueKey{0, Field::teeth_lost, 0}, "2", std::nullopt), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: teeth lost to periodontitis, 2 -> empty"},
        {change(perio::ValueKey{0, Field::smoking, 0}, "none", "10_or_more"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: smoking, none -> 10 or more a day"},
        {change(perio::ValueKey{0, Field::smoking, 0}, std::nullopt, "under_10"),
         ToothNumbering::fdi, "2026-12-18 09:30:00, anna: smoking, empty -> under 10 a day"},
        {change(perio::ValueKey{0, Field::diabetes, 0}, "0", "1"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: diabetes, no -> yes"},
        {change(perio::ValueKey{0, Field::hba1c, 0}, "6.5", "7"), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: HbA1c %, 6.5 -> 7"},
        {change(perio::ValueKey{18, Field::lost_to_perio, 0}, "0", "1"), ToothNumbering::universal,
         "2026-12-18 09:30:00, anna: 1 lost to periodontitis, no -> yes"},
        {change(
             perio::ValueKey{0, Field::decision, 0}, std::nullopt,
             R"({"case":"Periodontitis","stage":"III","extent":"localised","grade":"B","reason":"As proposed"})"),
         ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: diagnosis, empty -> Periodontitis, stage III, localised, "
         "grade B (\"As proposed\")"},
        {change(
             perio::ValueKey{0, Field::imported_decision, 0}, std::nullopt,
             R"({"case":"Gingival health","stage":null,"extent":null,"grade":null,"reason":"seen elsewhere","by":"dr. ruiz","at":"2025-05-05 10:00:00"})"),
         ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: imported diagnosis, empty -> Gingival health (\"seen "
         "elsewhere\")"},
        // An emptied note still shows as a note; a change to a finished exam says so.
        {change(perio::ValueKey{0, Field::note, 0}, "recall", "", true), ToothNumbering::fdi,
         "2026-12-18 09:30:00, anna: note, \"recall\" -> \"\", after finishing"},
    };
    for (const Case& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so one run shows each wrong line.
        EXPECT_EQ(exam_change_text(c.change, c.numbering), c.text);
    }
}

// Adds to the application fixture what both tests below need: opening the window the way a user
// does, typing one key at a time, and reading list rows as plain strings.
class PerioChangesTest : public AppTest {
  protected:
    PerioWindow* open_window() {
        // The shortcut is sent to the main window, and Qt matches window shortcuts against the
        // active window, so the test activates it and waits before pressing the keys.
        root->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        QTest::keyClick(root.get(), Qt::Key_K, Qt::ControlModifier);
        // The window is looked up by the current session's id. If it is missing, the failure is
        // recorded and null is returned, so each caller asserts on the result before using it.
        PerioWindow* window = app->perio_windows->find(app->current_session_id);
        EXPECT_NE(window, nullptr);
        if (window != nullptr) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        return window;
    }
    static void type(PerioWindow& window, Qt::Key k) {
        QTest::keyClick(window.view(), k);
        // Waiting runs the event loop until no store is pending, so one key's value is written
        // before the next key is sent. The second test needs this to find each keystroke as a
        // change of its own.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.store_scheduled(); }));
    }
    static std::vector<std::string> rows(const QListWidget& list) {
        std::vector<std::string> out;
        for (int r = 0; r < list.count(); ++r) {
            out.push_back(list.item(r)->text().toStdString());
        }
        return out;
    }
    // The row of the changes list whose text ends so; -1 for none.
    static int change_row(const PerioWindow& window, const std::string& ending) {
        // The start of a row holds the time and person, which a test can't know beforehand, so
        // rows are matched by their ending. An ending that begins with ": " takes in everything
        // after the person's name. The search runs from the top, so of two equal endings the upper
        // row wins.
        const std::vector<std::string> texts = rows(*window.changes_list());
        for (std::size_t r = 0; r < texts.size(); ++r) {
            // The length is checked first because the subtraction is unsigned: for a row shorter
            // than the ending it would wrap round to a huge offset, and compare would throw.
            if (texts[r].size() >= ending.size() &&
                texts[r].compare(texts[r].size() - ending.size(), ending.size(), ending) == 0) {
                return static_cast<int>(r);
            }
        }
        return -1;
    }
};

// Covers the note's whole path: prompt, database, label, exam list and changes list, for a
// finished exam and for an open one, and then once more after a restart.
TEST_F(PerioChangesTest, ANoteOnAFinishedExamIsKeptAsAChangeAfterFinishingAndListedSo) {
    start();
    // The three exams are stored before the window is opened, so its first listing must already
    // hold them. They are created oldest first and expected newest first, which shows that the
    // list does not simply keep the order of creation.
    const std::int64_t chart = app->current_session_id;
    perio::Exam untouched;
    untouched.taken_at = "2020-01-05 10:00:00";
    untouched.examiner = "ben";
    untouched.finished = true;
    app->db->create_exam(chart, untouched);
    perio::Exam open_one;
    open_one.taken_at = "2021-01-05 10:00:00";
    open_one.examiner = "ben";
    const std::int64_t open_id = app->db->create_exam(chart, open_one);
    perio::Exam finished;
    finished.taken_at = "2024-03-02 09:00:00";
    finished.examiner = "anna";
    finished.note = "recall";
    finished.finished = true;
    finished.tooth(16).sites[0].pd = 5;
    const std::int64_t id = app->db->create_exam(chart, finished);

    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    // The window opens on the exam of 2024, the top row. The note checks below depend on that.
    ASSERT_EQ(window->shown_exam()->id, id);
    EXPECT_EQ(window->note_label()->text().toStdString(), "Note: recall");
    EXPECT_EQ(window->note_button()->text().toStdString(), "Note\u2026");
    EXPECT_EQ(window->changes_button()->text().toStdString(), "Changes\u2026");
    EXPECT_EQ(rows(*window->list()), (std::vector<std::string>{
                                         "2024-03-02 09:00:00, anna, finished",
                                         "2021-01-05 10:00:00, ben, not finished",
                                         "2020-01-05 10:00:00, ben, finished",
                                     }));

    // Cancelled, nothing is stored.
    const std::size_t before = app->db->exam_changes(id).size();
    // No note has been queued, so the prompt counts as cancelled. It must still have been shown,
    // with the current note as its starting text.
    window->note_button()->click();
    ASSERT_FALSE(script.shown.empty());
    EXPECT_EQ(script.shown.back().kind, "text");
    EXPECT_EQ(script.shown.back().initial, "recall");
    EXPECT_EQ(app->db->exam_changes(id).size(), before);

    // The finished exam takes the note, as a change after finishing.
    script.notes.push_back(std::string("  recall in 3 months "));
    window->note_button()->click();
    // Read from the database and not from the window, so this proves that the note was stored. The
    // exam must also stay finished; adding a note does not reopen it.
    EXPECT_EQ(app->db->load_exam(id).note, "recall in 3 months");
    EXPECT_TRUE(app->db->load_exam(id).finished);
    EXPECT_EQ(window->note_label()->text().toStdString(), "Note: recall in 3 months");
    // The mark appears in the list while the window stays open. The restart at the end shows that
    // it can also be worked out from stored data.
    EXPECT_EQ(window->list()->item(0)->text().toStdString(),
              "2024-03-02 09:00:00, anna, finished, changed after");

    window->changes_button()->click();
    ASSERT_TRUE(window->changes_list()->isVisible());
    const std::vector<std::string> listed = rows(*window->changes_list());
    // The window's list and the database must agree on the number of changes, so none is hidden or
    // shown twice.
    ASSERT_EQ(listed.size(), app->db->exam_changes(id).size());
    EXPECT_NE(listed.front().find(": note, \"recall\" -> \"recall in 3 months\", after finishing"),
              std::string::npos)
        << listed.front();
    // Only that one was made after finishing.
    for (std::size_t r = 1; r < listed.size(); ++r) {
        // Row 0 is the note just written, so the loop starts at 1.
        EXPECT_EQ(listed[r].find("after finishing"), std::string::npos) << listed[r];
    }

    // A note on an exam not finished is no change after finishing.
    window->list()->setCurrentRow(1);
    // Makes sure that the selection moved before the next note is written; otherwise it would go
    // to the finished exam. Moving to another exam also closes the list of changes.
    ASSERT_EQ(window->shown_exam()->id, open_id);
    EXPECT_FALSE(window->changes_list()->isVisible());
    script.notes.push_back(std::string("first sitting"));
    window->note_button()->click();
    EXPECT_EQ(app->db->load_exam(open_id).note, "first sitting");

    // The marks come from the store: a new window finds them again.
    window->close();
    stop();
    start();
    // The earlier pointer belongs to the window closed before the restart, so it is replaced
    // before it is used again.
    window = open_window();
    ASSERT_NE(window, nullptr);
    // The open exam took a note as well, yet its row carries no mark: "changed after" is kept for
    // finished exams.
    EXPECT_EQ(rows(*window->list()), (std::vector<std::string>{
                                         "2024-03-02 09:00:00, anna, finished, changed after",
                                         "2021-01-05 10:00:00, ben, not finished",
                                         "2020-01-05 10:00:00, ben, finished",
                                     }));
}

// Builds a short history on one site, steps through it row by row, and then checks that a past
// state stays as it was until the window goes back to the present.
TEST_F(PerioChangesTest, AnEarlierChangeShowsTheExamAsItStoodReadOnlyUntilBackToNow) {
    start();
    PerioWindow* window = open_window();
    ASSERT_NE(window, nullptr);
    window->new_button()->click();
    ASSERT_TRUE(window->shown_exam());
    const std::int64_t id = window->shown_exam()->id;
    const std::string title = window->windowTitle().toStdString();
    // Typed keys go to the cursor's site, so the test first makes sure that this is the
    // distobuccal site of tooth 18, the one the key below names.
    const perio::Stop first = window->entry()->cursor();
    ASSERT_EQ(first.tooth, 18);
    ASSERT_EQ(first.site, Site::DB);
    const perio::ValueKey key = perio::site_key(18, Site::DB, Field::pd);
    // Stored before any depth is typed, which makes it the oldest of the changes compared below.
    script.notes.push_back(std::string("first"));
    window->note_button()->click();

    // The site typed twice: 5, emptied by Backspace, then 7.
    window->view()->setFocus();
    // Each call waits for its value to be stored, so the history gets three changes, empty to 5, 5
    // to empty and empty to 7, and not just the final 7.
    type(*window, Qt::Key_5);
    type(*window, Qt::Key_Backspace);
    type(*window, Qt::Key_7);
    script.notes.push_back(std::string("second"));
    window->note_button()->click();
    ASSERT_EQ(perio::value_text(app->db->load_exam(id), key), std::optional<std::string>("7"));

    window->changes_button()->click();
    // Row numbers are looked up once and used until the end of the past-state checks. They hold
    // because nothing is added to the exam before the last of them is selected.
    const int typed_first = change_row(*window, ": 18 distobuccal depth, empty -> 5");
    const int emptied = change_row(*window, ": 18 distobuccal depth, 5 -> empty");
    const int typed_again = change_row(*window, ": 18 distobuccal depth, empty -> 7");
    const int first_note = change_row(*window, ": note, empty -> \"first\"");
    ASSERT_GE(typed_first, 0);
    ASSERT_GE(first_note, 0) << ::testing::PrintToString(rows(*window->changes_list()));
    // Newest first.
    EXPECT_EQ(change_row(*window, ": note, \"first\" -> \"second\""), 0);
    // From the top the rows must run: second note, 7, emptied, 5, first note. A smaller row number
    // means a later change.
    EXPECT_LT(typed_again, emptied);
    EXPECT_LT(emptied, typed_first);
    EXPECT_LT(typed_first, first_note);

    struct Case {
        int row;
        std::optional<std::string> depth;
        std::string note;
    };
    // Goes from the oldest change to the newest, and each state includes the change selected. At
    // "empty -> 5" the depth is 5 and the note is already "first"; at "empty -> 7" the depth is 7
    // but the note is still "first"; row 0 adds "second".
    const std::vector<Case> cases = {
        {first_note, std::nullopt, "Note: first"},
        {typed_first, "5", "Note: first"},
        {emptied, std::nullopt, "Note: first"},
        {typed_again, "7", "Note: first"},
        {0, "7", "Note: second"},
    };
    for (const Case& c : cases) {
        window->changes_list()->setCurrentRow(c.row);
        // Has to be an ASSERT, because the next line dereferences the past exam.
        ASSERT_TRUE(window->past_exam()) << c.row;
        EXPECT_EQ(perio::value_text(*window->past_exam(), key), c.depth) << c.row;
        // The scene holds what is drawn, so it is checked apart from the window's own past exam;
        // the two must show the same state.
        EXPECT_EQ(perio::value_text(window->scene()->exam(), key), c.depth) << c.row;
        EXPECT_EQ(window->note_label()->text().toStdString(), c.note) << c.row;
        // rfind with position 0 tests for a prefix. The time after "as of" varies from run to run,
        // so it is left out of the comparison.
        EXPECT_EQ(window->windowTitle().toStdString().rfind(title + " - as of ", 0), 0u)
            << window->windowTitle().toStdString();
        EXPECT_NE(window->status_label()->text().toStdString().find("read-only"),
                  std::string::npos);
    }

    // An earlier state takes no keys and no note, and another workstation's
    // value does not draw over it.
    window->changes_list()->setCurrentRow(typed_first);
    EXPECT_FALSE(window->finish_button()->isEnabled());
    EXPECT_FALSE(window->note_button()->isEnabled());
    // Called directly for its result: false means that the key was not taken. The empty unsaved
    // list then shows that no value was left waiting to be stored.
    EXPECT_FALSE(window->on_view_key(Qt::Key_3, Qt::NoModifier));
    EXPECT_TRUE(window->unsaved().empty());
    const perio::ValueKey theirs = perio::site_key(46, Site::L, Field::pd);
    // A second Database on the same file plays the other workstation. The check for outside
    // changes is called by hand, so the test does not depend on when the application would look
    // for itself.
    Database other(db_path().string());
    other.save_exam_value(id, theirs, std::string("6"));
    app->check_outside_changes();
    EXPECT_EQ(perio::value_text(window->scene()->exam(), key), std::optional<std::string>("5"));
    EXPECT_EQ(perio::value_text(window->scene()->exam(), theirs), std::nullopt);

    // Back to now: the latest, the other's value with it, and typing again.
    ASSERT_TRUE(window->now_button()->isEnabled());
    window->now_button()->click();
    EXPECT_FALSE(window->past_exam());
    EXPECT_FALSE(window->now_button()->isEnabled());
    EXPECT_EQ(window->windowTitle().toStdString(), title);
    EXPECT_EQ(window->note_label()->text().toStdString(), "Note: second");
    EXPECT_EQ(perio::value_text(window->scene()->exam(), key), std::optional<std::string>("7"));
    // The other workstation's 6 arrived while the past state was shown and was held back from the
    // drawing. Going back must bring it in, not lose it.
    EXPECT_EQ(perio::value_text(window->scene()->exam(), theirs), std::optional<std::string>("6"));
    EXPECT_TRUE(window->finish_button()->isEnabled());
    // The same key that was refused in the past state is taken again, so the read-only state ends
    // together with the past view.
    EXPECT_TRUE(window->on_view_key(Qt::Key_3, Qt::NoModifier));
}

}  // namespace
}  // namespace quorvel::testing_support
