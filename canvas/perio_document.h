#pragma once

// One periodontal exam on A4 landscape pages: the chart as the screen draws it,
// under a heading, with the exam's figures below it; and, when what it means is
// given, a second page of the figures, the diagnosis and the comparison with
// an earlier exam.

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

#include "model/numbering.h"
#include "model/perio.h"
#include "model/perio_proposal.h"

class QPagedPaintDevice;
class QPrinter;

namespace quorvel {

// "Taken 2024-05-06 14:30:00 UTC by Dr Lee, finished" ("not finished"; without
// " by ..." when no examiner was recorded).
std::string perio_exam_heading(const perio::Exam& exam);

// What the clinician decided: its case, stage, extent and grade (reasons
// unused), who, when and why; an imported one is the file's record of one.
struct DecisionShown {
    perio::Proposal decided;
    std::string by, at, reason;
    bool imported = false;
};

struct DiagnosisShown {
    perio::Proposal proposal;
    std::optional<DecisionShown> decision;
};

// The second page's parts; with neither, the document keeps its one page.
struct PerioSecondPage {
    std::optional<DiagnosisShown> diagnosis;
    std::optional<perio::Exam> earlier;  // the newest earlier exam of the chart
    std::optional<perio::Proposal> earlier_diagnosis;
};

// The diagnosis as printed: the clinician's decision first when there is one,
// with who, when and why, then the program's proposal and its reasons (the
// proposal's line only when it differs from the decision).
std::vector<std::string> perio_diagnosis_lines(const DiagnosisShown& diagnosis);

// Paints the page on the device, whose page layout it sets to A4 landscape, so
// that a PDF file and a printer get the same page: "Periodontal chart: NAME"
// and perio_exam_heading, the chart without a cursor on white paper, the
// figures, and the note when there is one. Returns the number of pages (1), or
// 0 when the device could not be painted on.
int paint_perio_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const perio::Exam& exam, ToothNumbering numbering = ToothNumbering::fdi);
// The same with the second page when `second` has a part: the heading again,
// the figures and the diagnosis side by side, and the comparison with the
// earlier exam drawn as "Compare Exams..." draws two. Returns the pages painted.
int paint_perio_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const perio::Exam& exam, const PerioSecondPage& second,
                         ToothNumbering numbering = ToothNumbering::fdi);

// The PDF file's bytes, made in memory so that the caller can replace a file
// whole; empty when it could not be made.
QByteArray perio_pdf(const std::string& chart_name, const perio::Exam& exam,
                     ToothNumbering numbering = ToothNumbering::fdi);
QByteArray perio_pdf(const std::string& chart_name, const perio::Exam& exam,
                     const PerioSecondPage& second, ToothNumbering numbering = ToothNumbering::fdi);
// Writes perio_pdf to the path; false when either failed.
bool write_perio_pdf(const std::string& path, const std::string& chart_name,
                     const perio::Exam& exam, ToothNumbering numbering = ToothNumbering::fdi);
bool write_perio_pdf(const std::string& path, const std::string& chart_name,
                     const perio::Exam& exam, const PerioSecondPage& second,
                     ToothNumbering numbering = ToothNumbering::fdi);
// Prints the page on a printer already set up (its dialog answered).
bool print_perio_document(QPrinter& printer, const std::string& chart_name, const perio::Exam& exam,
                          ToothNumbering numbering = ToothNumbering::fdi);
bool print_perio_document(QPrinter& printer, const std::string& chart_name, const perio::Exam& exam,
                          const PerioSecondPage& second,
                          ToothNumbering numbering = ToothNumbering::fdi);

}  // namespace quorvel
