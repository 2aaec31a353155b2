#pragma once

#include <cstdint>
#include <string>

#include "model/annotation.h"
#include "model/items.h"

namespace quorvel::test_support {

constexpr const char* CRASH_CHART = "crash test";

// The chart after the i-th save of the crash run: about half of the items marked,
// chosen and coloured by i, and one note naming i, so that no two neighbouring
// states are alike.
inline AnnotationMap crash_state(std::int64_t i) {
    std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&x] {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        x ^= x >> 31;
        return x;
    };
    AnnotationMap map;
    map.put("upper_tooth_8",
            {TOOTH, "permanent", false, false, false, false, "save " + std::to_string(i)});
    for (const ItemRef& item : all_items()) {
        const std::uint64_t r = next();
        if (r % 2 == 0 || item_key(item) == "upper_tooth_8") {
            continue;
        }
        Annotation a;
        if (item.kind == ItemKind::tooth) {
            a = {TOOTH,
                 (r >> 8) % 2 ? "milk" : "wisdom",
                 (r >> 9) % 2 == 1,
                 (r >> 10) % 2 == 1,
                 (r >> 11) % 2 == 1,
                 (r >> 12) % 2 == 1,
                 std::string((r >> 16) % 200, 'n')};
        } else {
            a = {SPACE, (r >> 8) % 2 ? "fulfilled" : "empty", false, false, false, false, ""};
        }
        map.put(item_key(item), a);
    }
    return map;
}

}  // namespace quorvel::test_support
