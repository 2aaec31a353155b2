/*
 * Checks the JSON text form of an AnnotationMap in three directions: snapshot_text writes it,
 * parse_snapshot reads it back, and snapshot_member_count counts the members of the outer object.
 * The writer tests compare exact text, while the reader tests feed hand-written JSON and compare
 * maps built with record(). The counter is held against nlohmann's own parser through
 * document_count, so a change in what one accepts must match the other. Refused text gives an
 * empty map or a count of 0, the same result as a valid "{}". The count covers distinct outer
 * names, including those whose values parse_snapshot leaves out as incomplete records.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/snapshot.h"

namespace quorvel {
namespace {

// Leaves the four flags at Annotation's defaults, which the expected texts below show as false.
// Tests that need a flag set it on the returned copy.
Annotation record(const std::string& item_type, const std::string& status,
                  const std::string& note = "") {
    Annotation a;
    a.item_type = item_type;
    a.status = status;
    a.note = note;
    return a;
}

// The comparison is exact, so it pins the spacing after colons and commas, the alphabetical order
// of the seven fields, and that false flags and an empty note are still written out. An empty map
// gives "{}" with no space inside.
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

// Keys go in unsorted and come out by plain character order, not by number: "lower_space_10"
// precedes "lower_space_2" because '1' is less than '2', and "Z" precedes the lower-case names.
TEST(SnapshotText, KeysSortedByCodePoint) {
    Annotation w = record("space", "tooth");
    w.wobbly = true;
    w.painful = true;
    AnnotationMap map;
    map.put("upper_tooth_1", record("tooth", "milk"));
    map.put("lower_space_2", record("space", "empty"));
    map.put("lower_space_10", w);
    // The lead byte 0xC3 is above ASCII only when bytes compare as unsigned; compared as signed
    // char it would be negative and this key would come first.
    map.put("\xC3\xA9", record("t", "s"));  // é sorts after every ASCII key
    map.put("Z", record("t", "s"));
    // The last entry starts with an ordinary literal because \x escapes are not interpreted inside
    // a raw string.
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
    // Depends on the writer's exact spacing and on "painful" following "note". A quote inside the
    // note is written as \" and so cannot form the closing marker early: the note a"b comes back
    // as a\"b.
    AnnotationMap map;
    map.put("k", record("tooth", "milk", note));
    const std::string text = snapshot_text(map);
    const std::string before = R"("note": ")";
    const std::string after = R"(", "painful")";
    // Steps past the marker to the first byte of the note. If the marker were absent, find would
    // return npos and the sum would wrap round to a small, meaningless offset.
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

// The replacement applies to keys and item types as well as notes, so one bad byte cannot make the
// whole text unreadable. The round trip returns the repaired strings, not the original bytes.
TEST(SnapshotText, InvalidUtf8StillGivesJson) {
    AnnotationMap map;
    map.put("key\xFE", record("tooth\xC3", "milk", "n\x80ote"));
    const std::string text = snapshot_text(map);
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const AnnotationMap back = parse_snapshot(text);
    // ASSERT and not EXPECT, because the next check dereferences the result of find for this key.
    ASSERT_EQ(back.keys(), std::vector<std::string>{"key\xEF\xBF\xBD"});
    EXPECT_EQ(*back.find("key\xEF\xBF\xBD"),
              record("tooth\xEF\xBF\xBD", "milk", "n\xEF\xBF\xBDote"));
}

TEST(ParseSnapshot, RoundTripInKeyOrder) {
    // The explicit length keeps the NUL in the middle, where a plain C string would end. The
    // visible characters make 17 bytes, so the 18th is the literal's own terminator and the note
    // also ends in a NUL.
    Annotation a = record("tooth", "wisdom", std::string("tab\there \"q\" \0 \xC3\xA9", 18));
    a.wobbly = true;
    a.filled = true;
    a.cavity = true;
    a.painful = true;
    AnnotationMap map;
    map.put("upper_tooth_9", a);
    map.put("lower_space_2", record("space", "fulfilled"));
    map.put("lower_space_10", record("space", "tooth"));

    // Built in the order the writer sorts keys, which differs from the order the entries were put
    // into map.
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
    // The s suffix makes the elements std::string, which the braced list needs to have a single
    // type, and it keeps embedded NULs in the length. One bad value refuses the whole text: 1e999
    // does not fit a double, so it fails even when nested in an array.
    for (const std::string& text :
         {"[]"s, "not json"s, ""s, "   "s, "42"s, "\"text\""s, "null"s, "true"s, "["s + chart + "]",
          "{"s, "{} {}"s, "{\"a\": 1,}"s, "NaN"s, "{\"a\": NaN}"s, "{\"a\": \"\xFF\"}"s,
          // JSON has no raw NUL; the JSON reader would take one for the end of the text.
          chart + "\0"s, chart + "\0junk"s, "\0"s + chart, "{\"a\": 1e999}"s,
          "{\"a\": [1e999]}"s}) {
        EXPECT_TRUE(parse_snapshot(text).empty()) << text;
        EXPECT_EQ(snapshot_member_count(text), 0u) << text;
    }
    // Valid empty objects also give an empty map, so emptiness alone does not tell a refusal from
    // a chart with no entries.
    EXPECT_TRUE(parse_snapshot("{}").empty());
    EXPECT_TRUE(parse_snapshot(" {} ").empty());
}

TEST(ParseSnapshot, RepeatedMemberKeepsFirstPlaceAndLastValue) {
    // The last value decides whether a name survives, the first occurrence decides its place. "c"
    // ends as 5 and drops out, "d" starts as 5 and ends as a record, so the keys are b, a, d. The
    // same last-value rule holds inside a record, where the second "status" gives fake_tooth.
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
    // Distinct names a, b, c and d are counted, including "c", which has no record in the map.
    EXPECT_EQ(snapshot_member_count(text), 4u);
}

TEST(ParseSnapshot, IncompleteRecordsAreLeftOut) {
    // A record needs both item_type and status as strings, though they may be empty. "retyped"
    // fails because its later item_type is an array, which overrides the good one. In "kept", the
    // item_type nested under "extra" must not leak into the outer record.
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
    // All eight names count, though seven of them yield no record.
    EXPECT_EQ(snapshot_member_count(text), 8u);
}

TEST(ParseSnapshot, FlagsTakeTheTruthOfTheValueAndNotesOnlyStrings) {
    // Zero in whatever spelling, null, and empty strings, arrays or objects are false; the rest
    // are true. A string is judged by its length and not its content, so "0" and "false" both set
    // the flag, as does [[]], which holds one element.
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

    // A note that is not a string is ignored without dropping the record. The "wobbly" member
    // after it shows that reading resumes correctly past the skipped value, including nested ones.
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
    // A reader that recursed once per bracket would need 200000 nested calls here and could
    // exhaust the stack. The deep array is placed as a flag value, inside an unknown member and as
    // an outer member, since each must be skipped to its exact end.
    const std::size_t depth = 200000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string text = R"({"k": {"item_type": "tooth", "filled": )" + deep +
                             R"(, "status": "milk", "x": {"y": )" + deep + R"(}}, "m": )" + deep +
                             "}";
    const AnnotationMap got = parse_snapshot(text);
    Annotation expected = record("tooth", "milk");
    // The outermost array contains another array, so it is not empty and counts as true.
    expected.filled = true;
    ASSERT_EQ(got.keys(), std::vector<std::string>{"k"});
    EXPECT_EQ(*got.find("k"), expected);
    EXPECT_EQ(snapshot_member_count(text), 2u);
    // Well-formed but an array at the top, so it is refused for its type; the run of opening
    // braces below is refused as malformed.
    EXPECT_TRUE(parse_snapshot(deep).empty());
    EXPECT_EQ(snapshot_member_count(std::string(depth, '{')), 0u);
}

// What the document reader makes of the text: its distinct names when it is one
// object, else 0 (any raw NUL refuses it, as the reader would stop there).
std::size_t document_count(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return 0;
    }
    // The last argument turns off exceptions, so malformed text comes back as a discarded value
    // instead of throwing.
    const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    return !doc.is_discarded() && doc.is_object() ? doc.size() : 0;
}

// A record as snapshot_text writes it, with `note` as the note's inside.
std::string written_record(const std::string& note) {
    // The note is inserted without escaping. Callers pass text that is already in JSON form, or
    // deliberately broken text such as \q or a lone \xC3.
    return R"({"cavity": false, "filled": true, "item_type": "tooth", "note": ")" + note +
           R"(", "painful": false, "status": "milk", "wobbly": true})";
}

TEST(SnapshotMemberCount, CountsAsTheDocumentReaderOnHostileText) {
    using namespace std::string_literals;
    const std::string r = written_record("caf\xC3\xA9");
    // Only opening brackets: one case closes them with as many closing ones and counts 1, another
    // leaves them open and counts 0.
    const std::string deep(100000, '[');
    // Covers the exact layout snapshot_text writes as well as texts that depart from it partway
    // through a record, since both must give the same count. Number limits are tested on both
    // sides: 305 nines fit a double while 1 followed by 400 zeros does not, and 1e-999 is accepted
    // although 1e999 is refused.
    const struct {
        std::string text;
        std::size_t count;
    } cases[] = {
        // Valid, in the written form and out of it.
        {"{}", 0},
        {" \t\r\n{ \t\r\n} \t\r\n", 0},
        {"\xEF\xBB\xBF{\"a\": 1}", 1},
        {"{\"a\": " + r + ", \"b\": " + r + "}", 2},
        {"{\"a\": " + written_record(R"(\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00)") + "}", 1},
        {"{\"a\": " + r.substr(0, r.size() - 1) + ", \"extra\": [1]}}", 1},
        {R"({"a": {"cavity": 1, "filled": true}, "b": {"cavity" : false}, "c": {}})", 3},
        {R"({"a":{"cavity":false,"filled":true,"item_type":"tooth","note":"","painful":false,"status":"milk","wobbly":true}})",
         1},
        {R"({"a": [{"b": "]}\"", "c": [[], {}]}, [], {}], "d": "{", "e": null, "f": true})", 4},
        {R"({"n1": 0, "n2": -0, "n3": 1.5e3, "n4": 1E+2, "n5": 2e-5, "n6": 1e-999, "n7": -12.0})",
         7},
        {R"({"max": 1.7976931348623157e308, "min": -1.7976931348623157e308})", 2},
        {"{\"long\": " + std::string(305, '9') + ", \"fraction\": 0." + std::string(400, '1') + "}",
         2},
        {"{\"a\": " + deep + std::string(100000, ']') + "}", 1},
        // Names equal once their escapes are undone count once.
        {R"({"b": 1, "a": 2, "b": 3})", 2},
        {R"({"a": 1, "\u0061": 2, "\/": 3, "/": 4})", 2},
        {"{\"\xC3\xA9\": 1, \"\\u00e9\": 2, \"\\u00E9\": 3, \"\\ud83d\\ude00\": 4, "
         "\"\xF0\x9F\x98\x80\": 5}",
         2},
        {R"({"\u0000": 1, "": 2, "\u0000a": 3, "\t": 4, "\u0009": 5})", 4},
        // Every edge of well-formed UTF-8, and DEL.
        {"{\"\xC2\x80\": 1, \"\xDF\xBF\": 2, \"\xE0\xA0\x80\": 3, \"\xED\x9F\xBF\": 4, "
         "\"\xEE\x80\x80\": 5, \"\xEF\xBF\xBF\": 6, \"\xF0\x90\x80\x80\": 7, "
         "\"\xF4\x8F\xBF\xBF\": 8, \"\x7F\": 9}",
         9},
        // Not one object.
        {"", 0},
        {"   ", 0},
        {"[]", 0},
        {"42", 0},
        {"\"{}\"", 0},
        {"null", 0},
        {"{} {}", 0},
        {"{}x", 0},
        {"{", 0},
        {"{\"a\": 1", 0},
        {"{\"a\": " + deep + "}", 0},
        {"{\"a\": " + r, 0},
        {"{\"a\": " + r.substr(0, r.size() - 1), 0},
        // A byte-order mark only whole and only first.
        {"\xEF\xBB{}", 0},
        {"\xEF{}", 0},
        {" \xEF\xBB\xBF{}", 0},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", 0},
        // Structure.
        {R"({"a" 1})", 0},
        {R"({"a":})", 0},
        {R"({"a": 1,})", 0},
        {R"({,})", 0},
        {R"({"a": 1 "b": 2})", 0},
        {R"({1: 2})", 0},
        {R"({'a': 1})", 0},
        {R"({a: 1})", 0},
        {R"({"a": [1,]})", 0},
        {R"({"a": [1 2]})", 0},
        {R"({"a": [})", 0},
        {R"({"a": {]})", 0},
        {R"({"a": {"b"}})", 0},
        {R"({"a": {"b": 1,}})", 0},
        {R"({"a": [1]]})", 0},
        {"{\"a\":\f1}", 0},
        {"{\"a\":\v1}", 0},
        // Literals and numbers.
        {R"({"a": tru})", 0},
        {R"({"a": True})", 0},
        {R"({"a": nul})", 0},
        {R"({"a": falsey})", 0},
        {R"({"a": NaN})", 0},
        {R"({"a": Infinity})", 0},
        {R"({"a": 01})", 0},
        {R"({"a": 1.})", 0},
        {R"({"a": .5})", 0},
        {R"({"a": +1})", 0},
        {R"({"a": -})", 0},
        {R"({"a": 1e})", 0},
        {R"({"a": 1e+})", 0},
        {R"({"a": 0x1})", 0},
        {R"({"a": 1e999})", 0},
        {R"({"a": -1e999})", 0},
        {R"({"a": 1.7976931348623159e308})", 0},
        {R"({"a": [[1e400]]})", 0},
        {"{\"a\": " + std::string(400, '9') + "e0}", 0},
        {"{\"a\": 1" + std::string(400, '0') + "}", 0},
        // Strings: escapes, surrogates, control characters, UTF-8.
        {R"({"a": "\x"})", 0},
        {R"({"a": "\u12"})", 0},
        {R"({"a": "\u12G4"})", 0},
        {R"({"a": "\ud800"})", 0},
        {R"({"a": "\ud800x"})", 0},
        {R"({"a": "\ud800\u0041"})", 0},
        {R"({"a": "\ud800\ud800"})", 0},
        {R"({"a": "\udc00"})", 0},
        {R"({"\udfff": 1})", 0},
        {R"({"a": "\ud800)", 0},
        {R"({"a": "\)", 0},
        {R"({"a": "abc)", 0},
        {"{\"a\": \"\x01\"}", 0},
        {"{\"a\": \"\x1F\"}", 0},
        {"{\"a\": \"line\nbreak\"}", 0},
        {"{\"a\tb\": 1}", 0},
        {"{\"a\": \"\0\"}"s, 0},
        {"{\"a\": 1}\0"s, 0},
        {"{\"\xC0\x80\": 1}", 0},
        {"{\"\xC1\xBF\": 1}", 0},
        {"{\"\xE0\x9F\xBF\": 1}", 0},
        {"{\"\xED\xA0\x80\": 1}", 0},
        {"{\"\xF0\x8F\xBF\xBF\": 1}", 0},
        {"{\"\xF4\x90\x80\x80\": 1}", 0},
        {"{\"\xF5\x80\x80\x80\": 1}", 0},
        {"{\"\xFF\": 1}", 0},
        {"{\"\x80\": 1}", 0},
        {"{\"\xC2\": 1}", 0},
        {"{\"\xE1\x80\": 1}", 0},
        {"{\"\xC3\xA9", 0},
        {"{\"a\": " + written_record("caf\xC3") + "}", 0},
        {"{\"a\": " + written_record("\\q") + "}", 0},
        {R"({"a": {"cavity": tru, "filled": true}})", 0},
    };
    for (const auto& c : cases) {
        // The message is cut to 200 bytes because some cases run to 200000 brackets.
        EXPECT_EQ(snapshot_member_count(c.text), c.count) << c.text.substr(0, 200);
        // The table holds only what the document reader agrees with.
        EXPECT_EQ(document_count(c.text), c.count) << c.text.substr(0, 200);
    }
}

// Strings are looked at eight bytes at a time: whatever must stop that look is
// seen at every place in such a block, and a text cut anywhere is refused.
TEST(SnapshotMemberCount, SeesEveryByteOfALongString) {
    // The first four are valid inside a string. The others are a raw control character, a byte
    // that UTF-8 never uses, a three-byte sequence missing its last byte, and a bare quote that
    // ends the string early.
    for (const std::string special :
         {"\\\"", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x01", "\xFF", "\xE1\x80", "\"x"}) {
        // Twenty positions cover every offset in the first two eight-byte blocks and go on into a
        // third. The padding always totals 20 bytes; at place 9, nine p's come before the special
        // text and eleven q's after it.
        for (std::size_t place = 0; place < 20; ++place) {
            const std::string inside =
                std::string(place, 'p') + special + std::string(20 - place, 'q');
            // The same content is tried as a member name, as the note of a record in the written
            // layout, and as a string inside an array. The expected value comes from
            // document_count, as some of the specials are valid and others are not.
            for (const std::string& text :
                 {"{\"" + inside + "\": 1, \"z\": 2}", "{\"a\": " + written_record(inside) + "}",
                  "{\"a\": [\"" + inside + "\"]}"}) {
                EXPECT_EQ(snapshot_member_count(text), document_count(text)) << text;
            }
        }
    }
    AnnotationMap map;
    map.put("upper_tooth_1",
            record("tooth", "milk", "caf\xC3\xA9 \"quoted\" \\ \x01 \xF0\x9F\x98\x80"));
    map.put("lower_space_2", record("space", "empty"));
    const std::string whole = snapshot_text(map);
    // Establishes that the full text is accepted, so the zeros below come from the cut and not
    // from some other fault in the text.
    ASSERT_EQ(snapshot_member_count(whole), 2u);
    // Runs from the empty text to the one lacking just its final brace. The cuts also fall inside
    // escapes and multi-byte characters of the note.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_EQ(snapshot_member_count(whole.substr(0, length)), 0u) << length;
    }
}

}  // namespace
}  // namespace quorvel
