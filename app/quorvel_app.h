#pragma once

#include <QPointer>
#include <QRect>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "canvas/chart_document.h"
#include "canvas/keyboard.h"
#include "canvas/layout.h"
#include "model/annotation.h"
#include "model/numbering.h"
#include "storage/database.h"
#include "storage/merge.h"
#include "storage/start_up.h"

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
class QMenuBar;
class QCompleter;
class QFileSystemWatcher;
class QListWidget;
class QObject;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSettings;
class QSocketNotifier;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace quorvel {

class CanvasView;
class HistoryListModel;
class ChartScene;
class Column;
class PerioWindow;
class PerioWindows;

inline constexpr int WINDOW_W = 1600;
inline constexpr int WINDOW_H = 980;
inline constexpr const char* READY_TEXT = "Ready. Auto-save is ON.";
inline constexpr const char* SAVED_ON_CLOSING = "Saved on closing";
inline constexpr const char* NOT_CONNECTED_TEXT =
    "Not connected to the server: trying again \u2026";
inline constexpr const char* CONNECTED_AGAIN_TEXT = "Connected to the server again.";

// The tooth numbering kept in the settings (see AppOptions::settings_path); FDI
// when none is kept.
ToothNumbering read_tooth_numbering(const std::string& settings_path);
// The chart's view kept in the settings; the standard view when none is kept.
ChartView read_chart_view(const std::string& settings_path);
// The settings file named, or Qt's usual place for this user's settings.
std::unique_ptr<QSettings> open_settings(const std::string& settings_path);

struct AppOptions {
    int busy_timeout_ms = Database::DEFAULT_BUSY_TIMEOUT_MS;
    Dialogs dialogs = qt_dialogs();
    // Gives the starting chart when it has been opened ahead; when empty, the
    // constructor opens it.
    std::function<StartingChart()> starting_chart;
    // The file the program's settings are kept in; empty for Qt's usual place for
    // this user's settings.
    std::string settings_path;
};

// A saved state being compared with the chart, while its list is shown.
struct ShownCompare {
    std::int64_t session_id = 0;
    std::string since;  // the state's stored time
    AnnotationMap saved;
    QWidget* window = nullptr;
    QListWidget* lines = nullptr;
    std::set<std::string> changed_keys;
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

    // The chart to show first, asking for the server's password when it wants one.
    StartingChart take_starting_chart(AppOptions& options);
    // Clears the canvas's calls into us, for a window that outlives us.
    void detach_canvas();

    // Fits the window, its frame included, to a screen's free area: on one smaller
    // than the window's specified size the window takes that area, and the canvas
    // scales the chart down to fit. Until the window is framed, a frame as the
    // style draws one stands in for the window manager's.
    WindowFit fit_to_screen(const QRect& available);

    // Control panel (app/control_panel.cpp).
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

    // Editing (app/marking.cpp).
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
    // Lists what differs between the selected state and the chart, and outlines it
    // on the canvas while the list is shown (app/compare_window.cpp). Returns the
    // list's window; none when nothing is selected.
    QWidget* compare_selected(const QAbstractItemView* list, const HistoryListModel& history);
    // The compare's lines as printed with the chart; none while no compare is shown.
    std::optional<ChangesSince> shown_changes() const;

    // JSON files.
    void export_json();
    void import_json();

    // Menu bar: the chart as a PDF file and on paper, the help boxes.
    void _build_menu();
    void export_pdf();
    void print_chart();
    // The chart's newest history row, for the printed chart; none without history.
    std::optional<LastChange> last_change();
    // Checks the recorded history of the current chart, or of every chart.
    void verify_history();
    void show_keyboard_help();
    void show_about();

    // Tooth numbering and the chart's view (app/numbering_menu.cpp): the "View"
    // menu, and the choices, kept in the settings.
    void _build_view_menu(QMenuBar* bar);
    void set_tooth_numbering(ToothNumbering numbering);
    void set_chart_view(ChartView view);
    ChartView current_chart_view() const { return chart_view; }
    ToothNumbering current_tooth_numbering() const { return tooth_numbering; }
    const std::string& settings_file() const { return settings_path; }
    // The chart shown, as stored.
    const std::string& chart_name() const { return current_chart_name; }
    // "View" > "Periodontal Chart…": the shown chart's periodontal window, opened
    // or raised (app/perio_window.cpp).
    PerioWindow* show_perio_window();
    // Other programs' changes of the store (app/live_updates.cpp): shown as soon as
    // the store tells of them, and before any input to the main window is handled.
    void _watch_database(std::optional<std::int64_t> changes_seen);
    // Shows what other programs have stored since the last look, if anything: on
    // the canvas (with this program's unsaved changes on top) and in open history
    // windows. After a new connection (announcements meanwhile are gone) the
    // chart is read again.
    void check_outside_changes();
    // Watches where the store tells of outside changes: its file, or the socket of
    // its connection (a new one after a lost connection).
    void watch_outside_changes(const ChangeWatch& watch);
    // After a lost connection: says so in the status line and tries to connect
    // again by itself, after 1 s, then 2, 4, ... up to every 30 s, each try
    // beside the window; a new connection listens again and reads the chart.
    void start_reconnecting();
    // Shows `stored`, the current chart as another program left it.
    void show_outside_chart(AnnotationMap stored);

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
    // The sealing of an upgraded file's history, in the status line while it shows
    // nothing else.
    void show_sealing_progress(std::size_t done, std::size_t total);
    // How many times the chart was redrawn; hover must not redraw needlessly.
    int redraw_count() const { return redraw_count_; }

    // Open to the tests, which drive the window and look into it through these, and
    // to Back Up (root, dialogs, db).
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
    // The map holds changes that an autosave failed to store; cleared by the next
    // successful autosave, or when the map is replaced by what is stored.
    bool unsaved_changes = false;
    std::optional<ShownCompare> shown_compare;
    ItemGeometryMap item_geometry;
    std::optional<std::string> hovered_key;
    QWidget* tooltip = nullptr;
    QLabel* tooltip_label = nullptr;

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
    // Over the canvas while it shows a history preview.
    QLabel* preview_banner = nullptr;
    QScrollArea* panel_scroll = nullptr;  // holds the control panel
    CanvasView* canvas = nullptr;
    // The periodontal windows, one per chart.
    std::unique_ptr<PerioWindows> perio_windows;

  private:
    // The control panel's parts, top to bottom, and the canvas beside it
    // (app/control_panel.cpp).
    QPushButton* _panel_button(QWidget* panel, const char* text, std::function<void()> command);
    void _build_chart_name_entry(Column& column, QWidget* panel);
    void _build_mode_radios(Column& column, QWidget* panel);
    void _build_option_groups(Column& column, QWidget* panel);
    // One row per status, each choosing its status into `target`.
    void _add_status_rows(QGroupBox* frame, Column& rows, const std::vector<std::string>& statuses,
                          std::string& target, std::vector<QRadioButton*>& buttons);
    void _build_action_buttons(Column& column, QWidget* panel);
    void _build_status_line(Column& column, QWidget* panel);
    void _build_canvas(QWidget* side, QVBoxLayout* side_layout);
    // The canvas's presses mark and unmark (app/marking.cpp).
    void _take_canvas_clicks();

    // The current chart's name, as stored.
    std::string current_chart_name = DEFAULT_CHART;
    // The current chart as this program last read or stored it. What `annotations`
    // differs in from it is this program's change, which a save puts on top of what
    // is stored by then.
    AnnotationMap base;
    // A history preview is on the canvas; it stays there, whatever other programs
    // store, until the user acts.
    bool showing_preview = false;
    // The stored time of the state a preview shows.
    std::string preview_time;
    ToothNumbering tooth_numbering = ToothNumbering::fdi;
    // Before chart_view, which is read from it.
    std::string settings_path;
    std::vector<QAction*> numbering_actions;  // ALL_NUMBERINGS order
    ChartView chart_view = ChartView::standard;
    QAction* dentist_view_action = nullptr;
    // Completes the chart-name entry; its names are read when typing starts.
    QCompleter* name_completer = nullptr;
    bool completer_names_stale = true;
    KeyboardHold keyboard_hold;
    std::set<std::string> valid_tooth_keys;
    std::set<std::string> valid_space_keys;
    // The chart's elements on the canvas's scene.
    std::unique_ptr<ChartScene> chart_scene;

