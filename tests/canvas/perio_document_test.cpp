/*
 * Checks the printed periodontal chart from the outside: an exam is written as a PDF into a
 * temporary folder, by file name or through a QPrinter, and read back as page facts, extracted
 * text and rendered pixels. The tests that write a PDF start from one sample exam and change just
 * what they are about. The exam heading and the diagnosis lines have functions of their own, so
 * their wording is compared as plain strings, and the page tests then look for the output of those
 * same functions on the page.
 */
#include <gtest/gtest.h>

#include <QPageSize>
#include <QPrinter>
#include <QString>
#include <filesystem>
#include <string>

#include "canvas/chart_look.h"
#include "canvas/perio_compare_scene.h"
#include "canvas/perio_document.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "model/perio.h"
#include "model/perio_figures.h"
#include "pdf_tools.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using perio::Site;
using test_support::pdf_text;
using test_support::Pixel;
using test_support::squeezed;

// Gives a reference into the exam's own array, so assigning to the result changes the exam, and
// the exam has to outlive it.
perio::SiteValues& site_of(perio::Exam& exam, int fdi, Site site) {
    return exam.tooth(fdi).sites[static_cast<std::size_t>(perio::site_index(site))];
}

// 16 DB gets a depth of 7 and a margin of 1, so its attachment level is 7 + 1 = 8 mm; the page
// tests rely on that site being the deepest. The line break in the note is there on purpose,
// because the page text is expected to read "Recall in three months".
perio::Exam probed_exam() {
    perio::Exam exam;
    exam.taken_at = "2024-05-06 14:30:00";
    exam.examiner = "Dr Lee";
    exam.finished = true;
    exam.note = "Recall in\nthree months";
    site_of(exam, 16, Site::DB) = {7, 1, true, false, false};
    site_of(exam, 16, Site::B) = {3, 0, false, false, true};
    site_of(exam, 46, Site::L) = {5, 2, false, true, false};
    exam.tooth(18).missing = true;
    return exam;
}

// Scans row by row and stops at the first hit. The match is exact in all three channels, so a
// colour counts only where at least one pixel shows it unblended with its neighbours.
bool page_has(const test_support::PageImage& page, const Rgb& colour) {
    const Pixel wanted{colour.r, colour.g, colour.b};
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            if (page.at(x, y) == wanted) {
                return true;
            }
        }
    }
    return false;
}

// The second case has no examiner, and the heading must then drop the whole "by" part rather than
// leave the word standing before an empty name.
TEST(PerioDocument, HeadingSaysWhenWhoAndWhetherFinished) {
    const struct {
        const char* examiner;
        bool finished;
        const char* heading;
    } cases[] = {
        {"Dr Lee", true, "Taken 2024-05-06 14:30:00 UTC by Dr Lee, finished"},
        {"", false, "Taken 2024-05-06 14:30:00 UTC, not finished"},
    };
    for (const auto& c : cases) {
        perio::Exam exam;
        exam.taken_at = "2024-05-06 14:30:00";
        exam.examiner = c.examiner;
        exam.finished = c.finished;
        EXPECT_EQ(perio_exam_heading(exam), c.heading);
    }
}

