/*
 * Walks the fixed item list and looks each key up in both maps, so neither map's own order affects
 * the result. A side that lacks the item is passed on to describe_change as null.
 */
#include "model/compare.h"

#include "model/change.h"
#include "model/items.h"
#include "model/text.h"

namespace quorvel {

namespace {

// The item type takes no part, so records that differ only there yield no line.
bool same_marking(const Annotation& a, const Annotation& b) {
    return a.status == b.status && a.wobbly == b.wobbly && a.filled == b.filled &&
           a.cavity == b.cavity && a.painful == b.painful && trim(a.note) == trim(b.note);
}

}  // namespace

std::vector<ItemDifference> compare_charts(const AnnotationMap& earlier,
                                           const AnnotationMap& later) {
    std::vector<ItemDifference> out;
    for (const ItemRef& item : all_items()) {
        const std::string key = item_key(item);
        const Annotation* before = earlier.find(key);
        const Annotation* after = later.find(key);
        // Also keeps describe_change from getting two null records.
        if (before == nullptr && after == nullptr) {
            continue;
        }
        if (before != nullptr && after != nullptr && same_marking(*before, *after)) {
            continue;
        }
        out.push_back({key, describe_change(item_label(item), before, after)});
    }
    return out;
}

}  // namespace quorvel
