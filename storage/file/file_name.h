#pragma once

#include <filesystem>
#include <string>

namespace quorvel {

// Absolute, so that no name reaches SQLite as a URI ("file:..."); SQLite's own
// names for a database in memory are left to it.
inline std::string file_name(const std::string& path) {
    if (path.empty() || path == ":memory:") {
        return path;
    }
    return std::filesystem::absolute(path).string();
}

}  // namespace quorvel
