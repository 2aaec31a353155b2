/*
 * Checks that AnnotationMap finds records by key and yet keeps the order in which the keys were
 * first put. The fixture fills a map with three records, and the tests replace, erase and re-add
 * them, comparing keys(), iteration and lookups after the changes. Order is part of the map's
 * value, so it counts for equality too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/annotation.h"
#include "records.h"

namespace quorvel {
namespace {

using test_support::space;
using test_support::tooth;

using Keys = std::vector<std::string>;

class AnnotationMapTest : public testing::Test {
  protected:
    // The keys go in unsorted on purpose. Sorted, they would begin with lower_space_1, so a map
    // that ordered by key would be noticed.
    void SetUp() override {
        map.put("upper_tooth_3", tooth("milk"));
        map.put("lower_space_1", tooth("empty"));
        map.put("upper_tooth_1", tooth("wisdom"));
    }

    // Walks the map with its own iterators, so that the order they give can be checked apart from
    // the one keys() reports.
    Keys iterated() const {
        Keys out;
        for (const auto& entry : map) {
            out.push_back(entry.first);
        }
        return out;
    }

    AnnotationMap map;
};

TEST_F(AnnotationMapTest, KeepsInsertionOrderNotKeyOrder) {
    const Keys expected = {"upper_tooth_3", "lower_space_1", "upper_tooth_1"};
    EXPECT_EQ(map.keys(), expected);
    EXPECT_EQ(iterated(), expected);
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(AnnotationMapTest, NewRecordForAPresentKeyKeepsItsPlace) {
    map.put("upper_tooth_3", tooth("permanent", "n"));
    EXPECT_EQ(map.keys(), (Keys{"upper_tooth_3", "lower_space_1", "upper_tooth_1"}));
    ASSERT_NE(map.find("upper_tooth_3"), nullptr);
    EXPECT_EQ(*map.find("upper_tooth_3"), tooth("permanent", "n"));
    EXPECT_EQ(map.size(), 3u);
}

// Erasing forgets the old place, unlike a put on a present key. The second erase finds nothing and
// reports false.
TEST_F(AnnotationMapTest, RemovedKeyPutAgainGoesLast) {
    EXPECT_TRUE(map.erase("upper_tooth_3"));
    EXPECT_FALSE(map.contains("upper_tooth_3"));
    EXPECT_EQ(map.find("upper_tooth_3"), nullptr);
    EXPECT_FALSE(map.erase("upper_tooth_3"));

    map.put("upper_tooth_3", tooth("fake_tooth"));
    EXPECT_EQ(map.keys(), (Keys{"lower_space_1", "upper_tooth_1", "upper_tooth_3"}));
    EXPECT_EQ(iterated(), map.keys());
    EXPECT_EQ(map.find("upper_tooth_3")->status, "fake_tooth");
}

// Erasing from the middle must leave every later key finding its own record.
TEST_F(AnnotationMapTest, EraseInTheMiddleKeepsLookupsRight) {
    EXPECT_TRUE(map.erase("lower_space_1"));
    ASSERT_NE(map.find("upper_tooth_1"), nullptr);
    EXPECT_EQ(map.find("upper_tooth_1")->status, "wisdom");
    // This put must reach the record that moved up when the middle one went. A stale position
    // would change another record or append the key a second time.
    map.put("upper_tooth_1", tooth("milk"));
    EXPECT_EQ(map.find("upper_tooth_3")->status, "milk");
    EXPECT_EQ(map.keys(), (Keys{"upper_tooth_3", "upper_tooth_1"}));
    map.put("lower_space_1", tooth("tooth"));
    EXPECT_EQ(map.keys(), (Keys{"upper_tooth_3", "upper_tooth_1", "lower_space_1"}));
    EXPECT_EQ(map.find("lower_space_1")->status, "tooth");
}

TEST_F(AnnotationMapTest, ClearEmptiesAndAllowsReuse) {
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.keys().empty());
    EXPECT_FALSE(map.contains("upper_tooth_1"));
    map.put("upper_tooth_1", tooth("milk"));
    EXPECT_EQ(map.keys(), (Keys{"upper_tooth_1"}));
}

// Each copy differs from the fixture's map in one respect: a note, a flag, the order or the number
// of records.
TEST_F(AnnotationMapTest, EqualityNeedsSameRecordsInSameOrder) {
    AnnotationMap same = map;
    EXPECT_TRUE(same == map);

    AnnotationMap other_note = map;
    other_note.put("upper_tooth_1", tooth("wisdom", "x"));
    EXPECT_TRUE(other_note != map);

    AnnotationMap other_flag = map;
    Annotation wobbly = tooth("wisdom");
    wobbly.wobbly = true;
    other_flag.put("upper_tooth_1", wobbly);
    EXPECT_TRUE(other_flag != map);

    AnnotationMap reordered = map;
    // Erasing and putting the same record back changes nothing but its place, from first to last.
    reordered.erase("upper_tooth_3");
    reordered.put("upper_tooth_3", tooth("milk"));
    EXPECT_TRUE(reordered != map);

    AnnotationMap fewer = map;
    fewer.erase("upper_tooth_1");
    EXPECT_TRUE(fewer != map);
    EXPECT_TRUE(AnnotationMap() == AnnotationMap());
}

}  // namespace
}  // namespace quorvel
