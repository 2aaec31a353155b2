/*
 * Checks the keyboard entry of a periodontal exam without a window. path_sites fixes the order of
 * the sites, and entry_path turns it into stops, each a site with its depth or margin, leaving out
 * missing teeth. The Entry walks these stops: each key press returns the values to set and the
 * words to speak, and moves the cursor. The helper type plays the window's part, turning letters
 * into keys through key_of and applying the returned values to an exam of its own. The later tests
 * cover a finished exam, the tooth editor, changes that come from outside and the spoken text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/perio_entry.h"

namespace quorvel::perio {
namespace {

// All three share one site order and differ in when margins come: after the three depths on the
// same side of a tooth, not at all, or in a second round after the last depth.
const PathChoice PER_SIDE{PathOrder::s_curve, Passes::depths_then_margins_per_side};
const PathChoice DEPTHS_ONLY{PathOrder::s_curve, Passes::depths_only};
const PathChoice TWO_PASSES{PathOrder::s_curve, Passes::depths_pass_then_margins_pass};

// A row is 16 teeth of 3 sites, so the four rows start at 0, 48, 96 and 144. Within a row the
// tooth at position k starts at 3k: 11 is at position 7 of the first row, so its last site, MB, is
// at 3 * 7 + 2 = 23. Past the midline the sites run mesial to distal, which is why 21 MB follows
// at 24.
TEST(PerioPath, SitesInOrder) {
    const struct {
        PathOrder order;
        std::size_t at;
        int tooth;
        Site site;
    } cases[] = {
        // Upper facial 18 -> 28, distal to mesial up to the midline, then back out.
        {PathOrder::s_curve, 0, 18, Site::DB},
        {PathOrder::s_curve, 1, 18, Site::B},
        {PathOrder::s_curve, 2, 18, Site::MB},
        {PathOrder::s_curve, 3, 17, Site::DB},
        {PathOrder::s_curve, 23, 11, Site::MB},
        {PathOrder::s_curve, 24, 21, Site::MB},
        {PathOrder::s_curve, 25, 21, Site::B},
        {PathOrder::s_curve, 26, 21, Site::DB},
        {PathOrder::s_curve, 47, 28, Site::DB},
        // Upper oral 28 -> 18.
        {PathOrder::s_curve, 48, 28, Site::DL},
        {PathOrder::s_curve, 49, 28, Site::L},
        {PathOrder::s_curve, 50, 28, Site::ML},
        {PathOrder::s_curve, 71, 21, Site::ML},
        {PathOrder::s_curve, 72, 11, Site::ML},
        {PathOrder::s_curve, 74, 11, Site::DL},
        {PathOrder::s_curve, 95, 18, Site::DL},
        // Lower oral 48 -> 38.
        {PathOrder::s_curve, 96, 48, Site::DL},
        {PathOrder::s_curve, 119, 41, Site::ML},
        {PathOrder::s_curve, 120, 31, Site::ML},
        {PathOrder::s_curve, 143, 38, Site::DL},
        // Lower facial 38 -> 48.
        {PathOrder::s_curve, 144, 38, Site::DB},
        {PathOrder::s_curve, 167, 31, Site::MB},
        {PathOrder::s_curve, 168, 41, Site::MB},
        {PathOrder::s_curve, 191, 48, Site::DB},
        // Both facial rows first, then both oral rows back.
        {PathOrder::facial_first, 0, 18, Site::DB},
        {PathOrder::facial_first, 47, 28, Site::DB},
        {PathOrder::facial_first, 48, 38, Site::DB},
        {PathOrder::facial_first, 71, 31, Site::MB},
        {PathOrder::facial_first, 72, 41, Site::MB},
        {PathOrder::facial_first, 95, 48, Site::DB},
        {PathOrder::facial_first, 96, 48, Site::DL},
        {PathOrder::facial_first, 143, 38, Site::DL},
        {PathOrder::facial_first, 144, 28, Site::DL},
        {PathOrder::facial_first, 168, 11, Site::ML},
        {PathOrder::facial_first, 191, 18, Site::DL},
    };
    for (const auto& c : cases) {
        const std::vector<std::pair<int, Site>> sites = path_sites(c.order);
        // This has to stop the test on failure, as the next check indexes the vector without a
        // bounds check.
        ASSERT_EQ(sites.size(), 192u);
        EXPECT_EQ(sites[c.at], std::make_pair(c.tooth, c.site))
            << path_order_code(c.order) << " at " << c.at;
    }
    for (const PathOrder order : {PathOrder::s_curve, PathOrder::facial_first}) {
        const std::vector<std::pair<int, Site>> sites = path_sites(order);
        // A set drops duplicates, so 192 distinct pairs out of 192 mean that no site is visited
        // twice in either order.
        const std::set<std::pair<int, Site>> distinct(sites.begin(), sites.end());
        EXPECT_EQ(distinct.size(), 192u);
    }
}

TEST(PerioPath, Passes) {
    // Without 18 and 11 the upper right has six teeth left, 17 to 12. Their facial sides take 6
    // stops each, 0 to 35, so 21 starts at 36. With 38 gone too, 29 teeth of 12 stops make 348. In
    // two passes the margins start at 29 * 6 = 174, again on 17 because 18 is skipped in both
    // rounds.
    Exam some_missing;
    some_missing.tooth(18).missing = true;
    some_missing.tooth(11).missing = true;
    some_missing.tooth(38).missing = true;
    const Exam full;
    const struct {
        const char* name;
        // Refers to one of the exams declared above, which therefore have to outlive the table.
        const Exam& exam;
        PathChoice choice;
        std::size_t size;
        // Only chosen positions are listed, as index and expected stop. With depths and margins
        // per side, a tooth's side takes 6 stops: 21 is the ninth tooth of the first row, so its
        // depths start at 8 * 6 = 48 and its margins at 51.
        std::vector<std::pair<std::size_t, Stop>> stops;
    } cases[] = {
        {"per side",
         full,
         PER_SIDE,
         384,
         {{0, {18, Site::DB, Field::pd}},
          {2, {18, Site::MB, Field::pd}},
          {3, {18, Site::DB, Field::rec}},
          {5, {18, Site::MB, Field::rec}},
          {6, {17, Site::DB, Field::pd}},
          {48, {21, Site::MB, Field::pd}},
          {51, {21, Site::MB, Field::rec}},
          {383, {48, Site::DB, Field::rec}}}},
        {"depths only",
         full,
         DEPTHS_ONLY,
         192,
         {{0, {18, Site::DB, Field::pd}},
          {3, {17, Site::DB, Field::pd}},
          {191, {48, Site::DB, Field::pd}}}},
        {"two passes",
         full,
         TWO_PASSES,
         384,
         {{0, {18, Site::DB, Field::pd}},
          {191, {48, Site::DB, Field::pd}},
          {192, {18, Site::DB, Field::rec}},
          {383, {48, Site::DB, Field::rec}}}},
        {"facial first, per side",
         full,
         PathChoice{PathOrder::facial_first, Passes::depths_then_margins_per_side},
         384,
         {{96, {38, Site::DB, Field::pd}}, {99, {38, Site::DB, Field::rec}}}},
        {"missing teeth skipped",
         some_missing,
         PER_SIDE,
         29 * 12,
         {{0, {17, Site::DB, Field::pd}},
          {6 * 6 - 1, {12, Site::MB, Field::rec}},
          {6 * 6, {21, Site::MB, Field::pd}}}},
        {"missing teeth skipped, two passes",
         some_missing,
         TWO_PASSES,
         29 * 12,
         {{0, {17, Site::DB, Field::pd}}, {29 * 6, {17, Site::DB, Field::rec}}}},
    };
    for (const auto& c : cases) {
        const std::vector<Stop> path = entry_path(c.exam, c.choice);
        ASSERT_EQ(path.size(), c.size) << c.name;
        for (const auto& [at, stop] : c.stops) {
            EXPECT_EQ(path[at].tooth, stop.tooth) << c.name << " at " << at;
            EXPECT_EQ(path[at].site, stop.site) << c.name << " at " << at;
            EXPECT_EQ(path[at].field, stop.field) << c.name << " at " << at;
        }
        for (const Stop& stop : path)
            EXPECT_FALSE(c.exam.tooth(stop.tooth).missing) << c.name;
    }
}

TEST(PerioPath, ChoiceCodes) {
    for (const PathOrder order : {PathOrder::s_curve, PathOrder::facial_first})
        EXPECT_EQ(path_order_from_code(path_order_code(order)), order);
    for (const Passes passes : {Passes::depths_then_margins_per_side, Passes::depths_only,
                                Passes::depths_pass_then_margins_pass})
        EXPECT_EQ(passes_from_code(passes_code(passes)), passes);
    // A code that is empty or unknown gives nothing rather than a default, so the caller has to
    // choose what to fall back on.
    EXPECT_EQ(path_order_from_code(""), std::nullopt);
    EXPECT_EQ(passes_from_code("depths"), std::nullopt);
    EXPECT_EQ(path_order_text(PathOrder::s_curve),
              "Upper facial, upper oral, lower oral, lower facial");
}

// Keys in one letter each: digits, "+", "-", B S P, " " Space, "<"
// Backspace, l r u d the arrows, M, I, E Enter, X Esc.
KeyPress key_of(char c) {
    // Only digit keys carry a number; the others leave that member at its default.
    if (c >= '0' && c <= '9')
        return {Key::digit, c - '0'};
    switch (c) {
        case '+':
            return {Key::plus};
        case '-':
            return {Key::minus};
        case 'B':
            return {Key::bleeding};
        case 'S':
            return {Key::suppuration};
        case 'P':
            return {Key::plaque};
        case ' ':
            return {Key::space};
        case '<':
            return {Key::backspace};
        case 'l':
            return {Key::left};
        case 'r':
            return {Key::right};
        case 'u':
            return {Key::up};
        case 'd':
            return {Key::down};
        case 'M':
            return {Key::missing};
        case 'I':
            return {Key::implant};
        case 'E':
            return {Key::enter};
        // Any letter not listed above also becomes Escape, so a mistyped letter in a key string
        // does not fail here but acts as Esc.
        default:
            return {Key::escape};
    }
}

// What a run of keys leaves behind. The list of sets grows over the whole run, while the spoken
// text is replaced at each key, so only the last key's words remain.
struct Typed {
    std::vector<std::string> set;  // "16 DB pd=5", in the order asked for
    Stop cursor;
    std::string last_spoken;
    Exam exam;  // the exam with every set applied
};

// Types the keys as the window does: applies each key's values to its own
// exam, and tells the entry of the stored exam after every key or never.
Typed type(Exam exam, PathChoice choice, std::optional<Stop> start, const std::string& keys,
           bool tell_after_each) {
    // The exam is a copy of the caller's, so the table's exams stay unchanged from case to case.
    // The entry starts from its state before any key.
    Entry entry(exam, choice, ToothNumbering::fdi);
    // Without a start the cursor stays where a new entry puts it, on the first stop of the path:
    // 18 DB depth in a full mouth, 17 DB when 18 is missing.
    if (start)
        entry.put_cursor(start->tooth, start->site, start->field);
    Typed typed;
    for (const char c : keys) {
        const KeyOutcome outcome = entry.press(key_of(c));
        // A refused key still counts as handled, such as "-" on a depth or Backspace at the start,
        // as both have something to say. Esc may go unhandled, since it has nothing to do while no
        // editor is open.
        EXPECT_TRUE(outcome.handled || c == 'X') << "key '" << c << "' of \"" << keys << "\"";
        // One key can set several values or none. A set without a value empties the field, which
        // the list shows as "none".
        for (const auto& [key, value] : outcome.set) {
            apply_value(exam, key, value);
            typed.set.push_back(key_text(key) + "=" + value.value_or("none"));
        }
        // Comes after all of the key's values are applied, so the entry is told of a complete
        // state and not of one halfway through the key.
        if (tell_after_each)
            entry.exam_changed(exam);
        typed.last_spoken = outcome.spoken;
    }
    typed.cursor = entry.cursor();
    typed.exam = exam;
    return typed;
}

Exam with_missing(std::initializer_list<int> teeth) {
    Exam exam;
    for (const int fdi : teeth)
        exam.tooth(fdi).missing = true;
    return exam;
}

TEST(PerioEntry, KeySequences) {
    const Exam empty;
    // The path starts at 17 here, so Left from 17 DB reaches 18 on its near side, MB. Arrows do
    // stop on a missing tooth, although the path skips it.
    const Exam no_18 = with_missing({18});
    const struct {
        const char* name;
        // One case binds a temporary exam with 17 missing. It lives as long as the table because
        // the members are initialised with braces directly; giving the struct a constructor would
        // end its life early.
        const Exam& exam;
        PathChoice choice;
        std::optional<Stop> start;
        // Inside the editor the fields run mobility, the tooth's furcations, missing, implant, and
        // Up from the first wraps to the last. The furcations depend on the tooth: B, M, D for 18,
        // M and D for 14, B and L for 36. So in "E4ddddd2" the 4 is refused as mobility, five
        // steps down pass three furcations and missing to reach implant, and the 2 is refused
        // there with "0 or 1".
        const char* keys;
        // Every value set during the run, in order, so a value that is set without being expected
        // fails the case as well.
        std::vector<std::string> set;
        // After an arrow the path goes on from the place reached, not from the place left. In
        // "323u1" the cursor waits at 18 DB margin, Up takes it to 18 DL margin, and 1 is typed
        // there. That is the last stop of the upper oral row, so the next one is 48 DL depth and
        // not 18 B margin.
        Stop cursor;
        const char* spoken;  // the last key's; "" not checked
    } cases[] = {
        {"a digit sets the depth and moves on",
         empty,
         PER_SIDE,
         {},
         "3",
         {"18 DB pd=3"},
         {18, Site::B, Field::pd},
         "depth 3. 18 buccal"},
        {"three depths, then back for their margins",
         empty,
         PER_SIDE,
         {},
         "323",
         {"18 DB pd=3", "18 B pd=2", "18 MB pd=3"},
         {18, Site::DB, Field::rec},
         "depth 3. 18 distobuccal, depth 3"},
        {"the margins, then the next tooth's depths",
         empty,
         PER_SIDE,
         {},
         "323101",
         {"18 DB pd=3", "18 B pd=2", "18 MB pd=3", "18 DB rec=1", "18 B rec=0", "18 MB rec=1"},
         {17, Site::DB, Field::pd},
         ""},
        {"+2 is 12", empty, PER_SIDE, {}, "+2", {"18 DB pd=12"}, {18, Site::B, Field::pd}, ""},
        {"+ then 9 on a margin is 19",
         empty,
         PER_SIDE,
         Stop{18, Site::B, Field::rec},
         "+9",
         {"18 B rec=19"},
         {18, Site::MB, Field::rec},
         ""},
        {"-2 on a margin is -2",
         empty,
         PER_SIDE,
         {},
         "323-2",
         {"18 DB pd=3", "18 B pd=2", "18 MB pd=3", "18 DB rec=-2"},
         {18, Site::B, Field::rec},
         "margin -2. 18 buccal, depth 2"},
        {"- on a depth is refused",
         empty,
         PER_SIDE,
         {},
         "-",
         {},
         {18, Site::DB, Field::pd},
         "A depth cannot be negative"},
        {"- refused on a depth leaves the digit plain",
         empty,
         PER_SIDE,
         {},
         "-5",
         {"18 DB pd=5"},
         {18, Site::B, Field::pd},
         ""},
        {"a sign is dropped by any other key",
         empty,
         PER_SIDE,
         {},
         "+r4",
         {"18 B pd=4"},
         {18, Site::MB, Field::pd},
         ""},
        {"B after a digit marks the site typed, not the cursor's",
         empty,
         PER_SIDE,
         {},
         "3B",
         {"18 DB pd=3", "18 DB bop=1"},
         {18, Site::B, Field::pd},
         "bleeding at 18 distobuccal"},
        {"B twice switches back",
         empty,
         PER_SIDE,
         {},
         "34BB",
         {"18 DB pd=3", "18 B pd=4", "18 B bop=1", "18 B bop=0"},
         {18, Site::MB, Field::pd},
         "no bleeding at 18 buccal"},
        {"B, S, P before anything typed mark the cursor's site",
         empty,
         PER_SIDE,
         {},
         "BSP",
         {"18 DB bop=1", "18 DB sup=1", "18 DB plq=1"},
         {18, Site::DB, Field::pd},
         ""},
        {"Space leaves a site empty and moves on",
         empty,
         PER_SIDE,
         {},
         " 4",
         {"18 DB pd=none", "18 B pd=4"},
         {18, Site::MB, Field::pd},
         ""},
        {"Backspace goes back one stop and empties it",
         empty,
         PER_SIDE,
         {},
         "34<",
         {"18 DB pd=3", "18 B pd=4", "18 B pd=none"},
         {18, Site::B, Field::pd},
         "depth empty. 18 buccal"},
        {"Backspace then a digit types the site again",
         empty,
         PER_SIDE,
         {},
         "34<5",
         {"18 DB pd=3", "18 B pd=4", "18 B pd=none", "18 B pd=5"},
         {18, Site::MB, Field::pd},
         ""},
        {"Backspace at the path's start",
         empty,
         PER_SIDE,
         {},
         "<",
         {},
         {18, Site::DB, Field::pd},
         "Start of the path"},
        {"Backspace over a missing tooth",
         with_missing({17}),
         PER_SIDE,
         Stop{16, Site::DB, Field::pd},
         "<",
         {"18 MB rec=none"},
         {18, Site::MB, Field::rec},
         ""},
        {"Right along the row, setting nothing",
         empty,
         PER_SIDE,
         {},
         "rrr",
         {},
         {17, Site::DB, Field::pd},
         "17 distobuccal"},
        {"Left at the row's end stays",
         empty,
         PER_SIDE,
         {},
         "l",
         {},
         {18, Site::DB, Field::pd},
         "End of the row. 18 distobuccal"},
        {"Right across the midline",
         empty,
         PER_SIDE,
         Stop{11, Site::B, Field::pd},
         "rr",
         {},
         {21, Site::MB, Field::pd},
         ""},
        {"Right on the lower oral row, drawn 48 to 38",
         empty,
         PER_SIDE,
         Stop{41, Site::ML, Field::pd},
         "r",
         {},
         {31, Site::ML, Field::pd},
         "31 mesiolingual"},
        {"Left on the lower facial row",
         empty,
         PER_SIDE,
         Stop{47, Site::DB, Field::pd},
         "l",
         {},
         {48, Site::MB, Field::pd},
         ""},
        {"Up to the other row of the arch",
         empty,
         PER_SIDE,
         {},
         "ru",
         {},
         {18, Site::L, Field::pd},
         "18 palatal"},
        {"Down and back keeps the margin",
         empty,
         PER_SIDE,
         {},
         "323dd",
         {"18 DB pd=3", "18 B pd=2", "18 MB pd=3"},
         {18, Site::DB, Field::rec},
         ""},
        {"a margin typed on the other row after Up",
         empty,
         PER_SIDE,
         {},
         "323u1",
         {"18 DB pd=3", "18 B pd=2", "18 MB pd=3", "18 DL rec=1"},
         {48, Site::DL, Field::pd},
         ""},
        {"B after an arrow marks the site reached",
         empty,
         PER_SIDE,
         {},
         "3rB",
         {"18 DB pd=3", "18 MB bop=1"},
         {18, Site::MB, Field::pd},
         ""},
        {"M makes the tooth missing and goes on",
         empty,
         PER_SIDE,
         {},
         "M3",
         {"18 missing=1", "17 DB pd=3"},
         {17, Site::B, Field::pd},
         ""},
        {"M in the middle of a tooth goes on to the next tooth",
         empty,
         PER_SIDE,
         {},
         "32M",
         {"18 DB pd=3", "18 B pd=2", "18 missing=1"},
         {17, Site::DB, Field::pd},
         "Tooth 18 missing. 17 distobuccal"},
        {"M on the last tooth goes back to the last present one",
         empty,
         DEPTHS_ONLY,
         Stop{48, Site::B, Field::pd},
         "M",
         {"48 missing=1"},
         {47, Site::DB, Field::pd},
         ""},
        {"a missing tooth reached by arrow: nothing typed, M brings it back",
         no_18,
         PER_SIDE,
         {},
         "l3M3",
         {"18 missing=0", "18 MB pd=3"},
         {18, Site::DB, Field::rec},
         ""},
        {"a missing tooth refuses a depth",
         no_18,
         PER_SIDE,
         {},
         "l3",
         {},
         {18, Site::MB, Field::pd},
         "Tooth 18 is missing"},
        {"I switches the implant",
         empty,
         PER_SIDE,
         {},
         "II",
         {"18 implant=1", "18 implant=0"},
         {18, Site::DB, Field::pd},
         "Tooth 18 not an implant"},
        {"the editor sets mobility",
         empty,
         PER_SIDE,
         {},
         "E2X",
         {"18 mobility=2"},
         {18, Site::DB, Field::pd},
         "Tooth editor closed. 18 distobuccal"},
        {"the editor's furcations, in their order",
         empty,
         PER_SIDE,
         {},
         "Ed1d3d2X",
         {"18 furcation B=1", "18 furcation M=3", "18 furcation D=2"},
         {18, Site::DB, Field::pd},
         ""},
        {"an upper first premolar's fields",
         empty,
         PER_SIDE,
         Stop{14, Site::DB, Field::pd},
         "Ed1d2d1E",
         {"14 furcation M=1", "14 furcation D=2", "14 missing=1"},
         {13, Site::DB, Field::pd},
         ""},
        {"a lower molar's fields",
         empty,
         PER_SIDE,
         Stop{36, Site::DB, Field::pd},
         "Edd2X",
         {"36 furcation L=2"},
         {36, Site::DB, Field::pd},
         ""},
        {"the editor refuses what is out of range",
         empty,
         PER_SIDE,
         {},
         "E4ddddd2",
         {},
         {18, Site::DB, Field::pd},
         "0 or 1"},
        {"in the editor Space switches a flag, Up wraps, a digit sets no depth",
         empty,
         PER_SIDE,
         {},
         "Eu  3X5",
         {"18 implant=1", "18 implant=0", "18 DB pd=5"},
         {18, Site::B, Field::pd},
         ""},
        {"missing set in the editor: the cursor goes on when it closes",
         empty,
         PER_SIDE,
         {},
         "Euu1X",
         {"18 missing=1"},
         {17, Site::DB, Field::pd},
         "Tooth editor closed. 17 distobuccal"},
        {"the editor of a missing tooth leaves the cursor on it",
         no_18,
         PER_SIDE,
         {},
         "lE2X",
         {"18 mobility=2"},
         {18, Site::MB, Field::pd},
         ""},
        {"the path's end keeps the cursor",
         empty,
         PER_SIDE,
         Stop{48, Site::DB, Field::rec},
         "56",
         {"48 DB rec=5", "48 DB rec=6"},
         {48, Site::DB, Field::rec},
         "margin 6. End of the path"},
        {"depths only: three depths and on",
         empty,
         DEPTHS_ONLY,
         {},
         "323",
         {"18 DB pd=3", "18 B pd=2", "18 MB pd=3"},
         {17, Site::DB, Field::pd},
         ""},
        {"depths only: a margin asked for is a depth",
         empty,
         DEPTHS_ONLY,
         Stop{18, Site::B, Field::rec},
         "4",
         {"18 B pd=4"},
         {18, Site::MB, Field::pd},
         ""},
        {"two passes: the margins pass after the last depth",
         empty,
         TWO_PASSES,
         Stop{48, Site::DB, Field::pd},
         "4-1",
         {"48 DB pd=4", "18 DB rec=-1"},
         {18, Site::B, Field::rec},
         ""},
        {"two passes: missing teeth skipped in the margins pass too",
         no_18,
         TWO_PASSES,
         Stop{48, Site::DB, Field::pd},
         "41",
         {"48 DB pd=4", "17 DB rec=1"},
         {17, Site::B, Field::rec},
         ""},
    };
    for (const auto& c : cases) {
        // Both runs must give the same result, so the entry has to keep its own account of what it
        // has set. In "M3" it must know by itself that 18 is now missing for the 3 to land on 17,
        // and being told the same again must not move the cursor.
        for (const bool tell : {true, false}) {
            const Typed typed = type(c.exam, c.choice, c.start, c.keys, tell);
            const std::string name = std::string(c.name) + (tell ? ", told" : ", not told");
            EXPECT_EQ(typed.set, c.set) << name;
            EXPECT_EQ(typed.cursor.tooth, c.cursor.tooth) << name;
            EXPECT_EQ(typed.cursor.site, c.cursor.site) << name;
            EXPECT_EQ(typed.cursor.field, c.cursor.field) << name;
            // This tests the first character of the string, so a case must give "" and never a
            // null pointer.
            if (*c.spoken) {
                EXPECT_EQ(typed.last_spoken, c.spoken) << name;
            }
        }
    }
}

// A whole exam typed by keys alone, every value and flag where it belongs.
TEST(PerioEntry, WholeExamTyped) {
    Exam wanted = with_missing({18, 38});
    // The values are derived from a running count and stay within what keys can type: depths 0 to
    // 19, margins -9 to 19. Site 1 gets depth 1 and margin -8, site 28 depth 8 and margin 19, site
    // 29 depth 9 and margin -9. As 20 and 29 share no factor, a pair of depth and margin repeats
    // only after 580 sites, more than a mouth has, so a value typed at the wrong site shows up.
    int n = 0;
    for (const int fdi : TOOTH_CODES) {
        if (wanted.tooth(fdi).missing || fdi == 25)
            continue;  // 25 left empty: Space at each of its stops
        for (SiteValues& site : wanted.tooth(fdi).sites) {
            ++n;
            site.pd = n % 20;
            site.rec = n % 29 - 9;
            site.bop = n % 2 == 0;
            site.sup = n % 7 == 0;
            site.plq = n % 5 == 0;
        }
    }
    for (const PathChoice choice : {PER_SIDE, DEPTHS_ONLY, TWO_PASSES}) {
        SCOPED_TRACE(passes_code(choice.passes));
        Exam expected = wanted;
        // This path has no margin stops, so no key could type a margin; the flags stay expected,
        // since they can be typed after a depth.
        if (choice.passes == Passes::depths_only)
            for (Tooth& tooth : expected.teeth)
                for (SiteValues& site : tooth.sites)
                    site.rec.reset();
        // The expected exam has the same missing teeth as the one typed into, so both yield the
        // same stops and the keys stay in step with the cursor.
        const std::vector<Stop> path = entry_path(expected, choice);
        std::string keys;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const Stop& stop = path[i];
            const SiteValues& site = expected.tooth(stop.tooth).sites[site_index(stop.site)];
            const std::optional<int> value = stop.field == Field::pd ? site.pd : site.rec;
            // Each value takes at most two keys: 14 becomes "+4", and -3 becomes "-3", where the
            // minus sign of the number is itself the minus key. Values outside -9 to 19 would need
            // a second digit, which would be typed at the next stop.
            if (!value)
                keys += ' ';
            else if (*value >= 10)
                keys += "+" + std::to_string(*value - 10);
            else
                keys += std::to_string(*value);
            // Flags once the site's last stop is typed.
            bool last = true;
            // Looks for a later stop at the same site. With margins per side, a depth is followed
            // by its site's margin three stops on, so the flags wait for that one. Typed at both
            // stops, they would be switched on and then off again, as B, S and P toggle.
            for (std::size_t j = i + 1; j < path.size(); ++j)
                last = last && !(path[j].tooth == stop.tooth && path[j].site == stop.site);
            // The flag keys go straight after the value because they mark the site typed last,
            // although the cursor has already moved on.
            if (last)
                keys += std::string(site.bop ? "B" : "") + (site.sup ? "S" : "") +
                        (site.plq ? "P" : "");
        }
        // Starts with no values at all, and the entry is never told of the exam, so the whole path
        // rests on what the entry itself remembers.
        const Typed typed = type(with_missing({18, 38}), choice, {}, keys, false);
        // Reports each differing value by name, so a failure shows which sites went wrong and not
        // merely that the exams differ.
        for (const ValueKey& key : differing_keys(typed.exam, expected))
            ADD_FAILURE() << "differs at " << key_text(key);
        // The last value has no next stop, so the cursor stays on the final one instead of running
        // off the path.
        EXPECT_EQ(typed.cursor, path.back());
    }
}

TEST(PerioEntry, FinishedExamTakesNoKeys) {
    Exam exam;
    // Set before the entry is made, so the entry knows it from its first key on.
    exam.finished = true;
    Entry entry(exam, PER_SIDE, ToothNumbering::fdi);
    // The string holds every kind of key that key_of knows, so even arrows, which change no value,
    // have to be refused.
    for (const char c : std::string("3+2-BSP <lrudMIEX")) {
        const KeyOutcome outcome = entry.press(key_of(c));
        EXPECT_FALSE(outcome.handled) << c;
        EXPECT_TRUE(outcome.set.empty()) << c;
    }
    // The first stop still, which shows that none of the four arrows moved the cursor.
    EXPECT_EQ(entry.cursor(), (Stop{18, Site::DB, Field::pd}));
}

TEST(PerioEntry, EditorState) {
    Entry entry(Exam{}, PER_SIDE, ToothNumbering::fdi);
    EXPECT_EQ(entry.editor_tooth(), std::nullopt);
    const KeyOutcome opened = entry.press(key_of('E'));
    // Opening speaks the first field along with its value, and a mobility nobody has entered is
    // read as 0.
    EXPECT_EQ(opened.spoken, "Tooth 18 editor: mobility 0");
    EXPECT_EQ(entry.editor_tooth(), 18);
    EXPECT_EQ(entry.editor_field(), (ValueKey{18, Field::mobility, 0}));
    entry.press(key_of('d'));
    // Index 0 is the first of the tooth's own furcations, which for 18 is the buccal one.
    EXPECT_EQ(entry.editor_field(), (ValueKey{18, Field::furcation, 0}));
    entry.press(key_of('X'));
    EXPECT_EQ(entry.editor_tooth(), std::nullopt);
    EXPECT_EQ(entry.editor_field(), std::nullopt);
    // A sign waits for the next key only: the 1 that follows uses it up and sets a depth of 11.
    entry.press(key_of('+'));
    EXPECT_EQ(entry.pending_sign(), Key::plus);
    entry.press(key_of('1'));
    EXPECT_EQ(entry.pending_sign(), std::nullopt);
    // The cursor is on 18 B by now, but the site typed last is still 18 DB, and that is the one a
    // flag key would mark.
    EXPECT_EQ(entry.last_typed(), std::make_pair(18, Site::DB));
}

TEST(PerioEntry, ExamChangedElsewhere) {
    Exam exam;
    Entry entry(exam, PER_SIDE, ToothNumbering::fdi);
    entry.put_cursor(16, Site::B, Field::rec);
    // Another workstation marks the cursor's tooth missing.
    exam.tooth(16).missing = true;
    entry.exam_changed(exam);
    // The cursor leaves the missing tooth for the first stop of the next one on the path. It was
    // on a margin, but 15 has nothing typed yet and so starts at its depths.
    EXPECT_EQ(entry.cursor(), (Stop{15, Site::DB, Field::pd}));
    // A tooth elsewhere changes nothing of the cursor.
    exam.tooth(28).missing = true;
    entry.exam_changed(exam);
    EXPECT_EQ(entry.cursor(), (Stop{15, Site::DB, Field::pd}));
    // Passes without margins take the cursor to its site's depth.
    entry.put_cursor(15, Site::MB, Field::rec);
    // The site is kept and only the field changes, so the user does not lose the place when
    // switching passes.
    entry.set_choice(DEPTHS_ONLY);
    EXPECT_EQ(entry.cursor(), (Stop{15, Site::MB, Field::pd}));
    // Taking the front needs a set that is not empty, which a digit on a present tooth gives.
    EXPECT_EQ(entry.press(key_of('4')).set.front().first, site_key(15, Site::MB, Field::pd));
    // MB is the last facial site of 15, and without margins to go back for, the path moves on to
    // 14.
    EXPECT_EQ(entry.cursor(), (Stop{14, Site::DB, Field::pd}));
}

TEST(PerioEntry, SiteSpeech) {
    Exam exam;
    SiteValues& site = exam.tooth(16).sites[site_index(Site::DB)];
    site.pd = 5;
    site.rec = 1;
    site.bop = true;
    // The values go in by position: depth, margin, bleeding, suppuration, plaque. Reordering the
    // members of SiteValues would swap the flags here without a compile error.
    exam.tooth(36).sites[site_index(Site::L)] = SiteValues{4, -2, false, true, true};
    exam.tooth(44).missing = true;
    // Values not entered and flags not set are left out of the speech, so an empty site is named
    // and nothing more. The oral side is called palatal in the upper jaw and lingual in the lower.
    // A missing tooth is announced as such in place of any values.
    const struct {
        ToothNumbering numbering;
        int fdi;
        Site site;
        const char* spoken;
    } cases[] = {
        {ToothNumbering::fdi, 16, Site::DB, "16 distobuccal, depth 5, margin 1, bleeding"},
        {ToothNumbering::universal, 16, Site::DB, "3 distobuccal, depth 5, margin 1, bleeding"},
        {ToothNumbering::palmer, 16, Site::DB, "UR6 distobuccal, depth 5, margin 1, bleeding"},
        {ToothNumbering::fdi, 16, Site::DL, "16 distopalatal"},
        {ToothNumbering::fdi, 36, Site::L, "36 lingual, depth 4, margin -2, suppuration, plaque"},
        {ToothNumbering::fdi, 44, Site::MB, "44 mesiobuccal, tooth missing"},
    };
    for (const auto& c : cases) {
        Entry entry(exam, PER_SIDE, c.numbering);
        EXPECT_EQ(entry.site_speech(c.fdi, c.site), c.spoken);
    }
    Entry entry(exam, PER_SIDE, ToothNumbering::fdi);
    // Changes only how teeth are spoken: the cursor is still placed by FDI code, so 16 goes in and
    // "3" comes out.
    entry.set_numbering(ToothNumbering::universal);
    entry.put_cursor(16, Site::DB);
    // The reply gives the value just set and then the next stop, here 16 B, which has no values to
    // read out.
    EXPECT_EQ(entry.press(key_of('6')).spoken, "depth 6. 3 buccal");
}

}  // namespace
}  // namespace quorvel::perio
