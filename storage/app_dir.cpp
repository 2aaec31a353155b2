#include "storage/app_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// Like create_directories, but every directory made here is private to the user
// (0700 whatever the umask): the data directory holds health records. Existing
// directories keep their modes.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            break;
        }
        if (errno != ENOENT) {
            ec.assign(errno, std::generic_category());
            return;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;  // made meanwhile by someone else: theirs, keep its mode
            }
            ec.assign(errno, std::generic_category());
            return;
        }
        if (::chmod(it->c_str(), 0700) != 0) {
            ec.assign(errno, std::generic_category());
            return;
        }
    }
}

}  // namespace

std::filesystem::path find_app_dir() {
    const char* local = std::getenv("LOCALAPPDATA");
    const std::filesystem::path base =
        (local != nullptr && *local != '\0') ? std::filesystem::path(local) : home_dir();
    // Absolute, so that a name such as "file:..." is a place on disk and no URI.
    return std::filesystem::absolute(base) / APP_NAME;
}

std::filesystem::path find_db_path() {
    return find_app_dir() / DB_FILE;
}

std::filesystem::path get_app_dir() {
    const std::filesystem::path dir = find_app_dir();

    std::error_code ec;
    create_private_directories(dir, ec);
    // An existing path that is not a directory is no error above.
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
