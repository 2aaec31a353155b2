#include "storage/merge.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "records.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::space;
using test_support::tooth;

const Annotation P = tooth("permanent");
const Annotation M = tooth("milk");
const Annotation PC = tooth("permanent", std::array<bool, 4>{false, false, true, false});
const Annotation PN = tooth("permanent", "note");
const Annotation G = space("fulfilled");

struct MergeCase {
    const char* name;
    AnnotationMap base;
    AnnotationMap mine;
    AnnotationMap theirs;
    AnnotationMap merged;  // order counts
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, MineChangesWinTheRestKeepsTheirs) {
    const MergeCase& c = GetParam();
    EXPECT_EQ(merge(c.base, c.mine, c.theirs), c.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"AllEmpty", {}, {}, {}, {}},
        // Alone on the chart, the result is mine in mine's order, even when what is
        // stored lists the same items in another order.
        MergeCase{"BaseEqualsTheirsGivesMine",
                  make_map({{"upper_tooth_3", P}, {"lower_tooth_5", M}}),
                  make_map({{"upper_tooth_7", PC}, {"upper_tooth_3", PN}}),
                  make_map({{"lower_tooth_5", M}, {"upper_tooth_3", P}}),
                  make_map({{"upper_tooth_7", PC}, {"upper_tooth_3", PN}})},
        // The lost-change road: A marks U3, B marks L5, A marks U7.
        MergeCase{"BothAddDifferentItems", make_map({{"upper_tooth_3", P}}),
                  make_map({{"upper_tooth_3", P}, {"upper_tooth_7", P}}),
                  make_map({{"lower_tooth_5", P}, {"upper_tooth_3", P}}),
                  make_map({{"upper_tooth_3", P}, {"upper_tooth_7", P}, {"lower_tooth_5", P}})},
        MergeCase{"TheirChangeOfAnItemMineLeftStands",
                  make_map({{"upper_tooth_3", P}, {"upper_tooth_4", P}}),
                  make_map({{"upper_tooth_3", M}, {"upper_tooth_4", P}}),
                  make_map({{"upper_tooth_3", P}, {"upper_tooth_4", PC}}),
                  make_map({{"upper_tooth_3", M}, {"upper_tooth_4", PC}})},
        MergeCase{"BothChangeOneItemMineWins", make_map({{"upper_tooth_3", P}}),
                  make_map({{"upper_tooth_3", M}}), make_map({{"upper_tooth_3", PC}}),
                  make_map({{"upper_tooth_3", M}})},
        MergeCase{"MineRemovesWhatTheyChanged",
                  make_map({{"upper_tooth_3", P}}),
                  {},
                  make_map({{"upper_tooth_3", PC}}),
                  {}},
        MergeCase{"TheyRemoveWhatMineLeft", make_map({{"upper_tooth_3", P}, {"upper_space_3", G}}),
                  make_map({{"upper_tooth_3", P}, {"upper_space_3", G}}),
                  make_map({{"upper_space_3", G}}), make_map({{"upper_space_3", G}})},
        MergeCase{"TheyRemoveWhatMineChanged",
                  make_map({{"upper_tooth_3", P}}),
                  make_map({{"upper_tooth_3", PN}}),
                  {},
                  make_map({{"upper_tooth_3", PN}})},
        MergeCase{"BothAddOneItemMineWins",
                  {},
                  make_map({{"upper_tooth_3", M}}),
                  make_map({{"upper_tooth_3", P}}),
                  make_map({{"upper_tooth_3", M}})},
        MergeCase{"BothRemoveOneItem", make_map({{"upper_tooth_3", P}, {"upper_tooth_4", P}}),
                  make_map({{"upper_tooth_4", P}}), make_map({{"upper_tooth_4", P}}),
                  make_map({{"upper_tooth_4", P}})},
        // Clearing empties only what this program had seen.
        MergeCase{"MineClearsTheirNewItemStays",
                  make_map({{"upper_tooth_3", P}}),
                  {},
                  make_map({{"upper_tooth_3", P}, {"lower_tooth_5", M}}),
                  make_map({{"lower_tooth_5", M}})},
        // Items of mine unchanged from base take their record (and mine's place);
        // theirs' other items follow in theirs' order.
        MergeCase{"OrderMineThenTheRestOfTheirs",
                  make_map({{"upper_tooth_1", P}, {"upper_tooth_2", P}}),
                  make_map({{"upper_tooth_2", P}, {"upper_tooth_1", M}}),
                  make_map({{"lower_tooth_9", P},
                            {"upper_tooth_1", P},
                            {"lower_tooth_8", P},
                            {"upper_tooth_2", PC}}),
                  make_map({{"upper_tooth_2", PC},
                            {"upper_tooth_1", M},
                            {"lower_tooth_9", P},
                            {"lower_tooth_8", P}})}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
