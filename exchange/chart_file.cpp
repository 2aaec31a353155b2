#include "exchange/chart_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace quorvel {

std::string chart_file_text(const std::string& chart_name, const AnnotationMap& annotations) {
    // ordered_json keeps the member order; dump with ensure_ascii writes exactly the
    // escapes chart files use (short escapes, lower-case \u, surrogate pairs, DEL too).
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const auto& [key, a] : annotations) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["item_type"] = a.item_type;
        record["status"] = a.status;
        record["wobbly"] = a.wobbly;
        record["filled"] = a.filled;
        record["cavity"] = a.cavity;
        record["painful"] = a.painful;
        record["note"] = a.note;
        records[key] = std::move(record);
    }
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["chart_name"] = chart_name;
    file["annotations"] = std::move(records);
    // Bytes that are not UTF-8 (only possible in data edited outside the program)
    // become U+FFFD rather than making the export fail.
    return file.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::string system_error(int error, const std::filesystem::path& path) {
    return std::string(std::strerror(error)) + ": " + path.string();
}

// The file a write through `path` would reach: symbolic links are followed, so
// replacing the file keeps the link and changes what it points to.
std::filesystem::path link_target(std::filesystem::path path, int& error) {
    error = 0;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
            return path;
        }
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) {
            error = ec.value();
            return path;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    error = ELOOP;
    return path;
}

bool write_all(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

mode_t new_file_mode(const struct stat* existing) {
    if (existing != nullptr) {
        return existing->st_mode & 07777;
    }
    // What a plain create would have given: mkstemp's 0600 is too narrow.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Where replacing the file would lose what a plain write keeps (other names of a
// hard-linked file, a device or pipe), or the folder takes no new file, the file
// is written where it stands, as a plain write would.
std::optional<std::string> write_in_place(const std::filesystem::path& target,
                                          const std::filesystem::path& path,
                                          const std::string& text, bool regular) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return system_error(errno, path);
    }
    // Only a regular file's contents can be made durable.
    if (!write_all(fd, text) || (regular && ::fsync(fd) != 0)) {
        const int error = errno;
        ::close(fd);
        return system_error(error, path);
    }
    if (::close(fd) != 0) {
        return system_error(errno, path);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> write_chart_file(const std::filesystem::path& path,
                                            const std::string& text) {
    int error = 0;
    const std::filesystem::path target = link_target(path, error);
    if (error != 0) {
        return system_error(error, path);
    }

    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        const bool regular = S_ISREG(existing.st_mode);
        if (!regular || existing.st_nlink > 1) {
            return write_in_place(target, path, text, regular);
        }
        // A plain write opens the file for writing: where that is refused (a
        // read-only file), the export fails the same way.
        const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) {
            return system_error(errno, path);
        }
        ::close(probe);
    }

    // The temporary file lives beside the target so the final rename stays within
    // one file system and is atomic.
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::string templ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');

    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        if (exists) {
            return write_in_place(target, path, text, true);
        }
        return system_error(errno, path);
    }
    const auto fail = [&](int err, bool close_fd) {
        if (close_fd) {
            ::close(fd);
        }
        ::unlink(name.data());
        return system_error(err, path);
    };

    // A plain write keeps the file's owner and group; where the copy cannot take
    // them, write in place instead.
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        ::close(fd);
        ::unlink(name.data());
        return write_in_place(target, path, text, true);
    }
    // Some mounted file systems refuse modes; the export goes on without.
    (void)::fchmod(fd, new_file_mode(exists ? &existing : nullptr));
    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        return fail(errno, true);
    }
    if (::close(fd) != 0) {
        return fail(errno, false);
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        return fail(errno, false);
    }

    // Make the rename itself durable; the new file is in place either way.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return std::nullopt;
}

}  // namespace quorvel
