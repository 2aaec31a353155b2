#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "exchange/chart_file.h"
#include "model/items.h"
#include "temp_dir.h"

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

inline Annotation tooth(const std::string& status, std::array<bool, 4> flags = {},
                        const std::string& note = "") {
    return {TOOTH, status, flags[0], flags[1], flags[2], flags[3], note};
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

inline ImportResult read_text(const std::string& text) {
    static const std::set<std::string> tooth_keys = make_valid_tooth_keys();
    static const std::set<std::string> space_keys = make_valid_space_keys();
    return read_chart_text(text, tooth_keys, space_keys);
}

}  // namespace test_support
}  // namespace quorvel
