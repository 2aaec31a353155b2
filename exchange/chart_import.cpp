#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchange/chart_file.h"
#include "exchange/note_text.h"
#include "model/items.h"
#include "model/statuses.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// Deeper files are refused; no chart file comes close, and the cap bounds the
// reader's own stacks.
constexpr std::size_t MAX_NESTING = 512;

// A full chart file is a few kilobytes; larger files are refused before they are
// read, so that a wrong choice in the open dialog costs no memory or time.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{64} << 20;
// One note, in bytes of UTF-8 as it would be stored: every later save writes
// it again, so a longer one is refused rather than cut.
constexpr std::size_t MAX_NOTE_BYTES = std::size_t{64} << 10;

// 67108864 as "67,108,864".
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t i = digits.size(); i > 3; i -= 3) {
        digits.insert(i - 3, ",");
    }
    return digits;
}

std::string too_large(std::uint64_t size) {
    return "File too large for a chart file (" + grouped(size) + " bytes; at most 64 MiB, " +
           grouped(MAX_FILE_BYTES) + " bytes)";
}

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a file";
}

// One member of "annotations" whose key could survive cleaning, as its last value
// in the file left it.
struct Candidate {
    std::string key;
    bool is_object = false;
    std::optional<std::string> item_type;  // set only when the member is a string
    std::optional<std::string> status;
    std::array<bool, 4> flags{};
    std::string note;

    // A new value for the key: nothing of the earlier one remains.
    void restart() {
        std::string name = std::move(key);
        *this = Candidate();
        key = std::move(name);
    }
};

enum class Member : int {
    other = -1,
    item_type = 0,
    status,
    wobbly,
    filled,
    cavity,
    painful,
    note,
};

Member member_of(const std::string& name) {
    static const std::array<const char*, 7> names = {"item_type", "status",  "wobbly", "filled",
                                                     "cavity",    "painful", "note"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (name == names[i]) {
            return static_cast<Member>(i);
        }
    }
    return Member::other;
}

bool is_flag(Member m) {
    return m >= Member::wobbly && m <= Member::painful;
}
std::size_t flag_index(Member m) {
    return static_cast<std::size_t>(static_cast<int>(m) - static_cast<int>(Member::wobbly));
}

// SAX handler that keeps only what the cleaning can use: the last top-level
// "annotations" object and, inside it, the records of keys that may be kept.
// Everything else is skipped without building values, so the memory used follows
// what is kept rather than the size of the file.
class ChartReader {
  public:
    ChartReader(const std::set<std::string>& tooth_keys, const std::set<std::string>& space_keys)
        : tooth_keys_(tooth_keys), space_keys_(space_keys) {}

    // --- SAX interface -------------------------------------------------------
    bool null() {
        return scalar(
            false, [] { return std::string("null"); }, [] { return std::string(); });
    }
    bool boolean(bool value) {
        return scalar(
            value, [value] { return std::string(value ? "true" : "false"); },
            [value] { return std::string(value ? "True" : "False"); });
    }
    bool number_integer(json::number_integer_t value) {
        const auto text = [value] { return std::to_string(value); };
        return scalar(value != 0, text, text);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        const auto text = [value] { return std::to_string(value); };
        return scalar(value != 0, text, text);
    }
    bool number_float(json::number_float_t value, const std::string& literal) {
        // Integers too long for 64 bits arrive here too; the literal keeps their
        // digits exactly, and a fraction or exponent stays as it was written.
        const auto text = [&literal] { return literal; };
        return scalar(value != 0.0, text, text);
    }
    bool string(std::string& value);
    bool binary(json::binary_t& /*value*/) { return true; }

    bool start_object(std::size_t /*elements*/) { return start(true); }
    bool start_array(std::size_t /*elements*/) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(std::string& name);

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    // --- outcome ------------------------------------------------------------
    const std::string& error() const { return error_; }
    ImportResult result() const;

  private:
    enum class Role : std::uint8_t {
        skip,            // a value nothing is taken from
        top,             // the top-level object
        annotations,     // the current "annotations" object
        record,          // the value of a key that may be kept
        flag_container,  // an array or object given as a flag: only its emptiness counts
        note,            // an array or object given as a note, or one inside it
    };
    struct Frame {
        Role role;
        // top: the pending member is "annotations"; annotations: candidate index
        // of the pending member or -1; record: the pending Member; flag_container:
        // the flag's index.
        long pending = -1;
    };

    bool start(bool is_object);
    bool end();
    // A value that is not a container. Its JSON text (inside a note's array or
    // object) and its note text are only made when they are used.
    template <typename JsonText, typename NoteText>
    bool scalar(bool truth, const JsonText& json_text, const NoteText& note_text) {
        if (frames_.empty()) {
            return true;  // a document that is a lone value: not an object
        }
        Frame& frame = frames_.back();
        switch (frame.role) {
            case Role::top:
                if (frame.pending == 1) {
                    candidates_.clear();
                    candidate_places_.clear();
                    annotations_ = Annotations::other;
                }
                break;
            case Role::annotations:
                if (frame.pending >= 0) {
                    candidates_[static_cast<std::size_t>(frame.pending)].restart();
                }
                break;
            case Role::record: {
                const auto member = static_cast<Member>(frame.pending);
                if (member == Member::item_type) {
                    open_record().item_type.reset();
                } else if (member == Member::status) {
                    open_record().status.reset();
                } else if (is_flag(member)) {
                    open_record().flags[flag_index(member)] = truth;
                } else if (member == Member::note) {
                    open_record().note = note_text();
                }
                break;
            }
            case Role::flag_container:
                mark_flag_container_used();
                break;
            case Role::note:
                notes_.scalar(json_text());
                break;
            case Role::skip:
                break;
        }
        return true;
    }
    // The record frame's candidate; only valid while a record is open.
    Candidate& open_record() { return candidates_[record_index_]; }
    // A first child of a flag's array or object makes the flag true.
    void mark_flag_container_used();

    const std::set<std::string>& tooth_keys_;
    const std::set<std::string>& space_keys_;

    std::vector<Frame> frames_;
    bool top_is_object_ = false;

    enum class Annotations { missing, object, other };
    Annotations annotations_ = Annotations::missing;
    std::vector<Candidate> candidates_;
    std::unordered_map<std::string, std::size_t> candidate_places_;
    std::size_t record_index_ = 0;

    NoteTextBuilder notes_;
    std::string error_;
};

bool ChartReader::start(bool is_object) {
    if (frames_.size() >= MAX_NESTING) {
        error_ = "nesting too deep";
        return false;
    }
    if (frames_.empty()) {
        top_is_object_ = is_object;
        frames_.push_back({is_object ? Role::top : Role::skip});
        return true;
    }
    Frame& parent = frames_.back();
    switch (parent.role) {
        case Role::skip:
            break;
        case Role::top:
            if (parent.pending == 1) {
                // Only the last "annotations" counts: start over.
                candidates_.clear();
                candidate_places_.clear();
                annotations_ = is_object ? Annotations::object : Annotations::other;
                if (is_object) {
                    frames_.push_back({Role::annotations});
                    return true;
                }
            }
            break;
        case Role::annotations:
            if (parent.pending >= 0) {
                Candidate& c = candidates_[static_cast<std::size_t>(parent.pending)];
                c.restart();
                c.is_object = is_object;
                if (is_object) {
                    record_index_ = static_cast<std::size_t>(parent.pending);
                    frames_.push_back({Role::record});
                    return true;
                }
            }
            break;
        case Role::record: {
            const auto member = static_cast<Member>(parent.pending);
            if (member == Member::item_type) {
                open_record().item_type.reset();
            } else if (member == Member::status) {
                open_record().status.reset();
            } else if (is_flag(member)) {
                open_record().flags[flag_index(member)] = false;
                frames_.push_back({Role::flag_container, static_cast<long>(flag_index(member))});
                return true;
            } else if (member == Member::note) {
                notes_.begin(is_object);
                frames_.push_back({Role::note});
                return true;
            }
            break;
        }
        case Role::flag_container:
            mark_flag_container_used();
            break;
        case Role::note:
            notes_.begin(is_object);
            frames_.push_back({Role::note});
            return true;
    }
    frames_.push_back({Role::skip});
    return true;
}

bool ChartReader::end() {
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::note && notes_.end()) {
        open_record().note = notes_.take_text();
    }
    return true;
}

void ChartReader::mark_flag_container_used() {
    const Frame& container = frames_.back();
    open_record().flags[static_cast<std::size_t>(container.pending)] = true;
    // Later children change nothing.
    frames_.back().role = Role::skip;
}

bool ChartReader::key(std::string& name) {
    Frame& frame = frames_.back();
    switch (frame.role) {
        case Role::top:
            frame.pending = name == "annotations" ? 1 : 0;
            break;
        case Role::annotations: {
            if (tooth_keys_.count(name) == 0 && space_keys_.count(name) == 0) {
                frame.pending = -1;
                break;
            }
            const auto [place, inserted] = candidate_places_.try_emplace(name, candidates_.size());
            if (inserted) {
                candidates_.emplace_back();
                candidates_.back().key = name;
            }
            frame.pending = static_cast<long>(place->second);
            break;
        }
        case Role::record:
            frame.pending = static_cast<long>(member_of(name));
            break;
        case Role::flag_container:
            mark_flag_container_used();
            break;
        case Role::note:
            notes_.key(std::move(name));
            break;
        case Role::skip:
            break;
    }
    return true;
}

