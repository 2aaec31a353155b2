/*
 * Pins the lookup functions for marking statuses and the fixed lists behind them. A known status
 * gets its own colour, display name, short code and place in the tooth or space list. An unknown
 * one falls back to gray, a code made from its first character and a name built by the general
 * case rule. The last test fixes the order and texts of the condition flags.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/statuses.h"

namespace quorvel {
namespace {

TEST(Statuses, EveryStatusHasItsColourNameCodeAndList) {
    const struct {
        const char* status;
        Rgb color;
        const char* display;
        const char* code;
        // The position is checked as well as membership, so reordering a list fails the test.
        // "empty" is the one status here that stands in both lists.
        int tooth_index;  // place in TOOTH_STATUSES, -1 when absent
        int space_index;
    } cases[] = {
        {"permanent", {255, 255, 255}, "Permanent", "P", 0, -1},
        {"milk", {135, 206, 235}, "Milk", "M", 1, -1},
        {"wisdom", {255, 187, 255}, "Wisdom", "W", 2, -1},
        {"empty", {255, 99, 71}, "Empty", "E", 3, 2},
        {"not_yet_erupted", {255, 246, 143}, "Not Yet Erupted", "NYE", 4, -1},
        {"fake_tooth", {255, 165, 0}, "Fake Tooth", "FT", 5, -1},
        {"fulfilled", {144, 238, 144}, "Fulfilled", "F", -1, 0},
        {"tooth", {224, 255, 255}, "Tooth", "T", -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_color(c.status), c.color);
        EXPECT_EQ(status_display_name(c.status), c.display);
        EXPECT_EQ(get_short_status_text(c.status), c.code);
        EXPECT_EQ(is_tooth_status(c.status), c.tooth_index >= 0);
        EXPECT_EQ(is_space_status(c.status), c.space_index >= 0);
        // Without this guard the -1 of an absent status would turn into a huge unsigned index and
        // at() would throw.
        if (c.tooth_index >= 0) {
            EXPECT_EQ(TOOTH_STATUSES.at(c.tooth_index), c.status);
        }
        if (c.space_index >= 0) {
            EXPECT_EQ(SPACE_STATUSES.at(c.space_index), c.status);
        }
    }
    // The rows above fill places 0 to 5 and 0 to 2, so these sizes prove that the lists hold
    // nothing else.
    EXPECT_EQ(TOOTH_STATUSES.size(), 6u);
    EXPECT_EQ(SPACE_STATUSES.size(), 3u);
}

TEST(Statuses, UnmarkedAndUnknownStatusesFillGray85) {
    const Rgb gray85{217, 217, 217};
    EXPECT_EQ(status_color("unmarked"), gray85);
    EXPECT_EQ(status_display_name("unmarked"), "Unmarked");
    EXPECT_FALSE(is_tooth_status("unmarked"));
    EXPECT_FALSE(is_space_status("unmarked"));

    EXPECT_EQ(status_color("broken"), gray85);
    EXPECT_EQ(status_display_name("broken"), "Broken");
    EXPECT_EQ(get_short_status_text("broken"), "B");
    EXPECT_FALSE(is_tooth_status("broken"));
    EXPECT_FALSE(is_space_status("broken"));

    // Status texts are compared exactly.
    EXPECT_EQ(status_color("Milk"), gray85);
    // This "M" comes from the first-character fallback, not from the entry for "milk"; only the
    // gray colour shows that the lookup missed.
    EXPECT_EQ(get_short_status_text("Milk"), "M");
    // With blanks instead of underscores the text is not the known status, so the fallback gives
    // "N" and not "NYE".
    EXPECT_EQ(get_short_status_text("not yet erupted"), "N");

    EXPECT_EQ(status_color(""), gray85);
    EXPECT_EQ(status_display_name(""), "");
    // An empty status has no first character to take, so the code is empty too.
    EXPECT_EQ(get_short_status_text(""), "");
}

TEST(Statuses, ItemFillFollowsItsMarking) {
    Annotation milk;
    milk.status = "milk";
    Annotation odd;
    odd.status = "broken";
    // The extra parentheses keep the preprocessor from splitting the braced colour into several
    // macro arguments at its commas.
    EXPECT_EQ(item_fill_color(&milk), (Rgb{135, 206, 235}));
    EXPECT_EQ(item_fill_color(&odd), (Rgb{217, 217, 217}));
    // A null pointer stands for an item without a marking and gets the same gray as an unknown
    // status.
    EXPECT_EQ(item_fill_color(nullptr), (Rgb{217, 217, 217}));
}

TEST(Statuses, ShortCodeOfAnUnknownStatusIsItsFirstCharacterUpperCased) {
    const struct {
        const char* status;
        const char* code;
    } cases[] = {
        {"élan", "É"},                             // two-byte first character taken whole
        {"漢字", "漢"},                            // no case: unchanged
        {"2nd", "2"},   {"_x", "_"}, {"𐐨x", "𐐀"},  // outside the basic plane
        {"ǆemal", "Ǆ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_short_status_text(c.status), c.code) << c.status;
    }
}

// Case is decided one code point at a time: a letter is upper-cased at the start
// or after a character without case, lower-cased after a cased letter.
TEST(Statuses, DisplayNameCaseRuleHoldsForAnyScript) {
    const struct {
        const char* status;
        const char* display;
    } cases[] = {
        {"élan_vital", "Élan Vital"},
        {"ÉLAN_VITAL", "Élan Vital"},
        {"straße", "Straße"},
        {"ǆemal", "Ǆemal"},      // dz digraph at the start: upper case, not title case
        {"aǅb", "Aǆb"},          // title-case digraph after a cased letter
        {"ΣΊΣΥΦΟΣ", "Σίσυφοσ"},  // no word-final sigma: each letter on its own
        {"漢a", "漢A"},          // a letter without case does not count as cased
        {"かなb_c", "かなB C"},
        {"2nd_molar", "2Nd Molar"},
        {"x-ray", "X-Ray"},
        {"mcDONALD's", "Mcdonald'S"},
        {"𐐨𐐨", "𐐀𐐨"},  // Deseret, outside the basic plane
        {"__a", "  A"},
        {"a  b", "A  B"},
        {"_", " "},
    };
    // An underscore becomes a blank, and blanks, digits and punctuation have no case. In
    // "2nd_molar" the n follows a digit and is upper-cased, d follows a cased letter and stays
    // lower, and m follows the blank, which gives "2Nd Molar".
    for (const auto& c : cases) {
        EXPECT_EQ(status_display_name(c.status), c.display) << c.status;
    }
}

TEST(Statuses, ConditionFlagsInTheirFixedOrder) {
    const struct {
        bool Annotation::*member;
        const char* check_box;
        const char* marker;
        const char* tooltip;
        const char* change_word;
    } expected[] = {
        {&Annotation::wobbly, "Wobbly tooth", "W", "Wobbly", "Wobbly"},
        {&Annotation::filled, "Filled", "F", "Filled", "Filled"},
        {&Annotation::cavity, "Cavity", "C", "Cavity", "Cavity"},
        {&Annotation::painful, "Painful / Sensitive", "PoS", "Painful / Sensitive",
         "Painful/Sensitive"},
    };
    // This must stop the test on a mismatch, since the loop would otherwise read past the four
    // expected rows.
    ASSERT_EQ(CONDITION_FLAGS.size(), 4u);
    for (std::size_t i = 0; i < CONDITION_FLAGS.size(); ++i) {
        SCOPED_TRACE(i);
        const ConditionFlag& flag = CONDITION_FLAGS[i];
        EXPECT_TRUE(flag.member == expected[i].member);
        // These are C strings, so the texts are compared; EXPECT_EQ would compare the pointers.
        EXPECT_STREQ(flag.check_box_text, expected[i].check_box);
        EXPECT_STREQ(flag.marker, expected[i].marker);
        EXPECT_STREQ(flag.tooltip_line, expected[i].tooltip);
        // The change word differs from the tooltip line only for the painful flag, where it has no
        // blanks around the slash.
        EXPECT_STREQ(flag.change_word, expected[i].change_word);
    }
}

}  // namespace
}  // namespace quorvel
