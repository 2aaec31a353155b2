// The main window's contents: the control panel on the left, top to bottom, and
// the canvas on the right; and the panel's own state (mode, name entry, status
// line).
#include <QButtonGroup>
#include <QCheckBox>
#include <QColor>
#include <QCursor>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>

#include <limits>
#include <utility>

#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/chart_scene.h"
#include "model/items.h"
#include "model/statuses.h"
#include "model/text.h"

namespace quorvel {

namespace {

// The chart-name entry while it names another chart than the one shown.
const char* const NOT_SHOWN_NAME_HINT = "Not the chart shown: press Enter to use it";
const QColor NOT_SHOWN_NAME_TINT(255, 248, 220);  // cornsilk

// The panel becomes the label's parent and owns it, so a caller only has to place it in the
// column.
QLabel* heading(const char* text, QWidget* panel) {
    auto* label = new QLabel(text, panel);
    label->setFont(heading_font());
    return label;
}

// The box comes with the Column that fills it. The caller adds its rows through that Column, calls
// finish() after the last one, and then adds the box itself to the panel's own column.
std::pair<QGroupBox*, Column> option_group(const char* title, QWidget* panel) {
    auto* group = new QGroupBox(title, panel);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(0);
    return {group, Column(layout)};
}

}  // namespace

// Sets up the panel first and the canvas second, then brings the option groups in line with the
// mode. Each _build_ step stores its widgets in members that later steps and handlers use without
// a null check, so none of those may run before this has been called.
void QuorvelApp::_build_ui() {
    auto* main_frame = new QWidget(root);
    auto* main_layout = new QHBoxLayout(main_frame);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);
    root->setCentralWidget(main_frame);

    auto* panel = new QWidget(main_frame);
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(10, 10, 10, 10);
    panel_layout->setSpacing(0);
    panel_scroll = new PanelScroll(panel, main_frame);
    // Stretch 0 here against 1 for the canvas side gives spare window width to the chart and
    // leaves the panel as wide as it needs.
    main_layout->addWidget(panel_scroll, 0);
    // Built in the order of the column: the keyboard's focus follows it.
    Column column(panel_layout);
    _build_chart_name_entry(column, panel);
    _build_mode_radios(column, panel);
    _build_option_groups(column, panel);
    _build_action_buttons(column, panel);
    _build_status_line(column, panel);
    column.finish();
    // Takes up the spare height below the status line, so the rows stay together at the top in a
    // tall window.
    panel_layout->addStretch(1);

    auto* right = new QWidget(main_frame);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(10, 10, 10, 10);
    right_layout->setSpacing(0);
    main_layout->addWidget(right, 1);
    _build_canvas(right, right_layout);

    // Has to come after _build_option_groups, because it walks the buttons inside tooth_frame and
    // space_frame.
    _refresh_mode_ui();
}

// Gives the panel's command buttons one shared width, 24 characters of the button's own font plus
// 12 pixels, so they line up whatever their text.
QPushButton* QuorvelApp::_panel_button(QWidget* panel, const char* text,
                                       std::function<void()> command) {
    auto* button = new QPushButton(text, panel);
    button->setFixedWidth(chars_wide(button, 24) + 12);
    connect_command(button, std::move(command));
    return button;
}

// The entry gets its first text in the constructor, before textChanged is connected, so that text
// does not set off _refresh_name_entry. Pressing Enter and the "Use / Create Chart" button both
// lead to use_chart().
void QuorvelApp::_build_chart_name_entry(Column& column, QWidget* panel) {
    column.add(heading("Chart name", panel), 0, 0);
    session_name_entry = new QLineEdit(q(DEFAULT_CHART), panel);
    // Qt would cut a longer name at 32767 characters without a word; names are
    // kept whole, as stored and as in chart files.
    session_name_entry->setMaxLength(std::numeric_limits<int>::max());
    session_name_entry->setFixedWidth(chars_wide(session_name_entry, 26) + 8);
    _build_name_completer();
    // context_ is the receiver here, so Qt drops the connection when that object is destroyed and
    // the captured `this` is not used afterwards.
    QObject::connect(session_name_entry, &QLineEdit::textChanged, context_.get(),
                     [this] { guarded([this] { _refresh_name_entry(); }); });
    QObject::connect(session_name_entry, &QLineEdit::returnPressed, context_.get(),
                     [this] { guarded([this] { use_chart(); }); });
    column.add(session_name_entry, 0, 6);
    column.add(_panel_button(panel, "Use / Create Chart", [this] { use_chart(); }), 0, 8);
    column.add(_panel_button(panel, "Load Existing Chart", [this] { choose_chart(); }), 0, 14);
}

// The radios take their first state from selected_item_type before their commands are connected. A
// later choice writes the mode back and then switches the option groups.
void QuorvelApp::_build_mode_radios(Column& column, QWidget* panel) {
    column.add(heading("What are you marking?", panel), 0, 0);
    auto* mode_group = new QButtonGroup(panel);
    tooth_mode_button = new QRadioButton("Tooth", panel);
    space_mode_button = new QRadioButton("Gum space", panel);
    mode_group->addButton(tooth_mode_button);
    mode_group->addButton(space_mode_button);
    tooth_mode_button->setChecked(selected_item_type == TOOTH);
    space_mode_button->setChecked(selected_item_type == SPACE);
    // The mode is captured as a bare pointer, so it must point to text that outlives the buttons,
    // as the TOOTH and SPACE constants do.
    const auto mode_command = [this](const char* mode) {
        return [this, mode] {
            selected_item_type = mode;
            _refresh_mode_ui();
        };
    };
    connect_command(tooth_mode_button, mode_command(TOOTH));
    connect_command(space_mode_button, mode_command(SPACE));
    column.add(tooth_mode_button, 0, 0);
    column.add(space_mode_button, 0, 0);
}

// Adds one row for each status and ties its radio button to `target`. The commands keep a
// reference to `target`, so it must outlive the buttons; the callers pass the app's own selected
// statuses. `buttons` is appended to in the order of `statuses`, so an index fits both lists if it
// was empty before.
void QuorvelApp::_add_status_rows(QGroupBox* frame, Column& rows,
                                  const std::vector<std::string>& statuses, std::string& target,
                                  std::vector<QRadioButton*>& buttons) {
    // Each radio button sits in a row widget of its own, and Qt makes radio buttons exclusive by
    // themselves only among siblings. Without this group several statuses could be checked at
    // once.
    auto* group = new QButtonGroup(frame);
    // A row: the status's colour swatch, then the radio button choosing it.
    for (const std::string& status : statuses) {
        auto* row = new QWidget(frame);
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(6);
        row_layout->addWidget(make_swatch(row, status_color(status)));
        auto* radio = new QRadioButton(q(status_display_name(status)), row);
        // If `target` holds none of the statuses, no button starts out checked.
        radio->setChecked(status == target);
        group->addButton(radio);
        // The status is copied into the command, while the target is held by reference so that the
        // choice reaches the app's member.
        connect_command(radio, [&target, status] { target = status; });
        row_layout->addWidget(radio);
        row_layout->addStretch(1);
        rows.add(row, 1, 1, true);
        buttons.push_back(radio);
    }
}

