/*
 * Runs tables of worked cases through propose() and compares the case text, stage, extent, grade
 * and reason lines with what each case expects. The table tests share expect_proposal, which
 * builds the exam and its earlier ones, checks the proposal, and, where held_as_values allows it,
 * proposes again from exams written to file text and read back. The other tests pin one full list
 * of reasons, the years between two times and the smoking codes.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/perio_file.h"
#include "model/perio.h"
#include "model/perio_proposal.h"
#include "perio_proposal_cases.h"

// The hand-worked cases are in perio_proposal_cases.h, which the window's
// tests give through a store and an exported exam too.

namespace quorvel::perio {
namespace {

using namespace proposal_cases;

// The exam comes by value, so the inputs and time set here stay out of the caller's copy. The
// inputs must be on the exam before it is written, as exam_inputs takes them from the exam read
// back.
Exam through_file(Exam exam, const Inputs& inputs) {
    exam.inputs = inputs;
    // A stored exam always has its time; a case's blank exam is given one.
    if (exam.taken_at.empty())
        exam.taken_at = TAKEN_AT;
    // The proposal put in the text is made without earlier exams. It is not what the test
    // compares: the caller proposes anew from what was read.
    return read_exam_text(exam_file_text("Bo", exam, propose(exam, inputs, {}), std::nullopt));
}

// The file keeps the count that marked teeth make, not the marks: the line
// then names no teeth.
Proposal without_marked_teeth(Proposal proposal) {
    // Searching for the bracket from the match onward spares one earlier in the line: "lost to
    // periodontitis (16, 26)" is cut to "lost to periodontitis". Lines without the phrase stay as
    // they are.
    for (std::string& line : proposal.reasons) {
        const std::size_t at = line.find(" lost to periodontitis (");
        if (at != std::string::npos)
            line.erase(line.find(" (", at));
    }
    return proposal;
}

// The same answer from the exam and its earlier ones as their files give them back.
void expect_same_through_files(const Exam& exam, const Inputs& inputs,
                               const std::vector<std::pair<Exam, Inputs>>& earlier,
                               const Proposal& proposal) {
    SCOPED_TRACE("through its file");
    const Exam back = through_file(exam, inputs);
    std::vector<std::pair<Exam, Inputs>> earlier_back;
    for (const auto& [before, before_inputs] : earlier) {
        const Exam read = through_file(before, before_inputs);
        // The inputs come from the exam read back, not from before_inputs, so the second proposal
        // rests on what went through the text.
        earlier_back.emplace_back(read, exam_inputs(read));
    }
    const Proposal got = propose(back, exam_inputs(back), earlier_back);
    EXPECT_EQ(got, inputs.teeth_lost ? proposal : without_marked_teeth(proposal));
}

void expect_proposal(const Case& c) {
    SCOPED_TRACE(c.name);
    const Exam exam = case_exam(c);
    std::vector<std::pair<Exam, Inputs>> earlier;
    for (const Exam& before : case_earlier(c))
        earlier.emplace_back(before, Inputs{});
    const Proposal proposal = propose(exam, c.inputs, earlier);
    EXPECT_EQ(proposal.case_text, c.case_text);
    EXPECT_EQ(proposal.stage, text_or_none(c.stage));
    EXPECT_EQ(proposal.extent, text_or_none(c.extent));
    EXPECT_EQ(proposal.grade, text_or_none(c.grade));
    // Expected lines are matched in order, with others allowed between them: A, C is found in A,
    // B, C, but C, A is not. A line that is not found leaves the start where it was, so the later
    // ones are still looked for.
    std::size_t from = 0;
    for (const std::string& line : c.lines) {
        std::size_t at = from;
        while (at < proposal.reasons.size() && proposal.reasons[at] != line)
            ++at;
        if (at == proposal.reasons.size()) {
            std::string all;
            for (const std::string& reason : proposal.reasons)
                all += "\n  " + reason;
            ADD_FAILURE() << "no line \"" << line << "\" (in order) among:" << all;
        } else {
            from = at + 1;
        }
    }
    if (held_as_values(c.inputs))
        expect_same_through_files(exam, c.inputs, earlier, proposal);
}

TEST(PerioProposal, CaseWithoutPeriodontitisByBleeding) {
    for (const Case& c : bleeding_cases())
        expect_proposal(c);
}

TEST(PerioProposal, PeriodontitisCase) {
    for (const Case& c : periodontitis_cases())
        expect_proposal(c);
}

TEST(PerioProposal, StageBySeverityBoneLossAndTeethLost) {
    for (const Case& c : severity_cases())
        expect_proposal(c);
}

TEST(PerioProposal, StageByComplexity) {
    for (const Case& c : complexity_cases())
        expect_proposal(c);
}

TEST(PerioProposal, Extent) {
    for (const Case& c : extent_cases())
        expect_proposal(c);
}

TEST(PerioProposal, GradeByProgressionAndBoneLossForAge) {
    for (const Case& c : progression_cases())
        expect_proposal(c);
}

TEST(PerioProposal, GradeByRiskFactors) {
    for (const Case& c : risk_factor_cases())
        expect_proposal(c);
}

// The whole list once, to pin down that there is one line per deciding step
// and nothing else.
TEST(PerioProposal, OneLinePerDecidingStep) {
    // A loss of 40 % at age 40 is 1.00 % a year, the upper end of the grade B range. Smoking
    // under_10 and the probing at 16 B are set too, yet the list has no line for them.
    Exam exam = healthy_mouth();
    stage_one(exam);
    probe(exam, 16, B, 6, -6);
    exam.tooth(16).mobility = 2;
    Inputs inputs = Make().bone(40).age(40).smoking(Smoking::under_10);
    const Proposal proposal = propose(exam, inputs, {});
    const std::vector<std::string> reasons = {
        "Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth, 2 mm at 17 DB and 2 mm "
        "at 37 DB",
        "Stage I: interdental CAL 2 mm at 17 DB and 37 DB",
        "Stage III: bone loss 40 % (more than 33 %)",
        "Stage IV: mobility 2 at 16",
        STAGE_ONE_EXTENT,
        "Grade B: bone loss 40 % at age 40, 1.00 % a year (0.25 to 1.0)",
    };
    EXPECT_EQ(proposal.reasons, reasons);
    EXPECT_EQ(proposal.stage, "IV");

    const Proposal health = propose(healthy_mouth(), Make().bone(50).age(20).lost(6), {});
    EXPECT_EQ(health.case_text, "Gingival health");
    EXPECT_EQ(health.reasons.size(), 2u) << "inputs say nothing without periodontitis";
}

TEST(PerioProposal, YearsBetween) {
    const struct {
        const char* from;
        const char* to;
        // Years are days divided by 365.25: the five years from June 2021 hold one leap day, so 5
        // * 365 + 1 = 1826 days. Half a day counts as 0.5, and a reversed pair gives a negative
        // result. Both texts need date and time with a space between.
        std::optional<double> years;
    } cases[] = {
        {"2025-01-01 00:00:00", "2026-01-01 00:00:00", 365 / 365.25},
        {"2024-01-01 00:00:00", "2025-01-01 00:00:00", 366 / 365.25},
        {"2021-06-01 10:00:00", "2026-06-01 10:00:00", 1826 / 365.25},
        {"2026-06-01 10:00:00", "2026-06-01 22:00:00", 0.5 / 365.25},
        {"2026-06-01 10:00:00", "2021-06-01 10:00:00", -1826 / 365.25},
        {"2026-06-01", "2026-06-02 00:00:00", std::nullopt},
        {"2026-13-01 00:00:00", "2026-06-02 00:00:00", std::nullopt},
        {"2026-06-01T10:00:00", "2026-06-02 00:00:00", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<double> years = years_between(c.from, c.to);
        // ASSERT leaves the test on a mismatch, so *c.years below is read only when it holds a
        // value.
        ASSERT_EQ(years.has_value(), c.years.has_value()) << c.from << " " << c.to;
        if (years) {
            EXPECT_NEAR(*years, *c.years, 1e-9) << c.from << " " << c.to;
        }
    }
}

TEST(PerioProposal, SmokingCodes) {
    // Codes must match exactly: spaces in place of underscores, or an empty text, give no value
    // instead of falling back to Smoking::none.
    for (const Smoking smoking : {Smoking::none, Smoking::under_10, Smoking::ten_or_more})
        EXPECT_EQ(smoking_from_code(smoking_code(smoking)), smoking);
    EXPECT_EQ(smoking_code(Smoking::ten_or_more), "10_or_more");
    EXPECT_EQ(smoking_from_code("10 or more"), std::nullopt);
    EXPECT_EQ(smoking_from_code(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel::perio
