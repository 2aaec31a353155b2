/*
 * Checks the wording of a gum examination summary and the PDF page made from it. The tests build a
 * PatientSummary from made-up exams, adding an earlier exam or a diagnosis where the wording
 * depends on one, and look for expected sentences in the text. Headings and paragraphs are joined
 * into one string, so a sentence may move to another section without failing a test. The PDF test
 * takes the same sections and looks for them in the text read back from the written page.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <filesystem>
#include <fstream>
#include <string>

#include "canvas/perio_summary.h"
#include "model/perio.h"
#include "model/perio_proposal.h"
#include "pdf_tools.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using perio::Site;
using test_support::pdf_text;
using test_support::squeezed;

// Gives a reference into `exam`, so a test can change one value of one site in place; the exam
// must outlive it.
perio::SiteValues& site_of(perio::Exam& exam, int fdi, Site site) {
    return exam.tooth(fdi).sites[static_cast<std::size_t>(perio::site_index(site))];
}

// `probed` sites probed at 2 mm from the first tooth on, the first `bleeding`
// of them bleeding.
perio::Exam probed(const std::string& taken_at, int sites, int bleeding) {
    perio::Exam exam;
    exam.taken_at = taken_at;
    // Counts sites over the teeth as they lie in the exam. With sites 100 and bleeding 10, sites 0
    // to 9 bleed, 10 to 99 are probed without bleeding, and the rest keep their defaults, which
    // the summary must take as not measured.
    int n = 0;
    for (perio::Tooth& tooth : exam.teeth) {
        for (perio::SiteValues& site : tooth.sites) {
            if (n < sites) {
                site.pd = 2;
                site.rec = 0;
                site.bop = n < bleeding;
            }
            ++n;
        }
    }
    return exam;
}

// A null stage or grade stays unset, as for gingivitis, and the extent comes only with a stage.
// The reason holds codes (CAL, 16 DB) that the tests below require to be absent, so a summary that
// repeated its reasons would fail.
perio::Proposal diagnosis(const char* case_text, const char* stage, const char* grade) {
    perio::Proposal p;
    p.case_text = case_text;
    if (stage != nullptr) {
        p.stage = stage;
        p.extent = "generalised";
    }
    if (grade != nullptr) {
        p.grade = grade;
    }
    p.reasons = {"Stage III: interdental CAL 6 mm at 16 DB"};
    return p;
}

std::string words_of(const PatientSummary& summary) {
    std::string text;
    for (const SummarySection& section : summary_sections(summary)) {
        text += section.heading + " ";
        for (const std::string& p : section.paragraphs) {
            text += p + " ";
        }
    }
    return text;
}

TEST(PerioSummary, ToothWordsNameJawSideAndToothAsThePatientHasThem) {
    const struct {
        int fdi;
        const char* words;
    } cases[] = {
        {16, "upper right first molar"},    {21, "upper left central incisor"},
        {33, "lower left canine"},          {48, "lower right wisdom tooth"},
        {44, "lower right first premolar"},
    };
    // FDI numbers give the quadrant, then the place counted from the midline: 48 is quadrant 4,
    // lower right, place 8, the wisdom tooth. Right and left are the patient's own.
    for (const auto& c : cases) {
        EXPECT_EQ(tooth_words(c.fdi), c.words);
    }
}

TEST(PerioSummary, BleedingIsCountedWithItsTrendAgainstTheEarlierExam) {
    const struct {
        const char* what;
        int sites, bleeding;
        int earlier_sites, earlier_bleeding;  // 0 sites: no earlier exam
        const char* expected;
    } cases[] = {
        {"no earlier exam", 168, 21, 0, 0,
         "Your gums bled at 21 of the 168 places we measured (13 %)."},
        {"fewer", 100, 10, 100, 30,
         "At your check on 2019-05-06 they bled at 30 of 100 places (30 %), so they bleed less "
         "than before."},
        {"more", 100, 40, 100, 30, "so they bleed more than before."},
        {"the same share", 100, 30, 50, 15, "so they bleed as much as before."},
        {"none bled", 12, 0, 0, 0, "Your gums did not bleed at any of the 12 places we measured."},
        {"nothing measured", 0, 0, 0, 0, "Your gums were not measured at this visit."},
        {"one place", 1, 1, 0, 0, "Your gums bled at 1 of the 1 place we measured (100 %)."},
    };
    // The expected text may be a part of a sentence. 21 of 168 is 12.5 %, shown as 13 %. The trend
    // compares shares and not counts: 30 of 100 and 15 of 50 are both 30 %, hence "as much as
    // before".
    for (const auto& c : cases) {
        PatientSummary summary;
        summary.exam = probed("2024-05-06 10:00:00", c.sites, c.bleeding);
        if (c.earlier_sites > 0) {
            summary.earlier = probed("2019-05-06 10:00:00", c.earlier_sites, c.earlier_bleeding);
        }
        EXPECT_NE(words_of(summary).find(c.expected), std::string::npos)
            << c.what << ": " << words_of(summary);
        // The comparison must appear exactly when both visits have measured places; with nothing
        // measured now, or no earlier exam, there is nothing to compare.
        EXPECT_EQ(words_of(summary).find("At your check on") != std::string::npos,
                  c.earlier_sites > 0 && c.sites > 0)
            << c.what;
    }
}

TEST(PerioSummary, DeepPocketsAreCountedAndPlacedInWords) {
    // With 192 sites at 2 mm only the changes below can be deep. Tooth 16 has two pockets (5 and 7
    // mm), 46 and 26 one each: 4 pockets, but 16 is named once.
    perio::Exam exam = probed("2024-05-06 10:00:00", 192, 0);
    site_of(exam, 16, Site::DB).pd = 5;
    site_of(exam, 16, Site::L).pd = 7;
    site_of(exam, 46, Site::MB).pd = 6;
    site_of(exam, 26, Site::B).pd = 5;
    exam.tooth(26).implant = true;
    site_of(exam, 36, Site::B).pd = 4;  // not deep
    site_of(exam, 37, Site::B).pd = 9;  // missing: not measured now
    exam.tooth(37).missing = true;
    PatientSummary summary;
    summary.exam = exam;
    EXPECT_NE(words_of(summary).find("We found 4 deep pockets (places where the gum has come away "
                                     "from the tooth by 5 mm or more), around your upper right "
                                     "first molar, the implant in place of your upper left first "
                                     "molar and your lower right first molar."),
              std::string::npos)
        << words_of(summary);

    summary.exam = probed("2024-05-06 10:00:00", 192, 0);
    site_of(summary.exam, 11, Site::B).pd = 5;
    EXPECT_NE(words_of(summary).find("We found 1 deep pocket ("), std::string::npos);
    summary.exam = probed("2024-05-06 10:00:00", 192, 0);
    EXPECT_NE(words_of(summary).find("We found no deep pockets"), std::string::npos);
}

TEST(PerioSummary, StageAndGradeAreSaidInWordsWithoutCodes) {
    const struct {
        perio::Proposal diagnosis;
        std::vector<std::string> expected;
    } cases[] = {
        {diagnosis("Periodontitis", "III", "C"),
         {"(periodontitis)", stage_meaning("III"), grade_meaning("C")}},
        {diagnosis("Periodontitis", "I", "A"), {stage_meaning("I"), grade_meaning("A")}},
        {diagnosis("Gingivitis, localised", nullptr, nullptr), {"(gingivitis)"}},
        {diagnosis("Gingival health", nullptr, nullptr), {"Your gums are healthy."}},
    };
    for (const std::string stage : {"I", "II", "III", "IV"}) {
        EXPECT_EQ(stage_meaning(stage).rfind("Stage " + stage + " (", 0), 0U) << stage;
    }
    for (const std::string grade : {"A", "B", "C"}) {
        EXPECT_EQ(grade_meaning(grade).rfind("Grade " + grade + " (", 0), 0U) << grade;
    }
    for (const auto& c : cases) {
        PatientSummary summary;
        // Choose these counts with care: the search below forbids "16 ", and a share of 16 % would
        // contain it. 30 and 20 of 168 give 18 % and 12 %.
        summary.exam = probed("2024-05-06 10:00:00", 168, 30);
        site_of(summary.exam, 16, Site::DB).pd = 6;
        summary.earlier = probed("2019-05-06 10:00:00", 168, 20);
        summary.diagnosis = c.diagnosis;
        // The blank in front lets codes such as " PD" match even as the first word.
        const std::string words = " " + words_of(summary) + " ";
        for (const std::string& e : c.expected) {
            EXPECT_NE(words.find(e), std::string::npos) << c.diagnosis.case_text << ": " << e;
        }
        for (const char* code : {" PD", "CAL", "BOP", "REC", " DB", "16 ", "FDI"}) {
            EXPECT_EQ(words.find(code), std::string::npos) << code << " in " << words;
        }
    }
}

TEST(PerioSummary, PdfIsOnePortraitPageOfTheseWords) {
    PatientSummary summary;
    summary.patient_name = "Jane Doe";
    summary.exam = probed("2024-05-06 10:00:00", 168, 21);
    site_of(summary.exam, 46, Site::MB).pd = 6;
    summary.earlier = probed("2019-05-06 10:00:00", 168, 40);
    summary.diagnosis = diagnosis("Periodontitis", "II", "B");
    test_support::TempDir dir;
    const std::filesystem::path pdf = dir / "summary.pdf";
    ASSERT_TRUE(write_perio_summary_pdf(pdf.string(), summary));
    const auto info = test_support::pdf_info(pdf);
    EXPECT_EQ(info.at("Pages"), "1");
    EXPECT_NE(info.at("Page size").find("595 x 842 pts (A4)"), std::string::npos)
        << info.at("Page size");

    // Page and paragraphs go through the same squeezing, since a paragraph wrapped over several
    // lines of the page would not match otherwise.
    const std::string text = squeezed(pdf_text(pdf));
    EXPECT_NE(text.find("Your gum examination"), std::string::npos) << text;
    EXPECT_NE(text.find("For Jane Doe, examined on 2024-05-06"), std::string::npos) << text;
    for (const SummarySection& section : summary_sections(summary)) {
        EXPECT_NE(text.find(section.heading), std::string::npos) << section.heading;
        for (const std::string& p : section.paragraphs) {
            EXPECT_NE(text.find(squeezed(p)), std::string::npos) << p << "\nin: " << text;
        }
    }
    for (const char* words : {"Upper teeth", "Lower teeth", "Your right", "Your left"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words;
    }
    // The colon matters: the meaning of a stage begins "Stage II (", which is allowed on the page.
    for (const char* code : {"PD", "CAL", "BOP", "Stage II:"}) {
        EXPECT_EQ(text.find(code), std::string::npos) << code;
    }
    // A folder that does not exist must give false, not an exception.
    EXPECT_FALSE(
        write_perio_summary_pdf((dir / "no such folder" / "summary.pdf").string(), summary));
}

}  // namespace
}  // namespace quorvel
