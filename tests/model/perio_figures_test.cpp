/*
 * Checks the figures computed from an exam and the text lines printed from them. Small builders
 * fill in an exam, and a table pairs each builder with figures and lines reckoned by hand. The
 * loop runs figures() on a fresh exam and figure_lines() on the result, so one case covers both
 * stages. The second test skips the exam and sets two figures directly, to pin down how the text
 * rounds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/perio_figures.h"

namespace quorvel::perio {
namespace {

SiteValues& at(Exam& exam, int fdi, Site site) {
    return exam.tooth(fdi).sites[site_index(site)];
}

// Four teeth missing (one with a stale depth left on it), 36 an implant.
Exam small_exam() {
    Exam exam;
    for (const int fdi : {18, 28, 38, 48})
        exam.tooth(fdi).missing = true;
    // The stale depth must not count: with it there would be nine probed sites, a mean PD of 38 /
    // 9 and a second site of 6 mm or more.
    at(exam, 18, Site::DB).pd = 9;
    // Listed in site_index order, so DB gets 3, B 5 and MB 6; with the margins below, CAL is 4, 5
    // and 8 there. The other three sites get no margin and count only towards depth.
    const int depths[] = {3, 5, 6, 2, 4, 3};
    for (const Site site : ALL_SITES)
        at(exam, 16, site).pd = depths[site_index(site)];
    at(exam, 16, Site::DB).rec = 1;
    at(exam, 16, Site::B).rec = 0;
    at(exam, 16, Site::MB).rec = 2;
    at(exam, 16, Site::B).bop = true;
    at(exam, 16, Site::MB).bop = true;
    at(exam, 16, Site::DB).plq = true;
    exam.tooth(36).implant = true;
    at(exam, 36, Site::DB) = SiteValues{4, 1, true, false, false};
    at(exam, 11, Site::B).pd = 2;
    at(exam, 11, Site::B).plq = true;
    at(exam, 21, Site::B).bop = true;  // bleeding without a depth is no probed site
    return exam;
}

Exam depths_without_margins() {
    Exam exam;
    for (const Site site : ALL_SITES)
        at(exam, 21, site).pd = 3;
    return exam;
}

Exam deep_pockets_and_swelling() {
    Exam exam;
    // Entered as 26, 16, 41, while the expected list runs 16, 26, 41: teeth come out in chart
    // order, not in order of entry.
    at(exam, 26, Site::DB).pd = 5;
    at(exam, 16, Site::ML).pd = 7;
    at(exam, 41, Site::L).pd = 5;
    at(exam, 11, Site::DB) = SiteValues{2, -3, false, false, false};
    at(exam, 11, Site::B) = SiteValues{1, -1, false, false, false};
    return exam;
}

TEST(PerioFigures, HandComputed) {
    const struct {
        const char* name;
        std::function<Exam()> exam;
        ToothNumbering numbering;
        Figures expected;
        std::vector<std::string> lines;
    } cases[] = {
        {"an empty exam",
         [] { return Exam{}; },
         ToothNumbering::fdi,
         Figures{32, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, {}},
         {"Teeth present: 32", "Implants: 0", "Sites probed: 0", "Mean PD: -", "Mean CAL: -",
          "Bleeding on probing: -", "Plaque: -", "Sites PD >= 4 mm: 0", "Sites PD >= 5 mm: 0",
          "Sites PD >= 6 mm: 0", "Teeth with PD >= 5 mm: -"}},
        // PD 29 over 8 sites; CAL 4 + 5 + 8 + 5 over 4; bleeding 3 of 8, plaque 2 of 8.
        {"missing teeth and an implant",
         small_exam,
         ToothNumbering::universal,
         Figures{27, 1, 8, 3.625, 5.5, 37.5, 25.0, 4, 2, 1, {16}},
         {"Teeth present: 27", "Implants: 1", "Sites probed: 8", "Mean PD: 3.6 mm",
          "Mean CAL: 5.5 mm", "Bleeding on probing: 38 %", "Plaque: 25 %", "Sites PD >= 4 mm: 4",
          "Sites PD >= 5 mm: 2", "Sites PD >= 6 mm: 1", "Teeth with PD >= 5 mm: 3"}},
        {"depths without margins give no CAL",
         depths_without_margins,
         ToothNumbering::fdi,
         Figures{32, 0, 6, 3.0, std::nullopt, 0.0, 0.0, 0, 0, 0, {}},
         {"Teeth present: 32", "Implants: 0", "Sites probed: 6", "Mean PD: 3.0 mm", "Mean CAL: -",
          "Bleeding on probing: 0 %", "Plaque: 0 %", "Sites PD >= 4 mm: 0", "Sites PD >= 5 mm: 0",
          "Sites PD >= 6 mm: 0", "Teeth with PD >= 5 mm: -"}},
        // CAL -1 and 0: a margin above the junction.
        {"deep pockets in chart order, a swollen margin",
         deep_pockets_and_swelling,
         ToothNumbering::palmer,
         Figures{32, 0, 5, 4.0, -0.5, 0.0, 0.0, 3, 3, 1, {16, 26, 41}},
         {"Teeth present: 32", "Implants: 0", "Sites probed: 5", "Mean PD: 4.0 mm",
          "Mean CAL: -0.5 mm", "Bleeding on probing: 0 %", "Plaque: 0 %", "Sites PD >= 4 mm: 3",
          "Sites PD >= 5 mm: 3", "Sites PD >= 6 mm: 1", "Teeth with PD >= 5 mm: UR6, UL6, LR1"}},
    };
    for (const auto& c : cases) {
        const Figures got = figures(c.exam());
        EXPECT_EQ(got.teeth_present, c.expected.teeth_present) << c.name;
        EXPECT_EQ(got.implants_present, c.expected.implants_present) << c.name;
        EXPECT_EQ(got.sites_probed, c.expected.sites_probed) << c.name;
        // Means and percentages are compared exactly, which works because the expected ones, such
        // as 29 / 8 = 3.625, have exact binary forms.
        EXPECT_EQ(got.mean_pd, c.expected.mean_pd) << c.name;
        EXPECT_EQ(got.mean_cal, c.expected.mean_cal) << c.name;
        EXPECT_EQ(got.bleeding_pct, c.expected.bleeding_pct) << c.name;
        EXPECT_EQ(got.plaque_pct, c.expected.plaque_pct) << c.name;
        EXPECT_EQ(got.teeth_pd5, c.expected.teeth_pd5) << c.name;
        // The three counts of sites by depth have no check of their own, so a mismatch there shows
        // up here and in the lines.
        EXPECT_TRUE(got == c.expected) << c.name;
        EXPECT_EQ(figure_lines(got, c.numbering), c.lines) << c.name;
    }
}

TEST(PerioFigures, LinesRoundHalvesUp) {
    // 2.25 and 12.5 are exact ties in binary, which rounding half to even would print as 2.2 and
    // 12; the text must say 2.3 and 13. As -1.25 becomes -1.3, a half moves away from zero.
    Figures f;
    const struct {
        double mean, percent;
        const char *mean_text, *percent_text;
    } cases[] = {
        {2.25, 12.5, "2.3 mm", "13 %"},         {2.95, 99.5, "3.0 mm", "100 %"},
        {9.0 / 4, 100.0 / 3, "2.3 mm", "33 %"}, {2.0 / 3, 200.0 / 3, "0.7 mm", "67 %"},
        {-1.25, 0.4, "-1.3 mm", "0 %"},
    };
    for (const auto& c : cases) {
        f.mean_pd = c.mean;
        f.bleeding_pct = c.percent;
        const std::vector<std::string> lines = figure_lines(f, ToothNumbering::fdi);
        // Lines are picked by position: mean PD is the fourth and bleeding the sixth, as in the
        // lists of the test above.
        EXPECT_EQ(lines[3], std::string("Mean PD: ") + c.mean_text);
        EXPECT_EQ(lines[5], std::string("Bleeding on probing: ") + c.percent_text);
    }
}

}  // namespace
}  // namespace quorvel::perio
