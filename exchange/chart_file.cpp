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

mode_t new_file_mode(const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        return st.st_mode & 07777;
    }
    // What a plain create would have given: mkstemp's 0600 is too narrow.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::optional<std::string> write_chart_file(const std::filesystem::path& path,
                                            const std::string& text) {
    int error = 0;
    const std::filesystem::path target = link_target(path, error);
    if (error != 0) {
        return system_error(error, path);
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
        return system_error(errno, path);
    }
    const auto fail = [&](int err, bool close_fd) {
        if (close_fd) {
            ::close(fd);
        }
        ::unlink(name.data());
        return system_error(err, path);
    };

    if (::fchmod(fd, new_file_mode(target)) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) {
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
