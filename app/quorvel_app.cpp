#include "app/quorvel_app.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>

#include "app/guard.h"
#include "app/widgets.h"
#include "canvas/chart_scene.h"
#include "canvas/layout.h"
#include "model/change.h"
#include "model/items.h"
#include "model/statuses.h"
#include "model/text.h"
#include "storage/app_dir.h"
#include "storage/store_errors.h"

namespace quorvel {

namespace {

// The chart-name entry while it names another chart than the one shown.
const char* const NOT_SHOWN_NAME_HINT = "Not the chart shown: press Enter to use it";
const QColor NOT_SHOWN_NAME_TINT(255, 248, 220);  // cornsilk
// The height on the canvas of the preview's banner: the empty middle between the
// arches.
constexpr double PREVIEW_BANNER_Y = (UPPER_CENTER.y + LOWER_CENTER.y) / 2 + 10;

// Asks before the main window closes; the window belongs to main, not to us.
class CloseFilter : public QObject {
  public:
    explicit CloseFilter(std::function<bool()> may_close) : may_close_(std::move(may_close)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            bool allow = true;
            run_guarded([&] { allow = may_close_(); });
            if (!allow) {
                event->ignore();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<bool()> may_close_;
};

}  // namespace

QuorvelApp::QuorvelApp(QMainWindow* root_window, AppOptions options)
    : root(root_window),
      dialogs(std::move(options.dialogs)),
      tooth_numbering(read_tooth_numbering(options.settings_path)),
      settings_path(std::move(options.settings_path)),
      chart_view(read_chart_view(settings_path)),
      context_(new QObject) {
    root->setWindowTitle("Quorvel - AutoSave");
    root->resize(WINDOW_W, WINDOW_H);
    valid_tooth_keys = make_valid_tooth_keys();
    valid_space_keys = make_valid_space_keys();
    // The widgets need no chart: they are built while the chart is still being
    // read (or the new file written) beside them.
    _build_ui();
    _build_menu();
    _build_keys();
    StartingChart start;
    try {
        start = take_starting_chart(options);
    } catch (...) {
        // The widgets stay with the window, which may outlive us.
        detach_canvas();
        throw;
    }
    db = std::move(start.db);
    current_session_id = start.session_id;
    annotations = std::move(start.annotations);
    base = annotations;
    _draw_chart();
    _watch_database(start.changes_seen);
    // Owned by context_, so it goes with us even if the window outlives us.
    auto* close_filter = new CloseFilter([this] { return may_close(); });
    close_filter->setParent(context_.get());
    root->installEventFilter(close_filter);
}

WindowFit QuorvelApp::fit_to_screen(const QRect& available) {
    // Until the window manager has framed the window, its frame reads as none.
    QSize frame = root->frameGeometry().size() - root->size();
    if (!root->isVisible() || frame == QSize(0, 0)) {
        const QStyle* style = root->style();
        const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
        frame = QSize(2 * border, style->pixelMetric(QStyle::PM_TitleBarHeight) + 2 * border);
    }
    // What of the window is not canvas: the panel, the menu bar and the paddings.
    const QSize chrome(panel_scroll->sizeHint().width() + 20,
                       root->menuBar()->sizeHint().height() + 20);
    const WindowFit fit = quorvel::fit_window(
        {available.width(), available.height()}, {frame.width(), frame.height()},
        {chrome.width(), chrome.height()}, {WINDOW_W, WINDOW_H});
    root->resize(fit.window.width, fit.window.height);
    if (fit.window.width < WINDOW_W || fit.window.height < WINDOW_H) {
        // Where the whole window is on the screen; a window manager may place it
        // itself all the same.
        root->move(available.topLeft());
    }
    return fit;
}

StartingChart QuorvelApp::take_starting_chart(AppOptions& options) {
    return start_with_password(
        [&] {
            return options.starting_chart ? options.starting_chart()
                                          : open_starting_chart(options.busy_timeout_ms);
        },
        [this](const std::string& prompt) {
            return dialogs.ask_password(root, "Quorvel", prompt);
        });
}

QuorvelApp::~QuorvelApp() {
    hide_tooltip();
    detach_canvas();
}

void QuorvelApp::detach_canvas() {
    if (canvas != nullptr) {
        canvas->on_left_press = nullptr;
        canvas->on_right_press = nullptr;
        canvas->on_move = nullptr;
        canvas->on_leave = nullptr;
        canvas->on_key = nullptr;
        canvas->on_focus = nullptr;
        canvas->readers = {};
    }
}

void QuorvelApp::connect_command(QAbstractButton* button, std::function<void()> command) {
    QObject::connect(button, &QAbstractButton::clicked, context_.get(),
                     [this, command = std::move(command)] { guarded(command); });
}

void QuorvelApp::guarded(const std::function<void()>& handler) noexcept {
    const int failed_before = failed_autosaves_;
    run_guarded(handler, [&](const std::string& description) {
        const bool left_unsaved = failed_autosaves_ != failed_before;
        // Said before the box, which the user may leave open.
        if (left_unsaved && unsaved_changes) {
            static_cast<BlankWrappedLabel*>(status_label)->set_text(q(not_saved_text()));
        }
        // The client's words for a connection shut at the deadline say nothing of
        // why.
        if (db) {
            if (const int seconds = db->given_up_after()) {
                show_failure("The chart server did not answer within " + std::to_string(seconds) +
                                 " seconds, so the command was given up.",
                             left_unsaved);
                return;
            }
        }
        show_failure(description, left_unsaved);
    });
    // A command may have connected to the store again, or found it gone.
    if (db && reconnect_timer_ != nullptr) {
        if (db->connected_again()) {
            run_guarded([this] { check_outside_changes(); });
        } else if (db->connection_lost()) {
            start_reconnecting();
        }
    }
}

void QuorvelApp::show_failure(const std::string& description, bool left_unsaved) {
    std::string text = "The action could not be completed.\n\n" + description;
    if (left_unsaved) {
        text += "\n\n" + unsaved_reason_;
    }
    dialogs.show_error(root, "Error", text);
}

std::string QuorvelApp::unsaved_reason(std::exception_ptr failure) const {
    // The commit went out and its answer did not come back.
    if (db->save_in_doubt()) {
        return "The server's answer to the save was lost, so the change may have been "
               "saved. It stays shown, and the next save checks whether it was stored.";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const NotPermitted& e) {
        return "The change is shown but not saved: the role \"" + e.role +
               "\" may not change charts on this server.";
    } catch (...) {
    }
    return "The change is shown but not saved. It will be saved with the next change that "
           "saves.";
}

namespace {
const std::string WILL_BE_LOST = "The last changes could not be saved and will be lost. ";
const std::string HISTORY_NOT_SAVED =
    "The chart is saved, but the history entry of the last changes could not be written. ";
}  // namespace

// Both questions answer No on Enter: that keeps the changes.
bool QuorvelApp::may_close() {
    if (!unsaved_changes) {
        return true;
    }
    bool saved = false;
    run_guarded([&] {
        autosave(SAVED_ON_CLOSING);
        saved = true;
    });
    // autosave clears unsaved_changes once the chart itself is stored.
    return saved || dialogs.ask_yes_no(
                        root, "Unsaved changes",
                        (unsaved_changes ? WILL_BE_LOST : HISTORY_NOT_SAVED) + "Close anyway?",
                        DefaultAnswer::no);
}

bool QuorvelApp::may_discard_unsaved() {
    return !unsaved_changes ||
           dialogs.ask_yes_no(root, "Unsaved changes", WILL_BE_LOST + "Continue anyway?",
                              DefaultAnswer::no);
}

void QuorvelApp::_build_ui() {
    auto* main_frame = new QWidget(root);
    auto* main_layout = new QHBoxLayout(main_frame);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);
    root->setCentralWidget(main_frame);

