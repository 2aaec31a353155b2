#pragma once

// One periodontal exam on one A4 landscape page: the chart as the screen draws
// it, under a heading, with the exam's figures below it.

#include <QByteArray>
#include <string>

#include "model/numbering.h"
#include "model/perio.h"

class QPagedPaintDevice;
class QPrinter;

namespace quorvel {

// "Taken 2024-05-06 14:30:00 UTC by Dr Lee, finished" ("not finished"; without
// " by ..." when no examiner was recorded).
std::string perio_exam_heading(const perio::Exam& exam);

// Paints the page on the device, whose page layout it sets to A4 landscape, so
// that a PDF file and a printer get the same page: "Periodontal chart: NAME"
// and perio_exam_heading, the chart without a cursor on white paper, the
// figures, and the note when there is one. Returns the number of pages (1), or
// 0 when the device could not be painted on.
int paint_perio_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const perio::Exam& exam, ToothNumbering numbering = ToothNumbering::fdi);

// The PDF file's bytes, made in memory so that the caller can replace a file
// whole; empty when it could not be made.
QByteArray perio_pdf(const std::string& chart_name, const perio::Exam& exam,
                     ToothNumbering numbering = ToothNumbering::fdi);
// Writes perio_pdf to the path; false when either failed.
bool write_perio_pdf(const std::string& path, const std::string& chart_name,
                     const perio::Exam& exam, ToothNumbering numbering = ToothNumbering::fdi);
// Prints the page on a printer already set up (its dialog answered).
bool print_perio_document(QPrinter& printer, const std::string& chart_name, const perio::Exam& exam,
                          ToothNumbering numbering = ToothNumbering::fdi);

}  // namespace quorvel
