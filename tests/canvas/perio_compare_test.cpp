/*
 * Checks a drawing that sets two to six periodontal exams side by side for each site of each
 * tooth. The layout functions turn a number of exams into text lines, cells and overall size; the
 * scene class fills a QGraphicsScene from a list of exams and gives its items back for reading.
 * Exams may be passed in any order and are drawn by time, and the change lines and flags compare
 * the earliest with the latest. CAL, in the expected values, is depth plus margin. A test fills
 * its exams first and then builds the drawing on a scene that exists already.
 */
#include <gtest/gtest.h>

#include <QBrush>
#include <QColor>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QPen>
#include <stdexcept>
#include <string>
#include <vector>

#include "canvas/chart_look.h"
#include "canvas/perio_compare_layout.h"
#include "canvas/perio_compare_scene.h"
#include "canvas/perio_scene.h"
#include "model/perio.h"
#include "model/statuses.h"

namespace quorvel {
namespace {

using perio::Site;

// Returns a reference into the exam, so a test can assign a whole set of values to one site. The
// exam has to outlive that reference.
perio::SiteValues& site_of(perio::Exam& exam, int fdi, Site site) {
    return exam.tooth(fdi).sites[static_cast<std::size_t>(perio::site_index(site))];
}

// Sets only the time and leaves the rest at its defaults. The text starts with the year and has
// fixed-width fields, so comparing two of them as strings also puts them in time order.
perio::Exam exam_at(const std::string& taken_at) {
    perio::Exam exam;
    exam.taken_at = taken_at;
    return exam;
}

// Drops the alpha channel, so the colour checks compare red, green and blue only.
Rgb rgb_of(const QColor& c) {
    return {static_cast<unsigned char>(c.red()), static_cast<unsigned char>(c.green()),
            static_cast<unsigned char>(c.blue())};
}

// For two exams the lines are depth 0, depth 1, CAL 0, CAL 1, depth change and CAL change: 2 * 2 +
// 2 = 6. Mapping an index to its line and back must return the same index, and the first index
// past the end must throw.
TEST(PerioCompareLayout, LinesAreTheExamsDepthsThenTheirCalsThenTheChanges) {
    for (int n = perio::COMPARED_MIN; n <= perio::COMPARED_MAX; ++n) {
        ASSERT_EQ(compare_line_count(n), 2 * n + 2);
        for (int index = 0; index < compare_line_count(n); ++index) {
            EXPECT_EQ(compare_line_index(n, compare_line(n, index)), index) << n << " " << index;
        }
        EXPECT_EQ(compare_line(n, n - 1).kind, CompareLineKind::pd);
        EXPECT_EQ(compare_line(n, n).kind, CompareLineKind::cal);
        EXPECT_EQ(compare_line(n, n).exam, 0);
        EXPECT_EQ(compare_line(n, 2 * n).kind, CompareLineKind::pd_change);
        EXPECT_EQ(compare_line(n, 2 * n + 1).kind, CompareLineKind::cal_change);
        EXPECT_THROW(compare_line(n, 2 * n + 2), std::out_of_range);
    }
}

TEST(PerioCompareLayout, EverySiteHasItsOwnCellsInsideTheDrawingAndAboveTheExamRows) {
    // Two and six are the ends of the range the scene accepts; the time-order test shows that 1
    // and 7 exams throw.
    for (const int n : {2, 6}) {
        const double rows_top = compare_exam_row(0, n).y;
        EXPECT_LE(compare_exam_row(n - 1, n).bottom(), compare_height(n)) << n;
        for (const PerioRow row : ALL_PERIO_ROWS) {
            // Starts again for each row, since every row is laid out from the left.
            double last_right = 0;
            for (const int fdi : perio_row_teeth(row)) {
                for (const Site site : perio_row_sites(fdi, row)) {
                    const PerioRect first = compare_cell(fdi, site, n, compare_line(n, 0));
                    const PerioRect last =
                        compare_cell(fdi, site, n, compare_line(n, compare_line_count(n) - 1));
                    // Left to right as on the chart, none overlapping the next.
                    EXPECT_GE(first.x, last_right) << n << " " << fdi;
                    last_right = first.right();
                    EXPECT_GE(first.x, COMPARE_LABEL_W) << fdi;
                    EXPECT_LE(first.right(), compare_width()) << fdi;
                    // The last line may touch the top of the exam rows; the 0.01 leaves room for
                    // rounding.
                    EXPECT_LT(last.bottom(), rows_top + 0.01) << fdi;
                    EXPECT_EQ(compare_site_column(fdi, site, n).y, first.y) << fdi;
                    EXPECT_EQ(compare_site_column(fdi, site, n).bottom(), last.bottom()) << fdi;
                }
            }
        }
    }
}

// Each pair holds depth and margin, and their sum is CAL. The first row goes from 3 + 0 to 4 + 1,
// a rise of 2 that is flagged, while a rise of 1 is not. If the tooth is missing or an implant in
// the last exam, or a margin is absent, the change stays blank even though the numbers alone would
// give a large rise.
TEST(PerioCompareScene, SitesWhoseCalRoseByTwoOrMoreAreFlaggedInTheirOwnColour) {
    perio::Exam before = exam_at("2019-05-06 10:00:00");
    perio::Exam after = exam_at("2024-05-06 10:00:00");
    const struct {
        const char* what;
        int fdi;
        Site site;
        perio::SiteValues first, last;
        bool last_missing, last_implant;
        const char* cal_change;
        bool flagged;
    } cases[] = {
        {"CAL up 2", 16, Site::DB, {3, 0, false, false, false}, {4, 1}, false, false, "+2", true},
        {"CAL up 1", 16, Site::B, {3, 0}, {4, 0}, false, false, "+1", false},
        {"CAL up 4 on the lower oral side", 46, Site::L, {2, 1}, {5, 2}, false, false, "+4", true},
        {"CAL down 3", 21, Site::MB, {6, 2}, {4, 1}, false, false, "-3", false},
        {"CAL the same", 31, Site::DL, {3, 1}, {3, 1}, false, false, "0", false},
        {"tooth missing now", 27, Site::DB, {3, 1}, {8, 8}, true, false, "", false},
        {"an implant in its place", 36, Site::MB, {3, 1}, {9, 3}, false, true, "", false},
        {"no margin at first", 14, Site::B, {3, std::nullopt}, {9, 3}, false, false, "", false},
    };
    for (const auto& c : cases) {
        site_of(before, c.fdi, c.site) = c.first;
        site_of(after, c.fdi, c.site) = c.last;
        // These two marks belong to the whole tooth, so a later case on the same tooth overwrites
        // them. The two cases on tooth 16 agree, and a new case on 27 or 36 would have to agree as
        // well.
        after.tooth(c.fdi).missing = c.last_missing;
        after.tooth(c.fdi).implant = c.last_implant;
    }
    QGraphicsScene scene;
    // The later exam is passed first. Without sorting by time the changes would come out with the
    // wrong sign, -2 in place of +2.
    const PerioCompareScene drawing(scene, {{after, std::nullopt}, {before, std::nullopt}});
    for (const auto& c : cases) {
        const QGraphicsSimpleTextItem& change =
            drawing.value_item(c.fdi, c.site, {CompareLineKind::cal_change, 0});
        EXPECT_EQ(change.text().toStdString(), c.cal_change) << c.what;
        const QGraphicsRectItem& flag = drawing.flag_item(c.fdi, c.site);
        // Each site asked for here has a flag rectangle, flagged or not, and only its visibility
        // differs. The pen colour is therefore checked on hidden ones too.
        EXPECT_EQ(flag.isVisible(), c.flagged) << c.what;
        EXPECT_EQ(rgb_of(flag.pen().color()), PERIO_CAL_RISE_COLOR) << c.what;
        EXPECT_EQ(rgb_of(change.brush().color()) == PERIO_CAL_RISE_COLOR, c.flagged) << c.what;
        EXPECT_EQ(drawing.site(c.fdi, c.site).cal_rise_flagged, c.flagged) << c.what;
    }
    // Nothing else is drawn in the flags' colour.
    std::size_t teal = 0;
    for (const QGraphicsItem* item : scene.items()) {
        if (const auto* text = dynamic_cast<const QGraphicsSimpleTextItem*>(item)) {
            teal += rgb_of(text->brush().color()) == PERIO_CAL_RISE_COLOR ? 1 : 0;
        } else if (const auto* rect = dynamic_cast<const QGraphicsRectItem*>(item)) {
            // Hidden flag rectangles carry the same pen colour, so they have to be left out of the
            // count.
            teal += rect->isVisible() && rgb_of(rect->pen().color()) == PERIO_CAL_RISE_COLOR;
        }
    }
    // Each flagged site adds one text and one visible rectangle. The cases "+2" and "+4" are
    // flagged, which makes 4 items in this colour.
    EXPECT_EQ(teal, 2 * drawing.comparison().flagged.size());
    EXPECT_EQ(drawing.comparison().flagged.size(), 2U);
}

// The constants are listed by hand, so a new chart or exam colour is covered only once it is added
// here, while the status colours come from their table. The comparison is for exact equality; a
// merely similar shade passes.
TEST(PerioCompareScene, FlagColourIsOneTheChartAndTheExamUseForNothingElse) {
    std::vector<Rgb> used = {CHART_BACKGROUND,     CHANGED_OUTLINE_COLOR,   HOVER_OUTLINE_COLOR,
                             ITEM_OUTLINE_COLOR,   PERIO_BACKGROUND,        PERIO_TEXT_COLOR,
                             PERIO_DEEP_COLOR,     PERIO_VERY_DEEP_COLOR,   PERIO_VERY_DEEP_FILL,
                             PERIO_MISSING_FILL,   PERIO_MISSING_TEXT,      PERIO_MISSING_CROSS,
                             PERIO_JUNCTION_COLOR, PERIO_MARGIN_COLOR,      PERIO_FLOOR_COLOR,
                             PERIO_BLEEDING_COLOR, PERIO_SUPPURATION_COLOR, PERIO_PLAQUE_COLOR};
    for (const auto& [status, colour] : STATUS_COLORS) {
        used.push_back(colour);
    }
    for (const Rgb& colour : used) {
        // The channels are unsigned char and would print as characters without the casts.
        EXPECT_FALSE(colour == PERIO_CAL_RISE_COLOR)
            << int(colour.r) << "," << int(colour.g) << "," << int(colour.b);
    }
}

// The values read in time order a, b, c although the exams are passed as c, a, b. "None" stands
// for a value not recorded and "missing" for a tooth absent in that exam. The closing change needs
// a CAL in both the first and the last exam: tooth 45 has them despite the gap between, while
// tooth 34 has no first margin and so no closing part.
TEST(PerioCompareScene, SiteTextReadsItsValuesAcrossTheExams) {
    perio::Exam a = exam_at("2014-01-01 09:00:00");
    perio::Exam b = exam_at("2018-01-01 09:00:00");
    perio::Exam c = exam_at("2023-01-01 09:00:00");
    site_of(a, 16, Site::DB) = {3, 0};
    site_of(b, 16, Site::DB) = {4, 1};
    site_of(c, 16, Site::DB) = {6, 1};
    site_of(a, 26, Site::L) = {4, 2};
    site_of(b, 26, Site::L) = {4, std::nullopt};
    site_of(c, 26, Site::L) = {3, 2};
    site_of(a, 45, Site::B) = {2, 0};
    site_of(c, 45, Site::B) = {2, 0};
    b.tooth(45).missing = true;
    site_of(a, 34, Site::MB) = {5, std::nullopt};
    site_of(c, 34, Site::MB) = {3, 1};
    const struct {
        int fdi;
        Site site;
        ToothNumbering numbering;
        const char* text;
    } cases[] = {
        {16, Site::DB, ToothNumbering::fdi,
         "16 distobuccal: depth 3, 4, 6; CAL 3, 5, 7; CAL up 4 mm"},
        {26, Site::L, ToothNumbering::fdi,
         "26 palatal: depth 4, 4, 3; CAL 6, none, 5; CAL down 1 mm"},
        {45, Site::B, ToothNumbering::fdi,
         "45 buccal: depth 2, missing, 2; CAL 2, missing, 2; CAL unchanged"},
        {34, Site::MB, ToothNumbering::fdi, "34 mesiobuccal: depth 5, none, 3; CAL none, none, 4"},
        {16, Site::DB, ToothNumbering::palmer,
         "UR6 distobuccal: depth 3, 4, 6; CAL 3, 5, 7; CAL up 4 mm"},
    };
    QGraphicsScene scene;
    // The numbering is given when the drawing is built, so each numbering gets its own drawing and
    // scene.
    const PerioCompareScene fdi(scene, {{c, std::nullopt}, {a, std::nullopt}, {b, std::nullopt}});
    QGraphicsScene palmer_scene;
    const PerioCompareScene palmer(palmer_scene,
                                   {{c, std::nullopt}, {a, std::nullopt}, {b, std::nullopt}},
                                   ToothNumbering::palmer);
    for (const auto& t : cases) {
        const PerioCompareScene& drawing = t.numbering == ToothNumbering::fdi ? fdi : palmer;
        EXPECT_EQ(drawing.site_text(t.fdi, t.site), t.text);
    }
}

TEST(PerioCompareScene, TwoToSixExamsAreDrawnInTimeOrderWithARowEach) {
    const std::vector<std::string> times = {"2024-03-01 10:00:00", "2008-03-01 10:00:00",
                                            "2020-03-01 10:00:00", "2012-03-01 10:00:00",
                                            "2016-03-01 10:00:00", "2004-03-01 10:00:00"};
    for (std::size_t n = 2; n <= times.size(); ++n) {
        std::vector<ComparedExam> exams;
        for (std::size_t e = 0; e < n; ++e) {
            perio::Exam exam = exam_at(times[e]);
            // The depth tells the exam apart: its year's last digit.
            site_of(exam, 11, Site::B) = {std::stoi(times[e].substr(3, 1)), 1};
            perio::Proposal diagnosis;
            diagnosis.case_text = "Periodontitis";
            diagnosis.stage = "II";
            diagnosis.extent = "localised";
            diagnosis.grade = e == 0 ? "C" : "B";
            // Only exams at even places in the passed list get a diagnosis, and only the first has
            // grade C. A diagnosis that came apart from its exam during sorting would show up in
            // the wrong row.
            exams.push_back({exam, e % 2 == 0 ? std::optional(diagnosis) : std::nullopt});
        }
        std::vector<ComparedExam> ordered = exams;
        // Builds the expected order independently of the drawing, on the passed list's copy.
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) {
            return x.exam.taken_at < y.exam.taken_at;
        });
        QGraphicsScene scene;
        const PerioCompareScene drawing(scene, exams);
        // Fatal, because the loop below asks the drawing for each exam up to this count.
        ASSERT_EQ(drawing.exam_count(), static_cast<int>(n));
        EXPECT_EQ(scene.sceneRect(), QRectF(0, 0, compare_width(), compare_height(int(n))));
        for (int e = 0; e < static_cast<int>(n); ++e) {
            const ComparedExam& want = ordered[static_cast<std::size_t>(e)];
            EXPECT_EQ(
                drawing.value_item(11, Site::B, {CompareLineKind::pd, e}).text().toStdString(),
                want.exam.taken_at.substr(3, 1))
                << n << " " << e;
            // The figures must begin with the date, the first ten characters of the time. This
            // also separates the exams of 2004 and 2024, which both have depth 4.
            const std::string figures = drawing.figures_item(e).text().toStdString();
            EXPECT_EQ(figures.rfind(want.exam.taken_at.substr(0, 10), 0), 0U) << figures;
            EXPECT_NE(figures.find("Sites probed: 1"), std::string::npos) << figures;
            EXPECT_EQ(drawing.diagnosis_item(e).text().toStdString(),
                      want.diagnosis ? "Diagnosis: " + perio_diagnosis_line(*want.diagnosis)
                                     : std::string("Diagnosis: none given"));
        }
        const int first = std::stoi(ordered.front().exam.taken_at.substr(3, 1));
        const int last = std::stoi(ordered.back().exam.taken_at.substr(3, 1));
        // A rise carries a plus sign, while zero and falls print as they are. With two to five
        // exams the earliest is 2008, giving 4 - 8 = -4; with six it is 2004, giving 4 - 4 = 0.
        const std::string change =
            last - first > 0 ? "+" + std::to_string(last - first) : std::to_string(last - first);
        EXPECT_EQ(
            drawing.value_item(11, Site::B, {CompareLineKind::pd_change, 0}).text().toStdString(),
            change)
            << n;
    }
    // The counts just outside the accepted range must be refused by the constructor itself.
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}}) {
        QGraphicsScene scene;
        const std::vector<ComparedExam> exams(n, ComparedExam{exam_at("2020-01-01 00:00:00"), {}});
        EXPECT_THROW(PerioCompareScene(scene, exams), std::invalid_argument) << n;
    }
}

