#include "storage/merge.h"

namespace quorvel {

namespace {

// Whether this program changed the item since it last read the chart; a
// removal counts, as does an addition.
bool changed_by_mine(const Annotation* in_base, const Annotation* in_mine) {
    if (in_base == nullptr || in_mine == nullptr) {
        return in_base != in_mine;
    }
    return *in_base != *in_mine;
}

}  // namespace

AnnotationMap merge(const AnnotationMap& base, const AnnotationMap& mine,
                    const AnnotationMap& theirs) {
    AnnotationMap result;
    for (const auto& [key, annotation] : mine) {
        if (changed_by_mine(base.find(key), &annotation)) {
            result.put(key, annotation);
        } else if (const Annotation* stored = theirs.find(key)) {
            result.put(key, *stored);
        }
        // Otherwise another program removed an item this program left alone.
    }
    for (const auto& [key, annotation] : theirs) {
        // An item mine lacks stays gone when mine removed it.
        if (!mine.contains(key) && !base.contains(key)) {
            result.put(key, annotation);
        }
    }
    return result;
}

}  // namespace quorvel
