#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/snapshot.h"

namespace quorvel {
namespace {

Annotation record(const std::string& item_type, const std::string& status,
                  const std::string& note = "") {
    Annotation a;
    a.item_type = item_type;
    a.status = status;
    a.note = note;
    return a;
}

TEST(SnapshotText, WholeChartOnOneLine) {
    Annotation a = record("tooth", "permanent");
    a.filled = true;
    a.cavity = true;
    AnnotationMap map;
    map.put("upper_tooth_3", a);
    EXPECT_EQ(snapshot_text(map),
              R"({"upper_tooth_3": {"cavity": true, "filled": true, "item_type": "tooth", )"
              R"("note": "", "painful": false, "status": "permanent", "wobbly": false}})");
    EXPECT_EQ(snapshot_text(AnnotationMap{}), "{}");
}

TEST(SnapshotText, KeysSortedByCodePoint) {
    Annotation w = record("space", "tooth");
    w.wobbly = true;
    w.painful = true;
    AnnotationMap map;
    map.put("upper_tooth_1", record("tooth", "milk"));
    map.put("lower_space_2", record("space", "empty"));
    map.put("lower_space_10", w);
    map.put("\xC3\xA9", record("t", "s"));  // é sorts after every ASCII key
    map.put("Z", record("t", "s"));
    EXPECT_EQ(snapshot_text(map),
              R"({"Z": {"cavity": false, "filled": false, "item_type": "t", "note": "", )"
              R"("painful": false, "status": "s", "wobbly": false}, )"
              R"("lower_space_10": {"cavity": false, "filled": false, "item_type": "space", )"
              R"("note": "", "painful": true, "status": "tooth", "wobbly": true}, )"
              R"("lower_space_2": {"cavity": false, "filled": false, "item_type": "space", )"
              R"("note": "", "painful": false, "status": "empty", "wobbly": false}, )"
              R"("upper_tooth_1": {"cavity": false, "filled": false, "item_type": "tooth", )"
              R"("note": "", "painful": false, "status": "milk", "wobbly": false}, )"
              "\"\xC3\xA9\": {\"cavity\": false, \"filled\": false, \"item_type\": \"t\", "
              R"("note": "", "painful": false, "status": "s", "wobbly": false}})");
}

// The note as written between the quotes.
std::string written_note(const std::string& note) {
    AnnotationMap map;
    map.put("k", record("tooth", "milk", note));
    const std::string text = snapshot_text(map);
    const std::string before = R"("note": ")";
    const std::string after = R"(", "painful")";
    const auto start = text.find(before) + before.size();
    return text.substr(start, text.find(after) - start);
}

TEST(SnapshotText, EscapesOnlyQuotesBackslashAndControls) {
    const struct {
        std::string note;
        std::string written;
    } cases[] = {
        {"plain text", "plain text"},
        {"\"quoted\"", R"(\"quoted\")"},
        {"back\\slash /", R"(back\\slash /)"},
        {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
        {std::string("\0", 1), R"(\u0000)"},
        {"\x01\x1f\x0b", R"(\u0001\u001f\u000b)"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x80\xA8 \xF0\x9F\xA6\xB7", "\xE2\x80\xA8 \xF0\x9F\xA6\xB7"},
        // Bytes that are not UTF-8 become U+FFFD one by one.
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_note(c.note), c.written) << c.note;
    }
}

TEST(SnapshotText, InvalidUtf8StillGivesJson) {
    AnnotationMap map;
    map.put("key\xFE", record("tooth\xC3", "milk", "n\x80ote"));
    const std::string text = snapshot_text(map);
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const AnnotationMap back = parse_snapshot(text);
    ASSERT_EQ(back.keys(), std::vector<std::string>{"key\xEF\xBF\xBD"});
    EXPECT_EQ(*back.find("key\xEF\xBF\xBD"),
              record("tooth\xEF\xBF\xBD", "milk", "n\xEF\xBF\xBDote"));
}

TEST(ParseSnapshot, RoundTripInKeyOrder) {
    Annotation a = record("tooth", "wisdom", std::string("tab\there \"q\" \0 \xC3\xA9", 18));
    a.wobbly = true;
    a.filled = true;
    a.cavity = true;
    a.painful = true;
    AnnotationMap map;
    map.put("upper_tooth_9", a);
    map.put("lower_space_2", record("space", "fulfilled"));
    map.put("lower_space_10", record("space", "tooth"));

    AnnotationMap sorted;
    sorted.put("lower_space_10", *map.find("lower_space_10"));
    sorted.put("lower_space_2", *map.find("lower_space_2"));
    sorted.put("upper_tooth_9", a);
    EXPECT_EQ(parse_snapshot(snapshot_text(map)), sorted);
    EXPECT_EQ(snapshot_member_count(snapshot_text(map)), 3u);
}

TEST(ParseSnapshot, AnythingButAnObjectIsEmpty) {
    using namespace std::string_literals;
    const std::string chart = R"({"a": {"item_type": "tooth", "status": "milk"}})";
    for (const std::string& text :
         {"[]"s, "not json"s, ""s, "   "s, "42"s, "\"text\""s, "null"s, "true"s, "["s + chart + "]",
          "{"s, "{} {}"s, "{\"a\": 1,}"s, "NaN"s, "{\"a\": NaN}"s, "{\"a\": \"\xFF\"}"s,
          // JSON has no raw NUL; the JSON reader would take one for the end of the text.
          chart + "\0"s, chart + "\0junk"s, "\0"s + chart, "{\"a\": 1e999}"s,
          "{\"a\": [1e999]}"s}) {
        EXPECT_TRUE(parse_snapshot(text).empty()) << text;
        EXPECT_EQ(snapshot_member_count(text), 0u) << text;
    }
    EXPECT_TRUE(parse_snapshot("{}").empty());
    EXPECT_TRUE(parse_snapshot(" {} ").empty());
}

TEST(ParseSnapshot, RepeatedMemberKeepsFirstPlaceAndLastValue) {
    const std::string text = R"({
        "b": {"item_type": "tooth", "status": "milk"},
        "a": {"item_type": "space", "status": "empty"},
        "c": {"item_type": "tooth", "status": "wisdom"},
        "b": {"item_type": "tooth", "status": "permanent", "status": "fake_tooth"},
        "c": 5,
        "d": 5,
        "d": {"item_type": "space", "status": "tooth"}
    })";
    AnnotationMap expected;
    expected.put("b", record("tooth", "fake_tooth"));
    expected.put("a", record("space", "empty"));
    expected.put("d", record("space", "tooth"));
    const AnnotationMap got = parse_snapshot(text);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.keys(), (std::vector<std::string>{"b", "a", "d"}));
    EXPECT_EQ(snapshot_member_count(text), 4u);
}