TEST(PerioDocument, PdfAndPrintAreOneA4LandscapePageOfTheChartAndItsFigures) {
    const perio::Exam exam = probed_exam();
    const struct {
        const char* what;
        // A plain function pointer, which lambdas convert to only while they capture nothing; that
        // is why the path and the exam come in as arguments.
        bool (*write)(const std::filesystem::path&, const perio::Exam&);
    } ways[] = {
        {"PDF file",
         [](const std::filesystem::path& pdf, const perio::Exam& e) {
             // The name has blanks around it, and must still read "Jane Doe" in the squeezed text
             // of the page.
             return write_perio_pdf(pdf.string(), "  Jane Doe ", e, ToothNumbering::palmer);
         }},
        // A printer left at its own page, which the page sets.
        {"printer",
         [](const std::filesystem::path& pdf, const perio::Exam& e) {
             QPrinter printer(QPrinter::HighResolution);
             // Writing PDF to a file lets the print path run without a real printer and be read
             // back with the same tools.
             printer.setOutputFormat(QPrinter::PdfFormat);
             printer.setOutputFileName(QString::fromStdString(pdf.string()));
             // Letter differs from the A4 asserted below, so this way passes only if printing sets
             // the page size itself.
             printer.setPageSize(QPageSize(QPageSize::Letter));
             return print_perio_document(printer, "  Jane Doe ", e, ToothNumbering::palmer);
         }},
    };
    for (const auto& way : ways) {
        test_support::TempDir dir;
        const std::filesystem::path pdf = dir / "exam.pdf";
        // Stops the test on failure, since what follows reads the file.
        ASSERT_TRUE(way.write(pdf, exam)) << way.what;

        const auto info = test_support::pdf_info(pdf);
        EXPECT_EQ(info.at("Pages"), "1") << way.what;
        // A4 is 297 x 210 mm; at 72 points to 25.4 mm that is 842 x 595 points, and the larger
        // number first means landscape.
        EXPECT_NE(info.at("Page size").find("842 x 595 pts (A4)"), std::string::npos)
            << way.what << ": " << info.at("Page size");

        // The blanks added at both ends let a code such as " UR6 " be searched for as a whole word
        // even if it is the first or last on the page.
        const std::string text = " " + squeezed(pdf_text(pdf, 1)) + " ";
        for (const std::string& expected : {
                 std::string("Periodontal chart: Jane Doe"),
                 perio_exam_heading(exam),
                 std::string("Note: Recall in three months"),
                 squeezed(PERIO_REC_NOTE),
                 // Codes in the numbering asked for.
                 std::string(" UR6 "),
                 std::string(" LL8 "),
             }) {
            EXPECT_NE(text.find(expected), std::string::npos) << way.what << ": " << expected;
        }
        // The expected lines come from the model's own functions, so this proves that the page
        // carries them, not that the figures are right. They are squeezed like the page text, so
        // that differences in spacing do not matter.
        for (const std::string& line :
             perio::figure_lines(perio::figures(exam), ToothNumbering::palmer)) {
            EXPECT_NE(text.find(squeezed(line)), std::string::npos) << way.what << ": " << line;
        }
    }
}

// Looks at colours instead of text, as the fills and the cursor outline leave no words in the PDF.
TEST(PerioDocument, PageIsDrawnAsTheScreenWithoutItsCursor) {
    const struct {
        const char* what;
        int depth;
        bool very_deep_fill;
    } cases[] = {
        {"a depth of 7 mm", 7, true},
        {"a depth of 5 mm", 5, false},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        perio::Exam exam = probed_exam();
        // A finished exam hides the cursor on screen, so with the flag left on, a missing outline
        // would prove nothing about the page.
        exam.finished = false;
        // The other depths in the sample are 3 and 5 mm, so this site alone decides whether the
        // very deep fill appears: at 7 it does, at 5 it does not.
        site_of(exam, 16, Site::DB).pd = c.depth;
        const std::filesystem::path pdf = dir / "exam.pdf";
        ASSERT_TRUE(write_perio_pdf(pdf.string(), "Jane Doe", exam));
        const test_support::PageImage page = test_support::render_page(pdf, 1, 72, dir.path());
        EXPECT_EQ(page_has(page, PERIO_VERY_DEEP_FILL), c.very_deep_fill) << c.what;
        // Tooth 18 is missing in both cases, so this colour must be found each time; it also shows
        // that the pixel search works before the next line relies on finding nothing.
        EXPECT_TRUE(page_has(page, PERIO_MISSING_FILL)) << c.what;
        EXPECT_FALSE(page_has(page, HOVER_OUTLINE_COLOR)) << c.what;
    }
}

