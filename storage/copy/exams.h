#pragma once

// The periodontal exams, carried beside the charts: each exam read whole from
// FROM (its row, values and changes together), checked as Verify History does,
// written to TO under TO's ids with every change as it stands (seq, times,
// signer and hash), and after the commit read back from TO and compared.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/audit.h"
#include "storage/copy.h"
#include "storage/copy/chains.h"
#include "storage/copy/common.h"

namespace quorvel::copying {

// The exam's first fault: its changes against their hashes and for gaps, its
// values against what its changes give.
inline std::optional<ExamFault> check_exam(const std::string& chart_name, const Exam& exam,
                                           const ExamRows& rows) {
    return quorvel::check_exam(chart_name, exam.taken_at, exam.examiner, rows.changes, rows.values);
}

ExamDigest digest(const Exam& exam, const ExamRows& rows);

// What differs between two changes of one seq, as the read-back names it;
// empty: nothing.
std::string what_differs(const ExamChange& d, const ExamChange& e);

// Writes the copied charts' exams from FROM to TO, as they are whatever their
// check finds: `copied` gives each chart's record and TO id by FROM's id. Adds
// them to the records for the read-back, counts them in `report` and gives
// each chart's first fault to `chains`. `asked` is called after each exam.
template <typename Source, typename Target, typename Copied, typename Asked>
void copy_exams(Source& source, Target& target, const Copied& copied,
                std::vector<ChartRecord>& records, CopyReport& report, ChainsOfPass& chains,
                const Asked& asked) {
    if (!source.has_exams()) {
        return;
    }
    for (const Exam& exam : source.exams()) {
        const auto found = copied.find(exam.session_id);
        if (found == copied.end()) {
            continue;
        }
        const auto& [at, to_chart] = found->second;
        ChartRecord& record = records[at];
        const ExamRows rows = source.exam_rows(exam.id);
        std::optional<ExamFault> fault = check_exam(record.name, exam, rows);
        ExamDigest d = digest(exam, rows);
        d.holds = !fault;
        chains.add_exam_fault(exam.session_id, std::move(fault));
        target.add_exam(to_chart, exam, rows);
        record.exams.push_back(std::move(d));
        ++report.exams;
        report.exam_changes += rows.changes.size();
        asked();
    }
}

// Up to this many changes of one exam are named when they differ.
inline constexpr std::uint64_t NAMED_CHANGES = 10;

// The exams of one copied chart as read back from TO, compared with what was
// read of FROM, and each checked again as TO holds it. An exam whose changes
// differ is read again from FROM to name the changes.
template <typename Back, typename From>
void verify_exams(Back& back, From& from, const ChartRecord& expected,
                  const std::vector<Exam>& exams, std::vector<std::string>& out) {
    const std::string chart = "chart " + quoted(expected.name);
    if (exams.size() != expected.exams.size()) {
        out.push_back(chart + ": " + std::to_string(exams.size()) + " exams instead of " +
                      std::to_string(expected.exams.size()));
    }
    for (std::size_t n = 0; n < std::min(exams.size(), expected.exams.size()); ++n) {
        const ExamDigest& e = expected.exams[n];
        const std::string exam = chart + ": the exam taken at " + quoted(e.taken_at);
        if (exams[n].taken_at != e.taken_at || exams[n].examiner != e.examiner) {
            out.push_back(exam + " by " + quoted(e.examiner) + " is taken at " +
                          quoted(exams[n].taken_at) + " by " + quoted(exams[n].examiner) +
                          " in TO");
            continue;
        }
        const ExamRows rows = back.exam_rows(exams[n].id);
        const ExamDigest d = digest(exams[n], rows);
        if (d.values.rows != e.values.rows) {
            out.push_back(exam + ": " + std::to_string(d.values.rows) + " values instead of " +
                          std::to_string(e.values.rows));
        } else if (d.values != e.values) {
            out.push_back(exam + ": its values differ");
        }
        if (d.changes != e.changes) {
            const ExamRows again = from.exam_rows(e.from_id);
            if (digest(Exam{e.from_id, 0, e.taken_at, e.examiner}, again).changes != e.changes) {
                out.push_back(exam +
                              ": its changes differ, and FROM no longer holds them as they "
                              "were copied");
            } else {
                // By seq, so that a change lost or added is named alone.
                std::uint64_t differing = 0;
                const auto name = [&](std::int64_t seq, const std::string& what) {
                    if (differing++ < NAMED_CHANGES) {
                        out.push_back(exam + ": change " + std::to_string(seq) + " " + what);
                    }
                };
                const std::vector<ExamChange>& to_changes = rows.changes;
                const std::vector<ExamChange>& from_changes = again.changes;
                for (std::size_t t = 0, f = 0; t < to_changes.size() || f < from_changes.size();) {
                    if (t == to_changes.size() ||
                        (f < from_changes.size() && from_changes[f].seq < to_changes[t].seq)) {
                        name(from_changes[f++].seq, "is missing");
                    } else if (f == from_changes.size() ||
                               to_changes[t].seq < from_changes[f].seq) {
                        name(to_changes[t++].seq, "is not one of FROM's");
                    } else {
                        const std::string what = what_differs(to_changes[t++], from_changes[f++]);
                        if (!what.empty()) {
                            name(to_changes[t - 1].seq, "differs: " + what);
                        }
                    }
                }
                if (differing > NAMED_CHANGES) {
                    out.push_back(exam + ": " + std::to_string(differing - NAMED_CHANGES) +
                                  " more changes differ");
                }
                if (rows.changes.size() != again.changes.size()) {
                    out.push_back(exam + ": " + std::to_string(rows.changes.size()) +
                                  " changes instead of " + std::to_string(again.changes.size()));
                }
            }
        }
        // Checked as TO holds it: it holds wherever FROM's held.
        if (e.holds && check_exam(expected.name, exams[n], rows)) {
            out.push_back(exam + ": the check of it in TO finds it altered");
        }
    }
}

}  // namespace quorvel::copying
