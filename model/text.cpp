/*
 * Decodes, encodes, trims and repairs UTF-8 and writes JSON strings. decode_utf8 alone judges
 * whether a sequence is valid; the trimming, copying and JSON functions walk the text with it. A
 * byte that starts no valid sequence stops trimming, and becomes U+FFFD when text is copied or
 * written as JSON.
 */
#include "model/text.h"

namespace quorvel {

namespace {

constexpr const char* REPLACEMENT_CHAR = "\xEF\xBF\xBD";  // U+FFFD

// Copies the UTF-8 sequence at text[i], or U+FFFD for a byte that starts none;
// gives the position after what was read.
std::size_t append_valid_char(std::string& out, std::string_view text, std::size_t i) {
    char32_t cp;
    std::size_t len;
    if (decode_utf8(text, i, cp, len)) {
        out.append(text, i, len);
        return i + len;
    }
    out += REPLACEMENT_CHAR;
    // Only one byte is skipped, so a valid character right after a bad byte is kept. The cut-off
    // sequence E2 82 gives two replacement characters.
    return i + 1;
}

}  // namespace

bool is_trim_char(char32_t c) {
    // The zero-width space U+200B lies just past the range ending at U+200A and is not trimmed.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool decode_utf8(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& len) {
    // pos must be less than text.size(): the first byte is read without a check, and the
    // subtraction would wrap for a pos past the end.
    const std::size_t n = text.size() - pos;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return true;
    }
    std::size_t need;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 2;
        cp = b0 & 0x1F;
        // The smallest code point that needs this length; a smaller result is an overlong form. C0
        // 80 decodes to 0, below 0x80, and is refused.
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    if (n < need) {
        return false;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // On failure cp may already hold a partial value and len is not set, so callers must use
    // neither.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    len = need;
    return true;
}

// Encodes cp as given, without checking for surrogates or values past U+10FFFF. U+00E9 takes two
// bytes: 0xE9 >> 6 is 3, giving C3, and the low six bits, 0x29, give A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        std::size_t len;
        if (!decode_utf8(text, begin, cp, len) || !is_trim_char(cp)) {
            break;
        }
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence: at most four bytes.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t cp;
        std::size_t len;
        // The length test catches stray continuation bytes: for "A" followed by 80, the step back
        // reaches "A", whose length of 1 stops short of end, so trimming ends and the byte stays.
        if (!decode_utf8(text, start, cp, len) || start + len != end || !is_trim_char(cp)) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        i = append_valid_char(out, text, i);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i = append_valid_char(out, text, i);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

}  // namespace quorvel
