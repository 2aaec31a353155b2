#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/perio.h"

namespace quorvel::perio {
namespace {

using Value = std::optional<std::string>;

TEST(PerioTeeth, CodesAndPlaces) {
    EXPECT_EQ(tooth_index(18), 0);
    EXPECT_EQ(tooth_index(21), 8);
    EXPECT_EQ(tooth_index(48), 16);
    EXPECT_EQ(tooth_index(38), 31);
    for (const int code : {0, 10, 19, 51, 85, 49, 30, 9})
        EXPECT_EQ(tooth_index(code), std::nullopt) << code;
    for (int i = 0; i < TEETH; ++i)
        EXPECT_EQ(tooth_index(TOOTH_CODES[static_cast<std::size_t>(i)]), i);
}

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
    for (const char* bad : {"", "db", "DP", "P", "X", "DBX"})
        EXPECT_EQ(site_from_code(bad), std::nullopt) << bad;
    for (const char* code : {"B", "L", "M", "D"})
        EXPECT_EQ(entrance_code(*entrance_from_code(code)), code);
    EXPECT_EQ(entrance_from_code("DB"), std::nullopt);
    for (const ValueKey& key : all_keys())
        EXPECT_EQ(field_from_code(field_code(key.field)), key.field);
    EXPECT_EQ(field_from_code("PD"), std::nullopt);
}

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
    const ValueKey furcation_m{16, Field::furcation, static_cast<int>(Entrance::M)};
    const ValueKey note{0, Field::note, 0};
    const ValueKey finished{0, Field::finished, 0};
    const struct {
        ValueKey key;
        Value value;
        bool valid;
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        const std::string what =
            key_text(c.key) + " = " + (c.value ? "\"" + *c.value + "\"" : "none");
        EXPECT_EQ(is_valid_value(c.key, c.value), c.valid) << what;
        Exam exam;
        if (c.valid) {
            apply_value(exam, c.key, c.value);
            EXPECT_EQ(value_text(exam, c.key), c.value) << what;
        } else {
            EXPECT_THROW(apply_value(exam, c.key, c.value), std::invalid_argument) << what;
            EXPECT_EQ(exam.tooth(16), Tooth{}) << what;
        }
    }
}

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_key(c.key), c.valid) << c.text;
        EXPECT_EQ(key_text(c.key), c.text);
    }
    Exam exam;
    EXPECT_THROW(value_text(exam, ValueKey{16, Field::pd, 6}), std::invalid_argument);
    EXPECT_THROW(exam.tooth(19), std::out_of_range);
}

TEST(PerioValues, EveryKeyOnce) {
    const std::vector<ValueKey> keys = all_keys();
    // 2 own, 32 teeth * (3 fields + 30 site values), furcations: 6 upper
    // molars * 3, 6 lower molars * 2, 2 upper first premolars * 2.
    EXPECT_EQ(keys.size(), 2u + 32u * 33u + 18u + 12u + 4u);
    EXPECT_EQ(keys.front(), (ValueKey{0, Field::note, 0}));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(is_valid_key(keys[i])) << key_text(keys[i]);
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            ASSERT_NE(keys[i], keys[j]);
    }
    // Each key sets its own value and no other.
    const Exam empty;
    for (const ValueKey& key : keys) {
        Exam exam;
        const Value value = key.field == Field::note                            ? Value("n")
                            : key.field == Field::pd || key.field == Field::rec ? Value("2")
                                                                                : Value("1");
        apply_value(exam, key, value);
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
    const std::vector<ExamChange> changes = {
        {1, pd, std::nullopt, "5", "2026-03-02 09:15:10", "Ann", false},
        {2, bop, "0", "1", "2026-03-02 09:15:11", "Ann", false},
        {3, missing, "0", "1", "2026-03-02 09:15:12", "Ann", false},
        {4, pd, "5", "6", "2026-03-02 09:15:13", "Ann", false},
        {5, pd, "6", std::nullopt, "2026-03-02 09:15:14", "Ann", false},
    };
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
        EXPECT_EQ(exam.taken_at, shell.taken_at);
        EXPECT_EQ(exam.examiner, shell.examiner);
    }
}

TEST(PerioMerge, PerSite) {
    Exam base;
    base.tooth(16).sites[0].pd = 3;
    base.tooth(16).sites[1].pd = 2;
    base.tooth(26).mobility = 1;
    base.note = "start";

    const struct {
        const char* name;
        void (*mine)(Exam&);
        void (*theirs)(Exam&);
        void (*expected)(Exam&);
    } cases[] = {
        {"a site changed on both sides: mine wins whole",
         [](Exam& e) { e.tooth(16).sites[0].pd = 5; },
         [](Exam& e) {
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
    };
    for (const auto& c : cases) {
        Exam mine = base, theirs = base, expected = base;
        c.mine(mine);
        c.theirs(theirs);
        c.expected(expected);
        const Exam merged = merge(base, mine, theirs);
        EXPECT_EQ(differing_keys(merged, expected), std::vector<ValueKey>{}) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::perio
