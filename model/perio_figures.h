#pragma once

// The figures of one exam.

#include <optional>
#include <string>
#include <vector>

#include "model/numbering.h"
#include "model/perio.h"

namespace quorvel::perio {

struct Figures {
    int teeth_present = 0;  // present teeth, implants not counted
    int implants_present = 0;
    int sites_probed = 0;                // sites of present teeth and implants with a depth
    std::optional<double> mean_pd;       // over the probed sites
    std::optional<double> mean_cal;      // over the sites with both depth and margin
    std::optional<double> bleeding_pct;  // probed sites bleeding, %
    std::optional<double> plaque_pct;    // probed sites with plaque, %
    int sites_pd4 = 0, sites_pd5 = 0, sites_pd6 = 0;  // PD >= 4, >= 5, >= 6 mm
    std::vector<int> teeth_pd5;  // FDI codes with a pocket of 5 mm or more, in TOOTH_CODES order
    bool operator==(const Figures& other) const;
};

Figures figures(const Exam& exam);

// "Teeth present 28", "Sites probed 168", "Mean PD 2.9 mm", ...: the lines shown
// beside an exam and printed with it, teeth in the numbering given.
std::vector<std::string> figure_lines(const Figures& figures, ToothNumbering numbering);

}  // namespace quorvel::perio
