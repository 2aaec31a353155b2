/*
 * Turns exam counts, tooth codes, sites and lines into rectangles in scene pixels for a drawing
 * that compares exams. Vertical places derive from block_top and block_h, which grow with the
 * number of exams; the places of teeth and sites across the page start from teeth_left.
 * compare_line and compare_line_index translate between a line's place in a block and its meaning,
 * and compare_cell joins both directions. Nothing is stored, so a caller must pass the same exam
 * count throughout one drawing.
 */
#include "canvas/perio_compare_layout.h"

#include <stdexcept>

namespace quorvel {

namespace {

double block_h(int exams) {
    return compare_line_count(exams) * COMPARE_LINE_H;
}

// The blocks from the top: upper facial, band, upper oral, gap, lower oral,
// band, lower facial.
double block_top(PerioRow row, int exams) {
    // With two exams a block is 6 lines of 15, so b is 90 and the four tops lie 0, 112, 216 and
    // 328 below the margin.
    const double b = block_h(exams);
    switch (row) {
        case PerioRow::upper_facial:
            return PERIO_MARGIN;
        case PerioRow::upper_oral:
            return PERIO_MARGIN + b + COMPARE_BAND_H;
        case PerioRow::lower_oral:
            return PERIO_MARGIN + 2 * b + COMPARE_BAND_H + COMPARE_ARCH_GAP;
        case PerioRow::lower_facial:
            return PERIO_MARGIN + 3 * b + 2 * COMPARE_BAND_H + COMPARE_ARCH_GAP;
    }
    return 0;
}

double teeth_left() {
    return PERIO_MARGIN + COMPARE_LABEL_W;
}

// perio_site_x is taken as the middle of a cell, so half a cell comes off to reach the left edge.
// The net shift against the chart is COMPARE_LABEL_W - PERIO_LABEL_W.
double site_left(int fdi, perio::Site site) {
    // The chart's site positions, moved to this drawing's wider label column.
    return perio_site_x(fdi, site) - PERIO_CELL_W / 2 - (PERIO_MARGIN + PERIO_LABEL_W) +
           teeth_left();
}

}  // namespace

int compare_line_count(int exams) {
    return 2 * exams + 2;
}

CompareLine compare_line(int exams, int index) {
    if (index < 0 || index >= compare_line_count(exams)) {
        throw std::out_of_range("no line " + std::to_string(index));
    }
    // With three exams, indexes 0 to 2 are depths, 3 to 5 CALs, 6 the depth change and 7 the CAL
    // change.
    if (index < exams) {
        return {CompareLineKind::pd, index};
    }
    if (index < 2 * exams) {
        return {CompareLineKind::cal, index - exams};
    }
    return {index == 2 * exams ? CompareLineKind::pd_change : CompareLineKind::cal_change, 0};
}

// line.exam must be from 0 to exams - 1 for pd and cal and is not checked here; the change lines
// ignore it.
int compare_line_index(int exams, CompareLine line) {
    switch (line.kind) {
        case CompareLineKind::pd:
            return line.exam;
        case CompareLineKind::cal:
            return exams + line.exam;
        case CompareLineKind::pd_change:
            return 2 * exams;
        case CompareLineKind::cal_change:
            return 2 * exams + 1;
    }
    return 0;
}

double compare_width() {
    return teeth_left() + 16 * PERIO_TOOTH_W + PERIO_MARGIN;
}

double compare_height(int exams) {
    return block_top(PerioRow::lower_facial, exams) + block_h(exams) + COMPARE_ARCH_GAP +
           exams * COMPARE_EXAM_ROW_H + PERIO_MARGIN;
}

PerioRect compare_block(PerioRow row, int exams) {
    return {PERIO_MARGIN, block_top(row, exams), compare_width() - 2 * PERIO_MARGIN,
            block_h(exams)};
}

PerioRect compare_line_band(PerioRow row, int exams, CompareLine line) {
    const PerioRect block = compare_block(row, exams);
    return {block.x, block.y + compare_line_index(exams, line) * COMPARE_LINE_H, block.w,
            COMPARE_LINE_H};
}

PerioRect compare_band(bool upper, int exams) {
    const PerioRect above =
        compare_block(upper ? PerioRow::upper_facial : PerioRow::lower_oral, exams);
    return {above.x, above.bottom(), above.w, COMPARE_BAND_H};
}

PerioRect compare_code_cell(int fdi, int exams) {
    const PerioRect band = compare_band(perio::is_upper(fdi), exams);
    return {teeth_left() + perio_column(fdi) * PERIO_TOOTH_W, band.y, PERIO_TOOTH_W, band.h};
}

PerioRect compare_cell(int fdi, perio::Site site, int exams, CompareLine line) {
    const PerioRect band = compare_line_band(perio_row_of(fdi, site), exams, line);
    return {site_left(fdi, site), band.y, PERIO_CELL_W, band.h};
}

PerioRect compare_site_column(int fdi, perio::Site site, int exams) {
    const PerioRect block = compare_block(perio_row_of(fdi, site), exams);
    return {site_left(fdi, site), block.y, PERIO_CELL_W, block.h};
}

PerioRect compare_exam_row(int exam, int exams) {
    // The same sum as in compare_height: change both together, or the last row no longer ends one
    // margin above the bottom.
    const double top = block_top(PerioRow::lower_facial, exams) + block_h(exams) + COMPARE_ARCH_GAP;
    return {PERIO_MARGIN, top + exam * COMPARE_EXAM_ROW_H, compare_width() - 2 * PERIO_MARGIN,
            COMPARE_EXAM_ROW_H};
}

std::string compare_line_label(CompareLine line, const std::string& taken_at) {
    const std::string day = taken_at.substr(0, 10);
    switch (line.kind) {
        case CompareLineKind::pd:
            return "PD " + day;
        case CompareLineKind::cal:
            return "CAL " + day;
        case CompareLineKind::pd_change:
            return "PD change";
        case CompareLineKind::cal_change:
            return "CAL change";
    }
    return {};
}

}  // namespace quorvel
