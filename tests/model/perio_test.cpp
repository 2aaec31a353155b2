/*
 * Pins the rules of the exam model: tooth and site codes, which texts a value may take, replaying
 * changes, merging two edited copies, and the text form of decisions. A ValueKey joins most of it,
 * naming one value by tooth, field and place; apply_value writes through it, value_text reads
 * back, and differing_keys lists where two exams part. The tests use these on one another, so a
 * fault in differing_keys, for instance, would show in the key, merge and input tests alike. Exams
 * are built in memory, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/perio.h"
#include "model/perio_proposal.h"

namespace quorvel::perio {
namespace {

using Value = std::optional<std::string>;

// The index follows the chart: the upper jaw from 18 to 28 takes 0 to 15, then the lower from 48
// to 38 takes 16 to 31. So 21 comes ninth, at 8, and 48 opens the second row at 16.
TEST(PerioTeeth, CodesAndPlaces) {
    EXPECT_EQ(tooth_index(18), 0);
    EXPECT_EQ(tooth_index(21), 8);
    EXPECT_EQ(tooth_index(48), 16);
    EXPECT_EQ(tooth_index(38), 31);
    // Codes with no permanent tooth behind them give nothing: a second digit of 0 or 9, a single
    // digit, or a quadrant above 4, as with the primary teeth 51 and 85.
    for (const int code : {0, 10, 19, 51, 85, 49, 30, 9})
        EXPECT_EQ(tooth_index(code), std::nullopt) << code;
    for (int i = 0; i < TEETH; ++i)
        EXPECT_EQ(tooth_index(TOOTH_CODES[static_cast<std::size_t>(i)]), i);
}

// The kinds are asked independently, so a first molar is also a molar. 55 lies outside the 32
// teeth and is none of them, not even upper.
TEST(PerioTeeth, Kinds) {
    const struct {
        int fdi;
        bool upper, molar, first_molar, incisor;
    } cases[] = {
        {18, true, true, false, false},   {16, true, true, true, false},
        {14, true, false, false, false},  {12, true, false, false, true},
        {21, true, false, false, true},   {26, true, true, true, false},
        {36, false, true, true, false},   {33, false, false, false, false},
        {41, false, false, false, true},  {48, false, true, false, false},
        {55, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_upper(c.fdi), c.upper) << c.fdi;
        EXPECT_EQ(is_molar(c.fdi), c.molar) << c.fdi;
        EXPECT_EQ(is_first_molar(c.fdi), c.first_molar) << c.fdi;
        EXPECT_EQ(is_incisor(c.fdi), c.incisor) << c.fdi;
    }
}

// Neighbours are in the same jaw and may cross the midline, as 11 and 21 do. Comparing chart
// indexes alone would not do: 28 is at 15 and 48 at 16, yet they are in different jaws. A tooth is
// not adjacent to itself, and a code outside the chart has no neighbour.
TEST(PerioTeeth, Adjacency) {
    const struct {
        int a, b;
        bool adjacent;
    } cases[] = {
        {11, 21, true},  {21, 11, true},  {11, 12, true},  {31, 41, true},  {17, 18, true},
        {37, 38, true},  {11, 41, false}, {21, 31, false}, {15, 13, false}, {28, 48, false},
        {18, 48, false}, {28, 38, false}, {11, 11, false}, {11, 51, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(are_adjacent(c.a, c.b), c.adjacent) << c.a << " " << c.b;
}

// Upper molars have three entrances, lower molars two, and of the premolars only the upper first
// ones, 14 and 24, have any. The vectors are compared in order, so the sequence B, M, D counts as
// well. An unknown code gives an empty list and no error.
TEST(PerioTeeth, FurcationEntrances) {
    using E = Entrance;
    const struct {
        int fdi;
        std::vector<Entrance> entrances;
    } cases[] = {
        {18, {E::B, E::M, E::D}},
        {16, {E::B, E::M, E::D}},
        {27, {E::B, E::M, E::D}},
        {15, {}},
        {14, {E::M, E::D}},
        {24, {E::M, E::D}},
        {11, {}},
        {34, {}},
        {44, {}},
        {36, {E::B, E::L}},
        {48, {E::B, E::L}},
        {47, {E::B, E::L}},
        {99, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(furcation_entrances(c.fdi), c.entrances) << c.fdi;
}

// A site's code is the same in both jaws, while its label and words depend on the tooth: DL reads
// DP, distopalatal, at 16 but DL, distolingual, at 36. Text that is kept should therefore use the
// code, which can be read back without knowing the tooth.
TEST(PerioSites, CodesLabelsAndWords) {
    const struct {
        Site site;
        int fdi;
        const char *code, *label, *words;
        bool facial, interdental;
    } cases[] = {
        {Site::DB, 16, "DB", "DB", "distobuccal", true, true},
        {Site::B, 16, "B", "B", "buccal", true, false},
        {Site::MB, 46, "MB", "MB", "mesiobuccal", true, true},
        {Site::DL, 16, "DL", "DP", "distopalatal", false, true},
        {Site::L, 21, "L", "P", "palatal", false, false},
        {Site::ML, 28, "ML", "MP", "mesiopalatal", false, true},
        {Site::DL, 36, "DL", "DL", "distolingual", false, true},
        {Site::L, 41, "L", "L", "lingual", false, false},
        {Site::ML, 48, "ML", "ML", "mesiolingual", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(site_code(c.site), c.code);
        EXPECT_EQ(site_from_code(c.code), c.site);
        EXPECT_EQ(site_label(c.site, c.fdi), c.label) << c.code << " " << c.fdi;
        EXPECT_EQ(site_words(c.site, c.fdi), c.words) << c.code << " " << c.fdi;
        EXPECT_EQ(is_facial(c.site), c.facial) << c.code;
        EXPECT_EQ(is_interdental(c.site), c.interdental) << c.code;
    }
    // DP and P are labels for the upper jaw and are not accepted as codes. Case counts, and
    // trailing letters are refused.
    for (const char* bad : {"", "db", "DP", "P", "X", "DBX"})
        EXPECT_EQ(site_from_code(bad), std::nullopt) << bad;
    for (const char* code : {"B", "L", "M", "D"})
        EXPECT_EQ(entrance_code(*entrance_from_code(code)), code);
    EXPECT_EQ(entrance_from_code("DB"), std::nullopt);
    for (const ValueKey& key : all_keys())
        EXPECT_EQ(field_from_code(field_code(key.field)), key.field);
    EXPECT_EQ(field_from_code("PD"), std::nullopt);
}

// The attachment level is pd plus rec, so 4 and -2 give 2. A negative sum stays as it is, 2 and -9
// giving -7, and one missing measurement leaves the level unknown instead of counting as 0.
TEST(PerioSites, CalNeedsBothValues) {
    const struct {
        std::optional<int> pd, rec, cal;
    } cases[] = {
        {3, 0, 3},
        {3, 2, 5},
        {4, -2, 2},
        {2, -9, -7},
        {3, std::nullopt, std::nullopt},
        {std::nullopt, 2, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SiteValues site;
        site.pd = c.pd;
        site.rec = c.rec;
        EXPECT_EQ(cal(site), c.cal);
    }
}

TEST(PerioValues, Validity) {
    const ValueKey pd = site_key(16, Site::DB, Field::pd);
    const ValueKey rec = site_key(16, Site::ML, Field::rec);
    const ValueKey bop = site_key(31, Site::B, Field::bop);
    const ValueKey mobility{16, Field::mobility, 0};
    // The third member of a key is the place within the tooth: the entrance for a furcation, the
    // site for site values, and 0 where there is only one value. Tooth 0 stands for the exam
    // itself.
    const ValueKey furcation_m{16, Field::furcation, static_cast<int>(Entrance::M)};
    const ValueKey note{0, Field::note, 0};
    const ValueKey finished{0, Field::finished, 0};
    const ValueKey age{0, Field::age, 0};
    const ValueKey bone{0, Field::bone_loss_pct, 0};
    const ValueKey lost{0, Field::teeth_lost, 0};
    const ValueKey smoking{0, Field::smoking, 0};
    const ValueKey diabetes{0, Field::diabetes, 0};
    const ValueKey hba1c{0, Field::hba1c, 0};
    const ValueKey marked{26, Field::lost_to_perio, 0};
    const ValueKey decision{0, Field::decision, 0};
    const ValueKey imported{0, Field::imported_decision, 0};
    const std::string periodontitis =
        R"({"case":"Periodontitis","stage":"III","extent":"generalised","grade":"B","reason":"x"})";
    const std::string health =
        R"({"case":"Gingival health","stage":null,"extent":null,"grade":null,"reason":""})";
    // Drops the closing brace of the plain decision and adds the two members that only the
    // imported form has, then closes it again. Each form is refused under the other's key below.
    const std::string imported_periodontitis = periodontitis.substr(0, periodontitis.size() - 1) +
                                               R"(,"by":"Dr Lee","at":"2025-01-02 10:00:00"})";
    // No value means "not recorded". It is allowed for pd, rec, the inputs and the two decisions,
    // but not for bop, mobility, marks of lost teeth, finished or the note, where 0 or an empty
    // text says it. Limits are tried on both sides: pd takes 0 to 19, rec -9 to 19, age 0 to 130.
    // The last rows pair acceptable texts with keys that do not exist, such as entrance L on an
    // upper molar.
    const struct {
        ValueKey key;
        Value value;
        bool valid;
    } cases[] = {
        {age, std::nullopt, true},
        {age, "0", true},
        {age, "130", true},
        {age, "131", false},
        {age, "-1", false},
        {age, "052", false},
        {bone, "0", true},
        {bone, "100", true},
        {bone, "101", false},
        {bone, "40.5", false},
        {bone, std::nullopt, true},
        {lost, "0", true},
        {lost, "32", true},
        {lost, "33", false},
        {smoking, "none", true},
        {smoking, "under_10", true},
        {smoking, "10_or_more", true},
        {smoking, std::nullopt, true},
        {smoking, "None", false},
        {smoking, "", false},
        {diabetes, "0", true},
        {diabetes, "1", true},
        {diabetes, std::nullopt, true},
        {diabetes, "true", false},
        {hba1c, "3", true},
        {hba1c, "6.5", true},
        {hba1c, "20", true},
        {hba1c, "2.9", false},
        {hba1c, "20.1", false},
        // One text per value: the signed form has no trailing or leading zeros.
        {hba1c, "7.0", false},
        {hba1c, "06.5", false},
        {hba1c, ".5", false},
        {hba1c, "6.", false},
        {hba1c, "6.55", false},
        {hba1c, "6,5", false},
        {hba1c, "-6.5", false},
        {hba1c, std::nullopt, true},
        {marked, "1", true},
        {marked, "0", true},
        {marked, std::nullopt, false},
        {decision, periodontitis, true},
        {decision, health, true},
        {decision, std::nullopt, true},
        {decision, "", false},
        {decision, " " + periodontitis, false},
        // Members out of order, missing, doubled, or beyond the form.
        {decision,
         R"({"stage":"III","case":"Periodontitis","extent":"generalised","grade":"B","reason":"x"})",
         false},
        {decision, R"({"case":"Periodontitis","stage":"III","extent":"generalised","grade":"B"})",
         false},
        {decision, imported_periodontitis, false},
        {decision,
         R"({"case":"Periodontitis","case":"Periodontitis","stage":"III","extent":"generalised","grade":"B","reason":"x"})",
         false},
        // Choices that are no diagnosis.
        {decision,
         R"({"case":"Periodontitis","stage":"V","extent":"generalised","grade":"B","reason":"x"})",
         false},
        {decision,
         R"({"case":"Periodontitis","stage":"III","extent":"general","grade":"B","reason":"x"})",
         false},
        {decision,
         R"({"case":"Periodontitis","stage":"III","extent":"generalised","grade":"D","reason":"x"})",
         false},
        {decision,
         R"({"case":"Periodontitis","stage":null,"extent":"generalised","grade":"B","reason":"x"})",
         false},
        {decision,
         R"({"case":"Gingival health","stage":"I","extent":null,"grade":null,"reason":""})", false},
        {decision, R"({"case":"Healthy","stage":null,"extent":null,"grade":null,"reason":""})",
         false},
        {decision,
         "{\"case\":\"Gingival health\",\"stage\":null,\"extent\":null,"
         "\"grade\":null,\"reason\":\"\xff\"}",
         false},
        {imported, imported_periodontitis, true},
        {imported, periodontitis, false},
        {imported, std::nullopt, true},
        {pd, std::nullopt, true},
        {pd, "0", true},
        {pd, "19", true},
        {pd, "20", false},
        {pd, "-1", false},
        {pd, "", false},
        {pd, "03", false},
        {pd, " 3", false},
        {pd, "+3", false},
        {pd, "3x", false},
        {rec, std::nullopt, true},
        {rec, "-9", true},
        {rec, "-10", false},
        {rec, "19", true},
        {rec, "20", false},
        {rec, "-0", false},
        {rec, "-", false},
        {bop, "0", true},
        {bop, "1", true},
        {bop, "2", false},
        {bop, std::nullopt, false},
        {bop, "true", false},
        {mobility, "0", true},
        {mobility, "3", true},
        {mobility, "4", false},
        {mobility, std::nullopt, false},
        {furcation_m, "3", true},
        {furcation_m, "-1", false},
        {note, "", true},
        {note, "Gums sore, \"light\" probing", true},
        {note, std::nullopt, false},
        {finished, "1", true},
        {finished, "yes", false},
        // Keys that name no value of an exam.
        {ValueKey{16, Field::furcation, static_cast<int>(Entrance::L)}, "0", false},
        {ValueKey{15, Field::furcation, static_cast<int>(Entrance::M)}, "0", false},
        {ValueKey{36, Field::furcation, static_cast<int>(Entrance::D)}, "0", false},
        {ValueKey{16, Field::pd, 6}, "3", false},
        {ValueKey{16, Field::pd, -1}, "3", false},
        {ValueKey{19, Field::pd, 0}, "3", false},
        {ValueKey{0, Field::pd, 0}, "3", false},
        {ValueKey{16, Field::mobility, 1}, "0", false},
        {ValueKey{16, Field::note, 0}, "x", false},
        {ValueKey{0, Field::finished, 1}, "1", false},
        {ValueKey{16, Field::age, 0}, "40", false},
        {ValueKey{0, Field::lost_to_perio, 0}, "1", false},
        {ValueKey{26, Field::lost_to_perio, 1}, "1", false},
        {ValueKey{0, Field::decision, 1}, health, false},
    };
    for (const auto& c : cases) {
        const std::string what =
            key_text(c.key) + " = " + (c.value ? "\"" + *c.value + "\"" : "none");
        EXPECT_EQ(is_valid_value(c.key, c.value), c.valid) << what;
        Exam exam;
        if (c.valid) {
            // Reading back must give the very text that went in. That is why 052 or 7.0 cannot be
            // valid: the exam would hold the number and give back 52 or 7.
            apply_value(exam, c.key, c.value);
            EXPECT_EQ(value_text(exam, c.key), c.value) << what;
        } else {
            // A refused value must throw before anything is set. The exam is new, so the parts
            // checked here have to equal their default-built forms.
            EXPECT_THROW(apply_value(exam, c.key, c.value), std::invalid_argument) << what;
            EXPECT_EQ(exam.tooth(16), Tooth{}) << what;
            EXPECT_EQ(exam.inputs, Inputs{}) << what;
            EXPECT_EQ(exam.decision, std::nullopt) << what;
            EXPECT_EQ(exam.imported_decision, std::nullopt) << what;
        }
    }
}

// key_text must also describe keys that is_valid_key refuses, since messages use it for them:
// place 6 has no site code and is written "site 6", and a tooth given with an exam-wide field is
// kept, as in "26 smoking".
TEST(PerioValues, KeysAndTheirTexts) {
    const struct {
        ValueKey key;
        bool valid;
        const char* text;
    } cases[] = {
        {site_key(16, Site::DB, Field::pd), true, "16 DB pd"},
        {site_key(48, Site::ML, Field::plq), true, "48 ML plq"},
        {ValueKey{16, Field::furcation, static_cast<int>(Entrance::M)}, true, "16 furcation M"},
        {ValueKey{16, Field::mobility, 0}, true, "16 mobility"},
        {ValueKey{0, Field::note, 0}, true, "note"},
        {ValueKey{0, Field::finished, 0}, true, "finished"},
        {ValueKey{16, Field::pd, 6}, false, "16 site 6 pd"},
        {ValueKey{0, Field::hba1c, 0}, true, "hba1c"},
        {ValueKey{0, Field::imported_decision, 0}, true, "imported_decision"},
        {ValueKey{26, Field::lost_to_perio, 0}, true, "26 lost_to_perio"},
        {ValueKey{26, Field::smoking, 0}, false, "26 smoking"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_key(c.key), c.valid) << c.text;
        EXPECT_EQ(key_text(c.key), c.text);
    }
    Exam exam;
    // The two refusals differ in type: a key that names no value gives invalid_argument, while
    // asking for a tooth outside the chart gives out_of_range.
    EXPECT_THROW(value_text(exam, ValueKey{16, Field::pd, 6}), std::invalid_argument);
    EXPECT_THROW(exam.tooth(19), std::out_of_range);
}

TEST(PerioValues, EveryKeyOnce) {
    const std::vector<ValueKey> keys = all_keys();
    // 2 own, 32 teeth * (3 fields + 30 site values), furcations: 6 upper
    // molars * 3, 6 lower molars * 2, 2 upper first premolars * 2; then 6
    // inputs, 32 teeth lost, 2 decisions.
    EXPECT_EQ(keys.size(), 2u + 32u * 33u + 18u + 12u + 4u + 6u + 32u + 2u);
    EXPECT_EQ(keys.front(), (ValueKey{0, Field::note, 0}));
    // What is stored keeps its meaning: the keys that came later follow all
    // the earlier ones.
    EXPECT_EQ(keys[2u + 32u * 33u + 34u], (ValueKey{0, Field::age, 0}));
    // The counts above add up to 1132 keys. Age is at 2 + 1056 + 34 = 1092, which leaves 40 from
    // there to the end: 6 inputs, 32 marks and 2 decisions. A new key put before these would shift
    // them.
    EXPECT_EQ(keys.back(), (ValueKey{0, Field::imported_decision, 0}));
    for (const ValueKey& key : keys)
        EXPECT_EQ(field_from_code(field_code(key.field)), key.field) << key_text(key);
    // Compares each pair once. ASSERT stops at the first duplicate, as one mistake in the list
    // could otherwise report a great many pairs.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(is_valid_key(keys[i])) << key_text(keys[i]);
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            ASSERT_NE(keys[i], keys[j]);
    }
    // Each key sets its own value and no other.
    const Exam empty;
    // The value written must be valid for the field and differ from what an empty exam holds, or
    // differing_keys would have nothing to report. "1" does for flags, counts and grades; smoking,
    // hba1c and the decisions refuse it and need their own. Smoking "none" still differs from no
    // answer at all. A field added later with other texts needs a case here.
    for (const ValueKey& key : keys) {
        Exam exam;
        Value value = Value("1");
        switch (key.field) {
            case Field::note:
                value = "n";
                break;
            case Field::pd:
            case Field::rec:
                value = "2";
                break;
            case Field::smoking:
                value = "none";
                break;
            case Field::hba1c:
                value = "6.5";
                break;
            case Field::decision:
                value = decision_text(Decision{std::string(CASE_HEALTH), {}, {}, {}, "", "", ""});
                break;
            case Field::imported_decision:
                value = imported_decision_text(Decision{
                    std::string(CASE_HEALTH), {}, {}, {}, "", "Bo", "2020-01-01 00:00:00"});
                break;
            default:
                break;
        }
        apply_value(exam, key, value);
        // Exactly one key may differ. An empty list would mean the value was lost, a longer one
        // that two keys share a place in the exam.
        EXPECT_EQ(differing_keys(empty, exam), std::vector<ValueKey>{key}) << key_text(key);
    }
}

TEST(PerioHistory, ExamAfterReplaysInOrder) {
    Exam shell;
    shell.taken_at = "2026-03-02 09:15:00";
    shell.examiner = "Ann";
    const ValueKey pd = site_key(16, Site::DB, Field::pd);
    const ValueKey bop = site_key(16, Site::DB, Field::bop);
    const ValueKey missing{18, Field::missing, 0};
    // Each change carries the value before and after it, and for one key they form a chain: pd
    // goes from none to 5, to 6 and back to none. Changes to other keys may lie between.
    const std::vector<ExamChange> changes = {
        {1, pd, std::nullopt, "5", "2026-03-02 09:15:10", "Ann", false},
        {2, bop, "0", "1", "2026-03-02 09:15:11", "Ann", false},
        {3, missing, "0", "1", "2026-03-02 09:15:12", "Ann", false},
        {4, pd, "5", "6", "2026-03-02 09:15:13", "Ann", false},
        {5, pd, "6", std::nullopt, "2026-03-02 09:15:14", "Ann", false},
    };
    // The count says how many changes to apply from the front. With 0 the shell comes back with
    // its defaults, with 4 pd is "6", and 99 is past the end and gives the same as all five.
    const struct {
        std::size_t count;
        Value pd, bop, missing;
    } cases[] = {
        {0, std::nullopt, "0", "0"},  {1, "5", "0", "0"}, {2, "5", "1", "0"},
        {3, "5", "1", "1"},           {4, "6", "1", "1"}, {5, std::nullopt, "1", "1"},
        {99, std::nullopt, "1", "1"},
    };
    for (const auto& c : cases) {
        const Exam exam = exam_after(shell, changes, c.count);
        EXPECT_EQ(value_text(exam, pd), c.pd) << c.count;
        EXPECT_EQ(value_text(exam, bop), c.bop) << c.count;
        EXPECT_EQ(value_text(exam, missing), c.missing) << c.count;
        // No change records the time or the examiner, so these have to come over from the shell.
        EXPECT_EQ(exam.taken_at, shell.taken_at);
        EXPECT_EQ(exam.examiner, shell.examiner);
    }
}

// Fills in all members and varies only the stage, so two decisions can be told apart by it. Who
// and when are dropped by decision_text but kept by imported_decision_text.
Decision decided(const char* stage) {
    return Decision{std::string(CASE_PERIODONTITIS),
                    std::string(stage),
                    std::string("generalised"),
                    std::string("B"),
                    "as seen",
                    "Dr Lee",
                    "2025-01-02 10:00:00"};
}

// The base holds values for the rows to change, clear or leave alone. Without hba1c 6.5 and the
// mark on 47, clearing an input or taking back a mark could not be told from never having set it.
TEST(PerioMerge, PerSite) {
    Exam base;
    base.inputs.age = 50;
    base.inputs.hba1c = 6.5;
    base.inputs.teeth_lost_marked = {47};
    base.tooth(16).sites[0].pd = 3;
    base.tooth(16).sites[1].pd = 2;
    base.tooth(26).mobility = 1;
    base.note = "start";

    // Merging goes unit by unit: a unit that mine changed from the base is taken from mine,
    // otherwise from theirs. Units are a site, a tooth's own values, the note, finished, each
    // input, each mark and each decision. Only the three end states count, so something mine
    // changed and then set back is unchanged and theirs is kept.
    const struct {
        const char* name;
        void (*mine)(Exam&);
        void (*theirs)(Exam&);
        void (*expected)(Exam&);
    } cases[] = {
        {"a site changed on both sides: mine wins whole",
         [](Exam& e) { e.tooth(16).sites[0].pd = 5; },
         [](Exam& e) {
             // Theirs touches other values of the same site than mine does, and still loses them:
             // the result has pd 5 with neither rec nor bop. Mixing the two would give a pd and
             // rec, and so an attachment level, that nobody measured.
             e.tooth(16).sites[0].rec = 2;
             e.tooth(16).sites[0].bop = true;
         },
         [](Exam& e) { e.tooth(16).sites[0].pd = 5; }},
        {"different sites of a tooth: both kept", [](Exam& e) { e.tooth(16).sites[0].pd = 5; },
         [](Exam& e) { e.tooth(16).sites[1].bop = true; },
         [](Exam& e) {
             e.tooth(16).sites[0].pd = 5;
             e.tooth(16).sites[1].bop = true;
         }},
        {"only theirs changed: theirs kept", [](Exam&) {},
         [](Exam& e) { e.tooth(36).sites[4].plq = true; },
         [](Exam& e) { e.tooth(36).sites[4].plq = true; }},
        {"a tooth's own values: mine wins them whole", [](Exam& e) { e.tooth(26).missing = true; },
         [](Exam& e) {
             e.tooth(26).mobility = 2;
             e.tooth(26).sites[2].pd = 4;
         },
         [](Exam& e) {
             // Expected starts from the base, so mobility stays 1 and theirs' 2 is dropped,
             // because missing and mobility belong to one unit. The site is a unit of its own, so
             // its pd of 4 comes through.
             e.tooth(26).missing = true;
             e.tooth(26).sites[2].pd = 4;
         }},
        {"a tooth's own values beside a site of it", [](Exam& e) { e.tooth(26).sites[2].pd = 4; },
         [](Exam& e) { e.tooth(26).furcation[static_cast<int>(Entrance::B)] = 2; },
         [](Exam& e) {
             e.tooth(26).sites[2].pd = 4;
             e.tooth(26).furcation[static_cast<int>(Entrance::B)] = 2;
         }},
        {"note and finished apart", [](Exam& e) { e.note = "mine"; },
         [](Exam& e) {
             e.note = "theirs";
             e.finished = true;
         },
         [](Exam& e) {
             e.note = "mine";
             e.finished = true;
         }},
        {"set back to the base by mine: theirs kept", [](Exam&) {},
         [](Exam& e) { e.tooth(16).sites[0].pd = std::nullopt; },
         [](Exam& e) { e.tooth(16).sites[0].pd = std::nullopt; }},
        {"each input apart", [](Exam& e) { e.inputs.age = 52; },
         [](Exam& e) {
             e.inputs.age = 53;
             e.inputs.smoking = Smoking::under_10;
         },
         [](Exam& e) {
             e.inputs.age = 52;
             e.inputs.smoking = Smoking::under_10;
         }},
        {"an input cleared by mine", [](Exam& e) { e.inputs.hba1c = std::nullopt; },
         [](Exam& e) { e.inputs.diabetes = true; },
         [](Exam& e) {
             // Clearing is a change like any other: mine has none where the base has 6.5, so the
             // 6.5 that theirs still holds must not come back.
             e.inputs.hba1c = std::nullopt;
             e.inputs.diabetes = true;
         }},
        {"teeth marked lost apart", [](Exam& e) { e.inputs.teeth_lost_marked = {26}; },
         [](Exam& e) {
             e.inputs.teeth_lost_marked = {18, 36};
         },
         [](Exam& e) {
             // Each tooth's mark is merged by itself. Both sides dropped 47 from the base, mine
             // added 26 and theirs 18 and 36, so all three new marks stand, in chart order.
             e.inputs.teeth_lost_marked = {18, 26, 36};
         }},
        {"a mark taken back by mine", [](Exam& e) { e.inputs.teeth_lost_marked = {}; },
         [](Exam& e) {
             // Theirs still has 47 only because the base had it, so mine's removal wins, while the
             // mark on 48 is new and stays.
             e.inputs.teeth_lost_marked = {47, 48};
         },
         [](Exam& e) { e.inputs.teeth_lost_marked = {48}; }},
        {"the decision whole, beside theirs' inputs",
         [](Exam& e) { e.decision = decision_text(decided("III")); },
         [](Exam& e) {
             // Both sides decided, so mine's text is taken whole and nothing of stage II is mixed
             // in. The bone loss is a separate unit and is kept from theirs, although it came
             // along with the decision that lost.
             e.decision = decision_text(decided("II"));
             e.inputs.bone_loss_pct = 30;
         },
         [](Exam& e) {
             e.decision = decision_text(decided("III"));
             e.inputs.bone_loss_pct = 30;
         }},
        {"the decision and the imported one apart",
         [](Exam& e) { e.decision = decision_text(decided("III")); },
         [](Exam& e) { e.imported_decision = imported_decision_text(decided("IV")); },
         [](Exam& e) {
             e.decision = decision_text(decided("III"));
             e.imported_decision = imported_decision_text(decided("IV"));
         }},
    };
    for (const auto& c : cases) {
        Exam mine = base, theirs = base, expected = base;
        c.mine(mine);
        c.theirs(theirs);
        c.expected(expected);
        const Exam merged = merge(base, mine, theirs);
        // Comparing by keys makes a failure list the values that differ, not just say that the
        // exams are unequal.
        EXPECT_EQ(differing_keys(merged, expected), std::vector<ValueKey>{}) << c.name;
    }
}

TEST(PerioDecision, TextsBothWays) {
    const Decision periodontitis{std::string(CASE_PERIODONTITIS),
                                 std::string("III"),
                                 std::string("molar/incisor pattern"),
                                 std::string("C"),
                                 "Bone loss on the films: \"worse\" than probed",
                                 "Dr Ren\u00e9e Lee",
                                 "2025-01-02 10:00:00"};
    const Decision health{std::string(CASE_HEALTH), {}, {}, {}, "", "", ""};
    // The exact text matters, not only its meaning: members have a fixed order, an absent stage,
    // extent or grade is written as null, and quotes in the reason are escaped. Validation refuses
    // a text with its members in another order, so a change of form here would turn away decisions
    // already kept.
    EXPECT_EQ(
        decision_text(periodontitis),
        R"({"case":"Periodontitis","stage":"III","extent":"molar/incisor pattern","grade":"C","reason":"Bone loss on the films: \"worse\" than probed"})");
    EXPECT_EQ(
        imported_decision_text(health),
        R"({"case":"Gingival health","stage":null,"extent":null,"grade":null,"reason":"","by":"","at":""})");
    // The plain form has no place for who and when, so they come back empty and the expected copy
    // has them cleared. The imported form must return the decision complete, including a name with
    // a letter outside ASCII.
    for (const Decision& d : {periodontitis, health}) {
        Decision without_who = d;
        without_who.by.clear();
        without_who.at.clear();
        EXPECT_EQ(decision_from_text(decision_text(d)), without_who);
        EXPECT_EQ(imported_decision_from_text(imported_decision_text(d)), d);
    }
}

// A decision's text does not say who made it or when. exam_decision has to take that from the
// change that set the decision now standing, not simply from the last change: after two changes,
// the second is a probing by someone else, and the first still supplies both.
TEST(PerioDecision, WhoAndWhenFromItsChange) {
    const ValueKey key{0, Field::decision, 0};
    const Decision first = decided("II"), second = decided("III");
    const std::vector<ExamChange> changes = {
        {1, key, std::nullopt, decision_text(first), "2026-03-02 09:20:00", "Ann", false},
        {2, site_key(16, Site::DB, Field::pd), std::nullopt, "5", "2026-03-02 09:21:00", "Bo",
         false},
        {3, key, decision_text(first), decision_text(second), "2026-03-02 09:22:00", "Cy", true},
    };
    const struct {
        std::size_t count;
        std::optional<std::string> stage, by, at;
    } cases[] = {
        {0, std::nullopt, std::nullopt, std::nullopt},
        {2, "II", "Ann", "2026-03-02 09:20:00"},
        {3, "III", "Cy", "2026-03-02 09:22:00"},
    };
    for (const auto& c : cases) {
        // Only the changes made so far are handed over, so the exam and its history agree and a
        // later decision cannot lend its name to an earlier state.
        const std::vector<ExamChange> made(changes.begin(), changes.begin() + c.count);
        const std::optional<Decision> got = exam_decision(exam_after(Exam{}, made, c.count), made);
        ASSERT_EQ(got.has_value(), c.stage.has_value()) << c.count;
        if (!got)
            continue;
        EXPECT_EQ(got->stage, c.stage);
        EXPECT_EQ(got->by, c.by);
        EXPECT_EQ(got->at, c.at);
        EXPECT_EQ(got->reason, "as seen");
    }
}

TEST(PerioInputs, MarksKeptInChartOrder) {
    // Marks set in any order compare equal, as one set of teeth.
    Exam a, b;
    for (const int fdi : {36, 18, 26})
        apply_value(a, ValueKey{fdi, Field::lost_to_perio, 0}, "1");
    // Tooth 47 is marked and then unmarked, which must remove it from the list and leave no trace,
    // or the two exams would not compare equal below.
    for (const int fdi : {26, 36, 18, 47})
        apply_value(b, ValueKey{fdi, Field::lost_to_perio, 0}, "1");
    apply_value(b, ValueKey{47, Field::lost_to_perio, 0}, "0");
    // The list is ordered as marks are applied, not when compared. Were it kept in the order of
    // entry, a would hold 36, 18, 26 and b 26, 36, 18, and equal sets would look like a change.
    EXPECT_EQ(a.inputs.teeth_lost_marked, (std::vector<int>{18, 26, 36}));
    EXPECT_EQ(exam_inputs(a), exam_inputs(b));
    EXPECT_EQ(differing_keys(a, b), std::vector<ValueKey>{});
}

}  // namespace
}  // namespace quorvel::perio
