#include "storage/snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/text.h"

namespace quorvel {

namespace {

void append_member(std::string& out, const char* name, bool value) {
    out += '"';
    out += name;
    out += "\": ";
    out += value ? "true" : "false";
}

void append_member(std::string& out, const char* name, const std::string& value) {
    out += '"';
    out += name;
    out += "\": ";
    append_json_string(out, value);
}

enum class Field { other, item_type, status, wobbly, filled, cavity, painful, note };

Field field_of(const std::string& name) {
    static const std::pair<const char*, Field> FIELDS[] = {
        {"item_type", Field::item_type}, {"status", Field::status}, {"wobbly", Field::wobbly},
        {"filled", Field::filled},       {"cavity", Field::cavity}, {"painful", Field::painful},
        {"note", Field::note},
    };
    for (const auto& [text, field] : FIELDS) {
        if (name == text) {
            return field;
        }
    }
    return Field::other;
}

// A record as far as it has been read; a repeated member overwrites, so each
// field holds the value of its last occurrence.
struct PartialRecord {
    bool has_item_type = false;
    bool has_status = false;
    Annotation annotation;

    bool* flag(Field f) {
        switch (f) {
            case Field::wobbly:
                return &annotation.wobbly;
            case Field::filled:
                return &annotation.filled;
            case Field::cavity:
                return &annotation.cavity;
            case Field::painful:
                return &annotation.painful;
            default:
                return nullptr;
        }
    }
};

// SAX handler for nlohmann::json. The parser itself is iterative and this
// handler keeps only a depth counter, so deep input costs no stack; members are
// found through a hash index, so a large object reads in linear time.
//
// Depth 1 is the snapshot object, depth 2 a record, depth 3 the inside of a
// container value of a record field (only looked at to tell an empty one).
class SnapshotReader {
  public:
    using json = nlohmann::json;

    bool null() { return scalar(nullptr, false); }
    bool boolean(bool value) { return scalar(nullptr, value); }
    bool number_integer(json::number_integer_t value) { return scalar(nullptr, value != 0); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(nullptr, value != 0); }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        return scalar(nullptr, value != 0.0);
    }
    bool string(json::string_t& value) { return scalar(&value, !value.empty()); }
    bool binary(json::binary_t& /*value*/) { return scalar(nullptr, true); }

    bool start_object(std::size_t /*size*/) {
        if (depth_ == 0) {
            is_object_ = true;
        } else if (depth_ == 1) {
            in_record_ = true;
            record_ = PartialRecord{};
        } else {
            container_value();
        }
        ++depth_;
        return true;
    }

    bool end_object() {
        --depth_;
        if (depth_ == 1 && in_record_) {
            finish_record();
        } else if (depth_ == 2) {
            pending_flag_ = nullptr;
        }
        return true;
    }

    bool start_array(std::size_t /*size*/) {
        if (depth_ == 0) {
            return false;  // not an object: stop here, the result is empty
        }
        if (depth_ == 1) {
            members_[slot_].second.reset();
        } else {
            container_value();
        }
        ++depth_;
        return true;
    }

    bool end_array() {
        --depth_;
        if (depth_ == 2) {
            pending_flag_ = nullptr;
        }
        return true;
    }

    bool key(json::string_t& name) {
        if (depth_ == 1) {
            auto [it, inserted] = index_.try_emplace(name, members_.size());
            if (inserted) {
                members_.emplace_back(std::move(name), std::nullopt);
            }
            slot_ = it->second;
        } else if (depth_ == 2 && in_record_) {
            field_ = field_of(name);
        } else if (depth_ == 3) {
            inner_value();
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/) {
        return false;
    }

    bool is_object() const { return is_object_; }

    AnnotationMap take_map() {
        AnnotationMap map;
        for (auto& [name, value] : members_) {
            if (value) {
                map.put(name, std::move(*value));
            }
        }
        return map;
    }

  private:
    bool scalar(std::string* text, bool truth) {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1) {
            members_[slot_].second.reset();
        } else if (depth_ == 2 && in_record_) {
            field_value(text, truth);
        } else if (depth_ == 3) {
            inner_value();
        }
        return true;
    }

    // A text field takes only a string; a flag takes the truth of any value
    // (false, null, zero, "" and empty containers are false); the note is
    // empty unless it is a string.
    void field_value(std::string* text, bool truth) {
        switch (field_) {
            case Field::item_type:
                record_.has_item_type = text != nullptr;
                record_.annotation.item_type = text ? std::move(*text) : std::string();
                break;
            case Field::status:
                record_.has_status = text != nullptr;
                record_.annotation.status = text ? std::move(*text) : std::string();
                break;
            case Field::note:
                record_.annotation.note = text ? std::move(*text) : std::string();
                break;
            case Field::other:
                break;
            default:
                *record_.flag(field_) = truth;
        }
    }

    // An array or object as the value of a record field: false until it shows
    // a first element.
    void container_value() {
        if (depth_ == 2 && in_record_) {
            field_value(nullptr, false);
            pending_flag_ = record_.flag(field_);
        } else if (depth_ == 3) {
            inner_value();
        }
    }

    void inner_value() {
        if (pending_flag_ != nullptr) {
            *pending_flag_ = true;
            pending_flag_ = nullptr;
        }
    }

    void finish_record() {
        in_record_ = false;
        auto& value = members_[slot_].second;
        if (record_.has_item_type && record_.has_status) {
            value = std::move(record_.annotation);
        } else {
            value.reset();
        }
    }

    int depth_ = 0;
    bool is_object_ = false;
    bool in_record_ = false;
    std::size_t slot_ = 0;
    Field field_ = Field::other;
    bool* pending_flag_ = nullptr;
    PartialRecord record_;
    std::vector<std::pair<std::string, std::optional<Annotation>>> members_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Whether the text is one JSON object, fed to the handler as it is read. A raw
// NUL is refused first: the JSON reader would take it for the end of the input
// and accept a valid prefix, and no JSON text holds one.
template <typename Handler>
bool read_object(std::string_view text, Handler& handler) {
    return text.find('\0') == std::string_view::npos &&
           nlohmann::json::sax_parse(text.begin(), text.end(), &handler) && handler.is_object();
}

}  // namespace

std::string snapshot_text(const AnnotationMap& annotations) {
    if (annotations.empty()) {
        return "{}";
    }
    // Sort by the names as written, so that a key repaired to U+FFFD sorts where it shows.
    std::vector<std::pair<std::string, const Annotation*>> sorted;
    sorted.reserve(annotations.size());
    for (const auto& [key, annotation] : annotations) {
        sorted.emplace_back(valid_utf8(key), &annotation);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string out = "{";
    bool first = true;
    for (const auto& [key, a] : sorted) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_json_string(out, key);
        out += ": {";
        append_member(out, "cavity", a->cavity);
        out += ", ";
        append_member(out, "filled", a->filled);
        out += ", ";
        append_member(out, "item_type", a->item_type);
        out += ", ";
        append_member(out, "note", a->note);
        out += ", ";
        append_member(out, "painful", a->painful);
        out += ", ";
        append_member(out, "status", a->status);
        out += ", ";
        append_member(out, "wobbly", a->wobbly);
        out += '}';
    }
    out += '}';
    return out;
}

AnnotationMap parse_snapshot(const std::string& text) {
    SnapshotReader reader;
    if (!read_object(text, reader)) {
        return {};
    }
    return reader.take_map();
}

}  // namespace quorvel
