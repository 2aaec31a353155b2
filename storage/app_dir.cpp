#include "storage/app_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel {

namespace {

std::filesystem::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    // No HOME at all (a service or a stripped environment): ask the user database.
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
        throw std::runtime_error("Cannot find the home directory: HOME is not set and user " +
                                 std::to_string(getuid()) + " has no home entry");
    }
    return pw->pw_dir;
}

}  // namespace

std::filesystem::path get_app_dir() {
    const char* local = std::getenv("LOCALAPPDATA");
    const std::filesystem::path base =
        (local != nullptr && *local != '\0') ? std::filesystem::path(local) : home_dir();
    const std::filesystem::path dir = base / APP_NAME;

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports no error for an existing path that is not a directory.
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        throw std::runtime_error("Cannot create the data directory '" + dir.string() +
                                 "': " + ec.message());
    }
    return dir;
}

std::filesystem::path get_db_path() {
    return get_app_dir() / DB_FILE;
}

}  // namespace quorvel
