#pragma once

#include <filesystem>

namespace quorvel {

inline constexpr const char* APP_NAME = "Quorvel";
inline constexpr const char* DB_FILE = "quorvel.db";

// $LOCALAPPDATA (when set and not empty) or the home directory, made absolute
// and joined with APP_NAME; nothing is made. Throws when there is no home.
std::filesystem::path find_app_dir();

// find_app_dir() / DB_FILE.
std::filesystem::path find_db_path();

// find_app_dir(), created with its parents when missing. Throws on failure.
std::filesystem::path get_app_dir();

// get_app_dir() / DB_FILE.
std::filesystem::path get_db_path();

}  // namespace quorvel
