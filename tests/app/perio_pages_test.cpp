// The periodontal window's pages: the exam's second page in its PDF and print,
// and the patient's summary, read back as text.
#include <QAction>
#include <QDate>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <regex>
#include <tuple>

#include "app/perio_window.h"
#include "app_fixture.h"
#include "canvas/perio_summary.h"
#include "model/perio.h"
#include "pdf_tools.h"

namespace quorvel::testing_support {
namespace {

using perio::Site;
using test_support::pdf_info;
using test_support::pdf_text;
using test_support::squeezed;

// Every site probed with no attachment lost (PD 2, margin 2 mm above the
// junction), the first `bleeding` sites bleeding, and pockets whose margin is
// at the junction, so that their CAL is their depth.
perio::Exam exam_at(const std::string& taken_at, int bleeding,
                    const std::vector<std::tuple<int, Site, int>>& pockets) {
    perio::Exam exam;
    exam.taken_at = taken_at;
    exam.examiner = "anna";
    exam.finished = true;
    int n = 0;
    // The counter runs on from tooth to tooth, so the bleeding sites are the first ones in storage
    // order: with bleeding at 10, the six sites of the first tooth and four of the second. With 0
    // no site bleeds.
    for (perio::Tooth& tooth : exam.teeth) {
        for (perio::SiteValues& site : tooth.sites) {
            site.pd = 2;
            site.rec = -2;
            site.bop = n++ < bleeding;
        }
    }
    // The pockets are laid over the finished fill, so they must come after it. They replace depth
    // and margin but leave the bleeding flag as the fill set it: a pocket at {17, DB, 6} has CAL 6
    // + 0 = 6, while an untouched site has 2 - 2 = 0.
    for (const auto& [fdi, site, pd] : pockets) {
        perio::SiteValues& values = exam.tooth(fdi).sites[perio::site_index(site)];
        values.pd = pd;
        values.rec = 0;
    }
    return exam;
}

// The chart's rows, newest first as the exam list shows them.
constexpr int LATER_ROW = 0, SHOWN_ROW = 1, EARLIER_ROW = 2, OLDEST_ROW = 3;

// The fixture gives the tests a chart with a history and the ways to read its pages back. A test
// starts the program, calls open_chart, selects a row, and then runs a menu command whose dialogs
// are answered by the script.
class PerioPagesTest : public AppTest {
  protected:
    // A chart of four exams. The one of 2024 has CAL 6 mm at 17 DB and 4 mm at
    // 26 DB: periodontitis, stage III by that CAL, localised (one tooth of 32
    // at 5 mm), grade C by the exam of 2019, the newest five years before,
    // whose CAL was 3 and 0 there (4 mm in 5.0 years). The newest exam before
    // it is of 2021 (CAL 5 and 0: one site up 2 mm or more), with a stored
    // decision; the one of 2025 is later and never compared with it.
    PerioWindow* open_chart() {
        const std::int64_t chart = app->current_session_id;
        app->db->create_exam(chart, exam_at("2019-05-01 10:00:00", 0, {{17, Site::DB, 3}}));
        // This exam bleeds at 40 sites and the shown one at 10, which gives the patient's summary
        // a falling trend to tell. Its id is kept because the stored decision below goes to it.
        earlier_id =
            app->db->create_exam(chart, exam_at("2021-05-01 10:00:00", 40, {{17, Site::DB, 5}}));
        shown_id = app->db->create_exam(
            chart, exam_at("2024-05-06 10:00:00", 10, {{17, Site::DB, 6}, {26, Site::DB, 4}}));
        app->db->create_exam(chart, exam_at("2025-01-01 10:00:00", 0, {}));
        // The decision is stored before the window is opened, so no notice of an outside change is
        // needed here, unlike in the tests that decide while the window is up.
        decide(earlier_id, {"Periodontitis", "II", "localised", "B", "Watch 17"});
        PerioWindow* window = app->show_perio_window();
        // The ASSERT macros return nothing and so can't be used in a method that returns a value.
        // The pointer goes back even when null, and the calling test asserts on it before using
        // it.
        EXPECT_NE(window, nullptr);
        if (window != nullptr) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        return window;
    }

