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

enum class Smoking { none, under_10, ten_or_more };
// "none", "under_10", "10_or_more": the exported code.
std::string_view smoking_code(Smoking smoking);
std::optional<Smoking> smoking_from_code(std::string_view code);

// What an exam records beyond the probing; each none when it was not entered.
struct Inputs {
    std::optional<int> age;               // years
    std::optional<double> bone_loss_pct;  // radiographic, at the worst tooth, % of the root
    std::optional<int> teeth_lost;        // to periodontitis, as a count
    // Teeth marked as lost to periodontitis (FDI codes); used only when the count
    // is not entered, and then each marked tooth that is not a natural tooth in
    // the exam (missing, or an implant in its place) counts once.
    std::vector<int> teeth_lost_marked;
    std::optional<Smoking> smoking;
    std::optional<bool> diabetes;  // false: none
    std::optional<double> hba1c;   // %, the last measured; counts unless diabetes is false
    bool operator==(const Inputs& other) const;
    bool operator!=(const Inputs& other) const { return !(*this == other); }
};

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

}  // namespace quorvel::perio
