// The member count of a snapshot, read by a scanner of its own: the history
// window counts every line of a long history, and a JSON reader that hands each
// token on as a value costs ten times what looking at the bytes does.
#include <locale.h>
#include <stdlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/text.h"
#include "storage/snapshot.h"

namespace quorvel {

namespace {

using Byte = unsigned char;

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Whether any of the eight bytes is a quote, a backslash, a control character or
// outside ASCII: the bytes a string's scan must look at one by one.
inline bool needs_a_look(std::uint64_t word) {
    const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    return ((word & HIGHS) | below_space | has_zero(word ^ (ONES * '"')) |
            has_zero(word ^ (ONES * '\\'))) != 0;
}

int hex_digit(Byte c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The four hex digits at `p`, or -1.
int hex4(const Byte* p) {
    int value = 0;
    for (int n = 0; n < 4; ++n) {
        const int digit = hex_digit(p[n]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The name a checked string's inside stands for, its escapes undone.
std::string unescaped(const Byte* p, const Byte* end) {
    std::string out;
    while (p < end) {
        if (*p != '\\') {
            out += static_cast<char>(*p++);
            continue;
        }
        const Byte kind = p[1];
        p += 2;
        switch (kind) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(p));
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = static_cast<std::uint32_t>(hex4(p + 2));
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default:  // '"', '\\' and '/' stand for themselves
                out += static_cast<char>(kind);
        }
    }
    return out;
}

// Whether a number's text, checked as JSON, is finite as a double: the JSON
// reader refuses one that is not. In the C locale, as the reader reads it.
bool finite_number(const Byte* start, const Byte* end) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(reinterpret_cast<const char*>(start),
                           static_cast<std::size_t>(end - start));
    return std::isfinite(strtod_l(text.c_str(), nullptr, c_locale));
}

// One pass over a snapshot's text, as strict as the JSON reader (RFC 8259, UTF-8
// as Unicode defines it, a byte-order mark allowed before the value), keeping only
// the names of the outer object's members. Nesting is followed on a stack of its
// own, so deep input costs no call stack.
class MemberScanner {
  public:
    explicit MemberScanner(std::string_view text)
        : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

    // The number of distinct member names, or none when the text is not one
    // JSON object.
    std::optional<std::size_t> count() {
        if (next() == 0xEF && !literal("\xEF\xBB\xBF")) {
            return std::nullopt;
        }
        skip_space();
        if (!literal("{")) {
            return std::nullopt;
        }
        skip_space();
        if (!literal("}")) {
            for (;;) {
                if (!literal("\"") || !name()) {
                    return std::nullopt;
                }
                skip_space();
                if (!literal(":")) {
                    return std::nullopt;
                }
                skip_space();
                if (!record() && !value()) {
                    return std::nullopt;
                }
                skip_space();
                if (literal(",")) {
                    skip_space();
                    continue;
                }
                if (literal("}")) {
                    break;
                }
                return std::nullopt;
            }
        }
        skip_space();
        if (p_ != end_) {
            return std::nullopt;
        }
        return distinct_names();
    }

  private:
    int next() const { return p_ < end_ ? *p_ : -1; }

    // Of a size known here, so that the comparison is a few instructions.
    template <std::size_t N>
    bool literal(const char (&text)[N]) {
        constexpr std::size_t size = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, text, size) != 0) {
            return false;
        }
        p_ += size;
        return true;
    }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    // A record in the form snapshot_text writes, or nothing read: the form every
    // line of a history has, taken in a few comparisons. Anything else is left
    // to value().
    bool record() {
        const Byte* start = p_;
        const bool read = literal("{\"cavity\": ") && flag() && literal(", \"filled\": ") &&
                          flag() && literal(", \"item_type\": \"") && string() &&
                          literal(", \"note\": \"") && string() && literal(", \"painful\": ") &&
                          flag() && literal(", \"status\": \"") && string() &&
                          literal(", \"wobbly\": ") && flag() && literal("}");
        if (!read) {
            p_ = start;
        }
        return read;
    }

    bool flag() { return literal("true") || literal("false"); }

    // Any value, containers followed on `open_`: the closing byte of each one
    // still open.
    bool value() {
        open_.clear();
        for (;;) {
            switch (next()) {
                case '{':
                    ++p_;
                    skip_space();
                    if (literal("}")) {
                        break;
                    }
                    open_.push_back('}');
                    if (!inner_member()) {
                        return false;
                    }
                    continue;
                case '[':
                    ++p_;
                    skip_space();
                    if (literal("]")) {
                        break;
                    }
                    open_.push_back(']');
                    continue;
                case '"':
                    ++p_;
                    if (!string()) {
                        return false;
                    }
                    break;
                case 't':
                    if (!literal("true")) {
                        return false;
                    }
                    break;
                case 'f':
                    if (!literal("false")) {
                        return false;
                    }
                    break;
                case 'n':
                    if (!literal("null")) {
                        return false;
                    }
                    break;
                default:
                    if (!number()) {
                        return false;
                    }
            }
            // A value has ended: close what ends with it, up to the next value.
            for (;;) {
                if (open_.empty()) {
                    return true;
                }
                skip_space();
                if (literal(",")) {
                    skip_space();
                    if (open_.back() == '}' && !inner_member()) {
                        return false;
                    }
                    break;
                }
                if (next() != static_cast<Byte>(open_.back())) {
                    return false;
                }
                ++p_;
                open_.pop_back();
            }
        }
    }

