/*
 * Turns a tooth, site, row or line into a rectangle or coordinate of the chart, and a point back
 * into the number cell under it. The private helpers find heights step by step, from the arch to a
 * row's block to the numbers, dots or graph inside it, and the public functions join such a height
 * to a column taken from the tooth code. A row above its band is stacked numbers, dots, graph;
 * below the band the order is reversed, and perio_root_up makes that choice. No state is kept, and
 * the hit test asks the same perio_cell that places the numbers.
 */
#include "canvas/perio_layout.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel {

using perio::Site;

namespace {

constexpr double NOTE_H = 26;
constexpr double ARCH_GAP = 20;
// 3 * 16 + 12 + 96 = 156, which makes an arch 2 * 156 + 52 = 364 high.
constexpr double BLOCK_H = 3 * PERIO_NUMBER_H + PERIO_DOT_H + PERIO_GRAPH_H;
constexpr double ARCH_H = 2 * BLOCK_H + PERIO_BAND_H;
constexpr double TEETH_LEFT = PERIO_MARGIN + PERIO_LABEL_W;
// (75 - 3 * 23) / 2 leaves 3 px free on each side of a tooth's three cells.
constexpr double CELL_INSET = (PERIO_TOOTH_W - 3 * PERIO_CELL_W) / 2;

// These are sums of whole numbers, which a double holds exactly, so == is reliable: 70 + 16 * 75 +
// 10 = 1280. Changing one size without the chart's total stops the build.
static_assert(TEETH_LEFT + 16 * PERIO_TOOTH_W + PERIO_MARGIN == PERIO_CHART_W);
static_assert(NOTE_H + 2 * ARCH_H + ARCH_GAP + PERIO_MARGIN == PERIO_CHART_H);

double arch_top(bool upper) {
    return upper ? NOTE_H : NOTE_H + ARCH_H + ARCH_GAP;
}

// The upper arch starts at 26, so its rows start at 26 and 26 + 156 + 52 = 234; the lower arch
// starts at 410 and its rows at 410 and 618.
double block_top(PerioRow row) {
    const double top = arch_top(perio_row_is_upper(row));
    return perio_root_up(row) ? top : top + BLOCK_H + PERIO_BAND_H;
}

double numbers_top(PerioRow row) {
    const double top = block_top(row);
    return perio_root_up(row) ? top : top + PERIO_GRAPH_H + PERIO_DOT_H;
}

double dots_top(PerioRow row) {
    const double top = block_top(row);
    return perio_root_up(row) ? top + 3 * PERIO_NUMBER_H : top + PERIO_GRAPH_H;
}

double graph_top(PerioRow row) {
    const double top = block_top(row);
    return perio_root_up(row) ? top + 3 * PERIO_NUMBER_H + PERIO_DOT_H : top;
}

// The place of a site among the three of its row, from the left.
int site_place(int fdi, Site site) {
    // The row asked for is the site's own, so the search finds the site and the place is 0, 1 or
    // 2.
    const std::array<Site, 3> sites = perio_row_sites(fdi, perio_row_of(fdi, site));
    return static_cast<int>(std::find(sites.begin(), sites.end(), site) - sites.begin());
}

// DB of 18 is the first cell of column 0: 70 + 0 + 3 + 0 = 73. MB of the same tooth is the third:
// 73 + 2 * 23 = 119.
double cell_x(int fdi, Site site) {
    return TEETH_LEFT + perio_column(fdi) * PERIO_TOOTH_W + CELL_INSET +
           site_place(fdi, site) * PERIO_CELL_W;
}

}  // namespace

const char* perio_line_label(PerioLine line) {
    switch (line) {
        case PerioLine::pd:
            return "PD";
        case PerioLine::rec:
            return "REC";
        case PerioLine::cal:
            return "CAL";
    }
    return "";
}

bool perio_row_is_upper(PerioRow row) {
    return row == PerioRow::upper_facial || row == PerioRow::upper_oral;
}

bool perio_root_up(PerioRow row) {
    return row == PerioRow::upper_facial || row == PerioRow::lower_oral;
}

const char* perio_row_label(PerioRow row) {
    switch (row) {
        case PerioRow::upper_facial:
        case PerioRow::lower_facial:
            return "Buccal";
        case PerioRow::upper_oral:
            return "Palatal";
        case PerioRow::lower_oral:
            return "Lingual";
    }
    return "";
}

std::array<int, 16> perio_row_teeth(PerioRow row) {
    std::array<int, 16> teeth{};
    const std::size_t first = perio_row_is_upper(row) ? 0 : 16;
    std::copy(perio::TOOTH_CODES.begin() + static_cast<std::ptrdiff_t>(first),
              perio::TOOTH_CODES.begin() + static_cast<std::ptrdiff_t>(first + 16), teeth.begin());
    return teeth;
}

// The code is not checked here: a tens digit other than 1 or 2 counts as lower. An unknown code is
// refused by perio_column, which throws.
PerioRow perio_row_of(int fdi, Site site) {
    const bool facial = site == Site::DB || site == Site::B || site == Site::MB;
    if (fdi / 10 == 1 || fdi / 10 == 2) {
        return facial ? PerioRow::upper_facial : PerioRow::upper_oral;
    }
    return facial ? PerioRow::lower_facial : PerioRow::lower_oral;
}

std::array<Site, 3> perio_row_sites(int fdi, PerioRow row) {
    const bool facial = row == PerioRow::upper_facial || row == PerioRow::lower_facial;
    // Quadrants 1 and 4 stand left of the midline, so their distal side is left.
    const bool left_half = fdi / 10 == 1 || fdi / 10 == 4;
    if (facial) {
        return left_half ? std::array<Site, 3>{Site::DB, Site::B, Site::MB}
                         : std::array<Site, 3>{Site::MB, Site::B, Site::DB};
    }
    return left_half ? std::array<Site, 3>{Site::DL, Site::L, Site::ML}
                     : std::array<Site, 3>{Site::ML, Site::L, Site::DL};
}

int perio_column(int fdi) {
    const auto at = std::find(perio::TOOTH_CODES.begin(), perio::TOOTH_CODES.end(), fdi);
    if (at == perio::TOOTH_CODES.end()) {
        throw std::out_of_range("no permanent tooth " + std::to_string(fdi));
    }
    // The lower arch's codes follow the upper's sixteen, so the remainder starts again at the
    // left: 48 has index 16 and column 0.
    return static_cast<int>(at - perio::TOOTH_CODES.begin()) % 16;
}

PerioRect perio_tooth_column(int fdi) {
    const bool upper = fdi / 10 == 1 || fdi / 10 == 2;
    return {TEETH_LEFT + perio_column(fdi) * PERIO_TOOTH_W, arch_top(upper), PERIO_TOOTH_W, ARCH_H};
}

PerioRect perio_band(bool upper) {
    return {TEETH_LEFT, arch_top(upper) + BLOCK_H, 16 * PERIO_TOOTH_W, PERIO_BAND_H};
}

PerioRect perio_tooth_band(int fdi) {
    const PerioRect column = perio_tooth_column(fdi);
    return {column.x, column.y + BLOCK_H, PERIO_TOOTH_W, PERIO_BAND_H};
}

PerioRect perio_cell(int fdi, Site site, PerioLine line) {
    const PerioRow row = perio_row_of(fdi, site);
    // The enumerator's value is the line's offset, so PerioLine must stay in drawing order. REC of
    // 18 DB is at 26 + 1 * 16 = 42.
    return {cell_x(fdi, site), numbers_top(row) + static_cast<int>(line) * PERIO_NUMBER_H,
            PERIO_CELL_W, PERIO_NUMBER_H};
}

PerioRect perio_dot_cell(int fdi, Site site) {
    return {cell_x(fdi, site), dots_top(perio_row_of(fdi, site)), PERIO_CELL_W, PERIO_DOT_H};
}

PerioRect perio_graph(PerioRow row) {
    return {TEETH_LEFT, graph_top(row), 16 * PERIO_TOOTH_W, PERIO_GRAPH_H};
}

PerioRect perio_line_band(PerioRow row, PerioLine line) {
    return {PERIO_MARGIN, numbers_top(row) + static_cast<int>(line) * PERIO_NUMBER_H,
            PERIO_LABEL_W + 16 * PERIO_TOOTH_W, PERIO_NUMBER_H};
}

double perio_site_x(int fdi, Site site) {
    return cell_x(fdi, site) + PERIO_CELL_W / 2;
}

double perio_junction_y(PerioRow row) {
    // 8 mm * 4 px = 32 px. The upper facial graph runs from 86 to 182, so its junction is at 182 -
    // 32 = 150.
    const double crown = PERIO_GRAPH_CROWN_MM * PERIO_MM_PX;
    const PerioRect graph = perio_graph(row);
    return perio_root_up(row) ? graph.bottom() - crown : graph.y + crown;
}

double perio_graph_y(PerioRow row, double mm) {
    const PerioRect graph = perio_graph(row);
    const double toward_root = perio_root_up(row) ? -PERIO_MM_PX : PERIO_MM_PX;
    // In that row 5 mm gives 150 - 20 = 130. The root side is 64 px high, so a value beyond 16 mm
    // stays on the edge.
    return std::clamp(perio_junction_y(row) + mm * toward_root, graph.y, graph.bottom());
}

std::optional<PerioHit> perio_hit_test(double x, double y) {
    for (const PerioRow row : ALL_PERIO_ROWS) {
        // CAL is left out because it is computed from the other two and cannot be entered.
        for (const PerioLine line : {PerioLine::pd, PerioLine::rec}) {
            const PerioRect band = perio_line_band(row, line);
            if (y < band.y || y >= band.bottom()) {
                continue;
            }
            for (const int fdi : perio_row_teeth(row)) {
                for (const Site site : perio_row_sites(fdi, row)) {
                    if (perio_cell(fdi, site, line).contains(x, y)) {
                        return PerioHit{
                            fdi, site,
                            line == PerioLine::pd ? perio::Field::pd : perio::Field::rec};
                    }
                }
            }
            // The bands of numbers do not overlap in height, so no later one can hold this y; x
            // was on the labels, in a gap between teeth or outside the arch.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel
