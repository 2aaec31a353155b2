#include "exchange/chart_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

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

// A descriptor closed on every way out.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now: 0, or close's error (a late write error on some file systems).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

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

// A reader that goes away would raise SIGPIPE, which ends the program; with the
// signal held back for this thread the write fails with EPIPE instead, and a
// signal it raised is taken before the mask is restored.
bool write_all_to_pipe(int fd, const std::string& text) {
    sigset_t pipe_signal;
    sigset_t old_mask;
    sigset_t pending;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    ::sigpending(&pending);
    const bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
    const bool written = write_all(fd, text);
    const int error = errno;
    if (!written && error == EPIPE && !already_pending) {
        const timespec no_wait{};
        ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = error;
    return written;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name by which the opened file can be replaced: `path` itself when it names
// the file directly, else the one the kernel knows the descriptor by (through a
// symbolic link, the file it led to). Gives none and sets `error` when there is none.
std::optional<std::string> name_of_open_file(int fd, const struct stat& file,
                                             const std::filesystem::path& path, int& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && same_file(st, file)) {
        return path.string();
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string name(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < name.size()) {
            name.resize(static_cast<std::size_t>(n));
            break;
        }
        name.resize(name.size() * 2);
    }
    // The name can be out of date (the file moved) or out of reach (another
    // mount namespace): only one that still leads to the file will do.
    if (::lstat(name.c_str(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!same_file(st, file)) {
        error = ENOENT;
        return std::nullopt;
    }
    return name;
}

std::filesystem::path folder_of(const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(name).parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// A hidden name beside the file, so that the final rename stays within one file
// system. A long name is shortened (at a character boundary) so that the
// template always fits where the file's own name fits.
std::string temporary_template(const std::string& name) {
    std::string base = std::filesystem::path(name).filename().string();
    constexpr std::size_t room = NAME_MAX - (sizeof "..XXXXXX" - 1);
    if (base.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        base.resize(cut);
    }
    return (folder_of(name) / ("." + base + ".XXXXXX")).string();
}

// Makes a new or renamed entry durable; the file is in place either way.
void sync_folder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Where replacing the file would lose what a plain write keeps (other names of a
// hard-linked file, a pipe or device, its owner) or the folder takes no new file,
// the file is written where it stands, as a plain write would.
std::optional<std::string> write_in_place(Fd& file, bool regular, const std::filesystem::path& path,
                                          const std::string& text) {
    if (regular && ::ftruncate(file.get(), 0) != 0) {
        return system_error(errno, path);
    }
    // Opened without waiting; writing to a pipe may wait for its reader.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags != -1) {
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    // Only a regular file's contents can be made durable.
    const bool written =
        regular ? write_all(file.get(), text) : write_all_to_pipe(file.get(), text);
    if (!written || (regular && ::fsync(file.get()) != 0)) {
        return system_error(errno, path);
    }
    if (const int error = file.close()) {
        return system_error(error, path);
    }
    return std::nullopt;
}

// The file did not exist: the one just made is written directly. It is removed
// again when that fails, so a failed export leaves no file behind.
std::optional<std::string> write_new_file(Fd& file, const struct stat& st,
                                          const std::filesystem::path& path,
                                          const std::string& text) {
    int name_error = 0;
    const std::optional<std::string> name = name_of_open_file(file.get(), st, path, name_error);
    int error = 0;
    if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
        error = errno;
    } else {
        error = file.close();
    }
    if (error != 0) {
        if (name) {
            ::unlink(name->c_str());
        }
        return system_error(error, path);
    }
    if (name) {
        sync_folder(folder_of(*name));
    }
    return std::nullopt;
}

}  // namespace

// System calls rather than a save-file class: the system itself follows links (with
// its protections for them), the errors are the system's own, and only here can
// the file's owner, its other names and a pipe be kept as a plain write keeps them.
std::optional<std::string> write_chart_file(const std::filesystem::path& path,
                                            const std::string& text) {
    // Opened as a plain write opens it (symbolic links followed by the system, with
    // its rules for them, and the file's own permissions), but not emptied: the old
    // contents stay until the new ones are complete. A pipe without a reader is an
    // error rather than a wait.
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    Fd file(::open(path.c_str(), flags));
    bool created = false;
    if (file.get() < 0 && errno == ENOENT) {
        file.reset(::open(path.c_str(), flags | O_CREAT, 0666));
        created = true;
    }
    if (file.get() < 0) {
        return system_error(errno, path);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return system_error(errno, path);
    }
    if (created) {
        return write_new_file(file, st, path, text);
    }
    const bool regular = S_ISREG(st.st_mode);
    if (!regular || st.st_nlink > 1) {
        return write_in_place(file, regular, path, text);
    }

    int error = 0;
    const std::optional<std::string> name = name_of_open_file(file.get(), st, path, error);
    if (!name) {
        return system_error(error, path);
    }
    std::string temporary = temporary_template(*name);
    Fd copy(::mkostemp(temporary.data(), O_CLOEXEC));
    if (copy.get() < 0) {
        // Only a folder that refuses new files is a reason to write in place; any
        // other failure (a full disk, no inode left, too many open files) fails
        // the export with the old file as it was.
        if (errno == EACCES || errno == EPERM) {
            return write_in_place(file, true, path, text);
        }
        return system_error(errno, path);
    }
    const auto fail = [&](int err) {
        copy.reset(-1);
        ::unlink(temporary.c_str());
        return system_error(err, path);
    };

    // A plain write keeps the file's owner and group; where the copy cannot take
    // them, write in place instead.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(copy.get(), st.st_uid, st.st_gid) != 0) {
        copy.reset(-1);
        ::unlink(temporary.c_str());
        return write_in_place(file, true, path, text);
    }
    // Some mounted file systems refuse modes; the export goes on without.
    (void)::fchmod(copy.get(), st.st_mode & 07777);
    if (!write_all(copy.get(), text) || ::fsync(copy.get()) != 0) {
        return fail(errno);
    }
    if (const int close_error = copy.close()) {
        return fail(close_error);
    }
    if (::rename(temporary.c_str(), name->c_str()) != 0) {
        return fail(errno);
    }
    sync_folder(folder_of(*name));
    return std::nullopt;
}

}  // namespace quorvel
