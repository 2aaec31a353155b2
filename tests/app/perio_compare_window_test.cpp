// "Compare Exams..." from the periodontal window: the exams checked, the
// drawing they give, the cursor read by a screen reader, and the diagnosis
// row of each exam.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "app/perio_compare_window.h"
#include "app/perio_window.h"
#include "app_fixture.h"
#include "canvas/perio_compare_layout.h"

namespace quorvel::testing_support {
namespace {

using perio::Field;
using perio::Site;

// Sets only the depth and the recession of one site; every other site of the exam stays as a new
// exam has it. CAL comes out as the sum of the two: depth 3 with recession 1 reads as CAL 4.
void set_site(perio::Exam& exam, int fdi, Site site, int pd, int rec) {
    perio::SiteValues& values =
        exam.tooth(fdi).sites[static_cast<std::size_t>(perio::site_index(site))];
    values.pd = pd;
    values.rec = rec;
}

class PerioCompareWindowTest : public AppTest {
  protected:
    // `count` exams a year apart from `first_year` on, the newest differing
    // from the others: 16 DB lost 2 mm of attachment, 16 B and 46 L 1 mm each.
    std::vector<std::int64_t> store_exams(int count, int first_year = 2019) {
        std::vector<std::int64_t> ids;
        for (int n = 0; n < count; ++n) {
            perio::Exam exam;
            // The index goes into the year, so exams are stored oldest first: three from 2019 give
            // 2019, 2020 and 2021.
            exam.taken_at = std::to_string(first_year + n) + "-03-01 09:00:00";
            // The examiners alternate from "anna" in each call, not over the whole chart: a later
            // call for a single exam gives "anna" again.
            exam.examiner = n % 2 == 0 ? "anna" : "ben";
            exam.finished = true;
            // Newest within this call only. A call for one exam gives that exam the changed
            // values, whatever the chart holds already.
            const bool newest = n == count - 1;
            // With no recession CAL equals depth, so this site goes from 3 to 5, the one rise of 2
            // mm in the set.
            set_site(exam, 16, Site::DB, newest ? 5 : 3, 0);
            // The recession of 1 sets CAL apart from depth: depth 2 to 3, CAL 3 to 4.
            set_site(exam, 16, Site::B, newest ? 3 : 2, 1);
            set_site(exam, 46, Site::L, newest ? 4 : 3, 0);
            // The ids are returned in the order of storing, so the first is the oldest exam, the
            // reverse of the window's list.
            ids.push_back(app->db->create_exam(app->current_session_id, exam));
        }
        return ids;
    }

    PerioWindow* exam_window() {
        PerioWindow* window = app->show_perio_window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    // "Compare Exams..." by its button.
    PerioCompareWindow* compare(PerioWindow& window) {
        window.compare_button()->click();
        PerioCompareWindow* compare = find_compare_window(window);
        // Null is a valid result here, when the command opened no window, so it is handed to the
        // caller to judge instead of failing the test.
        if (compare != nullptr) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(compare));
        }
        return compare;
    }

    static std::vector<std::string> lines(const QListWidget& list) {
        std::vector<std::string> out;
        for (int r = 0; r < list.count(); ++r) {
            out.push_back(list.item(r)->text().toStdString());
        }
        return out;
    }

