#pragma once

#include <QPoint>
#include <Qt>
#include <array>
#include <optional>
#include <string>

#include "canvas/layout.h"

namespace quorvel {

// What a key does on the chart while the canvas has the focus.
enum class CanvasKey {
    left,      // neighbour to the left in the same row
    right,     // neighbour to the right
    up,        // the row above, nearest item in x
    down,      // the row below
    home,      // the row's left end
    end,       // the row's right end
    activate,  // as a left click on the item (Enter, Space)
    remove,    // as a right click (Delete, Backspace)
    leave,     // as the pointer leaving the canvas (Escape)
};

// The canvas key of a key press; none for keys the chart leaves to others, among
// them every key held with Ctrl, Alt or Meta, so that shortcuts reach their owners.
std::optional<CanvasKey> canvas_key_of(int qt_key, Qt::KeyboardModifiers modifiers);

inline constexpr int KEYBOARD_ROW_COUNT = 4;
using KeyboardRow = std::array<std::string, 16>;

// The items in four rows, top to bottom: upper gum spaces, upper teeth, lower
// teeth, lower gum spaces; each row in screen order, left to right, as the view
// places them (upper position 1 at the left end, and lower position 16 in the
// standard view, lower position 1 in the dentist's).
const std::array<KeyboardRow, KEYBOARD_ROW_COUNT>& keyboard_rows(
    ChartView view = ChartView::standard);

// The keyboard item after a move key in the view. Without an item, Home and End go
// to the ends of the upper teeth and every other move picks upper tooth 1. A move
// past a row's end or beyond the top or the bottom row stays where it is.
std::string keyboard_move(const std::optional<std::string>& from, CanvasKey key,
                          ChartView view = ChartView::standard);

// The keyboard's hold on the hovered item. A key takes it, noting where the
// pointer rests; the pointer takes the item back by moving. Events at the place
// where the pointer rested are the ones Qt makes up itself when a window opens or
// closes over the canvas, and leave the hold as it is.
class KeyboardHold {
  public:
    void take(const std::string& item_key, QPoint pointer);
    void release();
    const std::optional<std::string>& item() const { return item_; }

    // Whether a pointer event at `pointer` (screen pixels) is the pointer's own
    // motion; such an event ends the hold.
    bool pointer_moved(QPoint pointer);

  private:
    std::optional<std::string> item_;
    QPoint pointer_;
};

}  // namespace quorvel
