/*
 * Turns key presses into moves over the chart's items and keeps the keyboard's grip on one item
 * until the pointer really moves. canvas_key_of reduces a Qt key to a CanvasKey, and keyboard_move
 * applies it to the current item by finding that item's row and column in keyboard_rows. The rows
 * are sorted by the centres the layout computes, so left and right follow the screen in either
 * view. The current item is handed in by the caller; KeyboardHold is where it can be kept between
 * events.
 */
#include "canvas/keyboard.h"

#include <algorithm>
#include <cmath>

#include "canvas/layout.h"
#include "model/items.h"

namespace quorvel {

namespace {

constexpr int UPPER_TEETH_ROW = 1;

// The key must parse, as the result is dereferenced as it comes. The callers keep to this by
// passing keys that item_key made or that place_of has found.
double center_x(const std::string& key, ChartView view) {
    return item_center(*parse_item_key(key), view).x;
}

KeyboardRow row_of(Arch arch, ItemKind kind, ChartView view) {
    KeyboardRow row;
    // The count must fill the 16 slots of the row exactly: a higher one would write past the
    // array, a lower one would leave empty keys for the sort to parse.
    for (int position = 1; position <= arch_count(arch); ++position) {
        row[position - 1] = item_key({arch, kind, position});
    }
    // Screen order comes from the layout itself: in the standard view the lower
    // arch runs right to left.
    std::stable_sort(row.begin(), row.end(), [view](const std::string& a, const std::string& b) {
        return center_x(a, view) < center_x(b, view);
    });
    return row;
}

struct Place {
    int row = 0;
    int column = 0;
};

std::optional<Place> place_of(const std::string& key, ChartView view) {
    const auto& rows = keyboard_rows(view);
    for (int r = 0; r < KEYBOARD_ROW_COUNT; ++r) {
        const auto found = std::find(rows[r].begin(), rows[r].end(), key);
        if (found != rows[r].end()) {
            return Place{r, static_cast<int>(found - rows[r].begin())};
        }
    }
    // keyboard_move treats a key found in no row as if there were no item.
    return std::nullopt;
}

// The item of the row whose centre lies nearest in x; the left one of a tie.
int nearest_column(const KeyboardRow& row, double x, ChartView view) {
    int best = 0;
    for (int c = 1; c < static_cast<int>(row.size()); ++c) {
        if (std::abs(center_x(row[c], view) - x) < std::abs(center_x(row[best], view) - x)) {
            best = c;
        }
    }
    return best;
}

}  // namespace

// Qt marks numeric pad keys with KeypadModifier, so masking it out lets the pad's Enter and arrows
// work like the others.
std::optional<CanvasKey> canvas_key_of(int qt_key, Qt::KeyboardModifiers modifiers) {
    // Shift is let through as well: it changes nothing on the chart.
    if ((modifiers & ~(Qt::KeypadModifier | Qt::ShiftModifier)) != Qt::NoModifier) {
        return std::nullopt;
    }
    switch (qt_key) {
        case Qt::Key_Left:
            return CanvasKey::left;
        case Qt::Key_Right:
            return CanvasKey::right;
        case Qt::Key_Up:
            return CanvasKey::up;
        case Qt::Key_Down:
            return CanvasKey::down;
        case Qt::Key_Home:
            return CanvasKey::home;
        case Qt::Key_End:
            return CanvasKey::end;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            return CanvasKey::activate;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            return CanvasKey::remove;
        case Qt::Key_Escape:
            return CanvasKey::leave;
        default:
            return std::nullopt;
    }
}

const std::array<KeyboardRow, KEYBOARD_ROW_COUNT>& keyboard_rows(ChartView view) {
    const auto rows_of = [](ChartView v) {
        return std::array<KeyboardRow, KEYBOARD_ROW_COUNT>{
            row_of(Arch::upper, ItemKind::space, v),
            row_of(Arch::upper, ItemKind::tooth, v),
            row_of(Arch::lower, ItemKind::tooth, v),
            row_of(Arch::lower, ItemKind::space, v),
        };
    };
    // Both tables are built on the first call, whichever view it asks for, and live until the
    // program ends, so the returned reference stays valid.
    static const std::array<KeyboardRow, KEYBOARD_ROW_COUNT> standard =
        rows_of(ChartView::standard);
    static const std::array<KeyboardRow, KEYBOARD_ROW_COUNT> dentist = rows_of(ChartView::dentist);
    return view == ChartView::dentist ? dentist : standard;
}

std::string keyboard_move(const std::optional<std::string>& from, CanvasKey key, ChartView view) {
    const auto& rows = keyboard_rows(view);
    const std::optional<Place> at = from ? place_of(*from, view) : std::nullopt;
    if (!at) {
        const KeyboardRow& teeth = rows[UPPER_TEETH_ROW];
        if (key == CanvasKey::end) {
            return teeth.back();
        }
        // Upper position 1 is the row's left end, so Home needs no case of its own.
        return item_key({Arch::upper, ItemKind::tooth, 1});
    }
    const KeyboardRow& row = rows[at->row];
    const int last = static_cast<int>(row.size()) - 1;
    switch (key) {
        case CanvasKey::left:
            return row[std::max(at->column - 1, 0)];
        case CanvasKey::right:
            return row[std::min(at->column + 1, last)];
        case CanvasKey::home:
            return row.front();
        case CanvasKey::end:
            return row.back();
        case CanvasKey::up:
        case CanvasKey::down: {
            // Up from row 0 gives -1, clamped to 0, and the equal row then returns the item
            // unchanged. Down from upper tooth 1 in the standard view goes from row 1 to row 2 and
            // lands on lower tooth 16, whose centre also lies at x of about 150.
            const int to =
                std::clamp(at->row + (key == CanvasKey::up ? -1 : 1), 0, KEYBOARD_ROW_COUNT - 1);
            if (to == at->row) {
                return *from;
            }
            return rows[to][nearest_column(rows[to], center_x(*from, view), view)];
        }
        // Activate, remove and leave are not moves, so the item stays.
        default:
            return *from;
    }
}

void KeyboardHold::take(const std::string& item_key, QPoint pointer) {
    item_ = item_key;
    pointer_ = pointer;
}

void KeyboardHold::release() {
    // pointer_ may keep its old value, as it is compared only while an item is held.
    item_.reset();
}

bool KeyboardHold::pointer_moved(QPoint pointer) {
    // With the hold taken at (300, 200), an event at (300, 200) returns false and keeps it. One at
    // (301, 200) ends it and returns true, and so does each later event until take() is called
    // again.
    if (item_ && pointer == pointer_) {
        return false;
    }
    item_.reset();
    return true;
}

}  // namespace quorvel