bool ChartReader::string(std::string& value) {
    if (!frames_.empty()) {
        Frame& frame = frames_.back();
        if (frame.role == Role::note) {
            notes_.scalar(json_quote(value));
            return true;
        }
        if (frame.role == Role::record) {
            const auto member = static_cast<Member>(frame.pending);
            if (member == Member::item_type) {
                open_record().item_type = std::move(value);
                return true;
            }
            if (member == Member::status) {
                open_record().status = std::move(value);
                return true;
            }
        }
    }
    // As a note a string is its own text; as a flag only its emptiness counts.
    return scalar(
        !value.empty(), [] { return std::string(); }, [&value] { return std::move(value); });
}

ImportResult ChartReader::result() const {
    ImportResult out;
    if (!top_is_object_) {
        out.error = ImportError::not_object;
        return out;
    }
    if (annotations_ != Annotations::object) {
        out.error = ImportError::no_annotations;
        return out;
    }
    for (const Candidate& c : candidates_) {
        if (!c.is_object || !c.item_type || !c.status) {
            continue;
        }
        const bool tooth =
            *c.item_type == TOOTH && tooth_keys_.count(c.key) != 0 && is_tooth_status(*c.status);
        const bool space =
            *c.item_type == SPACE && space_keys_.count(c.key) != 0 && is_space_status(*c.status);
        if (!tooth && !space) {
            continue;
        }
        Annotation a;
        a.item_type = *c.item_type;
        a.status = *c.status;
        if (tooth) {
            a.wobbly = c.flags[0];
            a.filled = c.flags[1];
            a.cavity = c.flags[2];
            a.painful = c.flags[3];
        }
        if (c.note.size() > MAX_NOTE_BYTES) {
            const std::optional<ItemRef> item = parse_item_key(c.key);
            out = ImportResult();
            out.error = ImportError::unreadable;
            out.description = "The note of " + (item ? item_label(*item) : c.key) + " (" + c.key +
                              ") holds " + grouped(c.note.size()) +
                              " bytes; a note may hold at most 64 KiB (" + grouped(MAX_NOTE_BYTES) +
                              " bytes)";
            return out;
        }
        a.note = c.note;
        out.annotations.put(c.key, std::move(a));
    }
    return out;
}

ImportResult unreadable(std::string description) {
    ImportResult out;
    out.error = ImportError::unreadable;
    out.description = std::move(description);
    return out;
}

}  // namespace

ImportResult read_chart_text(const std::string& bytes,
                             const std::set<std::string>& valid_tooth_keys,
                             const std::set<std::string>& valid_space_keys) {
    // The JSON reader would skip a byte-order mark silently; chart files have none.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        return unreadable("file begins with a UTF-8 byte-order mark");
    }
    ChartReader reader(valid_tooth_keys, valid_space_keys);
    if (!json::sax_parse(bytes.begin(), bytes.end(), &reader)) {
        return unreadable(reader.error().empty() ? "not a JSON document" : reader.error());
    }
    // The reader takes a NUL byte for the end of the input; the parse got this far
    // only if the NUL lies after the value, which makes the document invalid.
    const auto nul = bytes.find('\0');
    if (nul != std::string::npos) {
        return unreadable("syntax error at byte " + std::to_string(nul + 1) +
                          ": NUL character after the JSON value");
    }
    return reader.result();
}

ImportResult read_chart_file(const std::filesystem::path& path,
                             const std::set<std::string>& valid_tooth_keys,
                             const std::set<std::string>& valid_space_keys) {
    const auto refused = [&](const std::string& reason) {
        return unreadable(reason + ": " + path.string());
    };
    const auto system_error = [&](int error) { return refused(std::strerror(error)); };
    // Without waiting: opening a pipe for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return system_error(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return system_error(error);
    }
    // What is not a regular file (a pipe, /dev/zero) has no end to wait for.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode)
                   ? system_error(EISDIR)
                   : refused(std::string("Not a regular file (") + file_kind(st.st_mode) + ")");
    }
    if (st.st_size > static_cast<off_t>(MAX_FILE_BYTES)) {
        ::close(fd);
        return refused(too_large(static_cast<std::uint64_t>(st.st_size)));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return system_error(error);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // A file that grows while it is read, or one whose size the system does
        // not know (many in /proc), is held to the same bound.
        if (bytes.size() > MAX_FILE_BYTES) {
            ::close(fd);
            return refused("File too large for a chart file (more than 64 MiB, " +
                           grouped(MAX_FILE_BYTES) + " bytes)");
        }
    }
    ::close(fd);
    return read_chart_text(bytes, valid_tooth_keys, valid_space_keys);
}

}  // namespace quorvel
