#pragma once

// What the fuzz targets compare the streaming readers with: nlohmann's own
// document parser, whose ordered objects keep a repeated name at its first place
// with its last value, the rule both readers follow.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "model/annotation.h"

namespace quorvel::fuzz {

using Json = nlohmann::ordered_json;

// A failed check is a finding: libFuzzer keeps the input that caused the abort.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

// The document, when the text is JSON. nlohmann's lexer takes a NUL byte for the
// end of the input, but no JSON text holds one raw, so any NUL refuses the text.
inline std::optional<Json> parse_document(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    return doc;
}

// The truth of a flag's value: false, null, zero, "" and empty containers are
// false, everything else true.
inline bool truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<Json::number_integer_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<Json::number_unsigned_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        default:
            return !value.empty();
    }
}

// The member's value, or null when the object lacks it.
inline const Json& member(const Json& object, const char* name) {
    static const Json missing;
    const auto it = object.find(name);
    return it == object.end() ? missing : *it;
}

inline bool is_text(const Json& object, const char* name) {
    return member(object, name).is_string();
}

inline Annotation record_of(const Json& object) {
    Annotation a;
    a.item_type = member(object, "item_type").get<std::string>();
    a.status = member(object, "status").get<std::string>();
    a.wobbly = truth(member(object, "wobbly"));
    a.filled = truth(member(object, "filled"));
    a.cavity = truth(member(object, "cavity"));
    a.painful = truth(member(object, "painful"));
    return a;
}

}  // namespace quorvel::fuzz
