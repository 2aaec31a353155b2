#pragma once

// An exam's own file: one exam of a chart as JSON.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "model/perio.h"

namespace quorvel {

// {"chart": NAME, "taken_at": ..., "examiner": ..., "finished": ..., "note": ...,
//  "teeth": {"18": {"missing", "implant", "mobility", "furcation": {...},
//  "sites": {"DB": {"pd", "rec", "bop", "sup", "plq"}, ...}}, ...}}: every tooth in
// TOOTH_CODES order, every site, null for a value not entered; 2-blank
// indentation, "\n" line ends, no final line break.
std::string exam_file_text(const std::string& chart_name, const perio::Exam& exam);

// What an exam file could not give: the message names the tooth and site, or
// the member, at fault ("tooth 16, site DB: pd 25 is not 0 to 19").
struct ExamFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exam a file's text holds (id 0): time, examiner, note, finished and every
// value, each checked for its range and kind. Throws ExamFileError.
perio::Exam read_exam_text(const std::string& bytes);
// Refuses what is not a regular file and files above 64 MiB before reading
// them; else read_exam_text. Throws ExamFileError (for unreadable files too).
perio::Exam read_exam_file(const std::filesystem::path& path);

}  // namespace quorvel
