/*
 * Checks the text keys of chart items such as "upper_tooth_1": parsing them, turning the parsed
 * item back into key and label, refusing malformed text, and the order of the item list.
 */
#include <gtest/gtest.h>

#include "model/items.h"

namespace quorvel {
namespace {

TEST(ItemKeys, LabelsAndKeysReadBack) {
    const struct {
        const char* key;
        const char* label;
    } cases[] = {
        {"upper_tooth_1", "U1"},    {"upper_space_3", "UG3"},  {"lower_tooth_16", "L16"},
        {"lower_space_10", "LG10"}, {"upper_tooth_16", "U16"},
    };
    for (const auto& c : cases) {
        const auto item = parse_item_key(c.key);
        ASSERT_TRUE(item) << c.key;
        EXPECT_EQ(item_label(*item), c.label);
        EXPECT_EQ(item_key(*item), c.key);
    }
}

TEST(ItemKeys, MalformedKeysAreRefused) {
    // A number has one spelling only, so "01" and "+1" fail along with 0 and 17; letter case and
    // trailing characters count too.
    for (const char* key :
         {"upper_tooth_0", "upper_tooth_17", "upper_tooth_01", "upper_tooth_", "middle_tooth_1",
          "upper_gum_1", "upper_tooth_1_", "upper_tooth_+1", "Upper_tooth_1", ""}) {
        EXPECT_FALSE(parse_item_key(key)) << key;
    }
}

TEST(ItemKeys, SixtyFourItemsInDrawingOrder) {
    const auto& items = all_items();
    ASSERT_EQ(items.size(), 64u);
    // Tooth and space alternate within an arch, so upper tooth n sits at 2(n - 1) with its space
    // next: upper_space_16 is at 2 * 15 + 1 = 31.
    EXPECT_EQ(item_key(items[0]), "upper_tooth_1");
    EXPECT_EQ(item_key(items[1]), "upper_space_1");
    EXPECT_EQ(item_key(items[31]), "upper_space_16");
    EXPECT_EQ(item_key(items[32]), "lower_tooth_1");
    EXPECT_EQ(item_key(items[63]), "lower_space_16");
    EXPECT_EQ(make_valid_tooth_keys().size(), 32u);
    EXPECT_EQ(make_valid_space_keys().size(), 32u);
    EXPECT_TRUE(make_valid_space_keys().count("lower_space_16"));
    EXPECT_FALSE(make_valid_tooth_keys().count("lower_space_16"));
}

}  // namespace
}  // namespace quorvel
