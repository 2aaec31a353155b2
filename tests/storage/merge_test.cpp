#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "storage/merge.h"

namespace quorvel {
namespace {

using test_support::tooth;

// A chart written as key and status pairs, in map order; "-" stands for none.
using Items = std::vector<std::pair<std::string, std::string>>;

AnnotationMap chart(const Items& items) {
    AnnotationMap map;
    for (const auto& [key, status] : items) {
        map.put(key, tooth(status));
    }
    return map;
}

TEST(Merge, MineWinsWhereItChangedTheirsElsewhere) {
    const struct {
        const char* what;
        Items base, mine, theirs, expected;
    } cases[] = {
        {"nobody else wrote: exactly mine, in mine's order",
         {{"a", "milk"}, {"b", "milk"}},
         {{"c", "wisdom"}, {"b", "permanent"}},
         {{"a", "milk"}, {"b", "milk"}},
         {{"c", "wisdom"}, {"b", "permanent"}}},
        {"nobody else wrote, nothing changed",
         {{"b", "milk"}, {"a", "milk"}},
         {{"b", "milk"}, {"a", "milk"}},
         {{"b", "milk"}, {"a", "milk"}},
         {{"b", "milk"}, {"a", "milk"}}},
        {"both add different items: mine first, then theirs",
         {},
         {{"u3", "milk"}},
         {{"l5", "wisdom"}},
         {{"u3", "milk"}, {"l5", "wisdom"}}},
        {"mine changed an item, theirs another",
         {{"a", "milk"}, {"b", "milk"}},
         {{"a", "permanent"}, {"b", "milk"}},
         {{"a", "milk"}, {"b", "wisdom"}},
         {{"a", "permanent"}, {"b", "wisdom"}}},
        {"both changed one item: mine wins",
         {{"a", "milk"}},
         {{"a", "permanent"}},
         {{"a", "wisdom"}},
         {{"a", "permanent"}}},
        {"both added one item: mine wins",
         {},
         {{"a", "permanent"}},
         {{"a", "wisdom"}},
         {{"a", "permanent"}}},
        {"mine removed an item theirs left: gone",
         {{"a", "milk"}, {"b", "milk"}},
         {{"b", "milk"}},
         {{"a", "milk"}, {"b", "milk"}},
         {{"b", "milk"}}},
        {"mine removed an item theirs changed: mine's removal wins",
         {{"a", "milk"}},
         {},
         {{"a", "wisdom"}},
         {}},
        {"theirs removed an item mine left: gone",
         {{"a", "milk"}, {"b", "milk"}},
         {{"a", "milk"}, {"b", "milk"}},
         {{"b", "milk"}},
         {{"b", "milk"}}},
        {"theirs removed an item mine changed: mine's change wins",
         {{"a", "milk"}},
         {{"a", "permanent"}},
         {},
         {{"a", "permanent"}}},
        {"both removed one item",
         {{"a", "milk"}, {"b", "milk"}},
         {{"b", "milk"}},
         {{"b", "milk"}},
         {{"b", "milk"}}},
        {"theirs' value keeps mine's place",
         {{"a", "milk"}, {"b", "milk"}},
         {{"b", "milk"}, {"a", "milk"}, {"c", "milk"}},
         {{"d", "milk"}, {"a", "wisdom"}, {"b", "milk"}},
         {{"b", "milk"}, {"a", "wisdom"}, {"c", "milk"}, {"d", "milk"}}},
        {"a preview that put back an old record counts as mine",
         {{"a", "wisdom"}},
         {{"a", "milk"}},
         {{"a", "wisdom"}, {"z", "milk"}},
         {{"a", "milk"}, {"z", "milk"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merge(chart(c.base), chart(c.mine), chart(c.theirs)), chart(c.expected))
            << c.what;
    }
}

// Every member of a record counts as a change, not the status alone.
TEST(Merge, AnyMemberOfARecordIsAChange) {
    Annotation base_record = tooth("milk", "note");
    std::vector<Annotation> changed(7, base_record);
    changed[0].item_type = "space";
    changed[1].status = "wisdom";
    changed[2].wobbly = true;
    changed[3].filled = true;
    changed[4].cavity = true;
    changed[5].painful = true;
    changed[6].note = "other";
    for (const Annotation& mine_record : changed) {
        AnnotationMap base, mine, theirs;
        base.put("a", base_record);
        mine.put("a", mine_record);
        theirs.put("a", tooth("permanent"));
        EXPECT_EQ(*merge(base, mine, theirs).find("a"), mine_record);
    }
}

}  // namespace
}  // namespace quorvel
