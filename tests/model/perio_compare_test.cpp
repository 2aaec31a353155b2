/*
 * Checks how compare_exams lines up two to six exams: the order it puts them in, the values and
 * changes it gives for each site, and the sites it flags for a rise in CAL, which is the depth
 * plus the margin. The exams are built in memory from healthy_mouth, and probe then changes single
 * sites, so an expected change can be read off the numbers. Two tests share the mouth made by
 * three_exams and find their sites through row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/perio.h"
#include "model/perio_compare.h"
#include "model/perio_figures.h"

namespace quorvel::perio {
namespace {

using Mm = std::optional<int>;
constexpr std::nullopt_t NONE = std::nullopt;

// Every site probed at 2 mm with the margin 2 mm above the junction: CAL 0.
Exam healthy_mouth(std::int64_t id, const char* taken_at) {
    Exam exam;
    exam.id = id;
    exam.taken_at = taken_at;
    for (Tooth& tooth : exam.teeth)
        for (SiteValues& site : tooth.sites) {
            site.pd = 2;
            site.rec = -2;
        }
    return exam;
}

// Gives a reference into the exam passed in, so writes through it change that exam.
SiteValues& at(Exam& exam, int fdi, Site site) {
    return exam.tooth(fdi).sites[site_index(site)];
}

// Overwrites depth and margin only; the bleeding, suppuration and plaque flags and the tooth's own
// flags stay. NONE for either value leaves the site without a CAL.
void probe(Exam& exam, int fdi, Site site, Mm pd, Mm rec) {
    at(exam, fdi, site).pd = pd;
    at(exam, fdi, site).rec = rec;
}

// The reference returned points into the comparison, which must outlive it. A tooth and site
// without a row throw, so a test cannot go on with a wrong row.
const SiteComparison& row(const Comparison& comparison, int fdi, Site site) {
    for (const SiteComparison& r : comparison.sites)
        if (r.tooth == fdi && r.site == site)
            return r;
    throw std::out_of_range("no row");
}

// Three exams, given newest first: 2020, 2023, 2026.
std::vector<Exam> three_exams() {
    Exam first = healthy_mouth(1, "2020-03-02 09:00:00");
    Exam middle = healthy_mouth(2, "2023-03-02 09:00:00");
    Exam last = healthy_mouth(3, "2026-03-02 09:00:00");

    probe(last, 16, Site::DB, 3, -1);   // CAL 0 -> 2: flagged
    probe(last, 16, Site::B, 3, -2);    // CAL 0 -> 1
    probe(first, 16, Site::MB, 5, -2);  // CAL 3 -> 0: a fall
    probe(middle, 17, Site::DB, NONE, NONE);
    probe(last, 17, Site::DB, 6, 0);  // CAL 0 -> 6, the middle not probed
    probe(first, 17, Site::B, 4, 1);
    probe(last, 17, Site::B, NONE, NONE);  // not probed at the last
    probe(first, 15, Site::DB, 4, NONE);   // no margin at the first
    probe(middle, 15, Site::DB, 4, 0);
    probe(last, 15, Site::DB, 6, 0);
    probe(first, 15, Site::DL, 2, NONE);  // CAL 2 -> 4 with the first PD only
    probe(last, 15, Site::DL, 4, 0);
    last.tooth(14).missing = true;    // lost since, its old values kept
    middle.tooth(13).implant = true;  // an implant in the tooth's place
    last.tooth(13).implant = true;
    // CAL reads 0 in the first exam and 6 here, but the tooth became an implant in between, so no
    // change is expected. Tooth 26 below is an implant in all three exams and does get one.
    probe(last, 13, Site::DB, 6, 0);
    first.tooth(26).implant = middle.tooth(26).implant = last.tooth(26).implant = true;
    probe(last, 26, Site::MB, 5, 0);  // an implant's CAL 0 -> 5: flagged
    probe(last, 36, Site::ML, 3, 1);  // CAL 0 -> 4 at an oral site
    at(first, 36, Site::ML).bop = true;
    // This order is neither oldest first nor newest first, so the comparison has to sort: index 0
    // is 2026, 1 is 2020 and 2 is 2023.
    return {last, first, middle};
}

TEST(PerioCompare, ChangesAndFlagsBetweenTheFirstAndTheLast) {
    const Comparison comparison = compare_exams(three_exams());
    const struct {
        int tooth;
        Site site;
        std::vector<Mm> pd, cal;
        Mm pd_change, cal_change;
        bool flagged;
    } cases[] = {
        {16, Site::DB, {2, 2, 3}, {0, 0, 2}, 1, 2, true},
        {16, Site::B, {2, 2, 3}, {0, 0, 1}, 1, 1, false},
        {16, Site::MB, {5, 2, 2}, {3, 0, 0}, -3, -3, false},
        {17, Site::DB, {2, NONE, 6}, {0, NONE, 6}, 4, 6, true},
        {17, Site::B, {4, 2, NONE}, {5, 0, NONE}, NONE, NONE, false},
        {15, Site::DB, {4, 4, 6}, {NONE, 4, 6}, 2, NONE, false},
        {15, Site::DL, {2, 2, 4}, {NONE, 0, 4}, 2, NONE, false},
        {14, Site::DB, {2, 2, NONE}, {0, 0, NONE}, NONE, NONE, false},
        {13, Site::DB, {2, 2, 6}, {0, 0, 6}, NONE, NONE, false},
        {26, Site::MB, {2, 2, 5}, {0, 0, 5}, 3, 5, true},
        {36, Site::ML, {2, 2, 3}, {0, 0, 4}, 1, 4, true},
        {48, Site::DB, {2, 2, 2}, {0, 0, 0}, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tooth) + " " + std::string(site_code(c.site)));
        const SiteComparison& r = row(comparison, c.tooth, c.site);
        ASSERT_EQ(r.exams.size(), 3u);
        // Index i counts in time order, so 0 is the 2020 exam although it was given second.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.exams[i].values.pd, c.pd[i]) << "exam " << i;
            EXPECT_EQ(r.exams[i].cal, c.cal[i]) << "exam " << i;
        }
        EXPECT_EQ(r.pd_change, c.pd_change);
        EXPECT_EQ(r.cal_change, c.cal_change);
        EXPECT_EQ(r.cal_rise_flagged, c.flagged);
    }

    // The flagged list holds indexes into the rows and follows the row order, not the size of the
    // rise: 16 DB with a rise of 2 stands before 26 MB with 5.
    std::vector<std::string> flagged;
    for (const std::size_t i : comparison.flagged)
        flagged.push_back(std::to_string(comparison.sites[i].tooth) + " " +
                          std::string(site_code(comparison.sites[i].site)));
    EXPECT_EQ(flagged, (std::vector<std::string>{"17 DB", "16 DB", "26 MB", "36 ML"}));
}

TEST(PerioCompare, ExamsInTimeOrderWithTheirFigures) {
    const std::vector<Exam> given = three_exams();
    const Comparison comparison = compare_exams(given);
    EXPECT_EQ(comparison.exam_ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(comparison.taken_at,
              (std::vector<std::string>{"2020-03-02 09:00:00", "2023-03-02 09:00:00",
                                        "2026-03-02 09:00:00"}));
    EXPECT_EQ(comparison.figures,
              (std::vector<Figures>{figures(given[1]), figures(given[2]), figures(given[0])}));
    ASSERT_EQ(comparison.sites.size(), static_cast<std::size_t>(TEETH * SITES_PER_TOOTH));
    EXPECT_EQ(comparison.sites.front().tooth, 18);
    EXPECT_EQ(comparison.sites.front().site, Site::DB);
    EXPECT_EQ(comparison.sites.back().tooth, 38);
    EXPECT_EQ(comparison.sites.back().site, Site::ML);

    const SiteComparison& lost = row(comparison, 14, Site::B);
    EXPECT_FALSE(lost.exams[0].missing);
    EXPECT_TRUE(lost.exams[2].missing);
    EXPECT_EQ(lost.exams[2].values, SiteValues{}) << "a missing tooth shows no values";
    EXPECT_TRUE(row(comparison, 13, Site::B).exams[1].implant);
    EXPECT_TRUE(row(comparison, 36, Site::ML).exams[0].values.bop);
}

TEST(PerioCompare, TwoToSixExams) {
    const Exam exam = healthy_mouth(1, "2026-01-01 08:00:00");
    // The counts run past both limits, so 0, 1 and 7 must throw. Copies of one exam are enough
    // here, as repeated ids and times are no reason for a refusal.
    for (std::size_t count = 0; count <= 7; ++count) {
        const std::vector<Exam> exams(count, exam);
        if (count >= 2 && count <= 6) {
            EXPECT_EQ(compare_exams(exams).figures.size(), count);
        } else {
            EXPECT_THROW(compare_exams(exams), std::invalid_argument) << count;
        }
    }
}

TEST(PerioCompare, ExamsAtOneMomentKeepTheirOrder) {
    Exam a = healthy_mouth(7, "2026-01-01 08:00:00");
    Exam b = healthy_mouth(5, "2026-01-01 08:00:00");
    Exam earlier = healthy_mouth(9, "2025-01-01 08:00:00");
    // Exam 9 comes first by its time; 7 and 5 tie and stay as given, so the id does not break a
    // tie.
    EXPECT_EQ(compare_exams({a, b, earlier}).exam_ids, (std::vector<std::int64_t>{9, 7, 5}));
}

}  // namespace
}  // namespace quorvel::perio