    // A nested object's member up to its value: the name is only checked.
    bool inner_member() {
        if (!literal("\"") || !string()) {
            return false;
        }
        skip_space();
        if (!literal(":")) {
            return false;
        }
        skip_space();
        return true;
    }

    bool number() {
        const Byte* start = p_;
        literal("-");
        if (next() >= '1' && next() <= '9') {
            skip_digits();
        } else if (!literal("0")) {
            return false;
        }
        if (literal(".") && !digits()) {
            return false;
        }
        bool exponent = false;
        if (next() == 'e' || next() == 'E') {
            exponent = true;
            ++p_;
            if (!literal("+")) {
                literal("-");
            }
            if (!digits()) {
                return false;
            }
        }
        // Without an exponent, only hundreds of digits reach a double's limit.
        return (!exponent && p_ - start < 300) || finite_number(start, p_);
    }

    void skip_digits() {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
    }

    bool digits() {
        const Byte* start = p_;
        skip_digits();
        return p_ != start;
    }

    // The rest of a string after its opening quote, up to and past its closing
    // one; `escaped_` tells whether it held an escape.
    bool string() {
        escaped_ = false;
        for (;;) {
            skip_plain_bytes();
            if (p_ == end_) {
                return false;
            }
            const Byte c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped_ = true;
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++p_;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
    }

    // Up to the next byte of a string that needs a look of its own, a block at a
    // time.
    void skip_plain_bytes() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(' ');
        while (end_ - p_ >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // Signed, bytes outside ASCII are below the space too.
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                _mm_cmplt_epi8(block, space));
            const int found = _mm_movemask_epi8(special);
            if (found != 0) {
                p_ += __builtin_ctz(static_cast<unsigned>(found));
                return;
            }
            p_ += 16;
        }
#endif
        while (end_ - p_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p_, sizeof word);
            if (needs_a_look(word)) {
                return;
            }
            p_ += 8;
        }
    }

    bool escape() {
        if (end_ - p_ < 2) {
            return false;
        }
        switch (p_[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p_ += 2;
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        const int cp = end_ - p_ >= 6 ? hex4(p_ + 2) : -1;
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
            return false;
        }
        p_ += 6;
        if (cp < 0xD800 || cp > 0xDBFF) {
            return true;
        }
        // A high surrogate stands only before a low one.
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
            return false;
        }
        const int low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) {
            return false;
        }
        p_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    bool utf8_sequence() {
        const Byte lead = *p_;
        std::ptrdiff_t length = 0;
        Byte low = 0x80;
        Byte high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong form
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (end_ - p_ < length || p_[1] < low || p_[1] > high) {
            return false;
        }
        for (std::ptrdiff_t n = 2; n < length; ++n) {
            if (p_[n] < 0x80 || p_[n] > 0xBF) {
                return false;
            }
        }
        p_ += length;
        return true;
    }

    // An outer member's name, after its opening quote.
    bool name() {
        const Byte* start = p_;
        if (!string()) {
            return false;
        }
        std::string_view name(reinterpret_cast<const char*>(start),
                              static_cast<std::size_t>(p_ - 1 - start));
        if (escaped_) {
            name = unescaped_.emplace_back(unescaped(start, p_ - 1));
        }
        in_order_ = in_order_ && (names_.empty() || names_.back() < name);
        names_.push_back(name);
        return true;
    }

    // The program writes each name once, in order; anything else is sorted first.
    std::size_t distinct_names() {
        if (in_order_) {
            return names_.size();
        }
        std::sort(names_.begin(), names_.end());
        return static_cast<std::size_t>(std::unique(names_.begin(), names_.end()) - names_.begin());
    }

    const Byte* p_;
    const Byte* const end_;
    bool escaped_ = false;
    std::string open_;
    std::vector<std::string_view> names_;
    // Names that held an escape, in their own bytes; a deque never moves them.
    std::deque<std::string> unescaped_;
    bool in_order_ = true;
};

}  // namespace

std::size_t snapshot_member_count(std::string_view text) {
    // A raw NUL, which no JSON text holds, is refused as any byte out of place.
    return MemberScanner(text).count().value_or(0);
}

}  // namespace quorvel
