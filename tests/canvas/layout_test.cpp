/*
 * Checks where a dental chart puts its teeth and gum spaces, how window and chart are scaled to a
 * screen, what text an item shows, and which item a point hits. The layout tests pin centres and
 * the boxes around them; later tests index those boxes by key and hand them to the hit search or
 * the tooltip. The dentist's view is held both to fixed centres and to the standard view as its
 * mirror image. Where round numbers matter, as at zone edges and ties, boxes are made by hand. The
 * tests share helpers but no state, so their order is free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "canvas/layout.h"
#include "model/items.h"
#include "records.h"

namespace quorvel {
namespace {

using test_support::space;
using test_support::tooth;

// The published centres are rounded to two places.
constexpr double TWO_PLACES = 0.005;

// Indexes the standard view's records by key, the form that the hit search and the tooltip take.
// The builder's drawing order is not kept in the result, so a test about order has to read the
// builder's sequence itself. Two records with the same key would collapse into one here, the later
// replacing the earlier.
ItemGeometryMap fixed_geometry() {
    ItemGeometryMap map;
    for (const auto& [key, g] : build_item_geometry()) {
        map[key] = g;
    }
    return map;
}

// Both checks are non-fatal, so one call can report x and y together and the caller's loop goes
// on. A failure is reported at a line inside this helper, so the text passed in has to say which
// item and position was measured.
void expect_point(const Point& actual, double x, double y, const std::string& what) {
    EXPECT_NEAR(actual.x, x, TWO_PLACES) << what;
    EXPECT_NEAR(actual.y, y, TWO_PLACES) << what;
}

// The table can be checked by hand, because the chart is symmetrical about x 620 and y 442.5.
// Mirrored x values add up to 1240, as in 150.15 + 1089.85, and the upper and lower y of a
// position add up to 885, as in 233.70 + 651.30.
TEST(Layout, CentresOfAllFourArcs) {
    const struct {
        int position;
        Point upper_tooth, upper_space, lower_tooth, lower_space;
    } rows[] = {
        {1, {150.15, 233.70}, {150.15, 209.76}, {1089.85, 651.30}, {1089.85, 675.24}},
        {2, {184.11, 211.52}, {184.11, 177.22}, {1055.89, 673.48}, {1055.89, 707.78}},
        {8, {579.32, 135.50}, {579.32, 65.73}, {660.68, 749.50}, {660.68, 819.27}},
        {9, {660.68, 135.50}, {660.68, 65.73}, {579.32, 749.50}, {579.32, 819.27}},
        {16, {1089.85, 233.70}, {1089.85, 209.76}, {150.15, 651.30}, {150.15, 675.24}},
    };
    for (const auto& r : rows) {
        // The centre functions count positions from 0, while ItemRef and the keys count from 1.
        // Passing the position unchanged would shift each result one place along the arc.
        const int i = r.position - 1;
        const std::string at = "position " + std::to_string(r.position);
        expect_point(upper_tooth_center(i), r.upper_tooth.x, r.upper_tooth.y, "upper tooth " + at);
        expect_point(upper_space_center(i), r.upper_space.x, r.upper_space.y, "upper space " + at);
        expect_point(lower_tooth_center(i), r.lower_tooth.x, r.lower_tooth.y, "lower tooth " + at);
        expect_point(lower_space_center(i), r.lower_space.x, r.lower_space.y, "lower space " + at);

        // Here item_center chooses the arc from arch and kind and takes the position counted from
        // 1. Asking for the same four centres again shows that both routes agree.
        expect_point(item_center({Arch::upper, ItemKind::tooth, r.position}), r.upper_tooth.x,
                     r.upper_tooth.y, "item_center upper tooth " + at);
        expect_point(item_center({Arch::upper, ItemKind::space, r.position}), r.upper_space.x,
                     r.upper_space.y, "item_center upper space " + at);
        expect_point(item_center({Arch::lower, ItemKind::tooth, r.position}), r.lower_tooth.x,
                     r.lower_tooth.y, "item_center lower tooth " + at);
        expect_point(item_center({Arch::lower, ItemKind::space, r.position}), r.lower_space.x,
                     r.lower_space.y, "item_center lower space " + at);
    }
}

TEST(Layout, BoxesOfTheFirstUpperPosition) {
    const ItemGeometryMap map = fixed_geometry();
    const ItemGeometry& t = map.at("upper_tooth_1");
    // The box is 42 by 60 around the centre (150.15, 233.70), so the left edge is 150.15 - 21 =
    // 129.15 and the top is 233.70 - 30 = 203.70.
    EXPECT_NEAR(t.x1, 129.15, TWO_PLACES);
    EXPECT_NEAR(t.y1, 203.70, TWO_PLACES);
    EXPECT_NEAR(t.x2, 171.15, TWO_PLACES);
    EXPECT_NEAR(t.y2, 263.70, TWO_PLACES);
    EXPECT_EQ(t.item_type, "tooth");
    EXPECT_EQ(t.label, "U1");

    const ItemGeometry& s = map.at("upper_space_1");
    // The box is 38 by 22 around (150.15, 209.76). Its bottom at 220.76 lies below the tooth's top
    // at 203.70, so the two boxes overlap by 17.06 and the hit search needs a priority between the
    // kinds.
    EXPECT_NEAR(s.x1, 131.15, TWO_PLACES);
    EXPECT_NEAR(s.y1, 198.76, TWO_PLACES);
    EXPECT_NEAR(s.x2, 169.15, TWO_PLACES);
    EXPECT_NEAR(s.y2, 220.76, TWO_PLACES);
    EXPECT_EQ(s.item_type, "space");
    EXPECT_EQ(s.label, "UG1");
}

TEST(Layout, LowerArchRunsTheOtherWay) {
    // Lower position 1 sits under upper position 16, at the right end.
    EXPECT_DOUBLE_EQ(lower_tooth_center(0).x, upper_tooth_center(15).x);
    // Y grows downwards, so the larger value is the lower one on the screen.
    EXPECT_GT(lower_tooth_center(0).y, upper_tooth_center(15).y);
    // Starts at 1 because each step compares with its left-hand index i - 1, which still covers
    // all 16 centres. The strict comparisons also rule out two neighbours at the same x.
    for (int i = 1; i < 16; ++i) {
        EXPECT_GT(upper_tooth_center(i).x, upper_tooth_center(i - 1).x) << i;
        EXPECT_LT(lower_tooth_center(i).x, lower_tooth_center(i - 1).x) << i;
        // Gum spaces share their tooth's angle, further out from the arch centre.
        EXPECT_DOUBLE_EQ(upper_space_center(i).x, upper_tooth_center(i).x) << i;
        EXPECT_LT(upper_space_center(i).y, upper_tooth_center(i).y) << i;
        EXPECT_GT(lower_space_center(i).y, lower_tooth_center(i).y) << i;
    }
}

TEST(Layout, TheDentistsViewMirrorsTheLowerArchOnly) {
    // Each view's centres; the dentist's lower arch is the standard one's mirror
    // image about x 620.
    const struct {
        ChartView view;
        int position;
        Point lower_tooth, lower_space;
    } rows[] = {
        {ChartView::standard, 1, {1089.85, 651.30}, {1089.85, 675.24}},
        {ChartView::dentist, 1, {150.15, 651.30}, {150.15, 675.24}},
        {ChartView::dentist, 2, {184.11, 673.48}, {184.11, 707.78}},
        {ChartView::dentist, 8, {579.32, 749.50}, {579.32, 819.27}},
        {ChartView::dentist, 9, {660.68, 749.50}, {660.68, 819.27}},
        {ChartView::standard, 16, {150.15, 651.30}, {150.15, 675.24}},
        {ChartView::dentist, 16, {1089.85, 651.30}, {1089.85, 675.24}},
    };
    for (const auto& r : rows) {
        const std::string at =
            std::string(r.view == ChartView::dentist ? "dentist " : "standard ") +
            std::to_string(r.position);
        const int i = r.position - 1;
        expect_point(lower_tooth_center(i, r.view), r.lower_tooth.x, r.lower_tooth.y, at);
        expect_point(lower_space_center(i, r.view), r.lower_space.x, r.lower_space.y, at);
        expect_point(item_center({Arch::lower, ItemKind::tooth, r.position}, r.view),
                     r.lower_tooth.x, r.lower_tooth.y, "item_center " + at);
        expect_point(item_center({Arch::lower, ItemKind::space, r.position}, r.view),
                     r.lower_space.x, r.lower_space.y, "item_center " + at);
    }
    // Every lower item below the upper one of its position; the upper arch, the
    // keys, labels, types and the drawing order as in the standard view.
    const auto standard = build_item_geometry(ChartView::standard);
    const auto dentist = build_item_geometry(ChartView::dentist);
    // Fatal, unlike the checks in the loop, because the loop reads both sequences with the same
    // index.
    ASSERT_EQ(dentist.size(), standard.size());
    for (std::size_t n = 0; n < dentist.size(); ++n) {
        const auto& [key, g] = dentist[n];
        const auto& [standard_key, s] = standard[n];
        EXPECT_EQ(key, standard_key);
        EXPECT_EQ(g.label, s.label) << key;
        EXPECT_EQ(g.item_type, s.item_type) << key;
        // Each key from the builder has to parse back to an item, as the result is dereferenced
        // straight away. The arch read from it decides whether the box should be mirrored or
        // unchanged.
        const ItemRef item = *parse_item_key(key);
        // Mirroring swaps the edges, so the new left edge comes from the old right one. Lower
        // tooth 1 spans 1068.85 to 1110.85 in the standard view, and 1240 - 1110.85 = 129.15 is
        // its left edge in the dentist's view.
        const double mirrored_x1 = item.arch == Arch::upper ? s.x1 : 1240 - s.x2;
        EXPECT_NEAR(g.x1, mirrored_x1, 1e-9) << key;
        EXPECT_NEAR(g.x2 - g.x1, s.x2 - s.x1, 1e-9) << key;
        // The vertical edges take no part in the mirroring and must match exactly, whereas the x
        // checks allow for rounding in the subtraction.
        EXPECT_EQ(g.y1, s.y1) << key;
        EXPECT_EQ(g.y2, s.y2) << key;
        if (item.arch == Arch::lower) {
            // In this view lower position n stands under upper position n; in the standard view it
            // stands under 17 - n.
            EXPECT_NEAR(item_center(item, ChartView::dentist).x,
                        item_center({Arch::upper, item.kind, item.position}).x, 1e-9)
                << key;
        }
    }
}

// Each point is looked up in both maps. A lower item found at position p in one view must be 17 -
// p in the other, as with 2 and 15, while the upper arch gives the same answer twice. The last
// point is 40.68 from the two nearest gum-space centres, beyond their reach of 36, so it misses in
// both.
TEST(HitTest, TheDentistsViewFindsTheMirroredLowerItems) {
    ItemGeometryMap dentist;
    for (const auto& [key, g] : build_item_geometry(ChartView::dentist)) {
        dentist[key] = g;
    }
    const ItemGeometryMap standard = fixed_geometry();
    const struct {
        double x, y;
        const char* in_standard;
        const char* in_dentist;
    } cases[] = {
        // Above the centre: the gum space's zone reaches over the tooth's lower half.
        {150.15, 640, "lower_tooth_16", "lower_tooth_1"},
        {150.15, 675.24, "lower_space_16", "lower_space_1"},
        {1089.85, 640, "lower_tooth_1", "lower_tooth_16"},
        {579.32, 749.50, "lower_tooth_9", "lower_tooth_8"},
        {1040, 660, "lower_tooth_2", "lower_tooth_15"},
        {150, 240, "upper_tooth_1", "upper_tooth_1"},
        {620, 819.27, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A null key in the table stands for a miss. It has to become an empty optional before the
        // comparison, because building a std::string from a null pointer is undefined.
        const auto expect = [](const char* key) {
            return key ? std::optional<std::string>(key) : std::nullopt;
        };
        EXPECT_EQ(find_item_at(standard, c.x, c.y), expect(c.in_standard))
            << "(" << c.x << ", " << c.y << ")";
        EXPECT_EQ(find_item_at(dentist, c.x, c.y), expect(c.in_dentist))
            << "(" << c.x << ", " << c.y << ")";
    }
}

TEST(Layout, GeometryInDrawingOrderWithBoxSizesAndExtent) {
    const auto records = build_item_geometry();
    const auto& items = all_items();
    // Two arches of 16 positions, each with a tooth and a gum space, make 64. Both size checks are
    // fatal because the loop uses one index for records and items.
    ASSERT_EQ(records.size(), 64u);
    ASSERT_EQ(items.size(), records.size());
    // The starting values lie far outside the chart, so the first box replaces all four.
    double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
    for (std::size_t n = 0; n < records.size(); ++n) {
        const auto& [key, g] = records[n];
        EXPECT_EQ(key, item_key(items[n])) << n;
        EXPECT_EQ(g.label, item_label(items[n])) << key;
        const bool is_tooth = items[n].kind == ItemKind::tooth;
        EXPECT_EQ(g.item_type, is_tooth ? "tooth" : "space") << key;
        EXPECT_NEAR(g.x2 - g.x1, is_tooth ? 42 : 38, 1e-9) << key;
        EXPECT_NEAR(g.y2 - g.y1, is_tooth ? 60 : 22, 1e-9) << key;
        const Point c = item_center(items[n]);
        EXPECT_NEAR((g.x1 + g.x2) / 2, c.x, 1e-9) << key;
        EXPECT_NEAR((g.y1 + g.y2) / 2, c.y, 1e-9) << key;
        min_x = std::min(min_x, g.x1);
        max_x = std::max(max_x, g.x2);
        min_y = std::min(min_y, g.y1);
        max_y = std::max(max_y, g.y2);
    }
    // Different items set the limits. The end teeth give the x range, 150.15 - 21 and 1089.85 +
    // 21, while the gum spaces in the middle give the y range, 65.73 - 11 and 819.27 + 11.
    EXPECT_NEAR(min_x, 129.15, TWO_PLACES);
    EXPECT_NEAR(max_x, 1110.85, TWO_PLACES);
    EXPECT_NEAR(min_y, 54.73, TWO_PLACES);
    EXPECT_NEAR(max_y, 830.27, TWO_PLACES);
}

TEST(WindowFit, SmallScreensGetTheWholeWindowAndAScaledChart) {
    // A frame of 2-pixel borders under a 28-pixel title bar; a panel 330 wide and
    // a menu bar, with the paddings, 45 high.
    const ScreenSize frame{4, 32};
    const ScreenSize chrome{330, 45};
    const ScreenSize specified{1600, 980};
    const struct {
        ScreenSize available;
        ScreenSize window;
        double scale;
    } cases[] = {
        {{1280, 720}, {1276, 688}, (688.0 - 45) / CHART_EXTENT_H},
        {{1366, 768}, {1362, 736}, (736.0 - 45) / CHART_EXTENT_H},
        {{1024, 900}, {1020, 868}, (1020.0 - 330) / CHART_EXTENT_W},
        // Too narrow only: the height stays as specified.
        {{1500, 1200}, {1496, 980}, (1496.0 - 330) / CHART_EXTENT_W},
        {{1604, 1012}, {1600, 980}, 1},  // just fits, frame included
        {{1603, 1012}, {1599, 980}, 1},  // a pixel short: the canvas still holds the chart
        {{1920, 1080}, {1600, 980}, 1},
        {{3840, 2160}, {1600, 980}, 1},
    };
    for (const auto& c : cases) {
        // On each axis the window is the smaller of the specified size and the available size less
        // the frame. The canvas is what the chrome leaves of that, and the tighter axis sets the
        // scale. For 1280x720 the window is 1276x688 and the canvas 946x643, so height decides;
        // for 1024x900 the canvas is 690x823, so width decides.
        const WindowFit fit = fit_window(c.available, frame, chrome, specified);
        const std::string at =
            std::to_string(c.available.width) + "x" + std::to_string(c.available.height);
        EXPECT_EQ(fit.window.width, c.window.width) << at;
        EXPECT_EQ(fit.window.height, c.window.height) << at;
        EXPECT_DOUBLE_EQ(fit.scale, c.scale) << at;
    }
}

// The scale is the smaller of the two ratios of canvas to extent, capped at 1 and held at 0.05 or
// more, which also covers a canvas of zero or negative size. The row 1270 by 935 is what a 1600 by
// 980 window leaves after a panel of 330 and a bar of 45.
TEST(WindowFit, TheChartScaleIsExactlyOneWhereTheChartFits) {
    const struct {
        double width, height, scale;
    } cases[] = {
        {CHART_EXTENT_W, CHART_EXTENT_H, 1},
        {1270, 935, 1},
        {CHART_EXTENT_W / 2, CHART_EXTENT_H, 0.5},
        {CHART_EXTENT_W, CHART_EXTENT_H / 4, 0.25},
        {CHART_EXTENT_W - 1, 5000, (CHART_EXTENT_W - 1) / CHART_EXTENT_W},
        {0, 0, 0.05},  // a speck, never nothing or less
        {-10, 100, 0.05},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(chart_scale(c.width, c.height), c.scale) << c.width << "x" << c.height;
    }
    // Everything the chart draws lies inside the extent.
    for (const auto& [key, g] : build_item_geometry()) {
        // Only the right and bottom edges are compared, since the left and top limits are pinned
        // at 129.15 and 54.73 by the drawing-order test.
        EXPECT_LE(g.x2, CHART_EXTENT_W) << key;
        EXPECT_LE(g.y2, CHART_EXTENT_H) << key;
    }
}

// The second line is the status code, then " + " and the markers joined by slashes in the fixed
// order W, F, C, PoS, whatever order the flags were set in. W is both a status code and a marker,
// so a wobbly wisdom tooth reads "W + W".
TEST(ItemText, LabelStatusCodeAndMarkers) {
    Annotation all_flags = tooth("not_yet_erupted");
    all_flags.wobbly = all_flags.filled = all_flags.cavity = all_flags.painful = true;
    Annotation wobbly_wisdom = tooth("wisdom");
    wobbly_wisdom.wobbly = true;
    Annotation filled_cavity = tooth("permanent");
    filled_cavity.filled = filled_cavity.cavity = true;
    Annotation painful_only = tooth("milk");
    painful_only.painful = true;
    const Annotation space_tooth = space("tooth");
    const Annotation unknown = tooth("broken");

    const struct {
        const char* label;
        const Annotation* annotation;
        const char* text;
    } cases[] = {
        {"UG5", &space_tooth, "UG5\nT"},
        {"L7", &all_flags, "L7\nNYE + W/F/C/PoS"},
        {"U1", &wobbly_wisdom, "U1\nW + W"},
        {"U3", &filled_cavity, "U3\nP + F/C"},
        {"L2", &painful_only, "L2\nM + PoS"},
        {"U9", &unknown, "U9\nB"},
        {"LG12", nullptr, "LG12"},
    };
    for (const auto& c : cases) {
        // A null annotation means an unmarked item: the text then ends after the label, with no
        // line break behind it.
        EXPECT_EQ(item_text(c.label, c.annotation), c.text) << c.label;
    }
}

// Gum spaces win over teeth, so the centre of tooth 2 at (184, 212) belongs to space 1, whose zone
// reaches x 150.15 + 36 = 186.15 and y 209.76 + 24 = 233.76. At y 235 the point has left that zone
// and tooth 2 is found.
TEST(HitTest, FixedLayoutPoints) {
    const ItemGeometryMap map = fixed_geometry();
    const struct {
        double x, y;
        std::optional<std::string> key;
    } cases[] = {
        {150, 225, "upper_space_1"},  // inside tooth 1's ellipse, below space 1's rectangle
        {175, 215, "upper_space_1"},  // inside tooth 2's ellipse
        {150, 240, "upper_tooth_1"},
        {620, 65.73, std::nullopt},   // between spaces 8 and 9, 40.68
                                      // from each
        {184, 212, "upper_space_1"},  // centre of tooth 2's ellipse
        {184, 235, "upper_tooth_2"},
        {286, 145, "upper_space_4"},  // the 2-pixel strip over tooth
                                      // 4's zone
        {286, 146, "upper_tooth_4"},
        {620, 430, std::nullopt},
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_item_at(map, c.x, c.y), c.key) << "(" << c.x << ", " << c.y << ")";
    }
}

// Zones of neighbouring gum spaces overlap, so a corner of one box can lie in two zones and its
// own centre must be the nearer. The top right corner of space 1, (169.15, 198.76), is also in the
// zone of space 2, but lies about 22 from its own centre and about 26 from the other.
TEST(HitTest, PointsInsideADrawnGumSpaceFindIt) {
    const ItemGeometryMap map = fixed_geometry();
    for (const auto& [key, g] : map) {
        if (g.item_type != "space") {
            continue;
        }
        const double cx = (g.x1 + g.x2) / 2;
        const double cy = (g.y1 + g.y2) / 2;
        for (const Point& p : {Point{cx, cy}, Point{g.x1, g.y1}, Point{g.x2, g.y1},
                               Point{g.x1, g.y2}, Point{g.x2, g.y2}}) {
            EXPECT_EQ(find_item_at(map, p.x, p.y), key) << "(" << p.x << ", " << p.y << ")";
        }
    }
}

// Builds a box from its centre, so that zone edges fall on round numbers. The label stays empty; a
// test that reads it has to set it afterwards.
ItemGeometry box_at(double cx, double cy, double w, double h, const char* type) {
    return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, type, ""};
}

// On each axis the zone is the larger of the box and the minimum for its kind, and the edge itself
// counts as inside. For a gum space at 100 the half width is 36, so 136 hits and 136.01 misses.
TEST(HitTest, ZoneBoundsAreInclusiveAndAtLeastTheBox) {
    const struct {
        ItemGeometry g;
        double x, y;
        bool hit;
    } cases[] = {
        // Gum space: zone 72 by 48 around a 38 by 22 box.
        {box_at(100, 100, 38, 22, "space"), 136, 124, true},
        {box_at(100, 100, 38, 22, "space"), 64, 76, true},
        {box_at(100, 100, 38, 22, "space"), 136.01, 100, false},
        {box_at(100, 100, 38, 22, "space"), 100, 124.01, false},
        // Tooth: zone 52 by 60 around a 42 by 60 box.
        {box_at(100, 100, 42, 60, "tooth"), 126, 130, true},
        {box_at(100, 100, 42, 60, "tooth"), 74, 70, true},
        {box_at(100, 100, 42, 60, "tooth"), 126.01, 100, false},
        {box_at(100, 100, 42, 60, "tooth"), 100, 69.99, false},
        // A box larger than the minimum zone is its own zone.
        {box_at(100, 100, 100, 80, "space"), 150, 140, true},
        {box_at(100, 100, 100, 80, "space"), 150.01, 100, false},
        {box_at(100, 100, 80, 90, "tooth"), 140, 145, true},
        {box_at(100, 100, 80, 90, "tooth"), 100, 145.01, false},
    };
    for (const auto& c : cases) {
        // With a single box in the map, priority and distance play no part, and the result shows
        // only whether the zone holds the point.
        const ItemGeometryMap map = {{"k", c.g}};
        EXPECT_EQ(find_item_at(map, c.x, c.y).has_value(), c.hit)
            << c.g.item_type << " (" << c.x << ", " << c.y << ")";
    }
    EXPECT_EQ(find_item_at({}, 0, 0), std::nullopt);
}

TEST(HitTest, PriorityThenDistanceThenKeyOrder) {
    ItemGeometryMap map;
    // Equal distance from two gum spaces: "upper_space_10" sorts before "upper_space_9".
    map["upper_space_9"] = box_at(100, 100, 38, 22, "space");
    map["upper_space_10"] = box_at(140, 100, 38, 22, "space");
    EXPECT_EQ(find_item_at(map, 120, 100), "upper_space_10");
    // Off the tie the nearer centre decides.
    EXPECT_EQ(find_item_at(map, 119, 100), "upper_space_9");
    // From 121 the centres are 21 and 19 away, the reverse of 119, so key order no longer has a
    // say.
    EXPECT_EQ(find_item_at(map, 121, 100), "upper_space_10");

    // A tooth centred on the point loses to any gum space whose zone holds it.
    map["upper_tooth_9"] = box_at(160, 100, 42, 60, "tooth");
    // The zone of upper_space_10 ends at 140 + 36 = 176. It holds 160 and wins at distance 20 over
    // the tooth at distance 0, while 180 lies only in the tooth's zone, 134 to 186.
    EXPECT_EQ(find_item_at(map, 160, 100), "upper_space_10");
    // Beyond every gum-space zone the tooth is found.
    EXPECT_EQ(find_item_at(map, 180, 100), "upper_tooth_9");
}

// The expected order is label, status, the flags that are set, the note, then the FDI lines. A
// milk line appears at positions 4 and 13 but not at 1, 2, 14 or 16, so the rows cover both sides
// of that change.
TEST(Tooltip, LinesOfMarkedAndUnmarkedItems) {
    const ItemGeometryMap map = fixed_geometry();
    AnnotationMap annotations;
    Annotation milk = tooth("milk");
    milk.wobbly = true;
    milk.note = "loose since May";
    annotations.put("lower_tooth_4", milk);

    Annotation flagged = tooth("broken");
    flagged.wobbly = flagged.filled = flagged.cavity = flagged.painful = true;
    flagged.note = " \t  ";
    annotations.put("upper_tooth_16", flagged);

    Annotation padded_note = tooth("permanent");
    // The note is trimmed at its ends only and keeps its inner space. U+3000 is an ideographic
    // space that takes several bytes in UTF-8, so trimming byte by byte for ASCII blanks would
    // leave it behind.
    padded_note.note = "\n  chipped edge \u3000";
    annotations.put("upper_tooth_13", padded_note);

    annotations.put("lower_space_4", space("fulfilled"));

    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"lower_tooth_4",
         "L4\nStatus: Milk\nWobbly\nNote: loose since May\n"
         "FDI permanent: 45 - Lower right second premolar\n"
         "FDI milk: 85 - Lower right primary second molar"},
        {"upper_space_2", "UG2\nStatus: Unmarked\nGum space above permanent tooth 17"},
        // Blank note: no note line; positions 14 to 16 have no milk tooth.
        {"upper_tooth_16",
         "U16\nStatus: Broken\nWobbly\nFilled\nCavity\nPainful / Sensitive\n"
         "FDI permanent: 28 - Upper left third molar"},
        {"upper_tooth_13",
         "U13\nStatus: Permanent\nNote: chipped edge\n"
         "FDI permanent: 25 - Upper left second premolar\n"
         "FDI milk: 65 - Upper left primary second molar"},
        {"lower_space_4",
         "LG4\nStatus: Fulfilled\nGum space below permanent tooth 45\n"
         "Gum space below milk tooth 85"},
        {"lower_space_14", "LG14\nStatus: Unmarked\nGum space below permanent tooth 36"},
        {"upper_tooth_1", "U1\nStatus: Unmarked\nFDI permanent: 18 - Upper right third molar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tooltip_text(c.key, map, annotations), std::optional<std::string>(c.text))
            << c.key;
    }
}

TEST(Tooltip, KeyWithoutGeometryOrWithoutFdiCodes) {
    AnnotationMap annotations;
    annotations.put("upper_tooth_1", tooth("permanent"));
    // The geometry decides whether there is a tooltip at all: an annotated key gives nothing while
    // its box is absent from the map.
    EXPECT_EQ(tooltip_text("upper_tooth_1", {}, annotations), std::nullopt);
    EXPECT_EQ(tooltip_text("upper_tooth_17", fixed_geometry(), annotations), std::nullopt);

    // The label comes from the geometry; a key without FDI codes stops after the status.
    ItemGeometryMap labelled = {{"extra", box_at(10, 10, 42, 60, "tooth")}};
    // The helper leaves the label empty, so it is set here. The key has no annotation either,
    // which is why the status reads Unmarked.
    labelled["extra"].label = "X1";
    EXPECT_EQ(tooltip_text("extra", labelled, annotations),
              std::optional<std::string>("X1\nStatus: Unmarked"));
}

}  // namespace
}  // namespace quorvel
