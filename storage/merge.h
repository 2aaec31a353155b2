#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/annotation.h"

namespace quorvel {

// The parts of a marking that are merged one by one, as bits of a set.
using ItemFields = unsigned;
inline constexpr ItemFields FIELD_STATUS = 1U << 0;
inline constexpr ItemFields FIELD_WOBBLY = 1U << 1;
inline constexpr ItemFields FIELD_FILLED = 1U << 2;
inline constexpr ItemFields FIELD_CAVITY = 1U << 3;
inline constexpr ItemFields FIELD_PAINFUL = 1U << 4;
inline constexpr ItemFields FIELD_NOTE = 1U << 5;

// The fields in which `to` differs from `from`. An absent item (null) counts as
// one with no status, no condition and no note, so that an addition or a removal
// changes every field the present item has.
ItemFields changed_fields(const Annotation* from, const Annotation* to);
// Sets the given fields of `into` to those of `from`.
void copy_fields(Annotation& into, const Annotation& from, ItemFields fields);

// An item whose stored change (theirs) the merge did not keep: each of `fields`
// was changed by theirs and ends up otherwise.
struct MergeConflict {
    std::string item_key;
    ItemFields fields = 0;
    bool operator==(const MergeConflict& o) const {
        return item_key == o.item_key && fields == o.fields;
    }
};

struct MergeOutcome {
    AnnotationMap merged;
    // In mine's order, then theirs' for the items mine removed. The program that
    // made theirs hears of it by itself (it remembers what it set).
    std::vector<MergeConflict> conflicts;
};

// Puts this program's change on top of what is stored. `base` is the chart as
// this program last read it, `mine` the chart as it shows it now, `theirs` the
// chart as stored at the moment of the save. Per field of each item, what this
// program changed since `base` wins; every other field keeps `theirs`, so that
// marking a condition does not undo another program's note. An item removed by
// mine stays removed. An item removed by theirs that mine changed is kept as a
// fresh item with mine's changes and mine's status (an item has one), the rest of
// it blank: the removal takes what mine did not touch.
//
// Order of the result: first the items of `mine` that the result keeps, in
// mine's order; then the items only `theirs` has (added by another program), in
// theirs' order. So when nobody else wrote (`theirs` == `base`) the result is
// exactly `mine`, order included, and there is no conflict.
MergeOutcome merge_fields(const AnnotationMap& base, const AnnotationMap& mine,
                          const AnnotationMap& theirs);
// One item of merge_fields, null standing for none: the item as merged, none
// when it ends up removed. Given `lost`, the fields of theirs' change that the
// result does not keep are put there.
std::optional<Annotation> merge_item(const Annotation* base, const Annotation* mine,
                                     const Annotation* theirs, ItemFields* lost = nullptr);
// The merged chart alone.
AnnotationMap merge(const AnnotationMap& base, const AnnotationMap& mine,
                    const AnnotationMap& theirs);

}  // namespace quorvel
