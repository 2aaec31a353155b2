#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The white space removed from both ends of names and notes.
bool is_trim_char(char32_t c);

// Removes leading and trailing trim characters; bytes that are not valid UTF-8
// are never trimmed.
std::string trim(std::string_view text);

// Decodes one UTF-8 sequence at text[pos]; on success stores the code point and
// its length in bytes. Overlong forms, surrogates and values past U+10FFFF fail.
bool decode_utf8(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& len);

void append_utf8(std::string& out, char32_t cp);

}  // namespace quorvel
