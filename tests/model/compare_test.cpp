/*
 * Checks compare_charts, which sets two annotation maps side by side and gives a key and a line of
 * text for each chart item that differs. The tests build an earlier and a later map with the small
 * helpers below and compare the result as plain strings, order included. Equal items and keys that
 * name no chart item must give no line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/compare.h"

namespace quorvel {
namespace {

// Cavity is the only flag the tests here vary; the others keep the defaults of Annotation.
Annotation tooth(const std::string& status, bool cavity = false, const std::string& note = "") {
    Annotation a;
    a.item_type = "tooth";
    a.status = status;
    a.cavity = cavity;
    a.note = note;
    return a;
}

Annotation space(const std::string& status) {
    Annotation a;
    a.item_type = "space";
    a.status = status;
    return a;
}

// Joins key and text into one string, so that a single comparison checks both as well as the order
// and the number of the differences.
std::vector<std::string> lines_of(const AnnotationMap& earlier, const AnnotationMap& later) {
    std::vector<std::string> lines;
    for (const ItemDifference& d : compare_charts(earlier, later)) {
        lines.push_back(d.key + " | " + d.line);
    }
    return lines;
}

TEST(Compare, AdditionsRemovalsAndChangesInTheChartsItemOrder) {
    AnnotationMap earlier;
    earlier.put("lower_tooth_5", tooth("permanent"));
    earlier.put("upper_tooth_3", tooth("permanent"));
    earlier.put("upper_tooth_4", tooth("milk", false, "loose"));
    earlier.put("upper_tooth_7", tooth("wisdom", true, "old"));
    earlier.put("upper_tooth_8", tooth("empty"));
    AnnotationMap later;
    // Put in another order than the chart's, which the lines must not follow.
    later.put("upper_space_2", space("fulfilled"));
    // The same record stands on both sides, so upper_tooth_8 has no line in the expected list.
    later.put("upper_tooth_8", tooth("empty"));
    later.put("upper_tooth_7", tooth("wisdom", true, "new"));
    later.put("upper_tooth_4", tooth("milk", true, ""));
    later.put("upper_tooth_3", tooth("milk", true));
    EXPECT_EQ(lines_of(earlier, later),
              (std::vector<std::string>{
                  "upper_space_2 | UG2: added (Fulfilled)",
                  "upper_tooth_3 | U3: Permanent \u2192 Milk (+Cavity)",
                  "upper_tooth_4 | U4: Milk \u2192 Milk (+Cavity) (note removed)",
                  "upper_tooth_7 | U7: Wisdom \u2192 Wisdom (note changed)",
                  "lower_tooth_5 | L5: removed",
              }));
}

// The two maps hold their keys in opposite order, yet no difference is expected: items are matched
// by key, not by place.
TEST(Compare, SameStatesHaveNoDifferences) {
    AnnotationMap a;
    a.put("upper_tooth_1", tooth("permanent", true, "x"));
    a.put("lower_space_16", space("tooth"));
    AnnotationMap b;
    b.put("lower_space_16", space("tooth"));
    b.put("upper_tooth_1", tooth("permanent", true, "  x\t"));  // the same note, untrimmed
    EXPECT_TRUE(compare_charts(a, b).empty());
    EXPECT_TRUE(compare_charts(AnnotationMap(), AnnotationMap()).empty());
}

// Position 17 lies past the last one, "middle" is no arch, and "03" is not how a key writes
// position 3. Such keys are passed over without an error, whichever map they are in.
TEST(Compare, KeysThatAreNoChartItemsAreLeftOut) {
    AnnotationMap earlier;
    earlier.put("upper_tooth_17", tooth("permanent"));
    AnnotationMap later;
    later.put("middle_tooth_3", tooth("milk"));
    later.put("upper_tooth_03", tooth("milk"));
    EXPECT_TRUE(compare_charts(earlier, later).empty());
}

}  // namespace
}  // namespace quorvel