// Only stage and grade vary. The reasons stay the same whatever is passed, so they name stage III
// and grade B even in a proposal of stage IV, grade C.
perio::Proposal proposal_of(const char* stage, const char* grade) {
    perio::Proposal p;
    p.case_text = "Periodontitis";
    p.stage = stage;
    p.extent = "generalised";
    p.grade = grade;
    p.reasons = {"Stage III: interdental CAL 6 mm at 16 DB",
                 "Grade B (no evidence of the rate of progression)"};
    return p;
}

TEST(PerioDocument, DiagnosisShowsTheDecisionAndTheProposalWhenTheyDiffer) {
    DecisionShown same{proposal_of("III", "B"), "Dr Lee", "2024-05-07 09:00:00", "Agreed", false};
    // With its own reasons gone, the decision still has to count as the same as the proposal, so
    // reasons play no part in that comparison. It also means that the bullets expected below can
    // come only from the program's proposal.
    same.decided.reasons.clear();
    // Differs from the proposal in both stage and grade, and the closing true is what adds
    // "(imported)" to the line naming who decided.
    DecisionShown other{proposal_of("IV", "C"), "Dr Roe", "2024-05-07 09:00:00",
                        "Mobility under splint", true};
    const struct {
        const char* what;
        // Without a decision the first line begins "Proposed:" instead of "Diagnosis:".
        std::optional<DecisionShown> decision;
        std::vector<std::string> lines;
    } cases[] = {
        {"proposal only",
         std::nullopt,
         {"Proposed: Periodontitis, stage III, generalised, grade B",
          "\u2022 Stage III: interdental CAL 6 mm at 16 DB",
          "\u2022 Grade B (no evidence of the rate of progression)"}},
        {"decided as proposed",
         same,
         {"Diagnosis: Periodontitis, stage III, generalised, grade B",
          "Decided by Dr Lee at 2024-05-07 09:00:00 UTC", "Reason: Agreed",
          "The program proposed the same:", "\u2022 Stage III: interdental CAL 6 mm at 16 DB",
          "\u2022 Grade B (no evidence of the rate of progression)"}},
        {"decided otherwise, imported",
         other,
         {"Diagnosis: Periodontitis, stage IV, generalised, grade C",
          "Decided by Dr Roe at 2024-05-07 09:00:00 UTC (imported)",
          "Reason: Mobility under splint",
          "Proposed by the program: Periodontitis, stage III, generalised, grade B",
          "\u2022 Stage III: interdental CAL 6 mm at 16 DB",
          "\u2022 Grade B (no evidence of the rate of progression)"}},
    };
    for (const auto& c : cases) {
        // Compares the whole list, so an extra line or a changed order fails as well as changed
        // wording.
        EXPECT_EQ(perio_diagnosis_lines({proposal_of("III", "B"), c.decision}), c.lines) << c.what;
    }
}

