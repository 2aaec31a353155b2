/*
 * Checks keyboard use of a dental chart: which item each key moves to, how Qt key codes become
 * canvas keys, when a keyboard selection yields to the mouse, and what text a screen reader gets
 * for an item. Items are handled as string keys such as "upper_tooth_1", and the expected rows are
 * built with the same `item_key` that the code under test can parse back. The movement tests lean
 * on the row table from `keyboard_rows`, so that table is first checked against independently
 * built rows and against the x positions of the layout. Later tests then use literal keys to pin
 * the results down without the table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "canvas/chart_access.h"
#include "canvas/keyboard.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "records.h"

namespace quorvel {
namespace {

using test_support::make_map;
using test_support::space;
using test_support::tooth;

std::string key_of(Arch arch, ItemKind kind, int position) {
    return item_key({arch, kind, position});
}

// Positions in screen order, left to right.
KeyboardRow row_of(Arch arch, ItemKind kind, bool descending) {
    // Ascending gives positions 1 to 16; descending gives 16 - i, so index 0 holds position 16 and
    // index 15 holds position 1.
    KeyboardRow row;
    for (int i = 0; i < 16; ++i) {
        row[i] = key_of(arch, kind, descending ? 16 - i : i + 1);
    }
    return row;
}

TEST(KeyboardRows, FourRowsTopToBottomEachLeftToRightOnTheScreen) {
    const auto& rows = keyboard_rows();
    EXPECT_EQ(rows[0], row_of(Arch::upper, ItemKind::space, false));
    EXPECT_EQ(rows[1], row_of(Arch::upper, ItemKind::tooth, false));
    EXPECT_EQ(rows[2], row_of(Arch::lower, ItemKind::tooth, true));
    EXPECT_EQ(rows[3], row_of(Arch::lower, ItemKind::space, true));
    // Ties the row order to the drawn layout: the comparison is strict, so two neighbours sharing
    // an x would fail as well as a swapped pair. The parse result is dereferenced unchecked, so
    // every key in the rows must be parseable.
    for (const KeyboardRow& row : rows) {
        for (std::size_t i = 1; i < row.size(); ++i) {
            EXPECT_LT(item_center(*parse_item_key(row[i - 1])).x,
                      item_center(*parse_item_key(row[i])).x)
                << row[i];
        }
    }
}

TEST(KeyboardMove, RightAndLeftWalkEveryRowInScreenOrderAndStopAtItsEnds) {
    for (const KeyboardRow& row : keyboard_rows()) {
        std::vector<std::string> right{row.front()};
        // One press more than the 15 needed to cross a row of 16, so the list ends up with 17
        // entries and the last press tests the stop at the edge.
        for (int i = 0; i < 16; ++i) {
            right.push_back(keyboard_move(right.back(), CanvasKey::right));
        }
        std::vector<std::string> expected(row.begin(), row.end());
        expected.push_back(row.back());  // the last press stays at the right end
        EXPECT_EQ(right, expected);

        std::vector<std::string> left{row.back()};
        for (int i = 0; i < 16; ++i) {
            left.push_back(keyboard_move(left.back(), CanvasKey::left));
        }
        // Replaces the 17 entries of the rightward walk with the reversed row, before the repeated
        // left end is added again.
        expected.assign(row.rbegin(), row.rend());
        expected.push_back(row.front());
        EXPECT_EQ(left, expected);
    }
}

TEST(KeyboardMove, HomeAndEndGoToTheEndsOfTheRow) {
    for (const KeyboardRow& row : keyboard_rows()) {
        // Both ends and one inner item: from an end, the key pointing at that end must leave the
        // item where it is.
        for (const std::string& from : {row[0], row[7], row[15]}) {
            EXPECT_EQ(keyboard_move(from, CanvasKey::home), row.front()) << from;
            EXPECT_EQ(keyboard_move(from, CanvasKey::end), row.back()) << from;
        }
    }
}

TEST(KeyboardMove, UpAndDownKeepTheColumnOnTheScreen) {
    // The arcs share their x positions, so every column lines up in all four rows.
    const auto& rows = keyboard_rows();
    for (int r = 0; r < KEYBOARD_ROW_COUNT; ++r) {
        for (int c = 0; c < 16; ++c) {
            const std::string& from = rows[r][c];
            // The row index is clamped instead of wrapping: Down from row 3 and Up from row 0
            // return the starting key.
            EXPECT_EQ(keyboard_move(from, CanvasKey::down), rows[r < 3 ? r + 1 : r][c]) << from;
            EXPECT_EQ(keyboard_move(from, CanvasKey::up), rows[r > 0 ? r - 1 : r][c]) << from;
        }
    }
    // The loop above takes its expectations from the row table; these literal keys do not. In this
    // view the lower arch runs backwards, so the positions in one column add up to 17: upper 8
    // sits over lower 9.
    const struct {
        const char* from;
        CanvasKey key;
        const char* to;
    } cases[] = {
        {"upper_tooth_1", CanvasKey::down, "lower_tooth_16"},  // both at the left end
        {"upper_tooth_8", CanvasKey::down, "lower_tooth_9"},
        {"lower_tooth_1", CanvasKey::up, "upper_tooth_16"},
        {"upper_tooth_3", CanvasKey::up, "upper_space_3"},
        {"lower_tooth_3", CanvasKey::down, "lower_space_3"},
        {"upper_space_4", CanvasKey::up, "upper_space_4"},  // top row: stays
        {"lower_space_4", CanvasKey::down, "lower_space_4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyboard_move(std::string(c.from), c.key), c.to) << c.from;
    }
}

TEST(KeyboardMove, TheDentistsViewWalksTheLowerArchFromPosition1AtTheLeft) {
    const auto& rows = keyboard_rows(ChartView::dentist);
    EXPECT_EQ(rows[0], row_of(Arch::upper, ItemKind::space, false));
    EXPECT_EQ(rows[1], row_of(Arch::upper, ItemKind::tooth, false));
    EXPECT_EQ(rows[2], row_of(Arch::lower, ItemKind::tooth, false));
    EXPECT_EQ(rows[3], row_of(Arch::lower, ItemKind::space, false));
    // With both arches ascending, Up and Down between them keep the position number. The standard
    // entries repeat a start and key to show that the view alone changes the result: Right from
    // lower tooth 5 gives 6 here but 4 there.
    const struct {
        ChartView view;
        const char* from;
        CanvasKey key;
        const char* to;
    } cases[] = {
        {ChartView::dentist, "upper_tooth_1", CanvasKey::down, "lower_tooth_1"},
        {ChartView::standard, "upper_tooth_1", CanvasKey::down, "lower_tooth_16"},
        {ChartView::dentist, "upper_tooth_8", CanvasKey::down, "lower_tooth_8"},
        {ChartView::dentist, "lower_tooth_16", CanvasKey::up, "upper_tooth_16"},
        {ChartView::dentist, "lower_tooth_5", CanvasKey::right, "lower_tooth_6"},
        {ChartView::standard, "lower_tooth_5", CanvasKey::right, "lower_tooth_4"},
        {ChartView::dentist, "lower_space_5", CanvasKey::home, "lower_space_1"},
        {ChartView::dentist, "lower_space_5", CanvasKey::end, "lower_space_16"},
        {ChartView::dentist, "lower_tooth_1", CanvasKey::left, "lower_tooth_1"},
        {ChartView::dentist, "lower_tooth_3", CanvasKey::down, "lower_space_3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyboard_move(std::string(c.from), c.key, c.view), c.to)
            << c.from << (c.view == ChartView::dentist ? " dentist" : " standard");
    }
    // The upper arch is the same in both views, and so is the start.
    EXPECT_EQ(keyboard_move(std::nullopt, CanvasKey::end, ChartView::dentist), "upper_tooth_16");
}

TEST(KeyboardMove, WithoutAnItemTheFirstKeyPicksUpperTooth1) {
    // With no current item the direction is ignored, so even Left and Up land on the first tooth;
    // End is the one exception, checked below.
    for (CanvasKey key :
         {CanvasKey::left, CanvasKey::right, CanvasKey::up, CanvasKey::down, CanvasKey::home}) {
        EXPECT_EQ(keyboard_move(std::nullopt, key), "upper_tooth_1");
    }
    EXPECT_EQ(keyboard_move(std::nullopt, CanvasKey::end), "upper_tooth_16");
    // An unknown key counts as no current item, so the result is the starting tooth and not its
    // neighbour.
    EXPECT_EQ(keyboard_move(std::string("no_such_item"), CanvasKey::right), "upper_tooth_1");
}

// Shift and the keypad flag do not change the mapping, while Ctrl or Alt turns even an arrow or
// Return into no canvas key. An empty result also covers plain keys the chart has no use for, such
// as Tab.
TEST(CanvasKeyOf, MapsTheChartKeysAndLeavesShortcutsAlone) {
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<CanvasKey> expected;
    } cases[] = {
        {Qt::Key_Left, Qt::NoModifier, CanvasKey::left},
        {Qt::Key_Right, Qt::NoModifier, CanvasKey::right},
        {Qt::Key_Up, Qt::KeypadModifier, CanvasKey::up},
        {Qt::Key_Down, Qt::NoModifier, CanvasKey::down},
        {Qt::Key_Home, Qt::NoModifier, CanvasKey::home},
        {Qt::Key_End, Qt::NoModifier, CanvasKey::end},
        {Qt::Key_Return, Qt::NoModifier, CanvasKey::activate},
        {Qt::Key_Enter, Qt::KeypadModifier, CanvasKey::activate},
        {Qt::Key_Space, Qt::NoModifier, CanvasKey::activate},
        {Qt::Key_Delete, Qt::NoModifier, CanvasKey::remove},
        {Qt::Key_Backspace, Qt::NoModifier, CanvasKey::remove},
        {Qt::Key_Escape, Qt::NoModifier, CanvasKey::leave},
        {Qt::Key_Right, Qt::ShiftModifier, CanvasKey::right},
        {Qt::Key_Right, Qt::ControlModifier, std::nullopt},
        {Qt::Key_Return, Qt::AltModifier, std::nullopt},
        {Qt::Key_1, Qt::ControlModifier, std::nullopt},
        {Qt::Key_Tab, Qt::NoModifier, std::nullopt},
        {Qt::Key_A, Qt::NoModifier, std::nullopt},
    };
    for (const auto& c : cases) {
        // Hex makes a failing code easy to match with the Qt::Key constants, which Qt defines in
        // hex.
        EXPECT_EQ(canvas_key_of(c.key, c.modifiers), c.expected) << std::hex << c.key;
    }
}

// `pointer_moved` answers whether an event may act for the pointer. While a hold exists, an event
// at the position given to `take` is refused; one at another position ends the hold and is
// accepted.
TEST(KeyboardHold, KeepsTheItemAgainstEventsWhereThePointerRestedOnly) {
    KeyboardHold hold;
    EXPECT_TRUE(hold.pointer_moved(QPoint(10, 10)));  // no hold: every event is the pointer's
    hold.take("upper_tooth_4", QPoint(300, 200));
    EXPECT_FALSE(hold.pointer_moved(QPoint(300, 200)));
    // Repeated on purpose: refusing an event must not use up the hold.
    EXPECT_FALSE(hold.pointer_moved(QPoint(300, 200)));
    EXPECT_EQ(hold.item(), "upper_tooth_4");
    // A single pixel of movement is enough, and it clears the held item too.
    EXPECT_TRUE(hold.pointer_moved(QPoint(301, 200)));
    EXPECT_FALSE(hold.item());
    EXPECT_TRUE(hold.pointer_moved(QPoint(300, 200)));  // taken back for good

    // After `release`, even the resting position is accepted, so a hold can end without any
    // pointer movement.
    hold.take("lower_space_2", QPoint(5, 5));
    hold.release();
    EXPECT_TRUE(hold.pointer_moved(QPoint(5, 5)));
}

TEST(ReaderText, NameIsTheLabelAndTheMarking) {
    // The four flags are read out in order as Wobbly, Filled, Cavity, Painful / Sensitive, so
    // {false, true, true, false} yields "Filled, Cavity". The notes are set to show that the name
    // leaves them out. The table below stores pointers to these objects, so they must outlive it.
    const Annotation all_flags = tooth("not_yet_erupted", {true, true, true, true}, "x");
    const Annotation filled_cavity = tooth("permanent", {false, true, true, false}, "a note");
    const Annotation fulfilled = space("fulfilled");
    const struct {
        const char* label;
        const Annotation* annotation;
        const char* name;
    } cases[] = {
        {"UG4", nullptr, "UG4, not marked"},
        {"U3", &filled_cavity, "U3, Permanent, Filled, Cavity"},
        {"L5", &all_flags, "L5, Not Yet Erupted, Wobbly, Filled, Cavity, Painful / Sensitive"},
        {"LG12", &fulfilled, "LG12, Fulfilled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item_reader_name(c.label, c.annotation), c.name);
    }
}

TEST(ReaderText, DescriptionIsTheTooltipText) {
    // Only one tooth is in the map, so the gum space looked up below has no entry and is described
    // as unmarked.
    const AnnotationMap map = make_map(
        {{"lower_tooth_4", tooth("milk", {true, false, false, false}, "loose since May")}});
    // Only the flag that is set gets a line, and both FDI numbers are listed although the status
    // is milk. Position 4 maps to 45 because positions start at the back molar, number 8 in FDI:
    // 48, 47, 46, 45.
    EXPECT_EQ(item_reader_description("lower_tooth_4", map),
              "L4\nStatus: Milk\nWobbly\nNote: loose since May\n"
              "FDI permanent: 45 - Lower right second premolar\n"
              "FDI milk: 85 - Lower right primary second molar");
    EXPECT_EQ(item_reader_description("upper_space_2", map),
              "UG2\nStatus: Unmarked\nGum space above permanent tooth 17");
}

}  // namespace
}  // namespace quorvel
