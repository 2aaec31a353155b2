#pragma once

#include <algorithm>
#include <string>

#include "model/annotation.h"
#include "model/items.h"
#include "model/statuses.h"

namespace quorvel {

// Every item marked, teeth with a condition, each with a note outside ASCII: the
// largest chart the program makes.
inline AnnotationMap full_chart() {
    AnnotationMap map;
    for (const ItemRef& item : all_items()) {
        Annotation a;
        a.item_type = item_type_name(item.kind);
        a.status = item.kind == ItemKind::tooth ? "wisdom" : "fulfilled";
        a.cavity = item.kind == ItemKind::tooth;
        a.note = "caf\xC3\xA9 note for " + item_key(item);
        map.put(item_key(item), a);
    }
    return map;
}

// A full chart whose statuses and conditions follow `variant` (charts differ from
// one another) and whose notes name `visit` (history rows differ).
inline AnnotationMap varied_chart(int variant, int visit) {
    AnnotationMap map;
    int n = variant;
    for (const ItemRef& item : all_items()) {
        const auto& statuses = item.kind == ItemKind::tooth ? TOOTH_STATUSES : SPACE_STATUSES;
        Annotation a;
        a.item_type = item_type_name(item.kind);
        a.status = statuses[static_cast<std::size_t>(n) % statuses.size()];
        if (item.kind == ItemKind::tooth) {
            a.wobbly = n % 2 == 0;
            a.filled = n % 3 == 0;
            a.cavity = n % 5 != 0;
            a.painful = n % 7 == 0;
        }
        a.note = "caf\xC3\xA9 note for " + item_key(item) + ", visit " + std::to_string(visit) +
                 ": looked at again, nothing new since the visit before this one";
        map.put(item_key(item), a);
        ++n;
    }
    return map;
}

// `map` with one item's status moved on to the next of its kind: the one-item
// change of an edit, a different item at each `turn`.
inline AnnotationMap with_one_change(AnnotationMap map, int turn) {
    const ItemRef& item = all_items()[static_cast<std::size_t>(turn) % all_items().size()];
    const std::string key = item_key(item);
    Annotation a = map.find(key) != nullptr ? *map.find(key) : Annotation{};
    a.item_type = item_type_name(item.kind);
    const auto& statuses = item.kind == ItemKind::tooth ? TOOTH_STATUSES : SPACE_STATUSES;
    const auto at = std::find(statuses.begin(), statuses.end(), a.status);
    a.status = at == statuses.end() || at + 1 == statuses.end() ? statuses.front() : *(at + 1);
    map.put(key, std::move(a));
    return map;
}

}  // namespace quorvel
