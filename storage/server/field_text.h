#pragma once

#include <string>
#include <string_view>

#include <pqxx/field>

namespace quorvel {

// A field's text as the store reads it: a null one as empty.
inline std::string_view view_of(const pqxx::field& field) {
    return field.is_null() ? std::string_view() : std::string_view(field.c_str(), field.size());
}

inline std::string text_of(const pqxx::field& field) {
    return std::string(view_of(field));
}

}  // namespace quorvel