    struct OpenHistory {
        QPointer<QAbstractItemView> list;
        HistoryListModel* model;  // owned by the list
        std::int64_t session_id;
    };
    // Puts the lines stored since into every open history window, this program's
    // own saves included.
    void add_outside_history_lines();
    // What this program stored of an item on the chart shown, kept so that
    // another program's change that replaces it can be told.
    struct OwnChange {
        std::optional<Annotation> stored;  // none: this program removed the item
        ItemFields fields = 0;             // the fields of `stored` it set
    };
    // Forgets the fields of this program's changes that `stored` holds otherwise,
    // and whole items `stored` adds or removes against them; gives their keys.
    std::vector<std::string> forget_replaced_changes(const AnnotationMap& stored);
    // After a save of `mine` over `before` that stored `stored`.
    void remember_own_changes(const AnnotationMap& before, const AnnotationMap& mine,
                              const AnnotationMap& stored);
    // Tells the user (status line and screen readers) which of this program's
    // changes another program's `stored` chart replaced, and by whom; forgets them.
    void tell_replaced_changes(const AnnotationMap& stored);
    void try_reconnecting();
    // The shown tooltip's text, for a marking that changed under it.
    void refresh_tooltip();

    void connect_command(QAbstractButton* button, std::function<void()> command);
    // The chooser's search field over its list, and the entry's completer
    // (app/chooser.cpp).
    QLineEdit* _add_chooser_search(QDialog* chooser, QListWidget* names);
    void _build_name_completer();
    // Brings the shown compare up to the chart as it is now; closes it when
    // another chart is current.
    void _refresh_compare();
    // Makes the chart current with its map; `stored` tells whether the map is what
    // the database holds for it.
    void make_current(std::int64_t session_id, const std::string& name, AnnotationMap map,
                      bool stored);
    // Shows on the chart-name entry whether it names the chart shown: markings go to
    // the chart shown, whatever the entry says.
    void _refresh_name_entry();
    void connect_command(QAction* action, std::function<void()> command);
    void replace_annotations(AnnotationMap map);
    // Shows the banner over the canvas while a preview is shown, and only then.
    void _refresh_preview_banner();
    void mark_done(const std::string& description);
    // Before a command drops the in-memory map: true when nothing unsaved is in it or
    // the user agrees to lose it.
    bool may_discard_unsaved();
    void show_failure(const std::string& description, bool left_unsaved);
    // The status line while the map holds changes that are not stored.
    std::string not_saved_text() const;
    // What the error box of a failed save says of the change.
    std::string unsaved_reason(std::exception_ptr failure) const;

    int redraw_count_ = 0;
    // Counts failed autosaves, so the guard can tell whether its command left the
    // map unsaved.
    int failed_autosaves_ = 0;
    // The label of the last save that failed.
    std::string unsaved_label_;
    std::string unsaved_reason_;  // of the last failed autosave
    bool checking_outside_changes_ = false;
    // The socket watched for outside changes, where the store has one.
    QSocketNotifier* outside_changes_socket_ = nullptr;
    // The file watched for outside changes, where the store has one.
    QFileSystemWatcher* outside_changes_file_ = nullptr;
    std::vector<OpenHistory> open_histories_;
    std::map<std::string, OwnChange> own_changes_;
    // Receiver of every signal connection of ours, so none outlives the object.
    std::unique_ptr<QObject> context_;
    // Connecting again after a lost connection: the timer (owned by context_),
    // the next wait, and the look whether the store answers, on its own thread.
    QTimer* reconnect_timer_ = nullptr;
    int reconnect_delay_s_ = 1;
    std::future<bool> answer_probe_;  // last member: its thread ends before the rest goes
};

}  // namespace quorvel
