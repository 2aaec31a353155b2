#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "canvas/keyboard.h"
#include "canvas/layout.h"
#include "model/annotation.h"
#include "storage/database.h"

class QAbstractButton;
class QAbstractItemView;
class QAction;
class QButtonGroup;
class QCheckBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QObject;
class QPushButton;
class QRadioButton;
class QWidget;

namespace quorvel {

class CanvasView;
class HistoryListModel;
class ChartScene;

inline constexpr int WINDOW_W = 1600;
inline constexpr int WINDOW_H = 980;
inline constexpr const char* DEFAULT_CHART = "default_chart";
inline constexpr const char* READY_TEXT = "Ready. Auto-save is ON.";
inline constexpr const char* SAVED_ON_CLOSING = "Saved on closing";

// What the window opens on: the database, set up, and its default chart, read.
struct StartingChart {
    std::unique_ptr<Database> db;
    std::int64_t session_id = 0;
    AnnotationMap annotations;
    // PRAGMA data_version, taken before the chart was read.
    std::optional<std::int64_t> data_version;
};

// Throws when the data directory or the database cannot be set up. It needs no
// window, so it may run on another thread while the window system starts.
StartingChart open_starting_chart(int busy_timeout_ms);

struct AppOptions {
    int busy_timeout_ms = Database::DEFAULT_BUSY_TIMEOUT_MS;
    Dialogs dialogs = qt_dialogs();
    // Gives the starting chart when it has been opened ahead; when empty, the
    // constructor opens it.
    std::function<StartingChart()> starting_chart;
};

// The application: owns the main window's contents, the database connection and
// all editing state. Its methods are the user's commands and the mouse handlers;
// every one of them is safe to call from the event loop (errors reach standard
// error through run_guarded when called from the window).
class QuorvelApp {
  public:
    // Throws when the data directory or the database cannot be set up.
    explicit QuorvelApp(QMainWindow* root, AppOptions options = {});
    ~QuorvelApp();
    QuorvelApp(const QuorvelApp&) = delete;
    QuorvelApp& operator=(const QuorvelApp&) = delete;

    // Runs one command or event handler: a failure is reported on standard error
    // and in an error box, and the window goes on.
    void guarded(const std::function<void()>& handler) noexcept;
    // Asked when the main window is about to close; false keeps it open.
    bool may_close();

    // Control panel.
    void _build_ui();
    void _refresh_mode_ui();
    static void _set_children_state(QWidget* widget, bool enabled);

    // Canvas.
    void _draw_chart();
    std::optional<std::string> _find_item_at(double x, double y) const;
    void on_mouse_move(double x, double y, int x_root, int y_root);
    void on_mouse_leave();
    void show_tooltip(int x_root, int y_root, const std::string& item_key);
    void hide_tooltip();

    // Editing.
    void on_left_click(double x, double y);
    void on_right_click(double x, double y);
    // What a click does once it has found its item; the keys go the same way. The
    // key is taken by value: the note prompt runs an event loop.
    void _left_click_item(std::string item_key);
    void _right_click_item(const std::string& item_key);
    void autosave(const std::string& action_label);
    std::string get_change_description(const std::string& item_key, const Annotation* old_ann,
                                       const Annotation* new_ann) const;

    // Charts.
    void use_chart();
    QDialog* choose_chart();
    void load_selected(QDialog* chooser, QListWidget* names);
    void load_annotations();
    void clear_annotations();

    // History.
    QWidget* show_history_window();
    // Act on the history id of the list's selected line.
    void preview_selected(const QAbstractItemView* list, const HistoryListModel& history);
    void restore_selected(const QAbstractItemView* list, const HistoryListModel& history);

    // JSON files.
    void export_json();
    void import_json();

    // Menu bar: the chart as a PDF file and on paper, the help boxes.
    void _build_menu();
    void export_pdf();
    void print_chart();
    void show_keyboard_help();
    void show_about();

    // Other programs' changes of the file (app/live_updates.cpp): shown as soon as
    // the file changes, and before any input to the main window is handled.
    void _watch_database(std::optional<std::int64_t> data_version);
    // Shows what other programs have stored since the last look, if anything: on
    // the canvas (with this program's unsaved changes on top) and in open history
    // windows.
    void check_outside_changes();

