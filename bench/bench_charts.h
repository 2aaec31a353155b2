#pragma once

#include "model/annotation.h"
#include "model/items.h"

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

}  // namespace quorvel
