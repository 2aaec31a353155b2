// The import's reading and cleaning on any file: the cleaned records must be
// well-formed markings of known items, and exactly those the document parser
// finds under the cleaning rules.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "exchange/chart_file.h"
#include "fuzz/oracle.h"
#include "model/items.h"
#include "model/statuses.h"

namespace quorvel::fuzz {
namespace {

const std::set<std::string>& tooth_keys() {
    static const std::set<std::string> keys = make_valid_tooth_keys();
    return keys;
}
const std::set<std::string>& space_keys() {
    static const std::set<std::string> keys = make_valid_space_keys();
    return keys;
}

// The reader refuses containers nested deeper than this.
constexpr std::size_t MAX_NESTING = 512;
// Nor does it keep a note longer than this.
constexpr std::size_t MAX_NOTE_BYTES = 65536;

// Deepest nesting of containers in a JSON text.
std::size_t nesting(const std::string& text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

bool is_kept(const std::string& key, const Json& value) {
    if (!value.is_object() || !is_text(value, "item_type") || !is_text(value, "status")) {
        return false;
    }
    const auto& item_type = member(value, "item_type").get_ref<const std::string&>();
    const auto& status = member(value, "status").get_ref<const std::string&>();
    return (tooth_keys().count(key) != 0 && item_type == TOOTH && is_tooth_status(status)) ||
           (space_keys().count(key) != 0 && item_type == SPACE && is_space_status(status));
}

// The note's text form. For a value whose form the reader chooses itself (a
// number with a fraction or exponent, an array, an object) only that the text
// reads back as the same value is checked.
void check_note(const std::string& note, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            FUZZ_CHECK(note == value.get_ref<const std::string&>());
            break;
        case Json::value_t::null:
            FUZZ_CHECK(note.empty());
            break;
        case Json::value_t::boolean:
            FUZZ_CHECK(note == (value.get<bool>() ? "True" : "False"));
            break;
        case Json::value_t::number_integer:
            FUZZ_CHECK(note == std::to_string(value.get<Json::number_integer_t>()));
            break;
        case Json::value_t::number_unsigned:
            FUZZ_CHECK(note == std::to_string(value.get<Json::number_unsigned_t>()));
            break;
        default: {
            const auto back = parse_document(note);
            FUZZ_CHECK(back && *back == value);
        }
    }
}

void check_record(const std::string& key, const Annotation& a) {
    const bool tooth = tooth_keys().count(key) != 0;
    FUZZ_CHECK(tooth || space_keys().count(key) != 0);
    if (tooth) {
        FUZZ_CHECK(a.item_type == TOOTH);
        FUZZ_CHECK(is_tooth_status(a.status));
    } else {
        FUZZ_CHECK(a.item_type == SPACE);
        FUZZ_CHECK(is_space_status(a.status));
        FUZZ_CHECK(!a.wobbly && !a.filled && !a.cavity && !a.painful);
    }
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    using namespace quorvel::fuzz;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const ImportResult result = read_chart_text(bytes, tooth_keys(), space_keys());
    if (result.error != ImportError::none) {
        FUZZ_CHECK(result.annotations.empty());
    } else {
        for (const auto& [key, a] : result.annotations) {
            check_record(key, a);
        }
    }

    const auto doc =
        bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? std::nullopt : parse_document(bytes);
    if (!doc || nesting(bytes) > MAX_NESTING) {
        FUZZ_CHECK(result.error == ImportError::unreadable);
        FUZZ_CHECK(!result.description.empty());
        return 0;
    }
    if (!doc->is_object()) {
        FUZZ_CHECK(result.error == ImportError::not_object);
        return 0;
    }
    const Json& annotations = member(*doc, "annotations");
    if (!annotations.is_object()) {
        FUZZ_CHECK(result.error == ImportError::no_annotations);
        return 0;
    }
    // A kept note above 64 KiB refuses the file; a note's text is at most half
    // as long again as the JSON it came from.
    if (result.error == ImportError::unreadable &&
        result.description.rfind("The note of ", 0) == 0) {
        FUZZ_CHECK(bytes.size() > MAX_NOTE_BYTES / 2);
        return 0;
    }
    FUZZ_CHECK(result.error == ImportError::none);

    // The kept members of "annotations", in file order.
    auto it = result.annotations.begin();
    for (const auto& [key, value] : annotations.items()) {
        if (!is_kept(key, value)) {
            continue;
        }
        FUZZ_CHECK(it != result.annotations.end());
        FUZZ_CHECK(it->first == key);
        Annotation expected = record_of(value);
        if (expected.item_type == SPACE) {
            expected.wobbly = expected.filled = expected.cavity = expected.painful = false;
        }
        expected.note = it->second.note;
        FUZZ_CHECK(it->second == expected);
        check_note(it->second.note, member(value, "note"));
        ++it;
    }
    FUZZ_CHECK(it == result.annotations.end());
    return 0;
}
