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

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel_exchange_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Names of the directory's entries, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_support
}  // namespace quorvel
