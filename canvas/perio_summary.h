#pragma once

// The patient's summary of an exam: one A4 portrait page in plain words, with
// no clinical codes, and a small picture of both arches with the deep pockets
// marked.

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

#include "model/perio.h"
#include "model/perio_proposal.h"

namespace quorvel {

// A pocket this deep is called deep for the patient.
inline constexpr int SUMMARY_DEEP_MM = 5;

struct PatientSummary {
    std::string patient_name;
    perio::Exam exam;
    std::optional<perio::Exam> earlier;  // for the trend; the newest earlier exam
    // The clinician's decision when there is one, else the proposal.
    std::optional<perio::Proposal> diagnosis;
};

struct SummarySection {
    std::string heading;
    std::vector<std::string> paragraphs;
    bool picture = false;  // the arches follow the paragraphs
};

// "upper right first molar", "lower left wisdom tooth": the patient's own
// right and left.
std::string tooth_words(int fdi);
// "Stage III (severe): ..." and "Grade B (moderate): ...", one sentence each;
// empty for a stage or grade the classification has not.
std::string stage_meaning(const std::string& stage);
std::string grade_meaning(const std::string& grade);

// The page's words, in the order printed, under "Your gum examination".
std::vector<SummarySection> summary_sections(const PatientSummary& summary);

// The PDF file's bytes, made in memory; empty when it could not be made.
QByteArray perio_summary_pdf(const PatientSummary& summary);
// Writes perio_summary_pdf to the path, replacing a file whole; false when
// either failed.
bool write_perio_summary_pdf(const std::string& path, const PatientSummary& summary);

}  // namespace quorvel
