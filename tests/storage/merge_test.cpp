/*
 * Checks the three-way merge of a chart: base is the common starting point, mine and theirs are
 * two states that grew from it. merge settles each item as a whole, while merge_fields settles it
 * field by field and also reports which stored changes the result dropped. Both are driven by
 * tables of cases, whose description is printed when a case fails. The last tests cover conflicts
 * over several items at once and changed_fields, whose bit mask has the same form as the one in a
 * conflict.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "storage/merge.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::tooth;

// A chart written as key and status pairs, in map order; "-" stands for none.
using Flags = std::array<bool, 4>;  // wobbly, filled, cavity, painful
using Items = std::vector<std::pair<std::string, std::string>>;

AnnotationMap chart(const Items& items) {
    AnnotationMap map;
    for (const auto& [key, status] : items) {
        map.put(key, tooth(status));
    }
    return map;
}

TEST(Merge, MineWinsWhereItChangedTheirsElsewhere) {
    // What counts as a change is a difference from base, whichever value is older: with base
    // wisdom, mine milk and theirs wisdom, mine's milk stays. Mine also leads the order, and items
    // only theirs added follow: mine b, a, c with theirs d, a, b gives b, a, c, d, where a carries
    // theirs' new status.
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

// One item, field by field: this program's changed fields win, the others keep
// what is stored, and a stored change that the result drops is a conflict.
TEST(Merge, PerFieldMineWhereItChangedTheirsElsewhere) {
    const std::string NOTE = "ALLERGY penicillin - ask before treatment";
    const Annotation u8 = tooth("permanent", "old note");
    // Differs from u8 in the cavity flag alone, as u8_b_note differs in the note alone, so the two
    // changes touch separate fields and can both be kept.
    const Annotation u8_cavity = tooth("permanent", Flags{false, false, true, false}, "old note");
    const Annotation u8_b_note = tooth("permanent", NOTE);
    using A = std::optional<Annotation>;
    // A conflict names just the fields where theirs' change was lost. Take base milk, mine
    // permanent and filled, theirs wisdom with a note: the result is permanent, filled, with
    // theirs' note. Only the status conflicts, since the note survived and theirs had left filled
    // alone.
    const struct {
        const char* what;
        // nullopt means the chart lacks the item. A removal by theirs counts as blanking its
        // fields: if mine only ticked the cavity, the item comes back with its status, which
        // undoes the blanked status and gives FIELD_STATUS, but the old note stays gone and so
        // does not conflict. If mine changed the note, both fields conflict.
        A base, mine, theirs, expected;
        ItemFields conflicts;
    } cases[] = {
        {"cavity ticked with the note pre-filled unchanged, while the note was changed: both", u8,
         u8_cavity, u8_b_note, tooth("permanent", Flags{false, false, true, false}, NOTE), 0},
        {"each condition and the status are fields of their own",
         tooth("milk", Flags{true, false, false, false}),
         tooth("milk", Flags{true, true, false, true}),
         tooth("wisdom", Flags{false, false, true, false}),
         tooth("wisdom", Flags{false, true, true, true}), 0},
        {"both changed the note: mine wins, theirs' note is the conflict", u8,
         tooth("permanent", Flags{false, false, true, false}, "mine"), u8_b_note,
         tooth("permanent", Flags{false, false, true, false}, "mine"), FIELD_NOTE},
        {"both set the same value: no conflict", u8, u8_b_note, u8_b_note, u8_b_note, 0},
        {"both changed status and a condition, and theirs the note too", tooth("milk"),
         tooth("permanent", Flags{false, true, false, false}),
         tooth("wisdom", Flags{false, false, false, false}, "theirs"),
         tooth("permanent", Flags{false, true, false, false}, "theirs"), FIELD_STATUS},
        {"mine unchanged: theirs as stored", u8, u8, u8_b_note, u8_b_note, 0},
        {"mine unchanged, theirs removed it: gone", u8, u8, std::nullopt, std::nullopt, 0},
        {"both added it: fields mine set win, theirs keeps the rest", std::nullopt,
         tooth("permanent", Flags{false, false, true, false}), tooth("wisdom", "theirs"),
         tooth("permanent", Flags{false, false, true, false}, "theirs"), FIELD_STATUS},
        {"mine removed it, theirs changed it: removed, theirs' change lost", u8, std::nullopt,
         u8_b_note, std::nullopt, FIELD_NOTE},
        {"mine removed it, theirs too", u8, std::nullopt, std::nullopt, std::nullopt, 0},
        {"theirs removed it, mine ticked a condition: a fresh item with mine's change", u8,
         u8_cavity, std::nullopt, tooth("permanent", Flags{false, false, true, false}),
         FIELD_STATUS},
        {"theirs removed it, mine changed the note: mine's note is kept", u8,
         tooth("permanent", "mine"), std::nullopt, tooth("permanent", "mine"),
         FIELD_STATUS | FIELD_NOTE},
    };
    // An absent item becomes an empty map, not a map with a blank item, so removal is tested as
    // merge_fields meets it. The key must match the one in the expected conflict below.
    const auto one = [](const A& a) {
        AnnotationMap map;
        if (a) {
            map.put("upper_tooth_8", *a);
        }
        return map;
    };
    for (const auto& c : cases) {
        const MergeOutcome out = merge_fields(one(c.base), one(c.mine), one(c.theirs));
        EXPECT_EQ(out.merged, one(c.expected)) << c.what;
        std::vector<MergeConflict> conflicts;
        // A mask of 0 expects an empty list: an item without a lost change must not appear with an
        // empty mask.
        if (c.conflicts != 0) {
            conflicts.push_back({"upper_tooth_8", c.conflicts});
        }
        EXPECT_EQ(out.conflicts, conflicts) << c.what;
    }
}

// Item a was changed by both, so theirs' wisdom is lost. Item b was removed by mine while theirs
// gave it a note, so the note is lost with it. Item c is theirs' own addition and is kept without
// a conflict. The list is compared as a vector, so its order, a before b, is checked too.
TEST(Merge, ConflictsAreTheItemsWhoseStoredChangeWasDropped) {
    const AnnotationMap base = make_map({{"a", tooth("milk")}, {"b", tooth("milk")}});
    const AnnotationMap mine = make_map({{"a", tooth("permanent")}});
    const AnnotationMap theirs =
        make_map({{"a", tooth("wisdom")}, {"b", tooth("milk", "kept?")}, {"c", tooth("milk")}});
    const MergeOutcome out = merge_fields(base, mine, theirs);
    EXPECT_EQ(out.merged, make_map({{"a", tooth("permanent")}, {"c", tooth("milk")}}));
    EXPECT_EQ(out.conflicts, (std::vector<MergeConflict>{{"a", FIELD_STATUS}, {"b", FIELD_NOTE}}));
}

TEST(Merge, ChangedFieldsCountAnAbsentItemAsBlank) {
    // Wobbly and cavity are false here, as in a blank item, so the mask below leaves them out; the
    // status, the two set flags and the note differ from blank.
    const Annotation marked = tooth("milk", Flags{false, true, false, true}, "n");
    EXPECT_EQ(changed_fields(nullptr, &marked),
              FIELD_STATUS | FIELD_FILLED | FIELD_PAINFUL | FIELD_NOTE);
    // Adding and removing an item give the same mask, as only the difference counts and not its
    // direction.
    EXPECT_EQ(changed_fields(&marked, nullptr), changed_fields(nullptr, &marked));
    EXPECT_EQ(changed_fields(&marked, &marked), 0u);
    // Two absent items are both blank, so null on both sides is valid input and gives no changed
    // field.
    EXPECT_EQ(changed_fields(nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace quorvel