    // Taken from the comparison the scene holds, in its order of drawing, which is oldest first
    // and so the reverse of the list's rows.
    static std::vector<std::string> drawn_times(const PerioCompareWindow& compare) {
        return compare.scene().comparison().taken_at;
    }
};

TEST_F(PerioCompareWindowTest, OpensWithTheNewestTwoCheckedAndRedrawsAsChecksChange) {
    start();
    store_exams(3);
    PerioWindow* window = exam_window();
    // The local variable hides the fixture's method of the same name, so the call needs "this->".
    PerioCompareWindow* compare = this->compare(*window);
    ASSERT_NE(compare, nullptr);
    EXPECT_EQ(compare->windowTitle().toStdString(), "Compare exams - " + iso("default_chart"));
    EXPECT_EQ(lines(*compare->exam_list()),
              (std::vector<std::string>{"2021-03-01 09:00:00, anna", "2020-03-01 09:00:00, ben",
                                        "2019-03-01 09:00:00, anna"}));
    EXPECT_EQ(compare->checked_rows(), (std::vector<int>{0, 1}));
    // Drawn oldest first.
    EXPECT_EQ(drawn_times(*compare),
              (std::vector<std::string>{"2020-03-01 09:00:00", "2021-03-01 09:00:00"}));

    // The check box of the third exam, as a click sets it.
    compare->exam_list()->item(2)->setCheckState(Qt::Checked);
    EXPECT_EQ(compare->checked_rows(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(drawn_times(*compare),
              (std::vector<std::string>{"2019-03-01 09:00:00", "2020-03-01 09:00:00",
                                        "2021-03-01 09:00:00"}));
    // Index 0 is the exam drawn first, the oldest, though it is the last row of the list.
    EXPECT_EQ(compare->scene().figures_item(0).text().left(10).toStdString(), "2019-03-01");

    // A fourth exam typed since; the command again raises the same window
    // with it listed and the checks kept.
    store_exams(1, 2022);
    EXPECT_EQ(this->compare(*window), compare);
    EXPECT_EQ(compare->exam_list()->count(), 4);
    // The new exam takes row 0 and pushes the others down by one, so the checks on rows 0, 1 and 2
    // are now on 1, 2 and 3: they belong to the exams, not to the row numbers.
    EXPECT_EQ(compare->checked_rows(), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(compare->set_checked(0, true));
    EXPECT_EQ(compare->scene().exam_count(), 4);
    EXPECT_EQ(drawn_times(*compare).front(), "2019-03-01 09:00:00");
    EXPECT_EQ(drawn_times(*compare).back(), "2022-03-01 09:00:00");

    // Closed by the exam window's keys, the exam's window staying open.
    compare->activateWindow();
    // The key below acts on the active window, so the test waits for the activation to arrive
    // before sending it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(compare));
    QTest::keyClick(compare->view(), Qt::Key_W, Qt::ControlModifier);
    // Waits with the event loop running, as the window may go only after the key press has
    // returned. The pointer to it must not be used from here on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return find_compare_window(*window) == nullptr; }));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(PerioCompareWindowTest, KeepsBetweenTwoAndSixExamsChecked) {
    start();
    store_exams(7);
    PerioCompareWindow* compare = this->compare(*exam_window());
    ASSERT_NE(compare, nullptr);
    // Rows 0 and 1 are checked on opening, so rows 2 to 5 bring the count to the upper limit of
    // six.
    for (int row = 2; row < 6; ++row) {
        ASSERT_TRUE(compare->set_checked(row, true)) << row;
    }
    EXPECT_EQ(compare->scene().exam_count(), 6);

    // A seventh by its check box: left unchecked, and said why.
    compare->exam_list()->item(6)->setCheckState(Qt::Checked);
    EXPECT_EQ(compare->exam_list()->item(6)->checkState(), Qt::Unchecked);
    // The same refusal by the other way in: the return value tells a caller that the check was not
    // taken.
    EXPECT_FALSE(compare->set_checked(6, true));
    EXPECT_EQ(compare->scene().exam_count(), 6);
    EXPECT_NE(compare->status_label()->text().indexOf("At most 6 exams"), -1)
        << compare->status_label()->text().toStdString();
    EXPECT_EQ(compare->last_spoken(), compare->status_label()->text().toStdString());

    // Down to two, and not below.
    for (int row = 5; row >= 2; --row) {
        ASSERT_TRUE(compare->set_checked(row, false)) << row;
    }
    // Two are left checked, so this one is put back at once and both the checks and the drawing
    // stay as they were.
    compare->exam_list()->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(compare->checked_rows(), (std::vector<int>{0, 1}));
    EXPECT_EQ(compare->scene().exam_count(), 2);
    EXPECT_NE(compare->status_label()->text().indexOf("At least 2 exams"), -1);
}

TEST_F(PerioCompareWindowTest, FewerThanTwoExamsAreSaidInABoxAndOpenNothing) {
    // The order matters: the store outlives stop() and start(), so exams add up from pass to pass.
    // Zero stores nothing, which leaves the second pass with exactly one.
    for (const int exams : {0, 1}) {
        start();
        store_exams(exams);
        PerioWindow* window = exam_window();
        // Forgets what was shown so far, so that the one box counted below is the one this command
        // raised.
        script.shown.clear();
        EXPECT_EQ(compare(*window), nullptr) << exams;
        ASSERT_EQ(script.boxes().size(), 1u) << exams;
        EXPECT_EQ(script.boxes()[0].title, "Compare exams");
        EXPECT_EQ(script.boxes()[0].text, "Comparing needs at least 2 exams of the chart; it has " +
                                              std::to_string(exams) + ".");
        stop();
    }
}

TEST_F(PerioCompareWindowTest, ARiseOfTwoIsFlaggedInTealAndListedAndARiseOfOneIsNot) {
    start();
    store_exams(2);
    PerioCompareWindow* compare = this->compare(*exam_window());
    ASSERT_NE(compare, nullptr);
    const PerioCompareScene& scene = compare->scene();
    const QColor teal(PERIO_CAL_RISE_COLOR.r, PERIO_CAL_RISE_COLOR.g, PERIO_CAL_RISE_COLOR.b);
    const CompareLine cal_change{CompareLineKind::cal_change, 0};

    EXPECT_TRUE(scene.flag_item(16, Site::DB).isVisible());
    EXPECT_EQ(scene.flag_item(16, Site::DB).pen().color(), teal);
    EXPECT_EQ(scene.value_item(16, Site::DB, cal_change).text().toStdString(), "+2");
    EXPECT_EQ(scene.value_item(16, Site::DB, cal_change).brush().color(), teal);
    EXPECT_FALSE(scene.flag_item(16, Site::B).isVisible());
    EXPECT_FALSE(scene.flag_item(46, Site::L).isVisible());
    // A rise of 1 is still written in the row of changes; only the colour, the flag and the list
    // entry are kept for larger ones.
    EXPECT_EQ(scene.value_item(46, Site::L, cal_change).text().toStdString(), "+1");
    EXPECT_NE(scene.value_item(46, Site::L, cal_change).brush().color(), teal);

    // The flagged sites named in words; choosing one takes the cursor there.
    EXPECT_EQ(lines(*compare->flagged_list()),
              std::vector<std::string>{"16 distobuccal, CAL up 2 mm"});
    // The window opens with its cursor on the flagged site, so it is moved away first; otherwise
    // the check after the choice would hold without the list doing anything.
    compare->put_cursor({46, Site::L});
    compare->flagged_list()->setCurrentRow(0);
    EXPECT_EQ(compare->cursor(), (CompareStop{16, Site::DB}));
    EXPECT_EQ(compare->last_spoken(), "16 distobuccal: depth 3, 5; CAL 3, 5; CAL up 2 mm");

    // In the Universal numbering 16 is 3, in the list and in what is read.
    app->set_tooth_numbering(ToothNumbering::universal);
    // The open window follows the new numbering without being opened again.
    EXPECT_EQ(lines(*compare->flagged_list()),
              std::vector<std::string>{"3 distobuccal, CAL up 2 mm"});
    // Sites are still asked for by their FDI number; only the text changes. The search from
    // position 0 tests that the text begins with these words.
    EXPECT_EQ(compare->scene().site_text(16, Site::DB).rfind("3 distobuccal", 0), 0u);
}

// What a reader reads of the view after each move. (The events that tell it
// are heard only with a reader's bus, which the offscreen platform has not.)
TEST_F(PerioCompareWindowTest, EachMoveOfTheCursorReadsTheSiteAcrossTheExams) {
    start();
    store_exams(2);
    PerioCompareWindow* compare = this->compare(*exam_window());
    ASSERT_NE(compare, nullptr);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(compare->view());
    ASSERT_NE(reader, nullptr);
    // Asks the interface anew at each call, so it gives the text as it stands after the latest
    // move.
    const auto said = [&] { return reader->text(QAccessible::Description).toStdString(); };
    // On the first flagged site, with its mark.
    EXPECT_EQ(compare->cursor(), (CompareStop{16, Site::DB}));
    ASSERT_TRUE(compare->view()->mark());
    EXPECT_TRUE(compare->view()->mark()->contains(
        QPointF(compare_site_column(16, Site::DB, 2).centre_x(),
                compare_site_column(16, Site::DB, 2).centre_y())));

    struct Move {
        Qt::Key key;
        CompareStop reached;
        std::string text;  // "" when only where it is matters
    };
    // Each move starts where the one before it ended, so the order of the entries matters. Figures
    // run oldest exam first: 16 B has depths 2 and 3 with recession 1, hence CAL 3 and 4. A site
    // never probed reads "none" for each exam, with no change given.
    const std::vector<Move> moves = {
        {Qt::Key_Right, {16, Site::B}, "16 buccal: depth 2, 3; CAL 3, 4; CAL up 1 mm"},
        // The top row has nothing above it: the site is read again.
        {Qt::Key_Up, {16, Site::B}, "16 buccal: depth 2, 3; CAL 3, 4; CAL up 1 mm"},
        {Qt::Key_Down, {16, Site::L}, "16 palatal: depth none, none; CAL none, none"},
        {Qt::Key_Down, {46, Site::L}, "46 lingual: depth 3, 4; CAL 3, 4; CAL up 1 mm"},
        {Qt::Key_Left, {46, Site::DL}, ""},
    };
    for (const Move& move : moves) {
        QTest::keyClick(compare->view(), move.key);
        EXPECT_EQ(compare->cursor(), move.reached) << move.reached.tooth;
        // Checked for every move, also those with no text of their own: the reader's description
        // and the spoken text must not drift apart.
        EXPECT_EQ(said(), compare->last_spoken());
        if (!move.text.empty()) {
            EXPECT_EQ(said(), move.text);
        }
    }

    // A click on a site's column.
    const PerioRect column = compare_site_column(16, Site::DB, 2);
    // The view takes mouse events on its viewport, so the scene point is mapped to viewport
    // coordinates first. The cursor stands on 46 DL by now, so reaching 16 DB can only come from
    // the click.
    QTest::mouseClick(compare->view()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      compare->view()->mapFromScene(QPointF(column.centre_x(), column.centre_y())));
    EXPECT_EQ(compare->cursor(), (CompareStop{16, Site::DB}));
    EXPECT_EQ(said(), "16 distobuccal: depth 3, 5; CAL 3, 5; CAL up 2 mm");
}

TEST_F(PerioCompareWindowTest, EachExamsRowShowsTheDecisionWhenOneWasStoredElseTheProposal) {
    start();
    const std::vector<std::int64_t> ids = store_exams(2);
    perio::Decision decision;
    decision.case_text = "Periodontitis";
    decision.stage = "II";
    decision.extent = "localised";
    decision.grade = "A";
    decision.reason = "radiographs of 2021";
    // Tooth 0 in the key makes it a value of the whole exam. It is saved on the newer exam only,
    // and before the window opens, so the older one is left with its proposal.
    app->db->save_exam_value(ids[1], perio::ValueKey{0, Field::decision, 0},
                             perio::decision_text(decision));
    PerioCompareWindow* compare = this->compare(*exam_window());
    ASSERT_NE(compare, nullptr);
    const std::vector<perio::Exam> chart = load_chart_exams(*app->db, app->current_session_id);
    const perio::Exam& older = chart[1];
    // The chart is loaded newest first while the ids run oldest first; this guards the index 1
    // above against a change in either order.
    ASSERT_EQ(older.id, ids[0]);
    // Worked out with the program's own functions over the whole chart, so the test settles which
    // of the two texts a row shows, not whether the proposal is right.
    const std::string proposed =
        "Diagnosis: " + perio_diagnosis_line(propose_in_chart(older, chart));
    const std::string decided = "Diagnosis: Periodontitis, stage II, localised, grade A";
    // Were the two texts equal, the checks below could not tell a decision from a proposal.
    ASSERT_NE(proposed, decided);
    // The drawing runs oldest first, so item 0 belongs to the exam at index 1 of the loaded chart.
    EXPECT_EQ(compare->scene().diagnosis_item(0).text().toStdString(), proposed);
    EXPECT_EQ(compare->scene().diagnosis_item(1).text().toStdString(), decided);
}

}  // namespace
}  // namespace quorvel::testing_support
