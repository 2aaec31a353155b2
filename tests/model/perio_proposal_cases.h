/*
 * Builds example mouths and lists, table by table, the diagnosis expected for each. A Case carries
 * a function that alters a healthy mouth, the inputs, earlier exams and the expected texts;
 * case_exam() and case_earlier() turn it into exams by running that function over healthy_mouth().
 * The helpers before the tables make small edits that cases combine. They overwrite one another's
 * values, so their order within a case matters: marking a tooth missing wipes its sites, and
 * values meant to stay there must be set afterwards.
 */
#pragma once

// The proposal worked out by hand for each case: the mouth, the inputs, the
// earlier exams and the answer. Shared by the proposal's own tests and the
// window's, which give the same cases through a store and an exported exam.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/perio.h"
#include "model/perio_proposal.h"

// Every expected answer below was worked out by hand from the classification's
// steps, not by running the code.

namespace quorvel::perio::proposal_cases {
// The cases treat DB, MB, DL and ML as interdental sites. B and L are the buccal and oral ones,
// whose CAL makes a case only together with PD over 3 mm.
inline constexpr Site DB = Site::DB, B = Site::B, MB = Site::MB, DL = Site::DL, L = Site::L,
                      ML = Site::ML;

// Earlier exams are reckoned from this date: 2021-06-01 is exactly five years before it and
// 2021-07-01 a month short. Moving it would change the years, rates and grades in
// progression_cases().
inline const char* const TAKEN_AT = "2026-06-01 10:00:00";

// Every tooth present, every site probed at 2 mm with the margin 2 mm above the
// junction: CAL 0 everywhere, nothing bleeding.
inline Exam healthy_mouth(const char* taken_at = TAKEN_AT) {
    Exam exam;
    exam.taken_at = taken_at;
    for (Tooth& tooth : exam.teeth)
        for (SiteValues& site : tooth.sites) {
            // Both values are needed: without a margin a site has no CAL, and without a depth it
            // is not a probed site. 32 teeth with six sites give the 192 sites of the healthy
            // case.
            site.pd = 2;
            site.rec = -2;
        }
    return exam;
}

// Sets depth and margin and leaves bleeding and plaque as they were. CAL is the sum of the two, so
// PD 5 with the margin at -5 deepens the pocket while CAL stays 0, and PD 4 with -1 gives CAL 3.
inline void probe(Exam& exam, int fdi, Site site, int pd, int rec) {
    SiteValues& values = exam.tooth(fdi).sites[site_index(site)];
    values.pd = pd;
    values.rec = rec;
}

// CAL `loss` under a 3 mm pocket, so that no depth rule is met by it.
inline void loss_at(Exam& exam, int fdi, Site site, int loss) {
    // A loss of 5 becomes PD 3 with the margin at 2, a loss of 1 becomes PD 3 with the margin at
    // -2.
    probe(exam, fdi, site, 3, loss - 3);
}

inline void missing(Exam& exam, std::initializer_list<int> teeth) {
    for (const int fdi : teeth) {
        Tooth& tooth = exam.tooth(fdi);
        tooth.missing = true;
        // Without depths the tooth is also passed over by bleed(). Losses set on it before this
        // call are gone; furcation and mobility stay as they are.
        tooth.sites = {};
    }
}

inline void implant(Exam& exam, int fdi) {
    // The sites keep their healthy values, so an implant still brings six probed sites to the
    // bleeding index.
    exam.tooth(fdi).implant = true;
}

// Bleeding at the first `count` sites of the listed teeth, in their order.
inline void bleed(Exam& exam, std::initializer_list<int> teeth, int count) {
    // The count runs on across the teeth: 17 over {17, 16, 15} marks all six sites of 17 and 16
    // and five of 15. If the listed teeth have fewer probed sites than the count, the rest is
    // dropped without notice.
    for (const int fdi : teeth)
        for (SiteValues& site : exam.tooth(fdi).sites)
            if (count > 0 && site.pd) {
                site.bop = true;
                --count;
            }
}

// 18 and 28 missing: 180 sites, so that 10 % and 30 % are whole sites.
inline void thirty_teeth(Exam& exam) {
    missing(exam, {18, 28});
}

inline void bleed_thirty(Exam& exam, int count) {
    thirty_teeth(exam);
    // These fourteen teeth offer 84 sites, more than the 55 that the largest case asks for.
    bleed(exam, {17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27}, count);
}

// Interdental loss at two non-adjacent second molars, 17 and 37.
inline void second_molars(Exam& exam, int loss) {
    // 17 is in the upper jaw and 37 in the lower, so the pair alone makes a case of periodontitis.
    // Two of 32 teeth keep the extent localised, and second molars rule out the molar/incisor
    // pattern.
    loss_at(exam, 17, DB, loss);
    loss_at(exam, 37, DB, loss);
}

inline void stage_one(Exam& exam) {
    second_molars(exam, 2);
}

inline void stage_three(Exam& exam) {
    second_molars(exam, 5);
}

// Thirteen teeth missing, none of them 17 or 37: 19 present.
inline void nineteen_teeth(Exam& exam) {
    // The losses can be set first only because 17 and 37 are not in the list below; missing()
    // would wipe them.
    stage_three(exam);
    missing(exam, {18, 28, 38, 48, 15, 14, 25, 24, 35, 34, 45, 44, 13});
}

inline void no_margins(Exam& exam) {
    // The depths remain but no site has a CAL, so an earlier exam of this kind is old enough to be
    // read and yet offers nothing to compare.
    for (Tooth& tooth : exam.teeth)
        for (SiteValues& site : tooth.sites)
            site.rec.reset();
}

// Builds Inputs in one expression. It has no constructor, so Make{grade_a} starts from a copy of
// the given inputs and Make() from default ones. The setters return a reference to the same
// object, so a chain on a temporary must turn into Inputs within the same expression, as it does
// in the tables; kept as a reference it would dangle.
struct Make {
    Inputs inputs;
    Make& age(int years) {
        inputs.age = years;
        return *this;
    }
    Make& bone(double pct) {
        inputs.bone_loss_pct = pct;
        return *this;
    }
    // An entered count, 0 included, takes precedence over the marked teeth.
    Make& lost(int count) {
        inputs.teeth_lost = count;
        return *this;
    }
    Make& marked(std::vector<int> teeth) {
        inputs.teeth_lost_marked = std::move(teeth);
        return *this;
    }
    Make& smoking(Smoking smoking) {
        inputs.smoking = smoking;
        return *this;
    }
    // Takes both values so that a case can pair an HbA1c with no diabetes, or diabetes with no
    // HbA1c.
    Make& diabetes(std::optional<bool> diabetes, std::optional<double> hba1c) {
        inputs.diabetes = diabetes;
        inputs.hba1c = hba1c;
        return *this;
    }
    operator Inputs() const { return inputs; }
};

// The function edits a healthy mouth dated taken_at; nullptr leaves it healthy, with CAL 0 at
// every site.
struct Earlier {
    const char* taken_at;
    void (*mouth)(Exam&);
};

// The tables fill this by position, so swapping two of the const char* fields would still compile
// and mix up stage, extent and grade. The mouth is a plain function pointer, which takes a named
// helper or a lambda without captures. An empty list of lines asks for no particular reason.
struct Case {
    const char* name;
    void (*mouth)(Exam&);
    Inputs inputs;
    std::vector<Earlier> earlier;
    const char* case_text;
    const char* stage;  // nullptr: none
    const char* extent;
    const char* grade;
    // The lines that decide, each among the reasons, in this order.
    std::vector<std::string> lines;
};

inline std::optional<std::string> text_or_none(const char* text) {
    // A std::string must not be built from a null pointer, so an absent text becomes nullopt.
    return text ? std::optional<std::string>(text) : std::nullopt;
}

inline const char* const NO_PERIODONTITIS =
    "No periodontitis: interdental CAL 1 mm or more at no two non-adjacent teeth, buccal or "
    "oral CAL 3 mm or more with PD over 3 mm at fewer than two teeth";
inline const char* const NO_EVIDENCE = "Grade B (no evidence of the rate of progression)";
inline const char* const STAGE_THREE_CASE =
    "Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth, 5 mm at 17 DB and 5 mm "
    "at 37 DB";
inline const char* const STAGE_THREE_LINE = "Stage III: interdental CAL 5 mm at 17 DB and 37 DB";
// The 32 holds only for a full mouth, so a case that removes a tooth or adds an implant has to
// spell out its own extent line.
inline const char* const STAGE_THREE_EXTENT =
    "Extent localised: interdental CAL 5 mm or more at 2 of 32 teeth present (under 30 %), 17, 37";
inline const char* const STAGE_ONE_EXTENT =
    "Extent localised: interdental CAL 1 mm or more at 2 of 32 teeth present (under 30 %), 17, 37";

// Whether the inputs are ones an exam can hold as its values (a caller of
// propose() can give 33.5 %, the window cannot).
inline bool held_as_values(const Inputs& inputs) {
    // Writes each single value out as text from one exam, reads it into another and compares. A
    // value the text cannot carry comes back changed: 33.5 % is lost, since an exam holds bone
    // loss in whole percent, while 34 % survives.
    Exam held, again;
    held.inputs = inputs;
    // The marked teeth do not go through a value key here, so they are copied and cannot make the
    // result false.
    again.inputs.teeth_lost_marked = inputs.teeth_lost_marked;
    // A field added to Inputs has to be listed here too, or a case that sets it would count as not
    // held.
    for (const Field f : {Field::age, Field::bone_loss_pct, Field::teeth_lost, Field::smoking,
                          Field::diabetes, Field::hba1c}) {
        const ValueKey key{0, f, 0};
        apply_value(again, key, value_text(held, key));
    }
    return again.inputs == inputs;
}

// The case's exam: every tooth present and healthy, then its mouth.
inline Exam case_exam(const Case& c) {
    // A new healthy mouth each time keeps one case's edits out of the next. The case's inputs are
    // not copied into the exam; the caller has to pass them on.
    Exam exam = healthy_mouth();
    if (c.mouth)
        c.mouth(exam);
    return exam;
}

// Its earlier exams, in the case's order.
inline std::vector<Exam> case_earlier(const Case& c) {
    std::vector<Exam> exams;
    // Exams are not sorted by date, since one case gives 2024, 2015 and 2020 to show that the
    // choice does not depend on the order.
    for (const Earlier& e : c.earlier) {
        Exam before = healthy_mouth(e.taken_at);
        if (e.mouth)
            e.mouth(before);
        exams.push_back(std::move(before));
    }
    return exams;
}

// Both limits are met in whole sites: 17 of 180 is 9.4 % and still health, 18 is exactly 10 % and
// already gingivitis; 54 is exactly 30 % and still localised, 55 is 30.6 % and generalised.
// Without periodontitis there is no stage, extent or grade, hence the three nullptr.
inline std::vector<Case> bleeding_cases() {
    return {
        {"healthy mouth",
         nullptr,
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS, "Gingival health: bleeding index 0 % (0 of 192 sites), under 10 %"}},
        {"17 of 180 sites bleeding",
         [](Exam& e) { bleed_thirty(e, 17); },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {"Gingival health: bleeding index 9.4 % (17 of 180 sites), under 10 %"}},
        {"18 of 180 sites bleeding",
         [](Exam& e) { bleed_thirty(e, 18); },
         {},
         {},
         "Gingivitis, localised",
         nullptr,
         nullptr,
         nullptr,
         {"Gingivitis, localised: bleeding index 10 % (18 of 180 sites), 10 % to 30 %"}},
        {"54 of 180 sites bleeding",
         [](Exam& e) { bleed_thirty(e, 54); },
         {},
         {},
         "Gingivitis, localised",
         nullptr,
         nullptr,
         nullptr,
         {"Gingivitis, localised: bleeding index 30 % (54 of 180 sites), 10 % to 30 %"}},
        {"55 of 180 sites bleeding",
         [](Exam& e) { bleed_thirty(e, 55); },
         {},
         {},
         "Gingivitis, generalised",
         nullptr,
         nullptr,
         nullptr,
         {"Gingivitis, generalised: bleeding index 30.6 % (55 of 180 sites), above 30 %"}},
        {"an implant's bleeding counts in the index: 17 + 1 of 180",
         [](Exam& e) {
             // This leaves 29 teeth and one implant, 180 sites in all. Without the implant it
             // would be 17 of 174 sites, 9.8 %, and the answer gingival health.
             missing(e, {18, 38});
             implant(e, 28);
             bleed(e, {17, 16, 15}, 17);
             bleed(e, {28}, 1);
         },
         {},
         {},
         "Gingivitis, localised",
         nullptr,
         nullptr,
         nullptr,
         {"Gingivitis, localised: bleeding index 10 % (18 of 180 sites), 10 % to 30 %"}},
        {"a missing tooth's sites are not probed sites",
         [](Exam& e) {
             // This has to come first, as it clears tooth 18. Were the left-over site counted, 55
             // of 181 would be 30.4 % and the answer generalised.
             bleed_thirty(e, 54);
             // Values left at a tooth marked missing after probing.
             e.tooth(18).sites[0].pd = 3;
             e.tooth(18).sites[0].bop = true;
         },
         {},
         {},
         "Gingivitis, localised",
         nullptr,
         nullptr,
         nullptr,
         {"Gingivitis, localised: bleeding index 30 % (54 of 180 sites), 10 % to 30 %"}},
        {"nothing probed",
         [](Exam& e) { e = Exam{}; },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS, "Gingival health: no site probed"}},
    };
}

