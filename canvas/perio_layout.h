#pragma once

// Where each part of a periodontal exam is drawn, in chart pixels at scale 1.0.
// Plain geometry shared by the screen and the page. The picture is of a mouth
// as the dentist faces it (18 and 48 at the left end) and is never mirrored,
// whatever the layout direction of the window.
//
// From the top: the note on REC, then the upper arch (its facial row, the band
// of tooth codes, its oral row), then the lower arch (its oral row, its band,
// its facial row). Each row has three lines of numbers (PD, REC, CAL), a strip
// of dots (bleeding, suppuration, plaque) and a graph; the graphs of one arch
// face each other across its band, as crowns do, so toward the root is up in
// a row above its band and down in a row below it.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "model/perio.h"

namespace quorvel {

struct PerioRect {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
    double centre_x() const { return x + w / 2; }
    double centre_y() const { return y + h / 2; }
    // Left and top edges inside, right and bottom outside, so that cells
    // side by side never both hold a point.
    bool contains(double px, double py) const {
        return px >= x && px < x + w && py >= y && py < y + h;
    }
    bool operator==(const PerioRect& o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h;
    }
};

// The four rows in drawing order, top to bottom.
enum class PerioRow { upper_facial, upper_oral, lower_oral, lower_facial };
inline constexpr std::array<PerioRow, 4> ALL_PERIO_ROWS = {
    PerioRow::upper_facial, PerioRow::upper_oral, PerioRow::lower_oral, PerioRow::lower_facial};
inline constexpr int perio_row_index(PerioRow row) {
    return static_cast<int>(row);
}

// The three lines of numbers of a row, top to bottom.
enum class PerioLine { pd, rec, cal };
inline constexpr std::array<PerioLine, 3> ALL_PERIO_LINES = {PerioLine::pd, PerioLine::rec,
                                                             PerioLine::cal};
// "PD", "REC", "CAL".
const char* perio_line_label(PerioLine line);

inline constexpr double PERIO_CHART_W = 1280;
inline constexpr double PERIO_CHART_H = 784;
inline constexpr double PERIO_MARGIN = 10;
inline constexpr double PERIO_LABEL_W = 60;  // the row labels left of the teeth
inline constexpr double PERIO_TOOTH_W = 75;
inline constexpr double PERIO_CELL_W = 23;  // three a tooth, a gap at each end
inline constexpr double PERIO_NUMBER_H = 16;
inline constexpr double PERIO_DOT_H = 12;
inline constexpr double PERIO_GRAPH_H = 96;
inline constexpr double PERIO_BAND_H = 52;
inline constexpr double PERIO_MM_PX = 4;  // the graphs' scale
// The graph's crown side reaches this far beyond the junction, which leaves
// room for a margin of up to 8 mm above it; larger values are drawn at the edge.
inline constexpr double PERIO_GRAPH_CROWN_MM = 8;

inline constexpr const char* PERIO_REC_NOTE =
    "REC: the gingival margin below the cemento-enamel junction, in mm "
    "(negative: above it). CAL = PD + REC.";

// The FDI codes of a row from left to right.
std::array<int, 16> perio_row_teeth(PerioRow row);
// The row a site of a tooth is drawn in.
PerioRow perio_row_of(int fdi, perio::Site site);
// The sites of a tooth in a row from left to right: distal on the side away
// from the midline.
std::array<perio::Site, 3> perio_row_sites(int fdi, PerioRow row);
bool perio_row_is_upper(PerioRow row);
// Whether the row's root side is up on screen.
bool perio_root_up(PerioRow row);
// "Buccal", "Palatal", "Lingual", "Buccal".
const char* perio_row_label(PerioRow row);

// The column of a tooth, 0 at the left of its arch; std::out_of_range for a
// code that is no permanent tooth.
int perio_column(int fdi);
// The tooth's column over its whole arch: both rows and its band.
PerioRect perio_tooth_column(int fdi);
// The band between an arch's rows where its code and grades stand.
PerioRect perio_tooth_band(int fdi);
PerioRect perio_band(bool upper);  // the whole width of an arch's band

// One number's cell.
PerioRect perio_cell(int fdi, perio::Site site, PerioLine line);
// The strip of one site's dots, and the graph of a row over the whole width.
PerioRect perio_dot_cell(int fdi, perio::Site site);
PerioRect perio_graph(PerioRow row);
PerioRect perio_line_band(PerioRow row, PerioLine line);  // a line of numbers, labels included
double perio_site_x(int fdi, perio::Site site);           // the centre of its cells
double perio_junction_y(PerioRow row);
// The height of a point `mm` from the junction toward the root, kept inside
// the graph.
double perio_graph_y(PerioRow row, double mm);

// What a point of the chart is on: a site's depth or margin cell.
struct PerioHit {
    int tooth = 0;
    perio::Site site = perio::Site::DB;
    perio::Field field = perio::Field::pd;  // pd or rec
    bool operator==(const PerioHit& o) const {
        return tooth == o.tooth && site == o.site && field == o.field;
    }
};
std::optional<PerioHit> perio_hit_test(double x, double y);

}  // namespace quorvel
