#include "storage/merge.h"

namespace quorvel {

namespace {

// Whether `mine` changed the item relative to `base`; both may lack it.
bool changed_by_mine(const Annotation* base, const Annotation* mine) {
    if (base == nullptr || mine == nullptr) {
        return (base == nullptr) != (mine == nullptr);
    }
    return *base != *mine;
}

}  // namespace

AnnotationMap merge(const AnnotationMap& base, const AnnotationMap& mine,
                    const AnnotationMap& theirs) {
    AnnotationMap merged;
    for (const auto& [key, a] : mine) {
        const Annotation* base_ann = base.find(key);
        if (changed_by_mine(base_ann, &a)) {
            merged.put(key, a);
        } else if (const Annotation* their_ann = theirs.find(key)) {
            // Unchanged here: theirs stands, in mine's place.
            merged.put(key, *their_ann);
        }
    }
    for (const auto& [key, a] : theirs) {
        if (merged.contains(key) || mine.contains(key)) {
            continue;
        }
        // Absent from mine: removed here if base had it, else never ours to touch.
        if (base.find(key) == nullptr) {
            merged.put(key, a);
        }
    }
    return merged;
}

}  // namespace quorvel