TEST(PerioDocument, SecondPageHasTheFiguresTheDiagnosisAndTheComparison) {
    perio::Exam exam = probed_exam();
    // Holds values for two sites of 16 only. 46 L is recorded just in the newer exam, so it has no
    // earlier level to be compared with and must not add to the count of risen sites.
    perio::Exam earlier;
    earlier.taken_at = "2019-05-06 14:30:00";
    site_of(earlier, 16, Site::DB) = {5, 1, false, false, false};  // CAL 6, now 8
    // 3 + 0 = 3 mm in both exams, so this site has no change, and the summary must say 1 site, not
    // 2.
    site_of(earlier, 16, Site::B) = {3, 0, false, false, false};
    const DiagnosisShown diagnosis{
        proposal_of("III", "B"),
        DecisionShown{proposal_of("IV", "C"), "Dr Roe", "2024-05-07 09:00:00", "Splinted", false}};
    const struct {
        const char* what;
        // Its three parts are the diagnosis, the earlier exam and the earlier exam's proposal.
        // With none of them set the document stays at one page.
        PerioSecondPage second;
        int pages;
        bool compared;
    } cases[] = {
        {"nothing for a second page", {}, 1, false},
        {"the diagnosis alone", {diagnosis, std::nullopt, std::nullopt}, 2, false},
        {"the diagnosis and an earlier exam",
         {diagnosis, earlier, proposal_of("II", "A")},
         2,
         true},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        const std::filesystem::path pdf = dir / "exam.pdf";
        ASSERT_TRUE(write_perio_pdf(pdf.string(), "Jane Doe", exam, c.second)) << c.what;
        EXPECT_EQ(test_support::pdf_info(pdf).at("Pages"), std::to_string(c.pages)) << c.what;
        // There is no second page to read or render in this case.
        if (c.pages < 2) {
            continue;
        }
        EXPECT_NE(test_support::pdf_info(pdf).at("Page size").find("842 x 595 pts (A4)"),
                  std::string::npos);
        const std::string text = squeezed(pdf_text(pdf, 2));
        std::vector<std::string> expected = {"Periodontal chart: Jane Doe",
                                             perio_exam_heading(exam), "Figures", "Diagnosis"};
        // The call above names no tooth numbering, and the page is then expected to use FDI codes.
        for (const std::string& line :
             perio::figure_lines(perio::figures(exam), ToothNumbering::fdi)) {
            expected.push_back(line);
        }
        for (const std::string& line : perio_diagnosis_lines(diagnosis)) {
            expected.push_back(squeezed(line));
        }
        if (c.compared) {
            // The rise is 8 - 6 = 2 mm, which just meets the "2 mm or more" of the summary and
            // appears as "+2". Both diagnoses are looked for: the earlier exam's proposal, stage
            // II, and the later exam's decision, stage IV.
            for (const char* more :
                 {"Compared with the exam taken 2019-05-06 14:30:00 UTC: 1 site with CAL up 2 mm "
                  "or more",
                  "PD 2019-05-06", "CAL 2024-05-06", "CAL change", "+2",
                  "Diagnosis: Periodontitis, stage II, generalised, grade A",
                  "Diagnosis: Periodontitis, stage IV, generalised, grade C"}) {
                expected.push_back(more);
            }
        }
        for (const std::string& e : expected) {
            EXPECT_NE(text.find(e), std::string::npos) << c.what << ": " << e << "\nin: " << text;
        }
        // Tests both directions: the comparison must be absent when no earlier exam is given.
        EXPECT_EQ(text.find("Compared with") != std::string::npos, c.compared) << c.what;
        const test_support::PageImage page = test_support::render_page(pdf, 2, 150, dir.path());
        // The rise colour belongs to the comparison, so it must not turn up on a page holding just
        // figures and diagnosis.
        EXPECT_EQ(page_has(page, PERIO_CAL_RISE_COLOR), c.compared) << c.what;
    }
    // A printer gets the same two pages, at A4 landscape whatever it was set to.
    test_support::TempDir dir;
    const std::filesystem::path printed = dir / "printed.pdf";
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(printed.string()));
    printer.setPageSize(QPageSize(QPageSize::Letter));
    // The earlier exam comes without a proposal here, and the comparison must still be printed.
    ASSERT_TRUE(
        print_perio_document(printer, "Jane Doe", exam, {diagnosis, earlier, std::nullopt}));
    const auto info = test_support::pdf_info(printed);
    EXPECT_EQ(info.at("Pages"), "2");
    EXPECT_NE(info.at("Page size").find("842 x 595 pts (A4)"), std::string::npos);
    EXPECT_NE(squeezed(pdf_text(printed, 2)).find("1 site with CAL up 2 mm or more"),
              std::string::npos);
}

TEST(PerioDocument, UnwritableFileIsRefused) {
    test_support::TempDir dir;
    // The parent folder does not exist, so the file cannot be opened. The failure has to come back
    // as false, not as an exception.
    EXPECT_FALSE(
        write_perio_pdf((dir / "no such folder" / "exam.pdf").string(), "Jane Doe", probed_exam()));
}

}  // namespace
}  // namespace quorvel
