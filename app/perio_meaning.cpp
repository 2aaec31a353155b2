/*
 * Decides which diagnosis stands for an exam. A proposal is computed against the rest of the
 * chart, a recorded decision is looked up, and the decision wins where one line is wanted. Both
 * take the form of a Proposal, so callers can show either the same way.
 */
#include "app/perio_meaning.h"

#include <utility>

#include "storage/database.h"

namespace quorvel {

std::vector<perio::Exam> load_chart_exams(Database& db, std::int64_t session_id) {
    std::vector<perio::Exam> exams;
    // The list gives only short lines, so each exam is loaded in full by its id, in the list's
    // order.
    for (const ExamLine& line : db.list_exams(session_id))
        exams.push_back(db.load_exam(line.id));
    return exams;
}

perio::Proposal propose_in_chart(const perio::Exam& exam,
                                 const std::vector<perio::Exam>& chart_exams) {
    std::vector<std::pair<perio::Exam, perio::Inputs>> earlier;
    for (const perio::Exam& other : chart_exams)
        if (other.id != exam.id)
            earlier.emplace_back(other, perio::exam_inputs(other));
    return perio::propose(exam, perio::exam_inputs(exam), earlier);
}

perio::Proposal decided_diagnosis(const perio::Decision& decision) {
    perio::Proposal proposal;
    proposal.case_text = decision.case_text;
    proposal.stage = decision.stage;
    proposal.extent = decision.extent;
    proposal.grade = decision.grade;
    return proposal;
}

DiagnosisShown diagnosis_shown(const perio::Exam& exam, const std::vector<perio::Exam>& chart_exams,
                               const std::vector<perio::ExamChange>& changes) {
    DiagnosisShown shown;
    shown.proposal = propose_in_chart(exam, chart_exams);
    std::optional<perio::Decision> decision = perio::exam_decision(exam, changes);
    bool imported = false;
    // The imported record is read only when the changes give no decision. Text that does not parse
    // leaves both the decision and the imported mark unset, and the proposal is shown.
    if (!decision && exam.imported_decision) {
        decision = perio::imported_decision_from_text(*exam.imported_decision);
        imported = decision.has_value();
    }
    if (decision)
        shown.decision = DecisionShown{decided_diagnosis(*decision), decision->by, decision->at,
                                       decision->reason, imported};
    return shown;
}

perio::Proposal diagnosis_to_show(const DiagnosisShown& diagnosis) {
    return diagnosis.decision ? diagnosis.decision->decided : diagnosis.proposal;
}

}  // namespace quorvel
