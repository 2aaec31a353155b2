/*
 * Checks what the reader makes of a chart file, from single records up to files on disk. Tables of
 * JSON snippets are wrapped by read_annotations and compared with maps built from Entries, which
 * covers which records are kept, how flags and notes are converted and how repeated names are
 * settled. Further tables check which ImportError a bad text gives. The ReadChartFile tests call
 * read_chart_file on real paths, where missing files, special files and the size bound come into
 * play.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exchange_support.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::read_text;
using test_support::space;
using test_support::TempDir;
using test_support::tooth;
using test_support::write_bytes;

using Entries = std::vector<std::pair<std::string, Annotation>>;

// The file {"annotations": {<members>}}.
ImportResult read_annotations(const std::string& members) {
    return read_text("{\"annotations\": {" + members + "}}");
}

// A record that breaks a rule is dropped without a word and the file still counts as read, so
// error stays none throughout. Type and status must match exactly, including case and blanks, and
// must suit the key: "empty" fits teeth and spaces, "fulfilled" only spaces. Keys have one
// spelling, so upper_tooth_01 is not upper_tooth_1.
TEST(ImportCleaning, KeepsOnlyWellFormedMarkingsOfKnownItems) {
    const struct {
        const char* name;
        const char* members;
        // Empty when the case expects its records to be dropped.
        Entries kept;
    } cases[] = {
        {"tooth",
         R"("upper_tooth_1": {"item_type": "tooth", "status": "permanent"})",
         {{"upper_tooth_1", tooth("permanent")}}},
        {"space",
         R"("lower_space_16": {"item_type": "space", "status": "fulfilled"})",
         {{"lower_space_16", space("fulfilled")}}},
        {"empty fits both",
         R"("upper_tooth_2": {"item_type": "tooth", "status": "empty"},
            "upper_space_2": {"item_type": "space", "status": "empty"})",
         {{"upper_tooth_2", tooth("empty")}, {"upper_space_2", space("empty")}}},
        {"tooth key with space type",
         R"("upper_tooth_1": {"item_type": "space", "status": "empty"})",
         {}},
        {"space key with tooth status",
         R"("upper_space_3": {"item_type": "space", "status": "permanent"})",
         {}},
        {"space status on a tooth",
         R"("upper_tooth_3": {"item_type": "tooth", "status": "fulfilled"})",
         {}},
        {"unknown keys",
         R"("upper_tooth_17": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_01": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_0": {"item_type": "tooth", "status": "milk"},
            "Upper_tooth_1": {"item_type": "tooth", "status": "milk"},
            "": {"item_type": "tooth", "status": "milk"})",
         {}},
        {"values that are not objects",
         R"("upper_tooth_1": "permanent", "upper_tooth_2": ["tooth", "milk"],
            "upper_tooth_3": 1, "upper_tooth_4": null, "upper_tooth_5": true)",
         {}},
        {"missing or mistyped members",
         R"("upper_tooth_1": {"item_type": "tooth"},
            "upper_tooth_2": {"status": "milk"},
            "upper_tooth_3": {"item_type": "tooth", "status": ["milk"]},
            "upper_tooth_4": {"item_type": "tooth", "status": null},
            "upper_tooth_5": {"item_type": {"tooth": 1}, "status": "milk"},
            "upper_tooth_6": {"item_type": "Tooth", "status": "milk"},
            "upper_tooth_7": {"item_type": "tooth", "status": "Milk"},
            "upper_tooth_8": {"item_type": "tooth ", "status": "milk"},
            "upper_tooth_9": {"item_type": "tooth", "status": "unmarked"})",
         {}},
        {"file order, other members ignored",
         R"("lower_tooth_5": {"item_type": "tooth", "status": "wisdom", "colour": "red"},
            "bogus": {},
            "upper_space_1": {"item_type": "space", "status": "tooth"},
            "upper_tooth_16": {"status": "milk", "note": "n", "item_type": "tooth"})",
         {{"lower_tooth_5", tooth("wisdom")},
          {"upper_space_1", space("tooth")},
          {"upper_tooth_16", tooth("milk", {}, "n")}}},
        {"gum space flags are always false",
         R"("upper_space_4": {"item_type": "space", "status": "tooth", "wobbly": true,
                              "filled": 1, "cavity": "yes", "painful": [1]})",
         {{"upper_space_4", space("tooth")}}},
        {"tooth flags and note",
         R"("upper_tooth_4": {"item_type": "tooth", "status": "milk", "wobbly": true,
                              "filled": false, "cavity": "no", "painful": 0, "note": "x"})",
         {{"upper_tooth_4", tooth("milk", {true, false, true, false}, "x")}}},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_annotations(c.members);
        // Stops at the first refused file, since comparing its annotations would only add noise.
        ASSERT_EQ(result.error, ImportError::none) << c.name << ": " << result.description;
        EXPECT_EQ(result.annotations, make_map(c.kept)) << c.name;
    }
}

// Zero in any spelling, null, false and empty strings, arrays or objects are false; the rest is
// true. Only emptiness counts for text and containers, not what they hold, so "false", "0" and [0]
// are true.
TEST(ImportCleaning, FlagsTakeTheTruthOfTheirValue) {
    const struct {
        const char* value;  // nullptr: member missing
        bool truth;
    } cases[] = {
        {nullptr, false},
        {"false", false},
        {"null", false},
        {"0", false},
        {"-0", false},
        {"0.0", false},
        {"-0.0", false},
        {"0e5", false},
        {"0E-3", false},
        {R"("")", false},
        {"[]", false},
        {"{}", false},
        {"[ ]", false},
        {"true", true},
        {"1", true},
        {"-1", true},
        {"0.5", true},
        {"1e-5", true},
        {"18446744073709551615", true},
        {"123456789012345678901234567890", true},
        {R"("false")", true},
        {R"("no")", true},
        {R"("0")", true},
        {R"(" ")", true},
        {"[0]", true},
        {"[[]]", true},
        {"[false]", true},
        {R"({"a": 0})", true},
        {R"({"": null})", true},
    };
    // The order must match the flag array that tooth() takes, because the same index picks the
    // name here and the expected flag below.
    const char* const flag_names[] = {"wobbly", "filled", "cavity", "painful"};
    for (const auto& c : cases) {
        for (std::size_t flag = 0; flag < 4; ++flag) {
            std::string members = R"("lower_tooth_7": {"item_type": "tooth", "status": "milk")";
            // A null pointer leaves the member out altogether, which is a different case from the
            // JSON value null.
            if (c.value != nullptr) {
                members += std::string(", \"") + flag_names[flag] + "\": " + c.value;
            }
            members += "}";
            const ImportResult result = read_annotations(members);
            ASSERT_EQ(result.error, ImportError::none) << members;
            // The other three flags stay false in the expectation, so a value that reached the
            // wrong flag would fail as well.
            std::array<bool, 4> flags{};
            flags[flag] = c.truth;
            EXPECT_EQ(result.annotations, make_map({{"lower_tooth_7", tooth("milk", flags)}}))
                << members;
        }
    }
}

// Strings are taken as they are, null gives no text and numbers keep their spelling (1.50, 1E+2),
// except that the integer -0 becomes 0. Booleans are "True" and "False" on their own but true and
// false inside an array or object. Containers are written anew with ", " and ": " between their
// parts; strings in them are escaped again, though é stays as raw UTF-8, unlike in an exported
// chart.
TEST(ImportCleaning, NoteTakesTheTextFormOfItsValue) {
    const struct {
        const char* value;  // nullptr: member missing
        // A std::string rather than a pointer, because one expected note contains a NUL.
        std::string note;
    } cases[] = {
        {nullptr, ""},
        {"null", ""},
        {R"("  not trimmed\n")", "  not trimmed\n"},
        {R"("caf\u00e9 \ud83d\ude00")", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"42", "42"},
        {"-7", "-7"},
        {"-0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"true", "True"},
        {"false", "False"},
        {"1.50", "1.50"},
        {"-0.0", "-0.0"},
        {"1E+2", "1E+2"},
        {"2.5e-3", "2.5e-3"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"([1, "a", null, true, false, 2.50, -0])", R"([1, "a", null, true, false, 2.50, 0])"},
        {R"([[1,2],[],[[3]]])", "[[1, 2], [], [[3]]]"},
        {R"({"k":[1,{"x":"y"}],"e":{}})", R"({"k": [1, {"x": "y"}], "e": {}})"},
        {R"(["q\"b\\s\n\u0001\u00e9"])", "[\"q\\\"b\\\\s\\n\\u0001\xC3\xA9\"]"},
        {R"({"a\tb": 1})", R"({"a\tb": 1})"},
        // A repeated name keeps its first place and takes its last value.
        {R"({"b": 1, "a": 2, "b": {"c": 3, "c": 4}})", R"({"b": {"c": 4}, "a": 2})"},
        {R"([{"x": [1], "y": 0, "x": [2, [3]]}])", R"([{"x": [2, [3]], "y": 0}])"},
    };
    for (const auto& c : cases) {
        std::string members = R"("upper_tooth_8": {"item_type": "tooth", "status": "wisdom")";
        // The value is pasted in as raw JSON, so a string case has to bring its own quotes.
        if (c.value != nullptr) {
            members += std::string(", \"note\": ") + c.value;
        }
        members += "}";
        const ImportResult result = read_annotations(members);
        ASSERT_EQ(result.error, ImportError::none) << members << ": " << result.description;
        EXPECT_EQ(result.annotations, make_map({{"upper_tooth_8", tooth("wisdom", {}, c.note)}}))
            << members;
    }
}

// A key's place and its value are settled separately. The place comes from the first appearance,
// even an invalid one: upper_tooth_1 starts as 5 and still ends up ahead of upper_tooth_2. The
// value is the last one as a whole, so flags or a note from an earlier record do not carry over,
// and an invalid last value removes the key even if an earlier one was good. The same holds for
// members within a record.
TEST(ImportCleaning, RepeatedMembersCountAtTheirFirstPlaceWithTheirLastValue) {
    const struct {
        const char* name;
        const char* members;
        Entries kept;
    } cases[] = {
        {"record replaced in place",
         R"("upper_tooth_1": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_2": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_1": {"item_type": "tooth", "status": "wisdom", "note": "last"})",
         {{"upper_tooth_1", tooth("wisdom", {}, "last")}, {"upper_tooth_2", tooth("milk")}}},
        {"a later value takes nothing from an earlier one",
         R"("upper_tooth_1": {"item_type": "tooth", "status": "milk", "wobbly": true, "note": "a"},
            "upper_tooth_1": {"item_type": "tooth", "status": "milk"})",
         {{"upper_tooth_1", tooth("milk")}}},
        {"an invalid last value drops the key",
         R"("upper_tooth_1": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_1": {"item_type": "tooth", "status": "broken"},
            "upper_tooth_2": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_2": "gone")",
         {}},
        {"an invalid first value still fixes the place",
         R"("upper_tooth_1": 5,
            "upper_tooth_2": {"item_type": "tooth", "status": "milk"},
            "upper_tooth_1": {"item_type": "tooth", "status": "empty"})",
         {{"upper_tooth_1", tooth("empty")}, {"upper_tooth_2", tooth("milk")}}},
        {"members of a record",
         R"("upper_tooth_1": {"item_type": "space", "status": "bogus", "cavity": true,
                              "note": "first", "item_type": "tooth", "status": "milk",
                              "cavity": [], "note": ["second"]})",
         {{"upper_tooth_1", tooth("milk", {}, R"(["second"])")}}},
        {"a member whose last value is not a string",
         R"("upper_tooth_1": {"item_type": "tooth", "status": "milk", "status": ["milk"]})",
         {}},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_annotations(c.members);
        ASSERT_EQ(result.error, ImportError::none) << c.name << ": " << result.description;
        EXPECT_EQ(result.annotations, make_map(c.kept)) << c.name;
    }
}

// An earlier "annotations" leaves no trace: a good one followed by null or [] gives
// no_annotations, and a bad one followed by a good one is read normally. Records from the first
// must not be merged into the second.
TEST(ImportCleaning, OnlyTheLastAnnotationsMemberCounts) {
    // The two objects mark different teeth, so the result shows which member was used.
    const std::string tooth_1 = R"({"upper_tooth_1": {"item_type": "tooth", "status": "milk"}})";
    const std::string tooth_2 = R"({"upper_tooth_2": {"item_type": "tooth", "status": "milk"}})";
    const struct {
        std::string text;
        ImportError error;
        Entries kept;
    } cases[] = {
        {R"({"annotations": )" + tooth_1 + R"(, "chart_name": 5, "annotations": )" + tooth_2 + "}",
         ImportError::none,
         {{"upper_tooth_2", tooth("milk")}}},
        {R"({"annotations": )" + tooth_1 + R"(, "annotations": {}})", ImportError::none, {}},
        {R"({"annotations": )" + tooth_1 + R"(, "annotations": []})",
         ImportError::no_annotations,
         {}},
        {R"({"annotations": )" + tooth_1 + R"(, "annotations": null})",
         ImportError::no_annotations,
         {}},
        {R"({"annotations": [], "x": {"annotations": 1}, "annotations": )" + tooth_1 + "}",
         ImportError::none,
         {{"upper_tooth_1", tooth("milk")}}},
        // Only the top level's member is meant.
        {R"({"x": {"annotations": )" + tooth_1 + R"(}, "annotations": {}})", ImportError::none, {}},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_text(c.text);
        EXPECT_EQ(result.error, c.error) << c.text;
        // Where an error is expected, kept is empty, so this also checks that a refused file
        // returns no records from the earlier member.
        EXPECT_EQ(result.annotations, make_map(c.kept)) << c.text;
    }
}

// The text must be valid JSON to its very end before its shape is judged, so "[1," is unreadable
// and not not_object. Blanks around the document are allowed; a byte order mark, a trailing comma,
// a comment or a second document is not.
TEST(ImportErrors, KindOfFailure) {
    const struct {
        std::string text;
        // The three failures are distinct: unreadable is not JSON, not_object is JSON of another
        // kind, and no_annotations is an object without an "annotations" object. The name is
        // case-sensitive.
        ImportError error;
    } cases[] = {
        {"[]", ImportError::not_object},
        {R"([{"annotations": {}}])", ImportError::not_object},
        {R"("text")", ImportError::not_object},
        {"42", ImportError::not_object},
        {"null", ImportError::not_object},
        {"{}", ImportError::no_annotations},
        {R"({"chart_name": "c"})", ImportError::no_annotations},
        {R"({"annotations": []})", ImportError::no_annotations},
        {R"({"annotations": "x"})", ImportError::no_annotations},
        {R"({"Annotations": {}})", ImportError::no_annotations},
        {" \n{\"annotations\": {}}\r\n\t", ImportError::none},
        {"\xEF\xBB\xBF{\"annotations\": {}}", ImportError::unreadable},
        {"", ImportError::unreadable},
        {"   ", ImportError::unreadable},
        {"{", ImportError::unreadable},
        {"[1,", ImportError::unreadable},  // not JSON comes before not an object
        {R"({"annotations": {}} {})", ImportError::unreadable},
        {R"({"annotations": {},})", ImportError::unreadable},
        {"{'annotations': {}}", ImportError::unreadable},
        {R"({"annotations": {}} // note)", ImportError::unreadable},
        {R"({"annotations": {}, "x": NaN})", ImportError::unreadable},
        {R"({"annotations": {}, "x": Infinity})", ImportError::unreadable},
        {R"({"annotations": {}, "x": 1e400})", ImportError::unreadable},
        {R"({"annotations": {}, "x": 01})", ImportError::unreadable},
        {std::string("{\"annotations\": {}}\0", 20), ImportError::unreadable},
    };
    for (const auto& c : cases) {
        const ImportResult result = read_text(c.text);
        EXPECT_EQ(result.error, c.error) << c.text;
        // A description comes with unreadable and with no other outcome: the two sides are equal
        // only if it is empty for the rest and filled for unreadable.
        EXPECT_EQ(result.description.empty(), c.error != ImportError::unreadable) << c.text;
        // Holds for the accepted case too, as its annotations are {}.
        EXPECT_TRUE(result.annotations.empty()) << c.text;
    }
}

// Goes through read_chart_file because read_text starts from a string and never touches a file.
TEST(ReadChartFile, ReadsTheFileWhole) {
    TempDir dir;
    const auto file = dir / "chart.json";
    // Raw UTF-8 and CR LF line ends are read as they are.
    write_bytes(file,
                "{\r\n\"annotations\": {\"upper_space_9\": {\"item_type\": \"space\", \"status\": "
                "\"fulfilled\", \"note\": \"gr\xC3\xBc\xC3\x9F\"}}}");
    const ImportResult result =
        read_chart_file(file, make_valid_tooth_keys(), make_valid_space_keys());
    ASSERT_EQ(result.error, ImportError::none) << result.description;
    EXPECT_EQ(result.annotations,
              make_map({{"upper_space_9", space("fulfilled", "gr\xC3\xBc\xC3\x9F")}}));
}

// The expected texts are the C library's messages for ENOENT and EISDIR, followed by a colon and
// the path. A directory counts as a system error here, not as one of the special files refused in
// the next test.
TEST(ReadChartFile, OpenOrReadFailureGivesTheSystemsError) {
    TempDir dir;
    const struct {
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {dir / "missing.json", "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        const ImportResult result =
            read_chart_file(c.path, make_valid_tooth_keys(), make_valid_space_keys());
        EXPECT_EQ(result.error, ImportError::unreadable);
        EXPECT_EQ(result.description, std::string(c.error) + ": " + c.path.string());
    }
}

// Refused before a byte is read: none of these has an end worth waiting for.
TEST(ReadChartFile, WhatIsNotARegularFileIsRefused) {
    TempDir dir;
    // The name ends in .json like a real chart, so only the file's type can give it away.
    const auto fifo = dir / "x.json";
    // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
    // here. /dev/zero is the opposite case: it opens at once and never ends.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::filesystem::path path;
        std::string description;
    } cases[] = {
        {fifo, "Not a regular file (a named pipe): " + fifo.string()},
        {"/dev/zero", "Not a regular file (a character device): /dev/zero"},
    };
    for (const auto& c : cases) {
        ::alarm(20);  // a wait ends the test program rather than hanging it
        // Both calls have to stay between the two alarms: SIGALRM ends the process by default, and
        // the alarm(0) afterwards keeps a leftover timer from striking a later test.
        const ImportResult result =
            read_chart_file(c.path, make_valid_tooth_keys(), make_valid_space_keys());
        ::alarm(0);
        EXPECT_EQ(result.error, ImportError::unreadable) << c.path;
        EXPECT_EQ(result.description, c.description);
    }
}

// Tests the bound from both sides and then with a file whose reported size is of no use. 64 << 20
// is 67,108,864, and the x plus one blank fewer than that gives exactly the bound.
TEST(ReadChartFile, AFileAbove64MiBIsRefused) {
    TempDir dir;
    const auto file = dir / "large.json";
    // At the bound the file is read whole and given to the JSON reader, which
    // stops at its first byte (parsing 64 MiB of blanks would only cost time).
    std::string text = "x" + std::string((std::size_t{64} << 20) - 1, ' ');
    write_bytes(file, text);
    const ImportResult at_the_bound =
        read_chart_file(file, make_valid_tooth_keys(), make_valid_space_keys());
    EXPECT_EQ(at_the_bound.error, ImportError::unreadable);
    // Both outcomes are unreadable, so only the description tells that the JSON reader was reached
    // and the size was not the reason.
    EXPECT_NE(at_the_bound.description.find("syntax error"), std::string::npos)
        << at_the_bound.description;

    // One more blank makes 67,108,865 bytes, the number the message must name.
    text += ' ';
    write_bytes(file, text);
    const ImportResult above =
        read_chart_file(file, make_valid_tooth_keys(), make_valid_space_keys());
    EXPECT_EQ(above.error, ImportError::unreadable);
    // This message can state the exact size because it is known from the file itself; the one for
    // the endless file can only say "more than".
    EXPECT_EQ(
        above.description,
        "File too large for a chart file (67,108,865 bytes; at most 64 MiB, 67,108,864 bytes): " +
            file.string());
    EXPECT_TRUE(above.annotations.empty());

    // Its size says 0, its bytes go on for gigabytes: the bound holds while reading.
    const ImportResult endless =
        read_chart_file("/proc/self/pagemap", make_valid_tooth_keys(), make_valid_space_keys());
    // A check of the reported size alone would let this file through, so the bytes have to be
    // counted as they arrive. The path exists only where Linux's /proc is mounted.
    EXPECT_EQ(endless.error, ImportError::unreadable);
    EXPECT_EQ(
        endless.description,
        "File too large for a chart file (more than 64 MiB, 67,108,864 bytes): /proc/self/pagemap");
}

}  // namespace
}  // namespace quorvel