// Two routes lead to periodontitis: interdental CAL at two teeth that are not neighbours, or
// buccal or oral CAL 3 mm with PD over 3 mm at two teeth. The cases answered with gingival health
// meet neither, and as no site bleeds in them, health is what remains.
inline std::vector<Case> periodontitis_cases() {
    return {
        {"interdental CAL 1 mm at two non-adjacent teeth",
         [](Exam& e) {
             loss_at(e, 15, DB, 1);
             loss_at(e, 25, DB, 1);
         },
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth, 1 mm at 15 DB and 1 "
          "mm at 25 DB",
          "Stage I: interdental CAL 1 mm at 15 DB and 25 DB",
          "Extent localised: interdental CAL 1 mm or more at 2 of 32 teeth present (under 30 %), "
          "15, 25",
          NO_EVIDENCE}},
        {"interdental CAL 1 mm at one tooth only",
         [](Exam& e) {
             loss_at(e, 15, DB, 1);
             // Two sites of one tooth are still one tooth, so there is no pair.
             loss_at(e, 15, MB, 1);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
        {"adjacent teeth across the midline",
         [](Exam& e) {
             // The numbers 11 and 21 are ten apart, yet the teeth stand side by side, so adjacency
             // cannot be read from the difference of the FDI numbers.
             loss_at(e, 11, MB, 4);
             loss_at(e, 21, MB, 4);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
        {"15 and 13 are not adjacent with 14 missing",
         [](Exam& e) {
             // Adjacency goes by the place in the arch: the gap at 14 does not bring 15 and 13
             // together. The missing tooth does leave the count, so the extent is taken over 31.
             missing(e, {14});
             loss_at(e, 15, MB, 2);
             loss_at(e, 13, DB, 2);
         },
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth, 2 mm at 15 MB and 2 "
          "mm at 13 DB",
          "Extent localised: interdental CAL 1 mm or more at 2 of 31 teeth present (under 30 %), "
          "15, 13"}},
        {"the worst tooth's neighbours are the non-adjacent pair",
         [](Exam& e) {
             // 11 has the largest loss but neighbours both others, so looking only for a partner
             // to the worst tooth would find none. 12 and 21 have 11 between them and make the
             // pair. The 6 mm at 11 then sets stage III, and as 11 alone reaches 5 mm, the extent
             // is the pattern.
             loss_at(e, 12, MB, 2);
             loss_at(e, 11, MB, 6);
             loss_at(e, 21, MB, 2);
         },
         {},
         {},
         "Periodontitis",
         "III",
         "molar/incisor pattern",
         "B",
         {"Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth, 2 mm at 12 MB and 2 "
          "mm at 21 MB",
          "Stage III: interdental CAL 6 mm at 11 MB",
          "Extent molar/incisor pattern: interdental CAL 5 mm or more only at first molars and "
          "incisors, 11"}},
        {"buccal and oral CAL 3 mm with PD 4 mm at two teeth",
         [](Exam& e) {
             // PD 4 with the margin at -1 gives CAL 3, just enough for both conditions.
             // Interdental CAL stays 0, so the stage is I. The oral site of upper tooth 24 is
             // printed as P; at lower teeth the text says L.
             probe(e, 15, B, 4, -1);
             probe(e, 24, L, 4, -1);
         },
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Periodontitis: buccal or oral CAL 3 mm or more with PD over 3 mm at two or more teeth, "
          "3 mm at 15 B and 3 mm at 24 P",
          "Stage I: no interdental CAL of 1 mm or more",
          "Extent localised: buccal or oral CAL 3 mm or more with PD over 3 mm at 2 of 32 teeth "
          "present (under 30 %), 15, 24",
          NO_EVIDENCE}},
        {"buccal CAL 3 mm with PD 3 mm is not enough",
         [](Exam& e) {
             // CAL is 3 as required, but a pocket of 3 mm is not over 3 mm.
             probe(e, 15, B, 3, 0);
             probe(e, 24, L, 3, 0);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
        {"buccal CAL 2 mm with PD 4 mm is not enough",
         [](Exam& e) {
             // The pocket is deep enough here, but CAL is 4 - 2 = 2, one short.
             probe(e, 15, B, 4, -2);
             probe(e, 24, L, 4, -2);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
        {"buccal and oral loss at one tooth only",
         [](Exam& e) {
             probe(e, 15, B, 4, 0);
             probe(e, 15, L, 4, 0);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
        {"a site without a margin has no CAL",
         [](Exam& e) {
             // probe() cannot leave the margin out, so the next line takes it away again. If a
             // missing margin were read as 0, 15 DB would have CAL 6 and make a pair with 25; as
             // it is, 25 stands alone.
             probe(e, 15, DB, 6, 0);
             e.tooth(15).sites[site_index(DB)].rec.reset();
             loss_at(e, 25, DB, 2);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
        {"implants' losses are no case",
         [](Exam& e) {
             implant(e, 16);
             implant(e, 26);
             loss_at(e, 16, DB, 6);
             loss_at(e, 26, DB, 6);
             // PD 5 with CAL 5 would meet the buccal and oral rule at teeth, so the case covers
             // both routes for implants.
             probe(e, 16, B, 5, 0);
             probe(e, 26, B, 5, 0);
         },
         {},
         {},
         "Gingival health",
         nullptr,
         nullptr,
         nullptr,
         {NO_PERIODONTITIS}},
    };
}

// The highest stage given by CAL, bone loss or teeth lost holds: bone loss of 20 % does not pull a
// stage III by attachment down. When bone loss or lost teeth raise the stage, the extent still
// counts the teeth by the loss measured, which is why STAGE_ONE_EXTENT stands beside stages II to
// IV.
inline std::vector<Case> severity_cases() {
    return {
        {"interdental CAL 2 mm: stage I",
         stage_one,
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Stage I: interdental CAL 2 mm at 17 DB and 37 DB", STAGE_ONE_EXTENT}},
        {"interdental CAL 3 mm: stage II",
         [](Exam& e) { second_molars(e, 3); },
         {},
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage II: interdental CAL 3 mm at 17 DB and 37 DB",
          "Extent localised: interdental CAL 3 mm or more at 2 of 32 teeth present (under 30 %), "
          "17, 37"}},
        {"interdental CAL 4 mm: stage II",
         [](Exam& e) { second_molars(e, 4); },
         {},
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage II: interdental CAL 4 mm at 17 DB and 37 DB"}},
        {"interdental CAL 5 mm: stage III",
         stage_three,
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {STAGE_THREE_CASE, STAGE_THREE_LINE, STAGE_THREE_EXTENT, NO_EVIDENCE}},
        {"bone loss 14 %: no higher than stage I",
         stage_one,
         Make().bone(14),
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Stage I: interdental CAL 2 mm at 17 DB and 37 DB", STAGE_ONE_EXTENT}},
        {"bone loss 15 %: stage II, the teeth involved those with the loss measured",
         stage_one,
         Make().bone(15),
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage I: interdental CAL 2 mm at 17 DB and 37 DB",
          "Stage II: bone loss 15 % (15 % to 33 %)", STAGE_ONE_EXTENT, NO_EVIDENCE}},
        {"bone loss 33 %: stage II",
         stage_one,
         Make().bone(33),
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage II: bone loss 33 % (15 % to 33 %)"}},
        {"bone loss 33.5 %: stage III",
         stage_one,
         Make().bone(33.5),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: bone loss 33.5 % (more than 33 %)", STAGE_ONE_EXTENT}},
        // The same boundary as an exam holds it, in whole percent.
        {"bone loss 34 %: stage III",
         stage_one,
         Make().bone(34),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: bone loss 34 % (more than 33 %)", STAGE_ONE_EXTENT}},
        {"bone loss 20 % below a stage III by attachment",
         stage_three,
         Make().bone(20),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {STAGE_THREE_LINE, STAGE_THREE_EXTENT}},
        {"one tooth lost: stage III",
         stage_one,
         Make().lost(1),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: 1 tooth lost to periodontitis", STAGE_ONE_EXTENT}},
        {"four teeth lost: stage III",
         stage_one,
         Make().lost(4),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: 4 teeth lost to periodontitis"}},
        {"five teeth lost: stage IV",
         stage_one,
         Make().lost(5),
         {},
         "Periodontitis",
         "IV",
         "localised",
         "B",
         {"Stage IV: 5 teeth lost to periodontitis", STAGE_ONE_EXTENT}},
        {"marked teeth count when missing or replaced by an implant",
         [](Exam& e) {
             // 18 is missing and 26 an implant, so both count as lost; 28 is still present, so its
             // mark does not. The marks are given as 26, 18, 28 but named in chart order.
             stage_one(e);
             missing(e, {18});
             implant(e, 26);
         },
         Make().marked({26, 18, 28}),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: 2 teeth lost to periodontitis (18, 26)"}},
        {"a count entered holds over marked teeth",
         [](Exam& e) {
             // The mark at 18 alone would mean one tooth lost and stage III; the entered 0
             // prevents that.
             stage_one(e);
             missing(e, {18});
         },
         Make().lost(0).marked({18}),
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Stage I: interdental CAL 2 mm at 17 DB and 37 DB"}},
    };
}

// PD 5 mm gives stage II; PD 6 mm or furcation 2 gives stage III. Mobility 2 lifts stage III to IV
// but leaves stage II alone, and fewer than 20 teeth lift stage III to IV as well. The probed
// pockets have the margin at minus the depth, so CAL is 0 there and the depth alone decides.
inline std::vector<Case> complexity_cases() {
    return {
        {"PD 4 mm: no higher",
         [](Exam& e) {
             stage_one(e);
             probe(e, 17, B, 4, -4);
         },
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Stage I: interdental CAL 2 mm at 17 DB and 37 DB", STAGE_ONE_EXTENT}},
        {"PD 5 mm: stage II, the teeth involved those with the loss measured",
         [](Exam& e) {
             stage_one(e);
             probe(e, 17, B, 5, -5);
         },
         {},
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage II: PD 5 mm at 17 B", STAGE_ONE_EXTENT}},
        {"PD 6 mm: stage III",
         [](Exam& e) {
             stage_one(e);
             probe(e, 17, B, 6, -6);
             probe(e, 47, L, 6, -6);
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: PD 6 mm at 17 B and 47 L", STAGE_ONE_EXTENT}},
        {"PD 5 mm at an implant does not count",
         [](Exam& e) {
             stage_one(e);
             implant(e, 26);
             // At a tooth, 7 mm would give stage III. The implant is also left out of the teeth
             // present, so the extent is taken over 31.
             probe(e, 26, B, 7, -7);
         },
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {"Extent localised: interdental CAL 1 mm or more at 2 of 31 teeth present (under 30 %), "
          "17, 37"}},
        {"furcation 1: no higher",
         [](Exam& e) {
             stage_one(e);
             e.tooth(16).furcation[static_cast<int>(Entrance::B)] = 1;
         },
         {},
         {},
         "Periodontitis",
         "I",
         "localised",
         "B",
         {}},
        {"furcation 2: stage III",
         [](Exam& e) {
             stage_one(e);
             e.tooth(46).furcation[static_cast<int>(Entrance::L)] = 2;
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: furcation grade 2 at 46 L"}},
        {"stage III with mobility 1 stays",
         [](Exam& e) {
             stage_three(e);
             e.tooth(17).mobility = 1;
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {STAGE_THREE_LINE}},
        {"stage III with mobility 2: stage IV",
         [](Exam& e) {
             stage_three(e);
             // 31 has no attachment loss, so mobility counts beyond the teeth involved, and the
             // extent still names only 17 and 37.
             e.tooth(31).mobility = 2;
         },
         {},
         {},
         "Periodontitis",
         "IV",
         "localised",
         "B",
         {STAGE_THREE_LINE, "Stage IV: mobility 2 at 31", STAGE_THREE_EXTENT}},
        {"stage II with mobility 2 stays",
         [](Exam& e) {
             second_molars(e, 3);
             e.tooth(17).mobility = 2;
         },
         {},
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage II: interdental CAL 3 mm at 17 DB and 37 DB"}},
        {"an implant's mobility does not count",
         [](Exam& e) {
             stage_three(e);
             implant(e, 26);
             e.tooth(26).mobility = 3;
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {}},
        {"stage III with 19 teeth present: stage IV",
         nineteen_teeth,
         {},
         {},
         "Periodontitis",
         "IV",
         "localised",
         "B",
         {STAGE_THREE_LINE, "Stage IV: 19 teeth present (fewer than 20)",
          "Extent localised: interdental CAL 5 mm or more at 2 of 19 teeth present (under 30 %), "
          "17, 37"}},
        {"stage III with 20 teeth present stays",
         [](Exam& e) {
             stage_three(e);
             // The list of nineteen_teeth() without 13, which leaves 20 teeth, just enough to stay
             // at stage III.
             missing(e, {18, 28, 38, 48, 15, 14, 25, 24, 35, 34, 45, 44});
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Extent localised: interdental CAL 5 mm or more at 2 of 20 teeth present (under 30 %), "
          "17, 37"}},
        {"an implant is no tooth present: 19 teeth and one implant",
         [](Exam& e) {
             nineteen_teeth(e);
             // nineteen_teeth() marked 13 missing; a new Tooth undoes that before it becomes an
             // implant. Twenty places are then filled, but by 19 teeth.
             e.tooth(13) = Tooth{};
             implant(e, 13);
         },
         {},
         {},
         "Periodontitis",
         "IV",
         "localised",
         "B",
         {"Stage IV: 19 teeth present (fewer than 20)"}},
    };
}

// The teeth involved depend on the stage's own severity: 3 mm or more at stage II by attachment, 5
// mm or more at stage III. The pattern is decided from these teeth alone and is reported instead
// of localised. The lists run in chart order, upper right to upper left, then lower right to lower
// left.
inline std::vector<Case> extent_cases() {
    return {
        {"8 of 30 teeth: localised",
         [](Exam& e) {
             // 8 / 30 is 26.7 %, under the limit. The stage line names three of the eight sites
             // and counts the rest.
             thirty_teeth(e);
             for (const int fdi : {17, 15, 14, 13, 24, 25, 27, 33})
                 loss_at(e, fdi, DB, 3);
         },
         {},
         {},
         "Periodontitis",
         "II",
         "localised",
         "B",
         {"Stage II: interdental CAL 3 mm at 17 DB, 15 DB, 14 DB and 5 more",
          "Extent localised: interdental CAL 3 mm or more at 8 of 30 teeth present (under 30 %), "
          "17, 15, 14, 13, 24, 25, 27, 33"}},
        {"9 of 30 teeth: generalised",
         [](Exam& e) {
             // 9 / 30 is exactly 30 %, which is already generalised here, whereas 30 % of bleeding
             // sites is still localised.
             thirty_teeth(e);
             for (const int fdi : {17, 15, 14, 13, 24, 25, 27, 33, 34})
                 loss_at(e, fdi, DB, 3);
         },
         {},
         {},
         "Periodontitis",
         "II",
         "generalised",
         "B",
         {"Extent generalised: interdental CAL 3 mm or more at 9 of 30 teeth present (30 % or "
          "more), 17, 15, 14, 13, 24, 25, 27, 33, 34"}},
        {"only teeth with the stage's severity are involved",
         [](Exam& e) {
             thirty_teeth(e);
             loss_at(e, 17, DB, 5);
             loss_at(e, 37, DB, 5);
             // Ten teeth now have 4 mm or more, a third of the 30, and counting them all would
             // make the extent generalised. At stage III only the two with 5 mm count.
             for (const int fdi : {15, 14, 13, 24, 25, 27, 33, 34})
                 loss_at(e, fdi, DB, 4);
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Extent localised: interdental CAL 5 mm or more at 2 of 30 teeth present (under 30 %), "
          "17, 37"}},
        {"first molars and incisors: molar/incisor pattern",
         [](Exam& e) {
             loss_at(e, 16, DB, 5);
             loss_at(e, 26, MB, 5);
             loss_at(e, 11, MB, 6);
             // 15 is neither a first molar nor an incisor, but its 4 mm is below the 5 mm that
             // counts at stage III, so the pattern holds.
             loss_at(e, 15, DB, 4);
         },
         {},
         {},
         "Periodontitis",
         "III",
         "molar/incisor pattern",
         "B",
         {"Stage III: interdental CAL 6 mm at 11 MB",
          "Extent molar/incisor pattern: interdental CAL 5 mm or more only at first molars and "
          "incisors, 16, 11, 26"}},
        {"a second molar among them: no pattern",
         [](Exam& e) {
             loss_at(e, 16, DB, 5);
             loss_at(e, 26, MB, 5);
             loss_at(e, 11, MB, 5);
             loss_at(e, 17, DB, 5);
         },
         {},
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Stage III: interdental CAL 5 mm at 17 DB, 16 DB, 11 MB and 26 MB",
          "Extent localised: interdental CAL 5 mm or more at 4 of 32 teeth present (under 30 %), "
          "17, 16, 11, 26"}},
        {"lower incisors and first molars: pattern",
         [](Exam& e) {
             // The oral-side sites DL and ML count as interdental too. The 4 mm at 36 sets stage
             // II; 32 with 2 mm is below the 3 mm that counts there and is not listed.
             loss_at(e, 46, DL, 3);
             loss_at(e, 36, ML, 4);
             loss_at(e, 41, MB, 3);
             loss_at(e, 32, DB, 2);
         },
         {},
         {},
         "Periodontitis",
         "II",
         "molar/incisor pattern",
         "B",
         {"Stage II: interdental CAL 4 mm at 36 ML",
          "Extent molar/incisor pattern: interdental CAL 3 mm or more only at first molars and "
          "incisors, 46, 41, 36"}},
    };
}

inline std::vector<Case> progression_cases() {
    return {
        {"bone loss 12 % at 50: 0.24, grade A",
         stage_three,
         Make().bone(12).age(50),
         {},
         "Periodontitis",
         "III",
         "localised",
         "A",
         {STAGE_THREE_EXTENT, "Grade A: bone loss 12 % at age 50, 0.24 % a year (under 0.25)"}},
        {"bone loss 12.5 % at 50: 0.25, grade B",
         stage_three,
         Make().bone(12.5).age(50),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: bone loss 12.5 % at age 50, 0.25 % a year (0.25 to 1.0)"}},
        {"bone loss 10 % at 40: 0.25, grade B",
         stage_three,
         Make().bone(10).age(40),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: bone loss 10 % at age 40, 0.25 % a year (0.25 to 1.0)"}},
        {"bone loss 50 % at 50: 1.0, grade B",
         stage_three,
         Make().bone(50).age(50),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: bone loss 50 % at age 50, 1.00 % a year (0.25 to 1.0)"}},
        {"bone loss 51 % at 50: grade C",
         stage_three,
         Make().bone(51).age(50),
         {},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {"Grade C: bone loss 51 % at age 50, 1.02 % a year (above 1.0)"}},
        {"bone loss without age: no evidence",
         stage_three,
         Make().bone(51),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {NO_EVIDENCE}},
        {"CAL rose 2 mm in five calendar years: grade C",
         stage_three,
         {},
         {{"2021-06-01 10:00:00",
           [](Exam& e) {
               // 17 goes from 3 to 5 mm while 37 stays at 5, so only 17 is named. Exactly five
               // years is long enough for the exam to be read.
               loss_at(e, 17, DB, 3);
               loss_at(e, 37, DB, 5);
           }}},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {STAGE_THREE_EXTENT,
          "Grade C: interdental CAL rose 2 mm at 17 DB since 2021-06-01 (5 years), 2 mm in five "
          "years"}},
        {"CAL rose 1 mm in five years: grade B",
         stage_three,
         {},
         {{"2021-06-01 10:00:00",
           [](Exam& e) {
               loss_at(e, 17, DB, 4);
               loss_at(e, 37, DB, 5);
           }}},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: interdental CAL rose 1 mm at 17 DB since 2021-06-01 (5 years), 1 mm in five "
          "years"}},
        {"no rise in five years: grade A, before bone loss for age",
         stage_three,
         Make().bone(60).age(30),
         {{"2021-06-01 10:00:00", stage_three}},
         "Periodontitis",
         "III",
         "localised",
         "A",
         {"Grade A: no interdental CAL rose since 2021-06-01 (5 years)"}},
        {"an exam four years and eleven months before is not read",
         stage_three,
         {},
         {{"2021-07-01 10:00:00", nullptr}},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {NO_EVIDENCE}},
        {"the newest exam five years before, given in any order",
         stage_three,
         {},
         {{"2024-06-01 10:00:00", nullptr},
          {"2015-06-01 10:00:00", nullptr},
          {"2020-06-01 10:00:00",
           [](Exam& e) {
               // The 2024 exam is too recent, and of the other two the newer is used: 1 mm x 5 / 6
               // = 0.83 mm. The 2015 exam has CAL 0, so reading it would give 5 mm in eleven
               // years, 2.27 mm in five, and grade C.
               loss_at(e, 17, DB, 4);
               loss_at(e, 37, DB, 5);
           }}},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: interdental CAL rose 1 mm at 17 DB since 2020-06-01 (6 years), 0.83 mm in "
          "five years"}},
        {"a rise of 2 mm in five years and a day is just under 2 mm in five: grade B",
         stage_three,
         {},
         {{"2021-05-31 10:00:00",
           [](Exam& e) {
               // One day over five years puts the rate at about 1.999 mm. The text cuts it to
               // 1.99, since a rounded 2 mm beside grade B would contradict the limit.
               loss_at(e, 17, DB, 3);
               loss_at(e, 37, DB, 5);
           }}},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: interdental CAL rose 2 mm at 17 DB since 2021-05-31 (5 years), 1.99 mm in five "
          "years"}},
        {"a rise of 2 mm in six years is 1.67 mm in five: grade B",
         stage_three,
         {},
         {{"2020-06-01 10:00:00",
           [](Exam& e) {
               // Both teeth rise by the same 2 mm, so both are named. The rate of 2 x 5 / 6 =
               // 1.666... is cut to 1.66.
               loss_at(e, 17, DB, 3);
               loss_at(e, 37, DB, 3);
           }}},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: interdental CAL rose 2 mm at 17 DB and 37 DB since 2020-06-01 (6 years), 1.66 "
          "mm in five years"}},
        {"a rise of 3 mm in six years is 2.5 mm in five: grade C",
         stage_three,
         {},
         {{"2020-06-01 10:00:00",
           [](Exam& e) {
               // The rises are 3 mm at 17 and 1 mm at 37; the largest decides and only its site is
               // named. 3 x 5 / 6 = 2.5, over the 2 mm for grade C.
               loss_at(e, 17, DB, 2);
               loss_at(e, 37, DB, 4);
           }}},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {"Grade C: interdental CAL rose 3 mm at 17 DB since 2020-06-01 (6 years), 2.5 mm in "
          "five years"}},
        {"five years before without margins: bone loss for age decides",
         stage_three,
         Make().bone(60).age(40),
         {{"2021-06-01 10:00:00", no_margins}},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {"Grade C: bone loss 60 % at age 40, 1.50 % a year (above 1.0)"}},
        {"an implant's rise is left out",
         [](Exam& e) {
             stage_three(e);
             implant(e, 26);
             // The earlier mouth has CAL 0 at 26, so if implants were compared this would be a
             // rise of 8 mm and grade C.
             loss_at(e, 26, DB, 8);
         },
         {},
         {{"2021-06-01 10:00:00", stage_three}},
         "Periodontitis",
         "III",
         "localised",
         "A",
         {"Grade A: no interdental CAL rose since 2021-06-01 (5 years)"}},
        {"a buccal site's rise is left out",
         [](Exam& e) {
             stage_three(e);
             // CAL goes from 0 to 6 here, but only interdental sites are compared.
             loss_at(e, 16, B, 6);
         },
         {},
         {{"2021-06-01 10:00:00", stage_three}},
         "Periodontitis",
         "III",
         "localised",
         "A",
         {"Grade A: no interdental CAL rose since 2021-06-01 (5 years)"}},
    };
}

// Risk factors act on the grade already found. Smoking under 10 a day, or diabetes with HbA1c
// under 7 % or not entered, lifts A to B and adds nothing to a B by smoking; 10 or more a day, or
// HbA1c from 7 % with diabetes, leads to C. The line for the evidence stays among the reasons
// beside the factor's own.
inline std::vector<Case> risk_factor_cases() {
    // 12 / 50 = 0.24 % a year gives grade A, so a higher grade in the cases that use it comes from
    // the risk factor. Make{grade_a} copies it, so the setters leave it unchanged.
    const Inputs grade_a = Make().bone(12).age(50);
    return {
        {"smoking under 10 a day makes A into B",
         stage_three,
         Make{grade_a}.smoking(Smoking::under_10),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade A: bone loss 12 % at age 50, 0.24 % a year (under 0.25)",
          "Grade B: smoking under 10 a day"}},
        {"smoking 10 or more a day makes A into C",
         stage_three,
         Make{grade_a}.smoking(Smoking::ten_or_more),
         {},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {"Grade C: smoking 10 or more a day"}},
        {"not smoking changes nothing",
         stage_three,
         Make{grade_a}.smoking(Smoking::none),
         {},
         "Periodontitis",
         "III",
         "localised",
         "A",
         {}},
        {"HbA1c 6.95 % makes A into B",
         stage_three,
         Make{grade_a}.diabetes(true, 6.95),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: diabetes, HbA1c 6.95 %"}},
        {"HbA1c 6.9 %, the highest an exam holds under 7, makes A into B",
         stage_three,
         Make{grade_a}.diabetes(true, 6.9),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: diabetes, HbA1c 6.9 %"}},
        {"HbA1c 7 % makes A into C",
         stage_three,
         Make{grade_a}.diabetes(true, 7),
         {},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {"Grade C: diabetes, HbA1c 7 %"}},
        {"no diabetes: an HbA1c is not read",
         stage_three,
         Make{grade_a}.diabetes(false, 8),
         {},
         "Periodontitis",
         "III",
         "localised",
         "A",
         {}},
        {"diabetes without an HbA1c makes A into B",
         stage_three,
         Make{grade_a}.diabetes(true, std::nullopt),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {"Grade B: diabetes, HbA1c not entered"}},
        {"smoking under 10 leaves no evidence at B",
         stage_three,
         Make().smoking(Smoking::under_10),
         {},
         "Periodontitis",
         "III",
         "localised",
         "B",
         {NO_EVIDENCE}},
        {"smoking 10 or more makes no evidence C",
         stage_three,
         Make().smoking(Smoking::ten_or_more),
         {},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {NO_EVIDENCE, "Grade C: smoking 10 or more a day"}},
        {"both factors behind C are named",
         stage_three,
         Make{grade_a}.smoking(Smoking::ten_or_more).diabetes(true, 8.2),
         {},
         "Periodontitis",
         "III",
         "localised",
         "C",
         {"Grade C: smoking 10 or more a day", "Grade C: diabetes, HbA1c 8.2 %"}},
    };
}

// Every table above, in order.
inline std::vector<std::vector<Case>> all_tables() {
    // A new table has to be added here, or callers that go through this list will not see its
    // cases.
    return {bleeding_cases(), periodontitis_cases(), severity_cases(),   complexity_cases(),
            extent_cases(),   progression_cases(),   risk_factor_cases()};
}

}  // namespace quorvel::perio::proposal_cases
