/*
 * Computes where the chart's items lie and what they say, without drawing anything. Centres are
 * points on ellipses, one for each arch and kind; item_geometry_of puts a box around a centre, and
 * build_item_geometry lists the boxes in drawing order. A map of such boxes feeds find_item_at,
 * which turns a point into an item key, and tooltip_text, which turns a key into text. chart_scale
 * and fit_window work out how far the chart must shrink on a small canvas. No state is kept here,
 * so the caller must pass geometry built for the view on show.
 */
#include "canvas/layout.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <tuple>

#include "model/fdi.h"
#include "model/statuses.h"
#include "model/text.h"

namespace quorvel {

namespace {

constexpr double PI = 3.14159265358979323846;

// Hit zones are larger than the drawn shapes so small items stay easy to hit.
constexpr double SPACE_ZONE_HALF_W = 36;
constexpr double SPACE_ZONE_HALF_H = 24;
// A drawn tooth is 42 by 60 and its zone 52 by 60, so it gains room only sideways. A gum space of
// 38 by 22 grows to 72 by 48.
constexpr double TOOTH_ZONE_HALF_W = 26;
constexpr double TOOTH_ZONE_HALF_H = 30;

// Index i of `count` items spread evenly from start_deg to end_deg. The quotient
// is taken first so the angles come out exactly as the layout table gives them.
Point arc_point(Point center, double ry, double start_deg, double end_deg, int index, int count) {
    // The count must be at least 2, or this divides by zero. Index 3 of 16 gives 3 / 15 = 0.2,
    // which from 200 to 340 degrees is 228.
    const double fraction = static_cast<double>(index) / static_cast<double>(count - 1);
    const double angle = start_deg + (end_deg - start_deg) * fraction;
    const double radians = angle * (PI / 180.0);
    // Screen y grows downwards, so the upper arch's angles, with their negative sines, lie above
    // its centre and the lower arch's lie below.
    return {center.x + ARC_RADIUS_X * std::cos(radians), center.y + ry * std::sin(radians)};
}

// Mirrored about the arch's vertical axis, so that the dentist's view is the
// standard one's exact mirror image.
Point in_view(Point p, Point center, ChartView view) {
    // With the axis at 620, an x of 1090 becomes 1240 - 1090 = 150; y is untouched.
    if (view == ChartView::dentist) {
        p.x = 2 * center.x - p.x;
    }
    return p;
}

bool is_space(const ItemGeometry& g) {
    return g.item_type == SPACE;
}

}  // namespace

Point upper_tooth_center(int index) {
    return arc_point(UPPER_CENTER, TOOTH_RADIUS_Y, UPPER_START_DEG, UPPER_END_DEG, index,
                     UPPER_TOOTH_COUNT);
}

Point upper_space_center(int index) {
    return arc_point(UPPER_CENTER, SPACE_RADIUS_Y, UPPER_START_DEG, UPPER_END_DEG, index,
                     UPPER_TOOTH_COUNT);
}

Point lower_tooth_center(int index, ChartView view) {
    return in_view(arc_point(LOWER_CENTER, TOOTH_RADIUS_Y, LOWER_START_DEG, LOWER_END_DEG, index,
                             LOWER_TOOTH_COUNT),
                   LOWER_CENTER, view);
}

Point lower_space_center(int index, ChartView view) {
    return in_view(arc_point(LOWER_CENTER, SPACE_RADIUS_Y, LOWER_START_DEG, LOWER_END_DEG, index,
                             LOWER_TOOTH_COUNT),
                   LOWER_CENTER, view);
}

Point item_center(const ItemRef& item, ChartView view) {
    // Positions count from 1, while the arc functions take an index from 0.
    const int index = item.position - 1;
    const bool tooth = item.kind == ItemKind::tooth;
    if (item.arch == Arch::upper) {
        // The view is not passed on here, as the upper arch is the same in both.
        return tooth ? upper_tooth_center(index) : upper_space_center(index);
    }
    return tooth ? lower_tooth_center(index, view) : lower_space_center(index, view);
}

ItemGeometry item_geometry_of(const ItemRef& item, ChartView view) {
    const Point c = item_center(item, view);
    const bool tooth = item.kind == ItemKind::tooth;
    const double w = tooth ? TOOTH_W : SPACE_W;
    const double h = tooth ? TOOTH_H : SPACE_H;
    ItemGeometry g;
    g.x1 = c.x - w / 2;
    g.y1 = c.y - h / 2;
    g.x2 = c.x + w / 2;
    g.y2 = c.y + h / 2;
    g.item_type = item_type_name(item.kind);
    g.label = item_label(item);
    return g;
}

// Returned as a vector because the order matters for drawing; an ItemGeometryMap would sort the
// records by key instead.
std::vector<std::pair<std::string, ItemGeometry>> build_item_geometry(ChartView view) {
    std::vector<std::pair<std::string, ItemGeometry>> out;
    out.reserve(all_items().size());
    for (const ItemRef& item : all_items()) {
        out.emplace_back(item_key(item), item_geometry_of(item, view));
    }
    return out;
}

std::optional<std::string> find_item_at(const ItemGeometryMap& item_geometry, double x, double y) {
    // (priority, squared distance, key): gum spaces win over teeth wherever zones
    // overlap, so a small space lying over a tooth's edge stays reachable.
    using SortKey = std::tuple<int, double, std::string_view>;
    // The key is a view into the map's own string, which spares a copy per candidate; the winner
    // is copied on return, so the result does not depend on the map's lifetime.
    std::optional<SortKey> best;
    for (const auto& [key, g] : item_geometry) {
        const bool space = is_space(g);
        // The zone is never smaller than the drawn box, even if the shape sizes are raised above
        // the zone constants.
        const double half_w =
            std::max((g.x2 - g.x1) / 2, space ? SPACE_ZONE_HALF_W : TOOTH_ZONE_HALF_W);
        const double half_h =
            std::max((g.y2 - g.y1) / 2, space ? SPACE_ZONE_HALF_H : TOOTH_ZONE_HALF_H);
        const double dx = x - (g.x1 + g.x2) / 2;
        const double dy = y - (g.y1 + g.y2) / 2;
        if (std::abs(dx) > half_w || std::abs(dy) > half_h) {
            continue;
        }
        // Tuples compare from left to right, so distance counts only between items of one kind. A
        // gum space 10 and 20 away gives (0, 500) and beats a tooth 5 and 5 away with (1, 50).
        // Squared distances order the same as real ones and need no root.
        const SortKey candidate{space ? 0 : 1, dx * dx + dy * dy, key};
        if (!best || candidate < *best) {
            best = candidate;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return std::string(std::get<2>(*best));
}

double chart_scale(double canvas_w, double canvas_h) {
    if (canvas_w >= CHART_EXTENT_W && canvas_h >= CHART_EXTENT_H) {
        return 1;  // exactly: the chart at its size gets no transform at all
    }
    // A canvas squeezed to nothing still draws the chart, if only as a speck.
    constexpr double SMALLEST = 0.05;
    // The smaller ratio wins so that both directions fit: a canvas of 595 by 684 gives 0.5 and
    // 0.8, hence 0.5.
    return std::max(SMALLEST,
                    std::min({1.0, canvas_w / CHART_EXTENT_W, canvas_h / CHART_EXTENT_H}));
}

WindowFit fit_window(ScreenSize available, ScreenSize frame, ScreenSize chrome,
                     ScreenSize specified) {
    // With 1000 pixels free and a frame of 16, a wanted 1200 becomes 984 while a wanted 900 stays.
    // The floor of 1 keeps the size positive when the frame takes up all the room.
    const auto fitted = [](int free, int frame_part, int wanted) {
        return std::max(1, std::min(wanted, free - frame_part));
    };
    WindowFit fit;
    fit.window = {fitted(available.width, frame.width, specified.width),
                  fitted(available.height, frame.height, specified.height)};
    // The chrome may be larger than the window and make these sizes negative; chart_scale then
    // returns its smallest scale.
    fit.scale = chart_scale(fit.window.width - chrome.width, fit.window.height - chrome.height);
    return fit;
}

std::string item_text(const std::string& label, const Annotation* annotation) {
    if (annotation == nullptr) {
        return label;
    }
    std::string text = label + "\n" + get_short_status_text(annotation->status);
    std::string markers;
    for (const ConditionFlag& flag : CONDITION_FLAGS) {
        // Each table entry holds a pointer to a flag member of Annotation, so the order of
        // CONDITION_FLAGS sets the order of the markers here and of the lines in tooltip_text.
        if (annotation->*flag.member) {
            if (!markers.empty()) {
                markers += '/';
            }
            markers += flag.marker;
        }
    }
    // The plus sign belongs to the markers as a group, so an item with no flag set ends at its
    // status code.
    if (!markers.empty()) {
        text += " + " + markers;
    }
    return text;
}

std::optional<std::string> tooltip_text(const std::string& item_key,
                                        const ItemGeometryMap& item_geometry,
                                        const AnnotationMap& annotations,
                                        ToothNumbering numbering) {
    const auto it = item_geometry.find(item_key);
    if (it == item_geometry.end()) {
        return std::nullopt;
    }
    const ItemGeometry& g = it->second;
    std::string text = g.label;
    const auto add_line = [&text](const std::string& line) {
        text += '\n';
        text += line;
    };

    if (const Annotation* a = annotations.find(item_key)) {
        add_line("Status: " + status_display_name(a->status));
        for (const ConditionFlag& flag : CONDITION_FLAGS) {
            if (a->*flag.member) {
                add_line(flag.tooltip_line);
            }
        }
        const std::string note = trim(a->note);
        // A note that trims to nothing adds no line.
        if (!note.empty()) {
            add_line("Note: " + note);
        }
    } else {
        add_line("Status: Unmarked");
    }

    // An item without FDI data keeps just the lines gathered so far.
    if (const auto fdi = get_fdi_info(item_key)) {
        const std::string perm = permanent_code_text(fdi->perm_code, numbering);
        // The empty string is never shown, as both milk lines below test primary_code again.
        const std::string milk =
            fdi->primary_code ? primary_code_text(*fdi->primary_code, numbering) : std::string();
        if (is_space(g)) {
            add_line("Gum space " + fdi->gum_word + " permanent tooth " + perm);
            if (fdi->primary_code) {
                add_line("Gum space " + fdi->gum_word + " milk tooth " + milk);
            }
        } else {
            const std::string system = numbering_name(numbering);
            add_line(system + " permanent: " + perm + " - " + fdi->perm_name);
            if (fdi->primary_code) {
                add_line(system + " milk: " + milk + " - " +
                         fdi->primary_name.value_or(std::string()));
            }
        }
    }
    return text;
}

}  // namespace quorvel
