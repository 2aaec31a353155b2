/*
 * Builds annotation records and maps in one expression for tests, and prints them when a
 * comparison fails. GoogleTest finds PrintTo through the namespace of its argument, so the
 * printers sit in quorvel and not in test_support with the builders.
 */
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model/annotation.h"
#include "model/items.h"

namespace quorvel {

// Readable failure messages for the records the tests compare.
inline void PrintTo(const Annotation& a, std::ostream* os) {
    *os << "{" << a.item_type << ", " << a.status << ", W" << a.wobbly << " F" << a.filled << " C"
        << a.cavity << " P" << a.painful << ", note \"" << a.note << "\"}";
}
inline void PrintTo(const AnnotationMap& map, std::ostream* os) {
    *os << "{";
    for (const auto& [key, a] : map) {
        *os << key << ": ";
        PrintTo(a, os);
        *os << "; ";
    }
    *os << "}";
}

namespace test_support {

// Flags in the order wobbly, filled, cavity, painful.
inline Annotation tooth(const std::string& status, std::array<bool, 4> flags = {},
                        const std::string& note = "") {
    // Flags left out of the array are false. With only the second one set, the record prints as W0
    // F1 C0 P0.
    return {TOOTH, status, flags[0], flags[1], flags[2], flags[3], note};
}
// The note has no default here, so that a call with the status alone is not ambiguous.
inline Annotation tooth(const std::string& status, const std::string& note) {
    return tooth(status, {}, note);
}
inline Annotation space(const std::string& status, const std::string& note = "") {
    return {SPACE, status, false, false, false, false, note};
}

inline AnnotationMap make_map(const std::vector<std::pair<std::string, Annotation>>& entries) {
    AnnotationMap map;
    for (const auto& [key, a] : entries) {
        map.put(key, a);
    }
    return map;
}

}  // namespace test_support
}  // namespace quorvel
