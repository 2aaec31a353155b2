/*
 * Feeds the chart reader input meant to exhaust or mislead it: extreme nesting, malformed UTF-8
 * and numbers, very many members, tens of megabytes and oversized notes. Most texts are built in
 * memory around one record, with read_note placing a JSON value where the note belongs, and go
 * through read_text. The two bulk tests work out the expected map alongside the text they
 * generate, so the rules for repeated keys and dropped records are checked at scale as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "exchange_support.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::read_text;
using test_support::tooth;

// Leaves three objects open (file, annotations, record) right where the note's value belongs;
// RECORD_TAIL closes the same three. Change one only together with the other.
const std::string RECORD_HEAD =
    R"({"annotations": {"upper_tooth_1": {"item_type": "tooth", "status": "milk", "note": )";
const std::string RECORD_TAIL = "}}}";

ImportResult read_note(const std::string& note_json) {
    return read_text(RECORD_HEAD + note_json + RECORD_TAIL);
}

// Reserves the full length first, so the long texts below are built without reallocating.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Depth is refused wherever it occurs: in a top-level array, in objects, in a note, or in a member
// that is otherwise skipped. The unclosed brackets must give the same message, so the limit has to
// strike before the missing end is noticed.
TEST(HostileInput, DeepNestingIsRefusedWithoutRecursion) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a million opening brackets", std::string(1000000, '[')},
        {"a million closed arrays", std::string(1000000, '[') + std::string(1000000, ']')},
        {"objects in objects", repeated(R"({"a":)", 200000) + "1" + std::string(200000, '}')},
        {"a note nested 100,000 deep",
         RECORD_HEAD + std::string(100000, '[') + std::string(100000, ']') + RECORD_TAIL},
        {"a skipped member nested 100,000 deep", R"({"annotations": {}, "x": )" +
                                                     std::string(100000, '[') +
                                                     std::string(100000, ']') + "}"},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_text(c.text);
        EXPECT_EQ(result.error, ImportError::unreadable) << c.name;
        EXPECT_EQ(result.description, "nesting too deep") << c.name;
    }
}

TEST(HostileInput, NestingUpToTheLimitIsRead) {
    // Three levels lead to the note; 500 more stay within the limit.
    const ImportResult result = read_note(std::string(500, '[') + std::string(500, ']'));
    ASSERT_EQ(result.error, ImportError::none) << result.description;
    // The note is the array's own text, so 500 opening and 500 closing brackets come back
    // unchanged.
    EXPECT_EQ(result.annotations.find("upper_tooth_1")->note,
              std::string(500, '[') + std::string(500, ']'));
}

// The byte cases are each invalid UTF-8 for a different reason: C0 AF spells a slash in two bytes,
// ED A0 80 encodes the surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code
// point. 1e400 is well-formed JSON but exceeds the largest double, about 1.8e308.
TEST(HostileInput, TextTheReaderRefuses) {
    const struct {
        const char* name;
        std::string note_json;
    } cases[] = {
        {"byte FF", "\"a\xFF\""},
        {"truncated sequence", "\"a\xC3\""},
        {"overlong slash", "\"\xC0\xAF\""},
        {"encoded surrogate", "\"\xED\xA0\x80\""},
        {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00")"},
        {"high surrogate before a letter", R"("\ud800\u0041")"},
        {"number overflowing a double", "1e400"},
        {"negative overflow", "-1e400"},
        {"raw control character", "\"a\x01\""},
        {"bad escape", R"("\x41")"},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_note(c.note_json);
        EXPECT_EQ(result.error, ImportError::unreadable) << c.name;
        EXPECT_FALSE(result.description.empty()) << c.name;
    }
    // Also where nothing would be taken from the value.
    EXPECT_EQ(read_text("{\"annotations\": {}, \"x\": \"\xFF\"}").error, ImportError::unreadable);
}

// Thirty digits do not fit a 64-bit integer and a double would round them, so the note has to come
// from the digits as written.
TEST(HostileInput, ExactNoteTexts) {
    const struct {
        const char* note_json;
        std::string note;
    } cases[] = {
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_note(c.note_json);
        ASSERT_EQ(result.error, ImportError::none) << c.note_json << ": " << result.description;
        const Annotation* a = result.annotations.find("upper_tooth_1");
        // Ends the test before the pointer is used, should the record have been dropped.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->note, c.note);
        EXPECT_EQ(a->note.size(), c.note.size());
    }
}

// Keys cycle through the 64 valid ones, near misses and one-off names, with every
// valid key repeated and some of its values invalid.
TEST(HostileInput, TwoHundredThousandMembers) {
    std::vector<std::string> keys;
    for (const ItemRef& item : all_items()) {
        keys.push_back(item_key(item));
    }
    // Adds upper_tooth_17 to upper_tooth_52, which look right but name no item, and brings the
    // list to 100 keys.
    for (int i = 0; i < 36; ++i) {
        keys.push_back("upper_tooth_" + std::to_string(17 + i));
    }

    std::string text = R"({"annotations": {)";
    std::vector<std::string> first_order;
    std::map<std::string, std::optional<Annotation>> last;
    const int members = 200000;
    for (int i = 0; i < members; ++i) {
        if (i > 0) {
            text += ",\n";
        }
        // Odd members carry a name used once and no status, so nothing is expected from them.
        if (i % 2 == 1) {
            text += "\"unique_" + std::to_string(i) + R"(": {"item_type": "tooth"})";
            continue;
        }
        // 37 and 100 share no factor, so 100 even members in a row visit 100 different keys. Over
        // the 100,000 even members a key therefore comes up 1,000 times.
        const std::string& key = keys[static_cast<std::size_t>(i / 2 * 37) % keys.size()];
        const bool is_tooth = key.find("_tooth_") != std::string::npos;
        // Among even i this is false when i / 2 is a multiple of 5, and i / 2 * 37 % 100 is then a
        // multiple of 5 too. Validity thus goes with the key's index: of the 64 valid keys the 13
        // at 0, 5, ... 60 get only broken values, which leaves 51 kept, just above the bound
        // asserted below. Changing 37, 10 or the number of keys shifts this.
        const bool valid_value = i % 10 != 0;
        const std::string note = std::to_string(i);
        text += "\"" + key + R"(": {"item_type": ")" + (is_tooth ? "tooth" : "space") +
                R"(", "status": ")" + (valid_value ? "empty" : "broken") +
                R"(", "filled": true, "note": ")" + note + "\"}";
        // Has to come before last[key], which would insert the key. An invalid value counts as
        // well, since a key's first appearance fixes its place.
        if (last.find(key) == last.end()) {
            first_order.push_back(key);
        }
        if (valid_value && parse_item_key(key)) {
            // The text sets filled on teeth and gum spaces alike, but a space's flags are read as
            // false, hence is_tooth in that position.
            last[key] =
                Annotation{is_tooth ? TOOTH : SPACE, "empty", false, is_tooth, false, false, note};
        } else {
            last[key] = std::nullopt;
        }
    }
    text += "}}";

    AnnotationMap expected;
    for (const std::string& key : first_order) {
        if (last[key]) {
            expected.put(key, *last[key]);
        }
    }
    ASSERT_GT(expected.size(), 50u);  // the pattern must leave most valid keys kept

    const ImportResult result = read_text(text);
    ASSERT_EQ(result.error, ImportError::none) << result.description;
    EXPECT_EQ(result.annotations, expected);
}

// About 50 MB: a large member that is skipped, then many records with long notes.
TEST(HostileInput, FiftyMegabyteFile) {
    std::string text = R"({"padding": [)";
    const std::string filler = R"({"k": [1, 2.5, "some text", null, true], "n": "0123456789"},)";
    while (text.size() < 25'000'000) {
        text += filler;
    }
    // The leading 0 takes up the comma the last filler left behind; the "x" member after the
    // records does the same for them.
    text += R"(0], "annotations": {)";
    const std::string long_note(2000, 'n');
    std::vector<std::string> keys;
    for (const ItemRef& item : all_items()) {
        keys.push_back(item_key(item));
    }
    std::size_t i = 0;
    for (; text.size() < 50'000'000; ++i) {
        const std::string& key = keys[i % keys.size()];
        const bool is_tooth = key.find("_tooth_") != std::string::npos;
        text += "\"" + key + R"(": {"item_type": ")" + (is_tooth ? "tooth" : "space") +
                R"(", "status": "empty", "note": ")" + std::to_string(i) + long_note + "\"},";
    }
    text += R"("x": 0}})";

    const ImportResult result = read_text(text);
    ASSERT_EQ(result.error, ImportError::none) << result.description;
    ASSERT_EQ(result.annotations.size(), keys.size());
    // Each key's last record is one of the final 64.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // The highest record number below i that leaves remainder k. With 64 keys, i = 130 and k =
        // 5: (129 - 5) % 64 = 60, and 129 - 60 = 69, which is 64 + 5.
        const std::size_t last = i - 1 - ((i - 1 - k) % keys.size());
        EXPECT_EQ(result.annotations.find(keys[k])->note, std::to_string(last) + long_note);
    }
    // Later records replace the values but not the places, so the order is that of the first
    // round.
    EXPECT_EQ(result.annotations.keys(), keys);
}

// The bound counts the bytes of UTF-8 that would be stored, however the file
// wrote them; only a note that would be kept can refuse the file.
TEST(HostileInput, ANoteAbove64KiBRefusesTheFile) {
    // Spells out the whole message, so its wording is part of what is tested.
    const auto refusal = [](const std::string& label, const std::string& key,
                            const std::string& bytes) {
        return "The note of " + label + " (" + key + ") holds " + bytes +
               " bytes; a note may hold at most 64 KiB (65,536 bytes)";
    };
    const auto file = [](const std::string& key, const std::string& status,
                         const std::string& note_json) {
        const std::string type = key.find("_tooth_") != std::string::npos ? "tooth" : "space";
        return R"({"annotations": {")" + key + R"(": {"item_type": ")" + type +
               R"(", "status": ")" + status + R"(", "note": )" + note_json + "}}}";
    };
    const std::string ascii(65536, 'n');
    // 32,768 characters of two bytes make exactly 65,536 bytes; a bound on characters would let
    // the longer case through.
    const std::string two_byte = repeated("\xC3\xA9", 32768);
    // The escaped note takes six characters in the file for two stored bytes, so 32,768 escapes
    // and an n count as 65,537. The array note counts 1 + 21,845 * 3 + 2 = 65,538 bytes. The last
    // two cases pass because the long note is never kept: its record is broken, or a later one
    // replaces it.
    const struct {
        const char* name;
        std::string text;
        std::string description;  // empty: accepted
    } cases[] = {
        {"64 KiB", file("upper_tooth_1", "milk", '"' + ascii + '"'), ""},
        {"one byte more", file("upper_tooth_1", "milk", '"' + ascii + "n\""),
         refusal("U1", "upper_tooth_1", "65,537")},
        {"64 KiB in two-byte characters", file("upper_tooth_1", "milk", '"' + two_byte + '"'), ""},
        {"one byte more than those", file("upper_tooth_1", "milk", '"' + two_byte + "n\""),
         refusal("U1", "upper_tooth_1", "65,537")},
        {"escapes count as what they stand for",
         file("lower_space_16", "fulfilled", '"' + repeated(R"(\u00e9)", 32768) + "n\""),
         refusal("LG16", "lower_space_16", "65,537")},
        {"an array note by its text (\"1, \" 21,846 times, in brackets)",
         file("upper_tooth_1", "milk", "[" + repeated("1, ", 21845) + "1]"),
         refusal("U1", "upper_tooth_1", "65,538")},
        {"a dropped record", file("upper_tooth_1", "broken", '"' + ascii + "n\""), ""},
        {"a repeated key whose last note is short",
         R"({"annotations": {"upper_tooth_1": {"item_type": "tooth", "status": "milk", "note": ")" +
             ascii + R"(n"}, "upper_tooth_1": {"item_type": "tooth", "status": "milk"}}})",
         ""},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_text(c.text);
        if (c.description.empty()) {
            EXPECT_EQ(result.error, ImportError::none) << c.name << ": " << result.description;
        } else {
            EXPECT_EQ(result.error, ImportError::unreadable) << c.name;
            EXPECT_EQ(result.description, c.description) << c.name;
            // One oversized note refuses the whole file; no partial result is handed back.
            EXPECT_TRUE(result.annotations.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorvel
