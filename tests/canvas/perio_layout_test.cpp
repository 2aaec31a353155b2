/*
 * Pins down the geometry of the periodontal chart without drawing anything: where teeth, sites,
 * cells and graphs lie, and which value a point belongs to. Positions are checked mostly by
 * relations, such as order, containment and absence of overlap, so sizes may change while these
 * hold. The hit test is the exception, with fixed chart coordinates that have to be revised if
 * cells move. Going from cell to point and back to the cell ties the drawing side of the layout to
 * the input side.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "canvas/perio_layout.h"
#include "model/perio.h"

namespace quorvel {
namespace {

using perio::Field;
using perio::Site;

// Gives the row's index as text, to tell the cases apart in failure messages.
std::string row_name(PerioRow row) {
    return std::to_string(perio_row_index(row));
}

// The patient's right is at the left of the chart, so rows start with 18 or 48 and end with 28 or
// 38.
TEST(PerioLayout, TeethStandAsTheDentistFacesThePatient) {
    const struct {
        PerioRow row;
        std::array<int, 16> teeth;
        // The first and last site from the left.
        Site first, last;
    } rows[] = {
        {PerioRow::upper_facial,
         {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28},
         Site::DB,
         Site::DB},
        {PerioRow::upper_oral,
         {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28},
         Site::DL,
         Site::DL},
        {PerioRow::lower_oral,
         {48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38},
         Site::DL,
         Site::DL},
        {PerioRow::lower_facial,
         {48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38},
         Site::DB,
         Site::DB},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(perio_row_teeth(r.row), r.teeth) << row_name(r.row);
        // Sites are mirrored at the midline: distal comes first on the left half and last on the
        // right half, so both ends of a row are distal sites.
        EXPECT_EQ(perio_row_sites(r.teeth.front(), r.row).front(), r.first);
        EXPECT_EQ(perio_row_sites(r.teeth.back(), r.row).back(), r.last);
        // Every site of the row strictly right of the one before, the mesial
        // sites of 11 and 21 (or 41 and 31) meeting at the midline.
        double x = -1;
        for (const int fdi : r.teeth) {
            for (const Site site : perio_row_sites(fdi, r.row)) {
                // The way back from a site to its row must agree with the row that listed it.
                EXPECT_EQ(perio_row_of(fdi, site), r.row) << fdi;
                EXPECT_GT(perio_site_x(fdi, site), x) << fdi << " " << perio::site_index(site);
                x = perio_site_x(fdi, site);
            }
        }
    }
    // Rows top to bottom: upper facial, upper oral, lower oral, lower facial.
    double y = -1;
    // Each graph has to start below the end of the one before, so this checks their order and that
    // they do not overlap. The start of -1 lets the first graph begin at 0.
    for (const PerioRow row : ALL_PERIO_ROWS) {
        const PerioRect graph = perio_graph(row);
        EXPECT_GT(graph.y, y) << row_name(row);
        y = graph.bottom();
    }
}

TEST(PerioLayout, HitTestFindsTheCellUnderAPoint) {
    const struct {
        const char* what;
        double x, y;
        // Empty where the point belongs to no value that can be entered. A CAL cell is among
        // these, since the level is worked out from depth and margin.
        std::optional<PerioHit> hit;
    } cases[] = {
        {"upper facial, first site's depth", 75, 30, PerioHit{18, Site::DB, Field::pd}},
        {"upper facial, first site's margin", 94, 50, PerioHit{18, Site::DB, Field::rec}},
        {"upper facial, last site's depth", 1265, 30, PerioHit{28, Site::DB, Field::pd}},
        {"a cell's right edge is the next cell's", 96, 30, PerioHit{18, Site::B, Field::pd}},
        {"upper oral, first site's depth", 75, 345, PerioHit{18, Site::DL, Field::pd}},
        {"upper oral, last site's margin", 1265, 370, PerioHit{28, Site::DL, Field::rec}},
        {"lower oral, first site's depth", 75, 415, PerioHit{48, Site::DL, Field::pd}},
        {"lower oral, last site's margin", 1265, 440, PerioHit{38, Site::DL, Field::rec}},
        {"lower facial, first site's margin", 75, 750, PerioHit{48, Site::DB, Field::rec}},
        {"lower facial, last site's depth", 1265, 730, PerioHit{38, Site::DB, Field::pd}},
        {"mesial sites either side of the midline", 666, 30, PerioHit{11, Site::MB, Field::pd}},
        {"", 673, 30, PerioHit{21, Site::MB, Field::pd}},
        {"between 18 and 17", 145, 30, std::nullopt},
        {"between 11 and 21", 670, 30, std::nullopt},
        {"the row labels", 30, 30, std::nullopt},
        {"a CAL cell", 75, 385, std::nullopt},
        {"a graph", 500, 120, std::nullopt},
        {"a band of tooth codes", 500, 200, std::nullopt},
        {"between the arches", 75, 400, std::nullopt},
        {"left of the chart", -5, 30, std::nullopt},
        {"right of the chart", 1290, 30, std::nullopt},
        {"below the chart", 75, 800, std::nullopt},
    };
    // A cell includes its left edge but not its right: x = 94 is still 18 DB, while x = 96, where
    // that cell ends, is already 18 B. At the midline 666 and 673 hit the mesial sites of 11 and
    // 21, and 670 falls in the gap between them.
    for (const auto& c : cases) {
        EXPECT_EQ(perio_hit_test(c.x, c.y), c.hit) << c.what;
    }
}

TEST(PerioLayout, EveryCellLiesInsideTheChartAndIsFoundAtItsCentre) {
    std::vector<PerioRect> cells;
    for (const int fdi : perio::TOOTH_CODES) {
        for (const Site site : perio::ALL_SITES) {
            for (const PerioLine line : ALL_PERIO_LINES) {
                const PerioRect cell = perio_cell(fdi, site, line);
                EXPECT_GE(cell.x, 0);
                EXPECT_GE(cell.y, 0);
                EXPECT_LE(cell.right(), PERIO_CHART_W);
                EXPECT_LE(cell.bottom(), PERIO_CHART_H);
                cells.push_back(cell);
                // CAL cells take part in the bounds and overlap checks, but have no field the hit
                // test could return.
                if (line == PerioLine::cal) {
                    continue;
                }
                const PerioHit expected{fdi, site, line == PerioLine::pd ? Field::pd : Field::rec};
                EXPECT_EQ(perio_hit_test(cell.centre_x(), cell.centre_y()), expected)
                    << fdi << " " << perio::site_index(site);
            }
        }
    }
    // No two cells overlap.
    for (std::size_t a = 0; a < cells.size(); ++a) {
        // Starting after a compares each pair once and never a cell with itself.
        for (std::size_t b = a + 1; b < cells.size(); ++b) {
            // Two rectangles are apart if one ends before the other begins in either direction.
            // Equality is allowed, because neighbouring cells share an edge.
            const bool apart = cells[a].right() <= cells[b].x || cells[b].right() <= cells[a].x ||
                               cells[a].bottom() <= cells[b].y || cells[b].bottom() <= cells[a].y;
            // Stops at the first overlap; one misplaced row could otherwise report a great many
            // pairs.
            ASSERT_TRUE(apart) << a << " " << b;
        }
    }
    // Allows a width from 1240 to 1320, so small adjustments pass.
    EXPECT_NEAR(PERIO_CHART_W, 1280, 40);
}

// Scene y grows downward, so a sign of -1 means that the roots point up. On the upper facial row a
// recession of 2 mm therefore lies at the junction's y minus 2 * PERIO_MM_PX.
TEST(PerioLayout, GraphsRunTowardTheRootAwayFromTheirBand) {
    const struct {
        PerioRow row;
        double sign;  // of the change in y for a millimetre toward the root
    } rows[] = {
        {PerioRow::upper_facial, -1},
        {PerioRow::upper_oral, 1},
        {PerioRow::lower_oral, -1},
        {PerioRow::lower_facial, 1},
    };
    for (const auto& r : rows) {
        const double junction = perio_junction_y(r.row);
        EXPECT_DOUBLE_EQ(perio_graph_y(r.row, 0), junction) << row_name(r.row);
        // A recession of 2 mm lies 2 mm toward the root; a swelling above the
        // junction the other way.
        EXPECT_DOUBLE_EQ(perio_graph_y(r.row, 2), junction + r.sign * 2 * PERIO_MM_PX);
        EXPECT_DOUBLE_EQ(perio_graph_y(r.row, -2), junction - r.sign * 2 * PERIO_MM_PX);
        // The deepest values stay inside the graph.
        const PerioRect graph = perio_graph(r.row);
        // One value lies toward the root and one toward the crown. Which of them comes near the
        // top of the graph depends on the row's sign, so both are held against both edges.
        for (const double mm : {38.0, -9.0}) {
            EXPECT_GE(perio_graph_y(r.row, mm), graph.y) << mm;
            EXPECT_LE(perio_graph_y(r.row, mm), graph.bottom()) << mm;
        }
        // The band of the arch is on the crown side.
        const PerioRect band = perio_band(perio_row_is_upper(r.row));
        // With the roots up, the crowns and hence the band lie below the junction, at a larger y;
        // with the roots down it is the reverse.
        EXPECT_EQ(band.centre_y() > junction, r.sign < 0) << row_name(r.row);
    }
}

}  // namespace
}  // namespace quorvel
