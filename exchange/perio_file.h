#pragma once

// An exam's own file: one exam of a chart as JSON.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "model/perio.h"
#include "model/perio_proposal.h"

namespace quorvel {

// {"chart": NAME, "taken_at": ..., "examiner": ..., "finished": ..., "note": ...,
//  "teeth": {"18": {"missing", "implant", "mobility", "furcation": {...},
//  "sites": {"DB": {"pd", "rec", "bop", "sup", "plq"}, ...}}, ...},
//  "inputs": {"age", "bone_loss_pct", "teeth_lost", "smoking", "diabetes", "hba1c"},
//  "diagnosis": {"proposal": {"case", "stage", "extent", "grade", "reasons"},
//  "decision": null or {"case", "stage", "extent", "grade", "reason", "by", "at"}}}:
// every tooth in TOOTH_CODES order, every site, null for a value not entered;
// 2-blank indentation, "\n" line ends, no final line break.
// `proposal` is the caller's propose() of the exam with its chart's earlier
// exams; `decision` the clinician's with its change's person and time as by
// and at (exam_decision), or none. The form has no place for teeth marked as
// lost: when no count was entered, teeth_lost is the count the marks make.
std::string exam_file_text(const std::string& chart_name, const perio::Exam& exam,
                           const perio::Proposal& proposal,
                           const std::optional<perio::Decision>& decision);
// The same with the proposal of the exam alone and no decision: for an exam
// with no earlier exams and nothing decided.
std::string exam_file_text(const std::string& chart_name, const perio::Exam& exam);

// What an exam file could not give: the message names the tooth and site, or
// the member, at fault ("tooth 16, site DB: pd 25 is not 0 to 19").
struct ExamFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exam a file's text holds (id 0): time, examiner, note, finished, every
// value and the inputs, each checked for its range and kind. The file's
// proposal is not read (the program computes its own), and its decision is
// kept only as the exam's imported_decision. A file without inputs or
// diagnosis (written before they were) reads with none. Throws ExamFileError.
perio::Exam read_exam_text(const std::string& bytes);
// Refuses what is not a regular file and files above 64 MiB before reading
// them; else read_exam_text. Throws ExamFileError (for unreadable files too).
perio::Exam read_exam_file(const std::filesystem::path& path);

}  // namespace quorvel