    auto* left = new QWidget(main_frame);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(10, 10, 10, 10);
    left_layout->setSpacing(0);
    panel_scroll = new PanelScroll(left, main_frame);
    main_layout->addWidget(panel_scroll, 0);
    Column column(left_layout);

    const auto heading = [&](const char* text) {
        auto* label = new QLabel(text, left);
        label->setFont(heading_font());
        return label;
    };
    const auto button = [&](const char* text, std::function<void()> command) {
        auto* b = new QPushButton(text, left);
        b->setFixedWidth(chars_wide(b, 24) + 12);
        connect_command(b, std::move(command));
        return b;
    };

    column.add(heading("Chart name"), 0, 0);
    session_name_entry = new QLineEdit(q(DEFAULT_CHART), left);
    // Qt would cut a longer name at 32767 characters without a word; names are
    // kept whole, as stored and as in chart files.
    session_name_entry->setMaxLength(std::numeric_limits<int>::max());
    session_name_entry->setFixedWidth(chars_wide(session_name_entry, 26) + 8);
    _build_name_completer();
    QObject::connect(session_name_entry, &QLineEdit::textChanged, context_.get(),
                     [this] { guarded([this] { _refresh_name_entry(); }); });
    QObject::connect(session_name_entry, &QLineEdit::returnPressed, context_.get(),
                     [this] { guarded([this] { use_chart(); }); });
    column.add(session_name_entry, 0, 6);
    column.add(button("Use / Create Chart", [this] { use_chart(); }), 0, 8);
    column.add(button("Load Existing Chart", [this] { choose_chart(); }), 0, 14);

