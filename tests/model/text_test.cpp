#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/text.h"

namespace quorvel {
namespace {

std::string utf8(char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

// The white space trimmed from names and notes, listed independently of the code.
std::set<char32_t> trim_set() {
    std::set<char32_t> set = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x09; c <= 0x0D; ++c) {
        set.insert(c);
    }
    for (char32_t c = 0x1C; c <= 0x20; ++c) {
        set.insert(c);
    }
    for (char32_t c = 0x2000; c <= 0x200A; ++c) {
        set.insert(c);
    }
    return set;
}

TEST(Trim, EachCharacterOfTheSetGoesAtBothEnds) {
    for (char32_t c : trim_set()) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
        const std::string s = utf8(c);
        EXPECT_EQ(trim(s), "");
        EXPECT_EQ(trim(s + "x"), "x");
        EXPECT_EQ(trim("x" + s), "x");
        EXPECT_EQ(trim(s + s + "x" + s + s), "x");
        EXPECT_EQ(trim("x" + s + "y"), "x" + s + "y");
    }
}

// Every other code point, the zero-width space and U+FEFF among them, stays.
TEST(Trim, NoCharacterOutsideTheSetIsTrimmed) {
    const std::set<char32_t> set = trim_set();
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || set.count(c)) {
            continue;
        }
        const std::string s = utf8(c);
        const std::string wrapped = s + "x" + s;
        ASSERT_EQ(trim(wrapped), wrapped) << "U+" << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_EQ(trim("\u200B x \u200B"), "\u200B x \u200B");
    EXPECT_EQ(trim(" \uFEFFx\uFEFF "), "\uFEFFx\uFEFF");
}

TEST(Trim, MixedRunsAndInnerBlanks) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\n note with  two blanks \u3000\u00A0", "note with  two blanks"},
        {"\u2028\u0085a\u3000\u3000b\u2029", "a\u3000\u3000b"},
        {" 漢字 ", "漢字"},
        {" \U0001F600 ", "\U0001F600"},
        {std::string("\0 a \0", 5), std::string("\0 a \0", 5)},  // NUL is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    }
}

// Bytes that are not UTF-8 stop the trimming and are kept, even when they would
// decode to white space by a lax reader.
TEST(Trim, InvalidBytesAreKept) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xFF", "\xFF"},
        {" \xFF ", "\xFF"},
        {" \x80 x \x80 ", "\x80 x \x80"},
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},                          // overlong U+0020
        {"\xE0\x80\xA0x\xF0\x80\x80\xA0", "\xE0\x80\xA0x\xF0\x80\x80\xA0"},  // overlong U+0020
        {"\xE0\x82\x85x", "\xE0\x82\x85x"},                                  // overlong U+0085
        {" \xE3\x80", "\xE3\x80"},                                           // U+3000 cut short
        {"\xE3\x80 ", "\xE3\x80"},
        {"\x80\x80\xE3\x80\x80", "\x80\x80"},        // stray bytes before U+3000
        {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},  // stray byte after U+3000
        {"\xC2 \xA0", "\xC2 \xA0"},                  // U+00A0 split by a blank
        {"\xED\xA0\x80 ", "\xED\xA0\x80"},           // a surrogate
        {" \xF4\x90\x80\x80", "\xF4\x90\x80\x80"},   // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, EncodesAndDecodesEveryScalarValue) {
    const struct {
        char32_t cp;
        std::string bytes;
    } known[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& k : known) {
        EXPECT_EQ(utf8(k.cp), k.bytes) << std::hex << static_cast<unsigned>(k.cp);
    }
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const std::string s = "a" + utf8(c) + "b";
        char32_t cp = 0;
        std::size_t len = 0;
        ASSERT_TRUE(decode_utf8(s, 1, cp, len)) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(cp, c);
        ASSERT_EQ(len, s.size() - 2);
    }
}

TEST(Utf8, RefusesMalformedSequences) {
    for (const std::string bad : {
             "\x80",              // continuation byte first
             "\xBF",              //
             "\xC2",              // cut short
             "\xE2\x82",          //
             "\xF0\x90\x80",      //
             "\xC2\x41",          // second byte not a continuation
             "\xE2\x28\xA1",      //
             "\xC0\x80",          // overlong forms
             "\xC1\xBF",          //
             "\xE0\x9F\xBF",      //
             "\xF0\x8F\xBF\xBF",  //
             "\xED\xA0\x80",      // surrogates
             "\xED\xBF\xBF",      //
             "\xF4\x90\x80\x80",  // past U+10FFFF
             "\xF8\x88\x80\x80\x80",
             "\xFF",
         }) {
        char32_t cp = 0;
        std::size_t len = 0;
        EXPECT_FALSE(decode_utf8(bad, 0, cp, len)) << testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace quorvel