    // The texts of one decision, so that a case in a table can be written as a plain list. The
    // members are bare pointers, fine for string literals, which live as long as the program.
    struct Decided {
        const char* case_text;
        const char* stage;
        const char* extent;
        const char* grade;
        const char* reason;
    };
    // Stored as the window stores a decision; who and when are its change's.
    perio::ExamChange decide(std::int64_t exam_id, const Decided& d) {
        perio::Decision decision;
        decision.case_text = d.case_text;
        decision.stage = d.stage;
        decision.extent = d.extent;
        decision.grade = d.grade;
        decision.reason = d.reason;
        // The decision belongs to the exam as a whole, so its key has 0 both for the tooth and for
        // the index within it. The change that comes back holds the person and the time, which a
        // test can't know beforehand.
        return app->db->save_exam_value(exam_id, {0, perio::Field::decision, 0},
                                        perio::decision_text(decision));
    }

    // The File menu's command, as the menu runs it.
    static void command(PerioWindow& window, const char* text) {
        for (QAction* top : window.menuBar()->actions()) {
            for (QAction* action : top->menu()->actions()) {
                // The whole text has to match, with the ellipsis as a single character and not
                // three dots. The first match is triggered and ends the search.
                if (action->text() == QString::fromUtf8(text)) {
                    action->trigger();
                    return;
                }
            }
        }
        // Reached when no menu has the text. It marks the test as failed but lets it go on, so the
        // checks after it may fail as well.
        ADD_FAILURE() << "no command " << text;
    }

    // The shown exam through Export PDF...: its page count and its second
    // page's text.
    std::pair<std::string, std::string> exported(PerioWindow& window) {
        // The counter goes up before it is used, so a test's first export is exam1.pdf, a name the
        // print test relies on. A new name for each call keeps a later case from reading an
        // earlier case's pages.
        const std::filesystem::path file = dir / ("exam" + std::to_string(++files) + ".pdf");
        script.save_path = file.string();
        command(window, "Export PDF\u2026");
        EXPECT_TRUE(script.boxes().empty());
        const auto info = pdf_info(file);
        // Asking for the count first keeps at() from throwing when the PDF's information has no
        // page count; the caller's comparison then reports it.
        return {info.count("Pages") ? info.at("Pages") : "", squeezed(pdf_text(file, 2))};
    }