    // Keys on the canvas, the panel's shortcuts and names for screen readers
    // (app/canvas_keys.cpp).
    void _build_keys();
    void on_canvas_key(CanvasKey key);
    void on_canvas_focus(bool focus_in, Qt::FocusReason reason);
    // Makes the item the hovered one, with the tooltip beside its box.
    void _show_keyboard_item(const std::string& item_key);
    // Back to the keyboard item and the canvas after a key's prompt or box.
    void _keep_keyboard_item();

    // The chart-name entry as typed, and trimmed.
    std::string session_name_var() const;
    std::string trimmed_session_name() const;
    std::string status_var() const;
    void set_status(const std::string& text);
    // How many times the chart was redrawn; hover must not redraw needlessly.
    int redraw_count() const { return redraw_count_; }

    QMainWindow* root;
    Dialogs dialogs;
    std::unique_ptr<Database> db;

    std::string selected_item_type = "tooth";
    std::string selected_tooth_status = "permanent";
    std::string selected_space_status = "fulfilled";
    bool wobbly_var = false;
    bool filled_var = false;
    bool cavity_var = false;
    bool painful_var = false;

    std::int64_t current_session_id = 0;
    AnnotationMap annotations;
    // The current chart as this program last read or stored it. What `annotations`
    // differs in from it is this program's change, which a save puts on top of what
    // is stored by then.
    AnnotationMap base;
    // A history preview is on the canvas; it stays there, whatever other programs
    // store, until the user acts.
    bool showing_preview = false;
    // The map holds changes that an autosave failed to store; cleared by the next
    // successful autosave, or when the map is replaced by what is stored.
    bool unsaved_changes = false;
    ItemGeometryMap item_geometry;
    std::optional<std::string> hovered_key;
    KeyboardHold keyboard_hold;
    QWidget* tooltip = nullptr;
    QLabel* tooltip_label = nullptr;
    std::set<std::string> valid_tooth_keys;
    std::set<std::string> valid_space_keys;

    // Widgets, owned by the main window.
    QLineEdit* session_name_entry = nullptr;
    QRadioButton* tooth_mode_button = nullptr;
    QRadioButton* space_mode_button = nullptr;
    QGroupBox* tooth_frame = nullptr;
    QGroupBox* space_frame = nullptr;
    std::vector<QRadioButton*> tooth_status_buttons;  // TOOTH_STATUSES order
    std::vector<QRadioButton*> space_status_buttons;  // SPACE_STATUSES order
    std::vector<QCheckBox*> flag_boxes;               // wobbly, filled, cavity, painful
    QLabel* status_label = nullptr;
    CanvasView* canvas = nullptr;
    // The chart's elements on the canvas's scene.
    std::unique_ptr<ChartScene> chart_scene;

  private:
    struct OpenHistory {
        QPointer<QAbstractItemView> list;
        HistoryListModel* model;  // owned by the list
        std::int64_t session_id;
    };
    void add_outside_history_lines();
    // The shown tooltip's text, for a marking that changed under it.
    void refresh_tooltip();

    void connect_command(QAbstractButton* button, std::function<void()> command);
    // Makes the chart current with its map; `stored` tells whether the map is what
    // the database holds for it.
    void make_current(std::int64_t session_id, AnnotationMap map, bool stored);
    void connect_command(QAction* action, std::function<void()> command);
    void replace_annotations(AnnotationMap map);
    void mark_done(const std::string& description);
    // Before a command drops the in-memory map: true when nothing unsaved is in it or
    // the user agrees to lose it.
    bool may_discard_unsaved();
    void show_failure(const std::string& description, bool left_unsaved);

    int redraw_count_ = 0;
    // Counts failed autosaves, so the guard can tell whether its command left the
    // map unsaved.
    int failed_autosaves_ = 0;
    // PRAGMA data_version when other programs' changes were last looked for.
    std::int64_t seen_data_version_ = 0;
    bool checking_outside_changes_ = false;
    std::vector<OpenHistory> open_histories_;
    // Receiver of every signal connection of ours, so none outlives the object.
    std::unique_ptr<QObject> context_;
};

}  // namespace quorvel
