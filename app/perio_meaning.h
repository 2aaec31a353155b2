#pragma once

// What the periodontal window, its comparison and its pages show of an exam's
// meaning: the proposal over the chart's other exams, and what was decided.

#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/perio_compare_scene.h"
#include "canvas/perio_document.h"
#include "model/perio.h"
#include "model/perio_proposal.h"

namespace quorvel {

class Database;

// Every exam of the chart as stored, newest first (the exam list's order).
std::vector<perio::Exam> load_chart_exams(Database& db, std::int64_t session_id);

// propose() of `exam` with the chart's other exams (every one whose id is not
// the exam's) as the earlier ones; propose() itself reads only those taken five
// years or more before.
perio::Proposal propose_in_chart(const perio::Exam& exam,
                                 const std::vector<perio::Exam>& chart_exams);

// A decision's case, stage, extent and grade as a proposal without reasons.
perio::Proposal decided_diagnosis(const perio::Decision& decision);

// The proposal, and the clinician's decision with who and when from the
// exam's changes, or else the file's record of one shown as imported.
DiagnosisShown diagnosis_shown(const perio::Exam& exam, const std::vector<perio::Exam>& chart_exams,
                               const std::vector<perio::ExamChange>& changes);

// The diagnosis to show beside an exam where one line is shown (a comparison,
// the patient summary): what was decided, else the proposal.
perio::Proposal diagnosis_to_show(const DiagnosisShown& diagnosis);

}  // namespace quorvel