    column.add(heading("What are you marking?"), 0, 0);
    auto* mode_group = new QButtonGroup(left);
    tooth_mode_button = new QRadioButton("Tooth", left);
    space_mode_button = new QRadioButton("Gum space", left);
    mode_group->addButton(tooth_mode_button);
    mode_group->addButton(space_mode_button);
    tooth_mode_button->setChecked(selected_item_type == TOOTH);
    space_mode_button->setChecked(selected_item_type == SPACE);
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

    // A status row: colour swatch, then the radio button choosing the status.
    const auto status_rows = [&](QGroupBox* frame, Column& rows,
                                 const std::vector<std::string>& statuses, std::string& target,
                                 std::vector<QRadioButton*>& buttons) {
        auto* group = new QButtonGroup(frame);
        for (const std::string& status : statuses) {
            auto* row = new QWidget(frame);
            auto* row_layout = new QHBoxLayout(row);
            row_layout->setContentsMargins(0, 0, 0, 0);
            row_layout->setSpacing(6);
            row_layout->addWidget(make_swatch(row, status_color(status)));
            auto* radio = new QRadioButton(q(status_display_name(status)), row);
            radio->setChecked(status == target);
            group->addButton(radio);
            connect_command(radio, [&target, status] { target = status; });
            row_layout->addWidget(radio);
            row_layout->addStretch(1);
            rows.add(row, 1, 1, true);
            buttons.push_back(radio);
        }
    };

    const auto option_group = [&](const char* title) {
        auto* group = new QGroupBox(title, left);
        auto* layout = new QVBoxLayout(group);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->setSpacing(0);
        return std::make_pair(group, Column(layout));
    };

    auto [tooth_group, tooth_rows] = option_group("Tooth options");
    tooth_frame = tooth_group;
    status_rows(tooth_frame, tooth_rows, TOOTH_STATUSES, selected_tooth_status,
                tooth_status_buttons);
    bool* const flag_vars[] = {&wobbly_var, &filled_var, &cavity_var, &painful_var};
    for (std::size_t i = 0; i < CONDITION_FLAGS.size(); ++i) {
        auto* box = new QCheckBox(CONDITION_FLAGS[i].check_box_text, tooth_frame);
        bool* var = flag_vars[i];
        box->setChecked(*var);
        QObject::connect(box, &QCheckBox::toggled, context_.get(),
                         [var](bool checked) { *var = checked; });
        tooth_rows.add(box, i == 0 ? 6 : 0, 0);
        flag_boxes.push_back(box);
    }
    tooth_rows.finish();
    column.add(tooth_frame, 12, 8, true);

    auto [space_group, space_rows] = option_group("Gum space options");
    space_frame = space_group;
    status_rows(space_frame, space_rows, SPACE_STATUSES, selected_space_status,
                space_status_buttons);
    space_rows.finish();
    column.add(space_frame, 8, 12, true);

    column.add(heading("Actions"), 0, 0);
    column.add(button("Load", [this] { load_annotations(); }), 3, 3);
    column.add(button("View History", [this] { show_history_window(); }), 3, 3);
    column.add(button("Import JSON", [this] { import_json(); }), 3, 3);
    column.add(button("Clear Current Chart", [this] { clear_annotations(); }), 3, 3);
    column.add(button("Export JSON", [this] { export_json(); }), 3, 3);

    // Plain text: it quotes chart names, which must never be taken for markup.
    status_label = new BlankWrappedLabel(READY_TEXT, 280, left);
    QPalette palette = status_label->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    status_label->setPalette(palette);
    column.add(status_label, 12, 0);
    column.finish();
    left_layout->addStretch(1);

    auto* right = new QWidget(main_frame);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(10, 10, 10, 10);
    right_layout->setSpacing(0);
    main_layout->addWidget(right, 1);
    canvas = new CanvasView(right);
    canvas->set_fits_chart(true);
    right_layout->addWidget(canvas);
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
    preview_banner->setAutoFillBackground(true);
    preview_banner->hide();
    // A press is the pointer's own act, so it ends the keyboard's hold on the item.
    canvas->on_left_press = [this](QMouseEvent* event) {
        const QPointF pos = canvas->to_scene(event->position());
        guarded([&] {
            keyboard_hold.release();
            on_left_click(pos.x(), pos.y());
        });
    };
    canvas->on_right_press = [this](QMouseEvent* event) {
        const QPointF pos = canvas->to_scene(event->position());
        guarded([&] {
            keyboard_hold.release();
            on_right_click(pos.x(), pos.y());
        });
    };
    canvas->on_move = [this](QMouseEvent* event) {
        const QPointF pos = canvas->to_scene(event->position());
        const QPoint screen = event->globalPosition().toPoint();
        guarded([&] {
            if (keyboard_hold.pointer_moved(screen)) {
                on_mouse_move(pos.x(), pos.y(), screen.x(), screen.y());
            }
        });
    };
    canvas->on_leave = [this] {
        guarded([&] {
            // Only a hold needs the pointer's place, which is a round trip to the display.
            if (!keyboard_hold.item() || keyboard_hold.pointer_moved(QCursor::pos())) {
                on_mouse_leave();
            }
        });
    };

    _refresh_mode_ui();
}

void QuorvelApp::_refresh_mode_ui() {
    const bool tooth_mode = selected_item_type == TOOTH;
    _set_children_state(tooth_frame, tooth_mode);
    _set_children_state(space_frame, !tooth_mode);
}

void QuorvelApp::_set_children_state(QWidget* widget, bool enabled) {
    // Only choices take a state; rows and swatches keep theirs (and their colour).
    for (QAbstractButton* child : widget->findChildren<QAbstractButton*>()) {
        child->setEnabled(enabled);
    }
}

void QuorvelApp::_refresh_name_entry() {
    const bool other = trimmed_session_name() != current_chart_name;
    const QString hint = other ? QString(NOT_SHOWN_NAME_HINT) : QString();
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

std::string QuorvelApp::session_name_var() const {
    return session_name_entry->text().toStdString();
}

std::string QuorvelApp::trimmed_session_name() const {
    return trim(session_name_var());
}

std::string QuorvelApp::status_var() const {
    return status_label->text().toStdString();
}

std::string QuorvelApp::not_saved_text() const {
    return "Not saved: " + unsaved_label_ + ".";
}

void QuorvelApp::set_status(const std::string& text) {
    // Until the chart is stored, every message first says that it is not.
    static_cast<BlankWrappedLabel*>(status_label)
        ->set_text(q(unsaved_changes ? not_saved_text() + " " + text : text));
}

namespace {
const std::string SEALING_TEXT = "Recording the history's changes: ";
}  // namespace

void QuorvelApp::show_sealing_progress(std::size_t done, std::size_t total) {
    const std::string shown = status_var();
    if (shown != READY_TEXT && shown.rfind(SEALING_TEXT, 0) != 0) {
        // The user's last action is worth more than the progress.
        return;
    }
    set_status(done < total ? SEALING_TEXT + std::to_string(done) + " of " + std::to_string(total)
                            : std::string(READY_TEXT));
}

// ---- Canvas -------------------------------------------------------------------

void QuorvelApp::_draw_chart() {
    _refresh_compare();
    item_geometry = chart_scene->draw(
        annotations, hovered_key,
        shown_compare ? shown_compare->changed_keys : std::set<std::string>(), chart_view);
    ++redraw_count_;
    announce_chart(*canvas);
    _refresh_preview_banner();
}

void QuorvelApp::_refresh_preview_banner() {
    if (!showing_preview) {
        preview_banner->hide();
        return;
    }
    preview_banner->setText(q("History preview: the chart as saved at " + preview_time +
                              " UTC, not stored. \"Load\" returns to the stored chart; the "
                              "next edit saves what is shown."));
    preview_banner->setAccessibleName(preview_banner->text());
    preview_banner->setMaximumWidth(std::max(1, canvas->viewport()->width() - 24));
    preview_banner->setWordWrap(true);
    preview_banner->adjustSize();
    const QPoint centre = canvas->mapFromScene(QPointF(UPPER_CENTER.x, PREVIEW_BANNER_Y));
    preview_banner->move(
        std::clamp(centre.x() - preview_banner->width() / 2, 12,
                   std::max(12, canvas->viewport()->width() - preview_banner->width() - 12)),
        std::max(0, centre.y() - preview_banner->height() / 2));
    preview_banner->show();
    preview_banner->raise();
}

std::optional<std::string> QuorvelApp::_find_item_at(double x, double y) const {
    return find_item_at(item_geometry, x, y);
}

void QuorvelApp::on_mouse_move(double x, double y, int x_root, int y_root) {
    const std::optional<std::string> key = _find_item_at(x, y);
    if (key != hovered_key) {
        hovered_key = key;
        _draw_chart();
    }
    if (key) {
        show_tooltip(x_root, y_root, *key);
    } else {
        hide_tooltip();
    }
}

void QuorvelApp::on_mouse_leave() {
    hovered_key.reset();
    hide_tooltip();
    _draw_chart();
}

void QuorvelApp::show_tooltip(int x_root, int y_root, const std::string& item_key) {
    const std::optional<std::string> text =
        tooltip_text(item_key, item_geometry, annotations, tooth_numbering);
    if (!text) {
        hide_tooltip();
        return;
    }
    if (tooltip == nullptr) {
        tooltip = create_tooltip_window(root, tooltip_label);
    }
    tooltip_label->setText(q(*text));
    tooltip->adjustSize();
    tooltip->move(x_root + 14, y_root + 14);
    tooltip->show();
}

void QuorvelApp::hide_tooltip() {
    if (tooltip != nullptr) {
        delete tooltip;
        tooltip = nullptr;
        tooltip_label = nullptr;
    }
}

// ---- Editing ------------------------------------------------------------------

void QuorvelApp::on_left_click(double x, double y) {
    if (const std::optional<std::string> key = _find_item_at(x, y)) {
        _left_click_item(*key);
    }
}

void QuorvelApp::_left_click_item(const std::string key) {
    // Copied: the prompt below runs an event loop that may redraw the chart.
    const ItemGeometry geometry = item_geometry.at(key);
    if (geometry.item_type != selected_item_type) {
        set_status("That item is a " + geometry.item_type +
                   ". Switch the selection on the left first.");
        return;
    }
    std::optional<Annotation> old_ann;
    if (const Annotation* present = annotations.find(key)) {
        old_ann = *present;
    }
    const std::optional<std::string> answer = dialogs.ask_text(
        root, "Add note", "Enter note for " + geometry.label + " (leave blank for no note):",
        old_ann ? old_ann->note : std::string());

    Annotation record;
    record.item_type = geometry.item_type;
    if (selected_item_type == TOOTH) {
        record.status = selected_tooth_status;
        record.wobbly = wobbly_var;
        record.filled = filled_var;
        record.cavity = cavity_var;
        record.painful = painful_var;
    } else {
        record.status = selected_space_status;
    }
    record.note = trim(answer.value_or(std::string()));

    // The prompt's event loop may have shown another program's change of the item
    // (a new note, say): what this click changed of the item as the prompt showed
    // it goes on top of that, field by field, as a save would put it.
    if (std::optional<Annotation> edited =
            merge_item(old_ann ? &*old_ann : nullptr, &record, annotations.find(key))) {
        annotations.put(key, std::move(*edited));
    }
    const std::string description =
        get_change_description(key, old_ann ? &*old_ann : nullptr, &record);
    autosave(description);
    mark_done(description);
}

void QuorvelApp::on_right_click(double x, double y) {
    if (const std::optional<std::string> key = _find_item_at(x, y)) {
        _right_click_item(*key);
    }
}

void QuorvelApp::_right_click_item(const std::string& key) {
    const Annotation* present = annotations.find(key);
    if (present == nullptr) {
        return;
    }
    const Annotation old_ann = *present;
    const std::string description = get_change_description(key, &old_ann, nullptr);
    annotations.erase(key);
    autosave(description);
    mark_done(description);
}

void QuorvelApp::mark_done(const std::string& description) {
    _draw_chart();
    set_status(description + ". Auto-saved.");
}

void QuorvelApp::autosave(const std::string& action_label) {
    // Whatever comes of it, the user has acted on what a preview showed.
    showing_preview = false;
    _refresh_preview_banner();
    MergedSave saved;
    try {
        saved = db->save_merged(current_session_id, base, annotations, action_label);
    } catch (...) {
        unsaved_changes = true;
        unsaved_label_ = action_label;
        ++failed_autosaves_;
        unsaved_reason_ = unsaved_reason(std::current_exception());
        throw;
    }
    unsaved_changes = false;
    remember_own_changes(base, annotations, saved.stored);
    // Other programs' changes stored meanwhile come to the canvas with this one.
    annotations = std::move(saved.stored);
    base = annotations;
    // Open history windows list this program's own saves as they list others'. A
    // failure to read them is reported but does not undo the save.
    run_guarded([this] { add_outside_history_lines(); });
    // The chart is stored; a failure costs only its history row.
    if (saved.history_failure) {
        std::rethrow_exception(saved.history_failure);
    }
}

std::vector<std::string> QuorvelApp::forget_replaced_changes(const AnnotationMap& stored) {
    std::vector<std::string> replaced;
    for (auto own = own_changes_.begin(); own != own_changes_.end();) {
        const Annotation* now = stored.find(own->first);
        ItemFields lost = 0;
        if (own->second.stored && now != nullptr) {
            lost = changed_fields(&*own->second.stored, now) & own->second.fields;
            own->second.fields &= ~lost;
            own->second.stored = *now;
        }
        const bool gone = own->second.stored ? now == nullptr : now != nullptr;
        if (gone || lost != 0) {
            replaced.push_back(own->first);
        }
        // What is left of this program's change of the item is still its own.
        if (gone || own->second.fields == 0) {
            own = own_changes_.erase(own);
        } else {
            ++own;
        }
    }
    return replaced;
}

void QuorvelApp::remember_own_changes(const AnnotationMap& before, const AnnotationMap& mine,
                                      const AnnotationMap& stored) {
    // Another program's change merged into this save, before it was heard, is
    // on the canvas with the save; it is no longer this program's.
    forget_replaced_changes(stored);
    const auto remember = [&](const std::string& key, const Annotation* was,
                              const Annotation* now) {
        const ItemFields fields = changed_fields(was, now);
        if (fields == 0 && (was == nullptr) == (now == nullptr)) {
            return;
        }
        OwnChange& own = own_changes_[key];
        const Annotation* kept = stored.find(key);
        if (now == nullptr || kept == nullptr) {
            own = OwnChange{};
        } else {
            own.fields = (own.stored ? own.fields : 0) | fields;
            own.stored = *kept;
        }
    };
    for (const auto& [key, annotation] : mine) {
        remember(key, before.find(key), &annotation);
    }
    for (const auto& [key, annotation] : before) {
        if (!mine.contains(key)) {
            remember(key, &annotation, nullptr);
        }
    }
}

std::string QuorvelApp::get_change_description(const std::string& item_key,
                                               const Annotation* old_ann,
                                               const Annotation* new_ann) const {
    std::string label;
    if (auto found = item_geometry.find(item_key); found != item_geometry.end()) {
        label = found->second.label;
    } else if (auto item = parse_item_key(item_key)) {
        label = item_label(*item);
    } else {
        label = item_key;
    }
    return describe_change(label, old_ann, new_ann);
}

void QuorvelApp::replace_annotations(AnnotationMap map) {
    annotations = std::move(map);
}

void QuorvelApp::make_current(std::int64_t session_id, const std::string& name, AnnotationMap map,
                              bool stored) {
    if (session_id != current_session_id) {
        own_changes_.clear();
    }
    current_session_id = session_id;
    current_chart_name = name;
    _refresh_name_entry();
    annotations = std::move(map);
    showing_preview = false;
    if (stored) {
        base = annotations;
        unsaved_changes = false;
    }
}

}  // namespace quorvel
