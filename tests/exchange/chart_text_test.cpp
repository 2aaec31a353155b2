/*
 * Holds chart_file_text to its exact output: indentation, member order, escapes and no newline
 * after the closing brace. Some tests compare whole files, while written_note cuts one note out of
 * the text so that escapes can be checked in a table. The last test passes the text on to
 * read_text, so writer and reader are held to the same format and a change to one alone shows up
 * here.
 */
#include <gtest/gtest.h>

#include "exchange_support.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::read_text;
using test_support::space;
using test_support::tooth;

TEST(ChartFileText, OneMarkedToothGivesTheFourteenLines) {
    const AnnotationMap map = make_map({{"upper_tooth_1", tooth("permanent")}});
    EXPECT_EQ(chart_file_text("default_chart", map),
              "{\n"
              "  \"chart_name\": \"default_chart\",\n"
              "  \"annotations\": {\n"
              "    \"upper_tooth_1\": {\n"
              "      \"item_type\": \"tooth\",\n"
              "      \"status\": \"permanent\",\n"
              "      \"wobbly\": false,\n"
              "      \"filled\": false,\n"
              "      \"cavity\": false,\n"
              "      \"painful\": false,\n"
              "      \"note\": \"\"\n"
              "    }\n"
              "  }\n"
              "}");
}

// Without items the annotations stay on one line as {}, and an empty name is written as an empty
// string rather than left out.
TEST(ChartFileText, EmptyChartAndBlankName) {
    EXPECT_EQ(chart_file_text("", AnnotationMap()),
              "{\n"
              "  \"chart_name\": \"\",\n"
              "  \"annotations\": {}\n"
              "}");
}

// The flag array runs wobbly, filled, cavity, painful, so {true, false, true, false} must come out
// as wobbly and cavity.
TEST(ChartFileText, ItemsInMapOrderWithTheirFlags) {
    AnnotationMap map = make_map({
        {"lower_space_16", space("fulfilled")},
        {"upper_tooth_3", tooth("milk", {true, false, true, false}, "x")},
    });
    map.put("lower_space_16", space("tooth"));  // keeps its place
    EXPECT_EQ(chart_file_text("c", map),
              "{\n"
              "  \"chart_name\": \"c\",\n"
              "  \"annotations\": {\n"
              "    \"lower_space_16\": {\n"
              "      \"item_type\": \"space\",\n"
              "      \"status\": \"tooth\",\n"
              "      \"wobbly\": false,\n"
              "      \"filled\": false,\n"
              "      \"cavity\": false,\n"
              "      \"painful\": false,\n"
              "      \"note\": \"\"\n"
              "    },\n"
              "    \"upper_tooth_3\": {\n"
              "      \"item_type\": \"tooth\",\n"
              "      \"status\": \"milk\",\n"
              "      \"wobbly\": true,\n"
              "      \"filled\": false,\n"
              "      \"cavity\": true,\n"
              "      \"painful\": false,\n"
              "      \"note\": \"x\"\n"
              "    }\n"
              "  }\n"
              "}");
}

// The note's line in a one-tooth chart, as written.
std::string written_note(const std::string& note) {
    // The chart holds a single item, so the first match of the head is its note.
    const std::string text =
        chart_file_text("n", make_map({{"upper_tooth_1", tooth("milk", {}, note)}}));
    const std::string head = "      \"note\": ";
    const auto begin = text.find(head);
    // The first newline after the head ends the value, because a newline inside the note is
    // written as a backslash and an n.
    const auto end = text.find('\n', begin);
    // The quotes stay in the result: for the note x it is three characters long.
    return text.substr(begin + head.size(), end - begin - head.size());
}

// A character above U+FFFF takes two escapes: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
// give d83d and lower ten de00. DEL is escaped although it is ASCII, the slash is not. A broken
// sequence costs only its bad byte, so the bracket after C3 survives.
TEST(ChartFileText, EscapesEverythingOutsidePrintableAscii) {
    const struct {
        std::string note;
        std::string written;
    } cases[] = {
        {"plain ~ text", R"("plain ~ text")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // U+1F600 as a surrogate pair
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"a\tb\"c\\d", R"("a\tb\"c\\d")"},
        {"\n\r\b\f", R"("\n\r\b\f")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1F", R"("\u0001\u001f")"},
        {"\x7F", R"("\u007f")"},
        {"/", R"("/")"},
        // Bytes that are not UTF-8 cannot come from the program itself; they are
        // replaced rather than making the export fail.
        {"a\xFFz", R"("a\ufffdz")"},
        {"a\xC3", R"("a\ufffd")"},
        {"\xC3(", R"("\ufffd(")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_note(c.note), c.written) << c.written;
    }
}

TEST(ChartFileText, NamesAndKeysAreEscapedAndTheFileIsAscii) {
    const std::string text = chart_file_text("Zo\xC3\xAB \"1\"", AnnotationMap());
    EXPECT_NE(text.find(R"("chart_name": "Zo\u00eb \"1\"")"), std::string::npos) << text;
    for (const char c : text) {
        // Bytes from 0x80 up are negative where char is signed and above 0x7E where it is not, so
        // the range test fails them either way.
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << static_cast<int>(c);
    }
}

TEST(ChartFileText, ReadsBackAsTheSameMarkings) {
    // The notes hold what the writer has to escape. The length 10 keeps the text after the NUL,
    // which a plain literal would lose.
    const AnnotationMap map = make_map({
        {"lower_tooth_9", tooth("fake_tooth", {true, true, true, true},
                                "caf\xC3\xA9 \xF0\x9F\x98\x80\t\"q\"\\ \n end")},
        {"upper_space_2", space("empty", std::string("nul\0inside", 10))},
        {"upper_tooth_1", tooth("not_yet_erupted", {false, true, false, true}, "  padded  ")},
        {"lower_space_1", space("fulfilled", "\x7F\x01")},
    });
    const ImportResult result = read_text(chart_file_text("round trip", map));
    ASSERT_EQ(result.error, ImportError::none) << result.description;
    EXPECT_EQ(result.annotations, map);
}

}  // namespace
}  // namespace quorvel
