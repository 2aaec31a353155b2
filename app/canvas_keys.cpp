// The chart by keyboard: the keys on the canvas, the shortcuts of the panel's
// actions, and what screen readers are told of the panel and the chart.
#include <QAbstractButton>
#include <QCursor>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <vector>

#include "app/keyboard_help.h"
#include "app/quorvel_app.h"
#include "canvas/chart_access.h"
#include "canvas/chart_scene.h"

namespace quorvel {

namespace {

struct ButtonKeys {
    const char* text;
    const char* keys;
};

const ButtonKeys ACTION_KEYS[] = {
    {"Load", LOAD_KEYS},
    {"View History", HISTORY_KEYS},
    {"Import JSON", IMPORT_JSON_KEYS},
    {"Export JSON", EXPORT_JSON_KEYS},
};

// A shortcut of the window that clicks the button, as the mouse does: a button's
// own shortcut would take the focus to a choice and away from the chart. The text
// stays as it is; the tooltip tells the shortcut.
void give_shortcut(QWidget* window, QAbstractButton* button, const char* keys) {
    const QKeySequence sequence(QString::fromUtf8(keys));
    auto* shortcut = new QShortcut(sequence, window);
    QObject::connect(shortcut, &QShortcut::activated, button, &QAbstractButton::click);
    button->setToolTip(button->text() + " (" + sequence.toString(QKeySequence::NativeText) + ")");
}

// Every shortcut of the window and of the menus. The chart-name entry would take
// some of them as its own editing keys (Ctrl+E is "end of line" on X11).
const char* const PROGRAM_SHORTCUTS[] = {
    TOOTH_MODE_KEYS,  SPACE_MODE_KEYS, LOAD_KEYS,  HISTORY_KEYS, IMPORT_JSON_KEYS,
    EXPORT_JSON_KEYS, EXPORT_PDF_KEYS, PRINT_KEYS, QUIT_KEYS,
};

// Lets the program's shortcuts past the widget it watches; every other key stays
// the widget's.
class ShortcutsFirst : public QObject {
  public:
    explicit ShortcutsFirst(QObject* parent) : QObject(parent) {
        for (const char* keys : PROGRAM_SHORTCUTS) {
            shortcuts_.emplace_back(QString::fromUtf8(keys));
        }
    }

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride) {
            return false;
        }
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        for (const QKeySequence& shortcut : shortcuts_) {
            if (pressed.matches(shortcut) == QKeySequence::ExactMatch) {
                // Not taken as an override: the shortcut map gives it to the command.
                event->ignore();
                return true;
            }
        }
        return false;
    }

  private:
    std::vector<QKeySequence> shortcuts_;
};

bool is_move(CanvasKey key) {
    return key != CanvasKey::activate && key != CanvasKey::remove && key != CanvasKey::leave;
}

}  // namespace

void QuorvelApp::_build_keys() {
    QWidget* panel = session_name_entry->parentWidget();
    for (QPushButton* button : panel->findChildren<QPushButton*>()) {
        for (const ButtonKeys& action : ACTION_KEYS) {
            if (button->text() == action.text) {
                give_shortcut(root, button, action.keys);
            }
        }
    }
    give_shortcut(root, tooth_mode_button, TOOTH_MODE_KEYS);
    give_shortcut(root, space_mode_button, SPACE_MODE_KEYS);
    session_name_entry->installEventFilter(new ShortcutsFirst(session_name_entry));

    // Screen readers call every control by its visible text, the entry by its heading.
    for (QAbstractButton* button : panel->findChildren<QAbstractButton*>()) {
        button->setAccessibleName(button->text());
    }
    for (QGroupBox* group : panel->findChildren<QGroupBox*>()) {
        group->setAccessibleName(group->title());
    }
    session_name_entry->setAccessibleName("Chart name");

    canvas->on_key = [this](QKeyEvent* event) {
        const std::optional<CanvasKey> key = canvas_key_of(event->key(), event->modifiers());
        if (!key) {
            return false;
        }
        guarded([&] { on_canvas_key(*key); });
        // Also after a failure's box: the next key acts on the same item.
        guarded([&] { _keep_keyboard_item(); });
        return true;
    };
    canvas->on_focus = [this](bool focus_in, Qt::FocusReason reason) {
        guarded([&] { on_canvas_focus(focus_in, reason); });
    };
    canvas->readers.annotations = [this]() -> const AnnotationMap& { return annotations; };
    canvas->readers.keyboard_item = [this] { return hovered_key; };
    canvas->readers.numbering = [this] { return tooth_numbering; };
    canvas->readers.view = [this] { return chart_view; };
    canvas->readers.guard = [this](const std::function<void()>& read) { guarded(read); };
}

void QuorvelApp::on_canvas_key(CanvasKey key) {
    if (is_move(key)) {
        _show_keyboard_item(keyboard_move(hovered_key, key, chart_view));
        return;
    }
    if (!hovered_key) {
        return;
    }
    if (key == CanvasKey::leave) {
        keyboard_hold.release();
        on_mouse_leave();
        return;
    }
    const std::string item = *hovered_key;
    _show_keyboard_item(item);
    if (key == CanvasKey::activate) {
        _left_click_item(item);
    } else {
        _right_click_item(item);
    }
}

void QuorvelApp::on_canvas_focus(bool focus_in, Qt::FocusReason reason) {
    // Going on to another control lets go of the item; a window that opens over
    // the canvas (a prompt, a box, a menu) does not.
    const bool moved_on = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                          reason == Qt::MouseFocusReason;
    if (!focus_in && moved_on && keyboard_hold.item()) {
        keyboard_hold.release();
        on_mouse_leave();
    }
    announce_chart(*canvas);
}

void QuorvelApp::_show_keyboard_item(const std::string& item_key) {
    keyboard_hold.take(item_key, QCursor::pos());
    if (hovered_key != item_key) {
        hovered_key = item_key;
        _draw_chart();
    }
    const auto found = item_geometry.find(item_key);
    if (found == item_geometry.end()) {
        hide_tooltip();
        return;
    }
    const ItemGeometry& g = found->second;
    const QPoint corner =
        canvas->viewport()->mapToGlobal(canvas->to_viewport(QPointF(g.x2, g.y2))).toPoint();
    show_tooltip(corner.x(), corner.y(), item_key);
}

void QuorvelApp::_keep_keyboard_item() {
    const std::optional<std::string> item = keyboard_hold.item();
    if (!item) {
        return;
    }
    canvas->activateWindow();
    canvas->setFocus(Qt::OtherFocusReason);
    // Shown again: the prompt's event loop may have moved the hover, and the
    // tooltip's text follows a new marking.
    _show_keyboard_item(*item);
}

}  // namespace quorvel
