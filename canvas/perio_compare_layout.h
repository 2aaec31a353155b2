#pragma once

// Where each part of a comparison of exams is drawn, in scene pixels. The
// teeth stand as on the exam's chart (18 and 48 at the left end, never
// mirrored); each of the chart's four rows becomes a block with a line per
// exam for the depth, a line per exam for CAL, then the change of each between
// the first exam and the last. Under the blocks, a row per exam of its
// figures and its diagnosis.

#include <string>

#include "canvas/perio_layout.h"
#include "model/perio.h"

namespace quorvel {

inline constexpr double COMPARE_LABEL_W = 120;
inline constexpr double COMPARE_LINE_H = 15;
inline constexpr double COMPARE_BAND_H = 22;  // the tooth codes between an arch's blocks
inline constexpr double COMPARE_ARCH_GAP = 14;
inline constexpr double COMPARE_EXAM_ROW_H = 34;  // two lines of text

// What one line of a block shows.
enum class CompareLineKind { pd, cal, pd_change, cal_change };
struct CompareLine {
    CompareLineKind kind = CompareLineKind::pd;
    int exam = 0;  // for pd and cal: the exam's place in time order
};

int compare_line_count(int exams);  // 2 * exams + 2
// The line at `index` of a block of `exams` exams, and back.
CompareLine compare_line(int exams, int index);
int compare_line_index(int exams, CompareLine line);

double compare_width();
double compare_height(int exams);

// The block of a row, labels included, and its lines.
PerioRect compare_block(PerioRow row, int exams);
PerioRect compare_line_band(PerioRow row, int exams, CompareLine line);
// The band of an arch's tooth codes, and one tooth's part of it.
PerioRect compare_band(bool upper, int exams);
PerioRect compare_code_cell(int fdi, int exams);
// One value's cell, and the site's column over every line of its block.
PerioRect compare_cell(int fdi, perio::Site site, int exams, CompareLine line);
PerioRect compare_site_column(int fdi, perio::Site site, int exams);
// The row of an exam's figures and diagnosis.
PerioRect compare_exam_row(int exam, int exams);

// "PD 2024-05-06", "CAL 2024-05-06", "PD change", "CAL change"; the day of
// `taken_at` only.
std::string compare_line_label(CompareLine line, const std::string& taken_at);

}  // namespace quorvel
