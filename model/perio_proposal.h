#pragma once

// The program's proposal of a diagnosis from one exam (the 2017 classification's
// case, stage, extent and grade), with the lines that say why. The clinician
// confirms or changes it; this only proposes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/perio.h"

namespace quorvel::perio {

// Smoking and Inputs are in model/perio.h: an exam holds its inputs as values.

inline constexpr std::string_view CASE_PERIODONTITIS = "Periodontitis";
inline constexpr std::string_view CASE_GINGIVITIS_LOCALISED = "Gingivitis, localised";
inline constexpr std::string_view CASE_GINGIVITIS_GENERALISED = "Gingivitis, generalised";
inline constexpr std::string_view CASE_HEALTH = "Gingival health";

struct Proposal {
    std::string case_text;              // one of the CASE_ texts
    std::optional<std::string> stage;   // "I".."IV"; none without periodontitis
    std::optional<std::string> extent;  // "localised", "generalised", "molar/incisor pattern"
    std::optional<std::string> grade;   // "A".."C"
    // One line per step that decided something, in the steps' order, each naming
    // the rule and the teeth and sites behind it: "Stage III: interdental CAL 6 mm
    // at 16 DB". Teeth by FDI code, sites as drawn (DP, P, MP on the oral side
    // of an upper tooth).
    std::vector<std::string> reasons;
    bool operator==(const Proposal& other) const;
    bool operator!=(const Proposal& other) const { return !(*this == other); }
};

// The proposal for `exam`. `earlier` are other exams of the same chart with
// their inputs, in any order; only those taken five years or more before
// `exam` are read (for the grade). Implants are left out of every step but the
// bleeding index.
Proposal propose(const Exam& exam, const Inputs& inputs,
                 const std::vector<std::pair<Exam, Inputs>>& earlier);

// Years from `from` to `to` ("YYYY-MM-DD HH:MM:SS" each), as days / 365.25,
// negative when `to` is earlier; none when either is not such a time.
std::optional<double> years_between(std::string_view from, std::string_view to);

// The teeth lost to periodontitis as propose() counts them: the count when it
// was entered, else the marked teeth that are not natural teeth in `exam`,
// when any are; else none.
std::optional<int> teeth_lost_count(const Exam& exam, const Inputs& inputs);

}  // namespace quorvel::perio
