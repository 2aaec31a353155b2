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

// Copies text with each byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD, so that it can always be written as JSON.
std::string valid_utf8(std::string_view text);

// Appends text as a JSON string: characters outside ASCII as themselves, only the
// quotation mark, the backslash and control characters escaped (\u with lower-case
// hex where there is no short form); invalid UTF-8 bytes become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel
