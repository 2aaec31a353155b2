/*
 * Merges two edited versions of a chart against the version they are both compared with, field by
 * field. merge_fields walks the items of mine, then those only in theirs, and merge_item decides
 * each one. An item mine left alone follows theirs; otherwise the fields mine changed are laid
 * over theirs. Where both changed a field differently, mine wins and the field is reported as a
 * conflict.
 */
#include "storage/merge.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <tuple>

#include "model/statuses.h"

namespace quorvel {

namespace {

const Annotation BLANK{};

const Annotation& or_blank(const Annotation* annotation) {
    return annotation != nullptr ? *annotation : BLANK;
}

// CONDITION_FLAGS' order.
constexpr ItemFields CONDITION_FIELDS[] = {FIELD_WOBBLY, FIELD_FILLED, FIELD_CAVITY, FIELD_PAINFUL};
// changed_fields and copy_fields index both arrays together, so a flag added without its field bit
// must not compile.
static_assert(std::size(CONDITION_FIELDS) == std::tuple_size_v<decltype(CONDITION_FLAGS)>);

// Whether this program changed the item since it last read the chart; a
// removal counts, as does an addition.
bool changed_by_mine(const Annotation* in_base, const Annotation* in_mine) {
    if (in_base == nullptr || in_mine == nullptr) {
        return in_base != in_mine;
    }
    return *in_base != *in_mine;
}

}  // namespace

ItemFields changed_fields(const Annotation* from, const Annotation* to) {
    const Annotation& a = or_blank(from);
    const Annotation& b = or_blank(to);
    ItemFields fields = 0;
    if (a.status != b.status) {
        fields |= FIELD_STATUS;
    }
    for (std::size_t i = 0; i < CONDITION_FLAGS.size(); ++i) {
        if (a.*CONDITION_FLAGS[i].member != b.*CONDITION_FLAGS[i].member) {
            fields |= CONDITION_FIELDS[i];
        }
    }
    if (a.note != b.note) {
        fields |= FIELD_NOTE;
    }
    return fields;
}

void copy_fields(Annotation& into, const Annotation& from, ItemFields fields) {
    if ((fields & FIELD_STATUS) != 0) {
        into.status = from.status;
    }
    for (std::size_t i = 0; i < CONDITION_FLAGS.size(); ++i) {
        if ((fields & CONDITION_FIELDS[i]) != 0) {
            into.*CONDITION_FLAGS[i].member = from.*CONDITION_FLAGS[i].member;
        }
    }
    if ((fields & FIELD_NOTE) != 0) {
        into.note = from.note;
    }
}

std::optional<Annotation> merge_item(const Annotation* in_base, const Annotation* in_mine,
                                     const Annotation* in_theirs, ItemFields* lost) {
    std::optional<Annotation> merged;
    if (!changed_by_mine(in_base, in_mine)) {
        // With mine unchanged, an item they removed stays removed, as merged is left empty.
        if (in_theirs != nullptr) {
            merged = *in_theirs;
        }
    } else if (in_mine != nullptr) {
        // Starting from theirs keeps their changes to the other fields. If mine removed the item,
        // this branch is skipped and the removal holds even over their edits.
        merged = or_blank(in_theirs);
        merged->item_type = in_mine->item_type;
        copy_fields(*merged, *in_mine, changed_fields(in_base, in_mine));
        // If they removed an item on which mine changed only the note, the status is not among the
        // copied fields, so mine supplies it.
        if (merged->status.empty()) {
            merged->status = in_mine->status;
        }
    }
    // Lost are the fields they changed whose value the result does not keep. With base note a,
    // theirs b and mine c, the result c differs from b, so the note is lost; had mine also been b,
    // nothing would be.
    if (lost != nullptr) {
        *lost = changed_fields(in_base, in_theirs) &
                changed_fields(in_theirs, merged ? &*merged : nullptr);
    }
    return merged;
}

MergeOutcome merge_fields(const AnnotationMap& base, const AnnotationMap& mine,
                          const AnnotationMap& theirs) {
    MergeOutcome out;
    const auto take = [&](const std::string& key, const Annotation* in_mine) {
        ItemFields lost = 0;
        std::optional<Annotation> merged =
            merge_item(base.find(key), in_mine, theirs.find(key), &lost);
        if (merged) {
            out.merged.put(key, std::move(*merged));
        }
        if (lost != 0) {
            out.conflicts.push_back({key, lost});
        }
    };
    for (const auto& [key, annotation] : mine) {
        take(key, &annotation);
    }
    // Added by another program, or removed by mine.
    for (const auto& [key, annotation] : theirs) {
        // Items in mine were merged above; taking them again would list their conflicts twice.
        if (!mine.contains(key)) {
            take(key, nullptr);
        }
    }
    return out;
}

AnnotationMap merge(const AnnotationMap& base, const AnnotationMap& mine,
                    const AnnotationMap& theirs) {
    return merge_fields(base, mine, theirs).merged;
}

}  // namespace quorvel
