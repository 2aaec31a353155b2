// The snapshot writer and reader together: any map written and read back is the
// same map, in key order. The bytes choose the map: keys, item types, statuses
// and notes of any text (control characters and NUL included), the flags, and
// removals that put a key back at the end.
//
// The program holds only UTF-8 text; the writer replaces each byte that is not
// part of a valid UTF-8 sequence by U+FFFD, so that the snapshot is always JSON.
// Most inputs make valid UTF-8 only, and for those the round trip is exact; an
// input whose first byte ends in three set bits keeps raw bytes, and the map read back
// is the repaired one (two keys that repair alike are one member, at the place
// of the first and with the record of the last).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/oracle.h"
#include "model/items.h"
#include "model/statuses.h"
#include "model/text.h"
#include "storage/snapshot.h"

namespace quorvel::fuzz {
namespace {

constexpr std::size_t MAX_RECORDS = 100;
constexpr std::size_t MAX_TEXT = 48;

const std::vector<std::string>& words() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out = {TOOTH, SPACE, "", "\"", "\\", "\x7f", "\xe2\x80\xa8"};
        for (const ItemRef& item : all_items()) {
            out.push_back(item_key(item));
        }
        out.insert(out.end(), TOOTH_STATUSES.begin(), TOOTH_STATUSES.end());
        out.insert(out.end(), SPACE_STATUSES.begin(), SPACE_STATUSES.end());
        return out;
    }();
    return list;
}

char32_t code_point(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.ConsumeIntegralInRange<char32_t>(0, 0x1f);
        case 1:
            return in.ConsumeIntegralInRange<char32_t>(0x20, 0x7f);
        case 2: {
            const char32_t cp = in.ConsumeIntegralInRange<char32_t>(0x80, 0xffff - 0x800);
            return cp < 0xd800 ? cp : cp + 0x800;  // past the surrogates
        }
        default:
            return in.ConsumeIntegralInRange<char32_t>(0x10000, 0x10ffff);
    }
}

std::string text(FuzzedDataProvider& in, bool raw) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            return words()[in.ConsumeIntegralInRange<std::size_t>(0, words().size() - 1)];
        case 1: {
            std::string bytes = in.ConsumeRandomLengthString(MAX_TEXT);
            return raw ? bytes : valid_utf8(bytes);
        }
        default: {
            std::string out;
            for (auto n = in.ConsumeIntegralInRange<std::size_t>(0, 8); n > 0; --n) {
                append_utf8(out, code_point(in));
            }
            return out;
        }
    }
}

AnnotationMap make_map(FuzzedDataProvider& in, bool raw) {
    AnnotationMap map;
    while (in.remaining_bytes() > 0 && map.size() < MAX_RECORDS) {
        if (!map.empty() && in.ConsumeIntegralInRange(0, 7) == 0) {
            const auto keys = map.keys();
            map.erase(keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)]);
            continue;
        }
        const std::string key = text(in, raw);
        Annotation a;
        a.item_type = text(in, raw);
        a.status = text(in, raw);
        const auto flags = in.ConsumeIntegral<std::uint8_t>();
        a.wobbly = (flags & 1) != 0;
        a.filled = (flags & 2) != 0;
        a.cavity = (flags & 4) != 0;
        a.painful = (flags & 8) != 0;
        a.note = text(in, raw);
        map.put(key, std::move(a));
    }
    return map;
}

// The map as the snapshot holds it: members in ascending order of their keys
// (bytes of UTF-8 compare as their code points do), texts repaired where raw.
AnnotationMap written_map(const AnnotationMap& map, bool raw) {
    const auto repaired = [raw](const std::string& s) { return raw ? valid_utf8(s) : s; };
    std::vector<std::pair<std::string, Annotation>> entries;
    for (const auto& [key, a] : map) {
        Annotation r = a;
        r.item_type = repaired(a.item_type);
        r.status = repaired(a.status);
        r.note = repaired(a.note);
        entries.emplace_back(repaired(key), std::move(r));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    AnnotationMap out;
    for (auto& [key, a] : entries) {
        out.put(key, std::move(a));
    }
    return out;
}

// Only '"', '\\' and characters below U+0020 are escaped, the latter by their short
// form where JSON has one; nothing below U+0020 stands raw.
void check_escapes(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        FUZZ_CHECK(c >= 0x20);
        if (c != '\\') {
            continue;
        }
        FUZZ_CHECK(i + 1 < text.size());
        const char e = text[++i];
        if (e == 'u') {
            FUZZ_CHECK(i + 4 < text.size());
            const std::string hex = text.substr(i + 1, 4);
            FUZZ_CHECK(hex.find_first_not_of("0123456789abcdef") == std::string::npos);
            const unsigned long cp = std::stoul(hex, nullptr, 16);
            FUZZ_CHECK(cp < 0x20 && cp != '\b' && cp != '\f' && cp != '\n' && cp != '\r' &&
                       cp != '\t');
            i += 4;
        } else {
            FUZZ_CHECK(std::string("\"\\bfnrt").find(e) != std::string::npos);
        }
    }
}

// Each record's seven members, in ascending order of their names.
void check_records(const Json& doc) {
    static const std::vector<std::string> NAMES = {"cavity",  "filled", "item_type", "note",
                                                   "painful", "status", "wobbly"};
    for (const auto& [key, value] : doc.items()) {
        FUZZ_CHECK(value.is_object());
        std::vector<std::string> names;
        for (const auto& [name, field] : value.items()) {
            names.push_back(name);
            FUZZ_CHECK((name == "item_type" || name == "status" || name == "note")
                           ? field.is_string()
                           : field.is_boolean());
        }
        FUZZ_CHECK(names == NAMES);
    }
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    using namespace quorvel::fuzz;
    FuzzedDataProvider in(data, size);
    const bool raw = size > 0 && (data[0] & 7) == 7;
    if (size > 0) {
        in.ConsumeBytes<std::uint8_t>(1);
    }
    const AnnotationMap map = make_map(in, raw);
    const AnnotationMap expected = written_map(map, raw);

    const std::string text = snapshot_text(map);
    check_escapes(text);
    const auto doc = parse_document(text);
    FUZZ_CHECK(doc && doc->is_object());
    FUZZ_CHECK(doc->size() == expected.size());
    check_records(*doc);

    const AnnotationMap back = parse_snapshot(text);
    FUZZ_CHECK(back == expected);
    FUZZ_CHECK(snapshot_member_count(text) == expected.size());
    if (expected.size() == map.size()) {
        FUZZ_CHECK(snapshot_text(back) == text);  // no key repaired into another
    }
    if (!raw) {
        FUZZ_CHECK(expected.size() == map.size());
    }
    return 0;
}
