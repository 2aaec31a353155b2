#pragma once

#include <filesystem>

namespace quorvel {

inline constexpr const char* APP_NAME = "Quorvel";
inline constexpr const char* DB_FILE = "quorvel.db";

// $LOCALAPPDATA (when set and not empty) or the home directory, joined with
// APP_NAME; created with its parents when missing. Throws on failure.
std::filesystem::path get_app_dir();

// get_app_dir() / DB_FILE.
std::filesystem::path get_db_path();

}  // namespace quorvel