TEST(ParseSnapshot, IncompleteRecordsAreLeftOut) {
    const std::string text = R"({
        "no_type": {"status": "milk"},
        "no_status": {"item_type": "tooth"},
        "number_type": {"item_type": 1, "status": "milk"},
        "null_status": {"item_type": "tooth", "status": null},
        "retyped": {"item_type": "tooth", "status": "milk", "item_type": ["tooth"]},
        "array": ["tooth", "milk"],
        "text": "tooth",
        "kept": {"item_type": "", "status": "", "extra": {"item_type": 1}}
    })";
    const AnnotationMap got = parse_snapshot(text);
    EXPECT_EQ(got.keys(), std::vector<std::string>{"kept"});
    EXPECT_EQ(*got.find("kept"), record("", ""));
    EXPECT_EQ(snapshot_member_count(text), 8u);
}

TEST(ParseSnapshot, FlagsTakeTheTruthOfTheValueAndNotesOnlyStrings) {
    const struct {
        const char* value;
        bool flag;
    } flags[] = {
        {"true", true},  {"false", false}, {"null", false},      {"0", false},  {"-0", false},
        {"0.0", false},  {"0e5", false},   {"1", true},          {"-2", true},  {"0.5", true},
        {"\"\"", false}, {"\"0\"", true},  {"\"false\"", true},  {"[]", false}, {"{}", false},
        {"[0]", true},   {"[[]]", true},   {"{\"a\": 0}", true},
    };
    for (const auto& c : flags) {
        const std::string text = std::string(R"({"k": {"item_type": "tooth", "status": "milk", )") +
                                 R"("painful": )" + c.value + "}}";
        const AnnotationMap got = parse_snapshot(text);
        ASSERT_EQ(got.size(), 1u) << text;
        Annotation expected = record("tooth", "milk");
        expected.painful = c.flag;
        EXPECT_EQ(*got.find("k"), expected) << text;
    }

    for (const char* note : {"12", "true", "null", "[\"x\"]", "{\"x\": \"y\"}"}) {
        const std::string text =
            std::string(R"({"k": {"item_type": "tooth", "status": "milk", "note": )") + note +
            R"(, "wobbly": true}})";
        const AnnotationMap got = parse_snapshot(text);
        ASSERT_EQ(got.size(), 1u) << text;
        Annotation expected = record("tooth", "milk");
        expected.wobbly = true;
        EXPECT_EQ(*got.find("k"), expected) << text;
    }
}

TEST(ParseSnapshot, DeepNestingNeitherOverflowsNorConfuses) {
    const std::size_t depth = 200000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string text = R"({"k": {"item_type": "tooth", "filled": )" + deep +
                             R"(, "status": "milk", "x": {"y": )" + deep + R"(}}, "m": )" + deep +
                             "}";
    const AnnotationMap got = parse_snapshot(text);
    Annotation expected = record("tooth", "milk");
    expected.filled = true;
    ASSERT_EQ(got.keys(), std::vector<std::string>{"k"});
    EXPECT_EQ(*got.find("k"), expected);
    EXPECT_EQ(snapshot_member_count(text), 2u);
    EXPECT_TRUE(parse_snapshot(deep).empty());
    EXPECT_EQ(snapshot_member_count(std::string(depth, '{')), 0u);
}

}  // namespace
}  // namespace quorvel
