/*
 * Checks the lookup from chart keys such as "upper_tooth_1" to FDI tooth numbers and names.
 * get_fdi_info takes an arch, a kind and a position from 1 to 16, and gives the permanent tooth,
 * the primary tooth where there is one, and the word that places the gum. The tests try chosen
 * keys, then all positions in both arches, then the naming functions by themselves, and last the
 * keys that must give nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/fdi.h"

namespace quorvel {
namespace {

TEST(Fdi, InfoOfListedKeys) {
    // Positions run from the right side of the mouth to the left, so upper position 1 is 18,
    // position 8 is 11 and position 9 starts the left side with 21. The outer positions have no
    // primary tooth, hence the optional fields.
    const struct {
        const char* key;
        int perm_code;
        const char* perm_name;
        std::optional<int> primary_code;
        std::optional<std::string> primary_name;
        const char* gum_word;
    } cases[] = {
        {"upper_tooth_1", 18, "Upper right third molar", std::nullopt, std::nullopt, "above"},
        {"lower_space_4", 45, "Lower right second premolar", 85, "Lower right primary second molar",
         "below"},
        {"upper_tooth_9", 21, "Upper left central incisor", 61,
         "Upper left primary central incisor", "above"},
        {"lower_tooth_12", 34, "Lower left first premolar", 74, "Lower left primary first molar",
         "below"},
        {"upper_space_4", 15, "Upper right second premolar", 55, "Upper right primary second molar",
         "above"},
        {"lower_tooth_9", 31, "Lower left central incisor", 71,
         "Lower left primary central incisor", "below"},
        {"upper_tooth_6", 13, "Upper right canine", 53, "Upper right primary canine", "above"},
        {"lower_tooth_16", 38, "Lower left third molar", std::nullopt, std::nullopt, "below"},
        // Any arch word but "upper" reads the lower tables.
        {"middle_tooth_7", 42, "Lower right lateral incisor", 82,
         "Lower right primary lateral incisor", "below"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // An arch word other than the known ones is not refused here, so a caller that needs a
        // real chart key has to check that itself.
        const std::optional<FdiInfo> info = get_fdi_info(c.key);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->perm_code, c.perm_code);
        EXPECT_EQ(info->perm_name, c.perm_name);
        EXPECT_EQ(info->primary_code, c.primary_code);
        EXPECT_EQ(info->primary_name, c.primary_name);
        EXPECT_EQ(info->gum_word, c.gum_word);
    }
}

TEST(Fdi, CodesOfEveryPositionAndGumSpacesMatchTheirTooth) {
    // Indexed by position minus one; a 0 in the primary tables means no primary tooth. Upper
    // position 4, for instance, reads index 3: permanent 15, primary 55.
    const int perm_upper[16] = {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28};
    const int perm_lower[16] = {48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38};
    const int prim_upper[16] = {0, 0, 0, 55, 54, 53, 52, 51, 61, 62, 63, 64, 65, 0, 0, 0};
    const int prim_lower[16] = {0, 0, 0, 85, 84, 83, 82, 81, 71, 72, 73, 74, 75, 0, 0, 0};
    for (int pos = 1; pos <= 16; ++pos) {
        for (const bool upper : {true, false}) {
            const std::string arch = upper ? "upper" : "lower";
            const std::string tooth_key = arch + "_tooth_" + std::to_string(pos);
            SCOPED_TRACE(tooth_key);
            const auto tooth = get_fdi_info(tooth_key);
            const auto space = get_fdi_info(arch + "_space_" + std::to_string(pos));
            ASSERT_TRUE(tooth);
            ASSERT_TRUE(space);
            EXPECT_EQ(tooth->perm_code, (upper ? perm_upper : perm_lower)[pos - 1]);
            const int primary = (upper ? prim_upper : prim_lower)[pos - 1];
            if (primary == 0) {
                EXPECT_FALSE(tooth->primary_code);
                EXPECT_FALSE(tooth->primary_name);
                // Guards the tables above against a misplaced 0: only positions 1 to 3 and 14 to
                // 16 may be without a primary tooth.
                EXPECT_TRUE(pos <= 3 || pos >= 14);
            } else {
                // An empty optional is not equal to any number, so this also fails when the code
                // is missing.
                EXPECT_EQ(tooth->primary_code, primary);
                EXPECT_TRUE(tooth->primary_name);
            }
            // A gum space is expected to carry the data of the tooth at the same position, so the
            // kind in the key must not affect the result.
            EXPECT_EQ(space->perm_code, tooth->perm_code);
            EXPECT_EQ(space->perm_name, tooth->perm_name);
            EXPECT_EQ(space->primary_code, tooth->primary_code);
            EXPECT_EQ(space->primary_name, tooth->primary_name);
            EXPECT_EQ(space->gum_word, tooth->gum_word);
        }
    }
}

// The first digit is the quadrant: 1 to 4 for permanent teeth, 5 to 8 for primary ones, in the
// order upper right, upper left, lower left, lower right. The second counts from the midline
// outwards, so 43 is the lower right canine and 85 the lower right primary second molar.
TEST(Fdi, ToothNamesByQuadrantAndNumber) {
    const struct {
        int code;
        const char* name;
    } permanent[] = {
        {18, "Upper right third molar"},    {11, "Upper right central incisor"},
        {22, "Upper left lateral incisor"}, {27, "Upper left second molar"},
        {34, "Lower left first premolar"},  {36, "Lower left first molar"},
        {43, "Lower right canine"},         {45, "Lower right second premolar"},
    };
    for (const auto& c : permanent) {
        EXPECT_EQ(permanent_tooth_name(c.code), c.name) << c.code;
    }
    const struct {
        int code;
        const char* name;
    } primary[] = {
        {55, "Upper right primary second molar"},   {52, "Upper right primary lateral incisor"},
        {63, "Upper left primary canine"},          {64, "Upper left primary first molar"},
        {71, "Lower left primary central incisor"}, {85, "Lower right primary second molar"},
    };
    for (const auto& c : primary) {
        EXPECT_EQ(primary_tooth_name(c.code), c.name) << c.code;
    }
}

TEST(Fdi, KeysNotOfThreePartsOrWithoutAPositionGiveNone) {
    // Parts are divided by underscores, so a trailing or doubled one makes a fourth, empty part,
    // and "upper-tooth-1" is a single part. The other keys do have three parts, but the last is
    // empty, no number, or outside 1 to 16, as with 0, 17 and -1.
    for (const char* key : {"", "upper", "upper_tooth", "upper_tooth_1_", "upper_tooth_1_2",
                            "upper__tooth_1", "upper-tooth-1", "upper_tooth_", "upper_tooth_x",
                            "upper_tooth_0", "upper_tooth_17", "lower_space_-1"}) {
        EXPECT_FALSE(get_fdi_info(key)) << key;
    }
}

}  // namespace
}  // namespace quorvel