TEST(PerioCompareScene, NothingIsDrawnOutsideTheDrawingEvenWithEveryToothDeep) {
    std::vector<ComparedExam> exams;
    for (const char* taken_at : {"2015-01-01 09:00:00", "2020-01-01 09:00:00"}) {
        perio::Exam exam = exam_at(taken_at);
        exam.examiner = "Dr Somebody With A Rather Long Name";
        for (perio::Tooth& tooth : exam.teeth) {
            for (perio::SiteValues& site : tooth.sites) {
                // Fills every site with two-character values, 12 and -9, and sets all three marks,
                // so that the cells are as full as this test can make them. The loop variables are
                // references; copies would leave the exam empty.
                site = {12, -9, true, true, true};
            }
        }
        exams.push_back({exam, std::nullopt});
    }
    QGraphicsScene scene;
    const PerioCompareScene drawing(scene, exams);
    // The bounding rectangle takes in all items of the scene, so a single text running over an
    // edge, such as the long examiner name, is enough to fail.
    EXPECT_TRUE(scene.sceneRect().contains(scene.itemsBoundingRect()))
        << scene.itemsBoundingRect().right() << " " << scene.sceneRect().right();
}

// Stage and grade get their word in front, while the extent is shown as it stands. Empty parts are
// left out together with their commas, so a case without stage, extent and grade is just its name.
// The time-order test builds its expected text with the same function, so the wording is pinned
// here.
TEST(PerioCompareScene, DiagnosisLineNamesCaseStageExtentAndGrade) {
    perio::Proposal periodontitis;
    periodontitis.case_text = "Periodontitis";
    periodontitis.stage = "III";
    periodontitis.extent = "molar/incisor pattern";
    periodontitis.grade = "C";
    perio::Proposal health;
    health.case_text = "Gingival health";
    EXPECT_EQ(perio_diagnosis_line(periodontitis),
              "Periodontitis, stage III, molar/incisor pattern, grade C");
    EXPECT_EQ(perio_diagnosis_line(health), "Gingival health");
}

}  // namespace
}  // namespace quorvel
