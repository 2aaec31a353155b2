#pragma once

// An exam's saved changes as the periodontal window lists them, and the exam
// as it stood after one of them.

#include <cstddef>
#include <string>
#include <vector>

#include "model/numbering.h"
#include "model/perio.h"

namespace quorvel {

// "none", "under 10 a day", "10 or more a day".
std::string smoking_words(perio::Smoking smoking);

// "16 distobuccal depth", "26 furcation M", "36 mobility", "note": the key in
// words, with the tooth's code in the numbering.
std::string change_key_words(const perio::ValueKey& key, ToothNumbering numbering);

// "2026-12-18 09:30:00, anna: 16 distobuccal depth, 3 -> 5", and ", after
// finishing" for a change made to a finished exam.
std::string exam_change_text(const perio::ExamChange& change, ToothNumbering numbering);

// The exam right after its change at `index` (in the order made): `now`'s
// time, examiner and id, its values as those changes left them.
perio::Exam exam_as_of(const perio::Exam& now, const std::vector<perio::ExamChange>& changes,
                       std::size_t index);

}  // namespace quorvel