    // Both are set by open_chart and mean nothing before it. The ids are needed because decide
    // works on the store, which knows exams by id, while the window selects them by row.
    std::int64_t earlier_id = 0, shown_id = 0;
    int files = 0;
};

TEST_F(PerioPagesTest, SecondPageHasTheDiagnosisWithItsReasonsAndTheNewestEarlierExam) {
    start();
    PerioWindow* window = open_chart();
    ASSERT_NE(window, nullptr);
    // The shown exam is measured against two different exams. Against 2019, 17 DB rose from 3 to 6
    // and 26 DB from 0 to 4, so the grade names the larger rise, 4 mm at 26 DB. Against 2021, 17
    // DB rose from 5 to 6 and 26 DB from 0 to 4, so just one site is up 2 mm or more. The oldest
    // exam has CAL at a single tooth, too little for periodontitis, which needs non-adjacent
    // teeth.
    const struct {
        const char* what;
        int row;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } cases[] = {
        {"an exam with earlier ones",
         SHOWN_ROW,
         {"Taken 2024-05-06 10:00:00 UTC by anna, finished", "Figures", "Diagnosis",
          "Proposed: Periodontitis, stage III, localised, grade C",
          "Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth",
          "Stage III: interdental CAL 6 mm at 17 DB",
          "Extent localised: interdental CAL 5 mm or more at 1 of 32 teeth present",
          "Grade C: interdental CAL rose 4 mm at 26 DB since 2019-05-01",
          "Compared with the exam taken 2021-05-01 10:00:00 UTC: 1 site with CAL up 2 mm or more",
          "Diagnosis: Periodontitis, stage II, localised, grade B",
          "Diagnosis: Periodontitis, stage III, localised, grade C"},
         {"2025-01-01", "Compared with the exam taken 2019"}},
        {"the chart's oldest exam",
         OLDEST_ROW,
         {"Taken 2019-05-01 10:00:00 UTC by anna, finished", "Proposed: Gingival health"},
         {"Compared with", "Periodontitis"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->select_row(c.row);
        const auto [pages, text] = exported(*window);
        EXPECT_EQ(pages, "2");
        for (const char* e : c.present) {
            EXPECT_NE(text.find(e), std::string::npos) << e << "\nin: " << text;
        }
        // The absent texts guard the choice of exam: the later one must not appear at all, and
        // 2019 may be named as the grade's base but not as the exam compared with.
        for (const char* e : c.absent) {
            EXPECT_EQ(text.find(e), std::string::npos) << e << "\nin: " << text;
        }
    }
}

TEST_F(PerioPagesTest, StoredDecisionIsPrintedWithTheProposalBesideItWhenTheyDiffer) {
    start();
    PerioWindow* window = open_chart();
    ASSERT_NE(window, nullptr);
    window->select_row(SHOWN_ROW);
    // The proposal follows from the measured values, which neither case changes, so the same words
    // hold for both decisions.
    const std::string proposed = "Periodontitis, stage III, localised, grade C";
    // The cases run in order on one exam. The second decision replaces the first, which is why the
    // first one's reason is among the texts that must be gone.
    const struct {
        const char* what;
        Decided decision;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"decided otherwise",
         {"Periodontitis", "IV", "generalised", "C", "Mobility under splint"},
         {"Diagnosis: Periodontitis, stage IV, generalised, grade C",
          "Reason: Mobility under splint", "Proposed by the program: " + proposed,
          "Stage III: interdental CAL 6 mm at 17 DB"},
         {"The program proposed the same"}},
        {"decided as proposed",
         {"Periodontitis", "III", "localised", "C", "Agreed"},
         {"Diagnosis: " + proposed, "Reason: Agreed",
          "The program proposed the same:", "Stage III: interdental CAL 6 mm at 17 DB"},
         {"Proposed by the program", "Mobility under splint"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Decided at another workstation: the window hears of it as of any change.
        const perio::ExamChange change = decide(shown_id, c.decision);
        // The decision went straight into the store, past the window. Without this call the export
        // could still show the exam as the window last read it.
        window->outside_exams_changed();
        const auto [pages, text] = exported(*window);
        EXPECT_EQ(pages, "2");
        std::vector<std::string> present = c.present;
        // This line can be built only after the save, from the person and time of the change it
        // returned, so it is added to a copy of the case's constant list.
        present.push_back("Decided by " + change.person + " at " + change.changed_at + " UTC");
        for (const std::string& e : present) {
            EXPECT_NE(text.find(e), std::string::npos) << e << "\nin: " << text;
        }
        for (const std::string& e : c.absent) {
            EXPECT_EQ(text.find(e), std::string::npos) << e << "\nin: " << text;
        }
    }
}

TEST_F(PerioPagesTest, PrintGivesTheSamePagesAsExportPdf) {
    start();
    PerioWindow* window = open_chart();
    ASSERT_NE(window, nullptr);
    window->select_row(SHOWN_ROW);
    // The export comes first because its page count and second page are what the print is held
    // against.
    const auto [pages, text] = exported(*window);
    const std::filesystem::path printed = dir / "printed.pdf";
    script.print_path = printed.string();
    command(*window, "Print\u2026");
    EXPECT_TRUE(script.boxes().empty());
    EXPECT_EQ(window->status_label()->text().toStdString(), "Printed the exam.");
    EXPECT_EQ(pdf_info(printed).at("Pages"), pages);
    // The files are compared by their text, page by page, and not by their bytes. The first page
    // is read from both files here, as the export helper returned only the second.
    EXPECT_EQ(squeezed(pdf_text(printed, 1)), squeezed(pdf_text(dir / "exam1.pdf", 1)));
    EXPECT_EQ(squeezed(pdf_text(printed, 2)), text);
}

TEST_F(PerioPagesTest, PatientSummaryIsOnePageInPlainWordsWithTheTrend) {
    start();
    PerioWindow* window = open_chart();
    ASSERT_NE(window, nullptr);
    // Bleeding at 10 of 192 sites is 5.2 %, given as 5, and at 40 of 192 it is 20.8 %, given as
    // 21. The depth of 6 at 17 counts as a deep pocket, while the 4 at 26 and the 3 of the oldest
    // exam do not. The undecided case must stay ahead of the decided one, since a stored decision
    // remains with the exam for the cases after it.
    const struct {
        const char* what;
        int row;
        std::optional<Decided> decision;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"an exam with earlier ones",
         SHOWN_ROW,
         std::nullopt,
         {"For default_chart, examined on 2024-05-06",
          "Your gums bled at 10 of the 192 places we measured (5 %).",
          "At your check on 2021-05-01 they bled at 40 of 192 places (21 %), so they bleed less "
          "than before.",
          "We found 1 deep pocket (", "upper right second molar", stage_meaning("III"),
          grade_meaning("C")},
         {"2025-01-01", "2019-05-01"}},
        {"the same exam decided otherwise",
         SHOWN_ROW,
         Decided{"Periodontitis", "IV", "generalised", "B", "Mobility under splint"},
         {stage_meaning("IV"), grade_meaning("B")},
         {stage_meaning("III"), grade_meaning("C")}},
        {"the chart's oldest exam",
         OLDEST_ROW,
         std::nullopt,
         {"examined on 2019-05-01", "Your gums did not bleed at any of the 192 places",
          "We found no deep pockets", "Your gums are healthy."},
         {"At your check on", "than before"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->select_row(c.row);
        // The decision goes to the shown exam whatever row the case names, so a case with a
        // decision has to use SHOWN_ROW.
        if (c.decision) {
            decide(shown_id, *c.decision);
            window->outside_exams_changed();
        }
        const std::filesystem::path file = dir / (std::string(c.what) + ".pdf");
        script.save_path = file.string();
        command(*window, "Export Patient Summary\u2026");
        EXPECT_TRUE(script.boxes().empty());
        ASSERT_FALSE(script.shown.empty());
        EXPECT_EQ(script.shown.back().kind, "save");
        EXPECT_EQ(script.shown.back().initial, "pdf");
        // The proposed file name carries the day of the export, not the day of the exam.
        EXPECT_EQ(script.save_names.back(),
                  "default_chart summary " +
                      QDate::currentDate().toString(Qt::ISODate).toStdString() + ".pdf");
        EXPECT_EQ(window->status_label()->text().toStdString(),
                  "Exported the patient summary to " + iso(file.string()) + ".");

        const auto info = pdf_info(file);
        EXPECT_EQ(info.at("Pages"), "1");
        // These are the points of an A4 page standing upright; the exam's own pages lie on their
        // side.
        EXPECT_NE(info.at("Page size").find("595 x 842"), std::string::npos);
        // The search for codes below takes whole words: 17 or 26 inside a longer number doesn't
        // count, but a date with 17 or 26 as its day would. Keep that in mind when changing the
        // dates of the chart's exams.
        const std::string text = squeezed(pdf_text(file));
        for (const std::string& e : c.present) {
            EXPECT_NE(text.find(squeezed(e)), std::string::npos) << e << "\nin: " << text;
        }
        for (const std::string& e : c.absent) {
            EXPECT_EQ(text.find(e), std::string::npos) << e << "\nin: " << text;
        }
        // No clinical codes: no measure's abbreviation, no site, no tooth number.
        EXPECT_FALSE(std::regex_search(
            text, std::regex("\\b(CAL|PD|BOP|REC|DB|FDI|17|26)\\b|(Stage|Grade) [IVABC]+:")))
            << text;
    }
}

TEST_F(PerioPagesTest, CancelledOrFailedExportKeepsTheStatusLine) {
    start();
    PerioWindow* window = open_chart();
    ASSERT_NE(window, nullptr);
    const std::string status = window->status_label()->text().toStdString();
    // The folder doesn't exist, so the file can't be created there. The last check of the loop
    // makes sure that the export didn't make the folder either.
    const std::filesystem::path unwritable = dir / "no such folder" / "out.pdf";
    const struct {
        const char* command;
        std::optional<std::string> path;
        bool error;
    } cases[] = {
        {"Export Patient Summary\u2026", std::nullopt, false},
        {"Export Patient Summary\u2026", unwritable.string(), true},
        {"Export PDF\u2026", std::nullopt, false},
        {"Export PDF\u2026", unwritable.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.error ? " to a failing path" : " cancelled"));
        // A new script drops the dialogs and answers of the round before, so the counts below
        // belong to this command alone. An empty save path stands for a cancelled dialog.
        script = Script();
        script.save_path = c.path;
        command(*window, c.command);
        ASSERT_FALSE(script.shown.empty());
        // The save dialog is looked for at the front, because on a failing path the error box is
        // recorded after it.
        EXPECT_EQ(script.shown.front().kind, "save");
        const std::vector<Shown> boxes = script.boxes();
        // This has to be an ASSERT: the checks below read the first box, which must exist.
        ASSERT_EQ(boxes.size(), c.error ? 1U : 0U);
        if (c.error) {
            EXPECT_EQ(boxes[0].kind, "error");
            EXPECT_EQ(boxes[0].title, "Export failed");
            EXPECT_FALSE(boxes[0].text.empty());
        }
        // The status is compared with the text from before the loop, so a message left behind by
        // one round would also show in the later ones.
        EXPECT_EQ(window->status_label()->text().toStdString(), status);
        EXPECT_FALSE(std::filesystem::exists(unwritable.parent_path()));
    }
}

}  // namespace
}  // namespace quorvel::testing_support
