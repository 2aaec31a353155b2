#pragma once

// Exams of one chart side by side: every site's measures in each, what changed
// between the first and the last, and each exam's figures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/perio.h"
#include "model/perio_figures.h"

namespace quorvel::perio {

inline constexpr int COMPARED_MIN = 2, COMPARED_MAX = 6;
// A rise of CAL between the first and the last exam this large is flagged.
inline constexpr int CAL_RISE_FLAGGED = 2;

// One site in one exam. A missing tooth's site has no values.
struct ComparedSite {
    SiteValues values;
    std::optional<int> cal;
    bool missing = false;
    bool implant = false;
    bool operator==(const ComparedSite& other) const;
};

struct SiteComparison {
    int tooth = 0;  // FDI code
    Site site = Site::DB;
    std::vector<ComparedSite> exams;  // in the comparison's time order
    // Last minus first; none unless both exams have the measure and the site is
    // on the same kind (tooth or implant) in both.
    std::optional<int> pd_change, cal_change;
    bool cal_rise_flagged = false;  // cal_change >= CAL_RISE_FLAGGED
};

struct Comparison {
    // The exams' own, in time order (oldest first).
    std::vector<std::int64_t> exam_ids;
    std::vector<std::string> taken_at;
    std::vector<Figures> figures;
    // Every site of every tooth, teeth in TOOTH_CODES order, sites in
    // ALL_SITES order.
    std::vector<SiteComparison> sites;
    // The rows flagged, in the same order.
    std::vector<std::size_t> flagged;
};

// Two to six exams of one chart in any order, compared in time order (taken_at;
// exams taken at the same moment keep their given order).
// std::invalid_argument for fewer than two or more than six.
Comparison compare_exams(const std::vector<Exam>& exams);

}  // namespace quorvel::perio
