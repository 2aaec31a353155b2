#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/annotation.h"
#include "model/items.h"
#include "model/numbering.h"

namespace quorvel {

struct Point {
    double x = 0;
    double y = 0;
};

struct ItemGeometry {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    std::string item_type;  // "tooth" or "space"
    std::string label;
};

using ItemGeometryMap = std::map<std::string, ItemGeometry>;

// How the arches face the screen. In the standard view the lower arch runs the
// other way from the upper (lower position 1 at the right end, below upper 16);
// the dentist's view shows the mouth as the dentist faces the patient, so the
// lower arch is mirrored and each lower item stands below the upper item of its
// own side (lower position 1 below upper position 1).
enum class ChartView { standard, dentist };

inline constexpr Point UPPER_CENTER = {620, 285};
inline constexpr Point LOWER_CENTER = {620, 600};
inline constexpr double ARC_RADIUS_X = 500;
inline constexpr double TOOTH_RADIUS_Y = 150;
inline constexpr double SPACE_RADIUS_Y = 220;
inline constexpr double UPPER_START_DEG = 200;
inline constexpr double UPPER_END_DEG = 340;
inline constexpr double LOWER_START_DEG = 20;
inline constexpr double LOWER_END_DEG = 160;
inline constexpr double TOOTH_W = 42;
inline constexpr double TOOTH_H = 60;
inline constexpr double SPACE_W = 38;
inline constexpr double SPACE_H = 22;

// Centres by 0-based index (position minus 1). The upper arch is the same in
// every view.
Point upper_tooth_center(int index);
Point upper_space_center(int index);
Point lower_tooth_center(int index, ChartView view = ChartView::standard);
Point lower_space_center(int index, ChartView view = ChartView::standard);
Point item_center(const ItemRef& item, ChartView view = ChartView::standard);

ItemGeometry item_geometry_of(const ItemRef& item, ChartView view = ChartView::standard);

// All 64 records in drawing order (for each position the tooth then its gum
// space, upper arch first). The order is the same in every view.
std::vector<std::pair<std::string, ItemGeometry>> build_item_geometry(
    ChartView view = ChartView::standard);

// The item whose hit zone holds the point: gum spaces first, then the nearest
// centre, then the smaller key. Bounds are inclusive.
std::optional<std::string> find_item_at(const ItemGeometryMap& item_geometry, double x, double y);

// The part of the canvas the chart needs, from (0, 0): the items, and the captions
// with a margin beyond their ends.
inline constexpr double CHART_EXTENT_W = 1190;
inline constexpr double CHART_EXTENT_H = 855;

// The chart's scale on a canvas of the size: 1 where the whole chart fits, or as
// much less as it takes to fit.
double chart_scale(double canvas_w, double canvas_h);

struct ScreenSize {
    int width = 0;
    int height = 0;
};

struct WindowFit {
    ScreenSize window;  // without its frame
    double scale = 1;   // of the chart on the canvas
};

// The window on a screen whose free area is `available`: `specified` where that
// fits with the window's frame, else, in each direction that does not fit, the
// free area less the frame. The canvas is the window less `chrome` (the panel, the
// menu bar and the paddings), and the chart is scaled to it.
WindowFit fit_window(ScreenSize available, ScreenSize frame, ScreenSize chrome,
                     ScreenSize specified);

// Text drawn on an item: the label, and for a marked item a second line with the
// short status code and the markers of its set flags ("P + F/C").
std::string item_text(const std::string& label, const Annotation* annotation);

// The tooltip's lines joined by "\n", its tooth codes in the numbering system;
// none when the key has no geometry.
std::optional<std::string> tooltip_text(const std::string& item_key,
                                        const ItemGeometryMap& item_geometry,
                                        const AnnotationMap& annotations,
                                        ToothNumbering numbering = ToothNumbering::fdi);

}  // namespace quorvel