// Fills both groups whatever the mode is; which of them can be used is decided later by
// _refresh_mode_ui.
void QuorvelApp::_build_option_groups(Column& column, QWidget* panel) {
    auto [tooth_group, tooth_rows] = option_group("Tooth options", panel);
    tooth_frame = tooth_group;
    _add_status_rows(tooth_frame, tooth_rows, TOOTH_STATUSES, selected_tooth_status,
                     tooth_status_buttons);
    // Matched to CONDITION_FLAGS by position: it needs one entry for each flag, in the same order,
    // or a box would change another condition's variable.
    bool* const flag_vars[] = {&wobbly_var, &filled_var, &cavity_var, &painful_var};
    for (std::size_t i = 0; i < CONDITION_FLAGS.size(); ++i) {
        auto* box = new QCheckBox(CONDITION_FLAGS[i].check_box_text, tooth_frame);
        bool* var = flag_vars[i];
        box->setChecked(*var);
        // The box is set from the variable before this is connected. After that toggled also fires
        // when code changes the check, so the variable follows the box in that case too.
        QObject::connect(box, &QCheckBox::toggled, context_.get(),
                         [var](bool checked) { *var = checked; });
        tooth_rows.add(box, i == 0 ? 6 : 0, 0);
        flag_boxes.push_back(box);
    }
    tooth_rows.finish();
    column.add(tooth_frame, 12, 8, true);

    auto [space_group, space_rows] = option_group("Gum space options", panel);
    space_frame = space_group;
    _add_status_rows(space_frame, space_rows, SPACE_STATUSES, selected_space_status,
                     space_status_buttons);
    space_rows.finish();
    column.add(space_frame, 8, 12, true);
}

// A change of mode leaves these buttons alone, since it reaches only the choices inside the two
// option groups.
void QuorvelApp::_build_action_buttons(Column& column, QWidget* panel) {
    column.add(heading("Actions", panel), 0, 0);
    column.add(_panel_button(panel, "Load", [this] { load_annotations(); }), 3, 3);
    column.add(_panel_button(panel, "View History", [this] { show_history_window(); }), 3, 3);
    column.add(_panel_button(panel, "Import JSON", [this] { import_json(); }), 3, 3);
    column.add(_panel_button(panel, "Clear Current Chart", [this] { clear_annotations(); }), 3, 3);
    column.add(_panel_button(panel, "Export JSON", [this] { export_json(); }), 3, 3);
}

void QuorvelApp::_build_status_line(Column& column, QWidget* panel) {
    // Plain text: it quotes chart names, which must never be taken for markup.
    status_label = new BlankWrappedLabel(READY_TEXT, 280, panel);
    // Starting from the label's own palette changes the text colour and keeps its other colours.
    QPalette palette = status_label->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    status_label->setPalette(palette);
    column.add(status_label, 12, 0);
}

// The view comes first, because the chart scene draws into its scene and the banner is a child of
// its viewport, which puts the banner over the chart.
void QuorvelApp::_build_canvas(QWidget* side, QVBoxLayout* side_layout) {
    canvas = new CanvasView(side);
    canvas->set_fits_chart(true);
    side_layout->addWidget(canvas);
    chart_scene = std::make_unique<ChartScene>(*canvas->scene());
    // Between the arches, where the eye is; the pointer goes through it to the
    // chart.
    preview_banner = new QLabel(canvas->viewport());
    preview_banner->setTextFormat(Qt::PlainText);
    preview_banner->setAttribute(Qt::WA_TransparentForMouseEvents);
    preview_banner->setFrameStyle(QFrame::Box | QFrame::Plain);
    preview_banner->setMargin(6);
    QFont banner_font = preview_banner->font();
    banner_font.setBold(true);
    preview_banner->setFont(banner_font);
    QPalette banner_palette = preview_banner->palette();
    banner_palette.setColor(QPalette::Window, QColor(255, 236, 139));  // lightgoldenrod1
    banner_palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
    preview_banner->setPalette(banner_palette);
    // A label does not paint its own background by default; without this the banner's Window
    // colour would not show.
    preview_banner->setAutoFillBackground(true);
    preview_banner->hide();

    _take_canvas_clicks();
    // The handler needs two positions: scene coordinates for the place on the chart and screen
    // coordinates for the pointer. keyboard_hold is given the screen position, the same system as
    // QCursor::pos() in the leave handler, so the two can be compared.
    canvas->on_move = [this](QMouseEvent* event) {
        const QPointF pos = canvas->to_scene(event->position());
        const QPoint screen = event->globalPosition().toPoint();
        guarded([&] {
            if (keyboard_hold.pointer_moved(screen)) {
                on_mouse_move(pos.x(), pos.y(), screen.x(), screen.y());
            }
        });
    };
    // While the keyboard holds an item and the pointer has not moved, the leave is ignored and
    // on_mouse_leave() is not called.
    canvas->on_leave = [this] {
        guarded([&] {
            // Only a hold needs the pointer's place, which is a round trip to the display.
            if (!keyboard_hold.item() || keyboard_hold.pointer_moved(QCursor::pos())) {
                on_mouse_leave();
            }
        });
    };
}

// One group is enabled at a time: the tooth options for TOOTH, the gum space options for any other
// value.
void QuorvelApp::_refresh_mode_ui() {
    const bool tooth_mode = selected_item_type == TOOTH;
    _set_children_state(tooth_frame, tooth_mode);
    _set_children_state(space_frame, !tooth_mode);
}

// The search goes through all levels, which it must, as the status radios lie inside row widgets
// while the check boxes are direct children. Disabling a button does not uncheck it, so the
// choices are still there when the mode comes back.
void QuorvelApp::_set_children_state(QWidget* widget, bool enabled) {
    // Only choices take a state; rows and swatches keep theirs (and their colour).
    for (QAbstractButton* child : widget->findChildren<QAbstractButton*>()) {
        child->setEnabled(enabled);
    }
}

// Marks the entry when its trimmed text is not the chart shown. With "A1" shown, "A1 " stays plain
// and "A12" turns italic and tinted. It runs by itself when the text changes; code that changes
// only current_chart_name has to call it.
void QuorvelApp::_refresh_name_entry() {
    const bool other = trimmed_session_name() != current_chart_name;
    const QString hint = other ? QString(NOT_SHOWN_NAME_HINT) : QString();
    // The tooltip doubles as the record of the current look. Going from "A12" to "A123" needs the
    // same hint, so font and palette are not set again on each key.
    if (session_name_entry->toolTip() == hint) {
        return;
    }
    QFont font = session_name_entry->font();
    font.setItalic(other);
    session_name_entry->setFont(font);
    QPalette palette;  // the window's own, when it names the chart shown
    if (other) {
        palette = session_name_entry->palette();
        palette.setColor(QPalette::Base, NOT_SHOWN_NAME_TINT);
    }
    session_name_entry->setPalette(palette);
    session_name_entry->setToolTip(hint);
    session_name_entry->setAccessibleDescription(hint);
}

// The name exactly as typed, blanks at the ends included; comparisons use trimmed_session_name().
std::string QuorvelApp::session_name_var() const {
    return session_name_entry->text().toStdString();
}

std::string QuorvelApp::trimmed_session_name() const {
    return trim(session_name_var());
}

// Returns the label's text, so a "Not saved" prefix put there by set_status is part of it.
std::string QuorvelApp::status_var() const {
    return status_label->text().toStdString();
}

// With the label "Filling 12" this gives "Not saved: Filling 12."
std::string QuorvelApp::not_saved_text() const {
    return "Not saved: " + unsaved_label_ + ".";
}

// The cast relies on _build_status_line having made the label a BlankWrappedLabel, so this cannot
// be called before it.
void QuorvelApp::set_status(const std::string& text) {
    // Until the chart is stored, every message first says that it is not.
    static_cast<BlankWrappedLabel*>(status_label)
        ->set_text(q(unsaved_changes ? not_saved_text() + " " + text : text));
}

namespace {
// Also the mark by which show_sealing_progress knows its own earlier message, so messages must go
// on starting with it.
const std::string SEALING_TEXT = "Recording the history's changes: ";
}  // namespace

// Writes only over the ready text or its own last progress. A line with the "Not saved" prefix
// matches neither, so it stays as well.
void QuorvelApp::show_sealing_progress(std::size_t done, std::size_t total) {
    const std::string shown = status_var();
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    if (shown != READY_TEXT && shown.rfind(SEALING_TEXT, 0) != 0) {
        // The user's last action is worth more than the progress.
        return;
    }
    // 3 of 10 shows "3 of 10" after the prefix; 10 of 10, or a total of 0, puts the ready text
    // back.
    set_status(done < total ? SEALING_TEXT + std::to_string(done) + " of " + std::to_string(total)
                            : std::string(READY_TEXT));
}

}  // namespace quorvel
