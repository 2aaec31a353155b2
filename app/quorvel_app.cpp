/*
 * Runs the main window's chart session: start-up, the guard around user commands, the question on
 * closing, drawing, and hover. The constructor builds the widgets first, then takes the store,
 * session id and annotation map from the starting chart and draws them. Each draw turns
 * annotations into item_geometry, which the mouse handlers search; the item they find becomes
 * hovered_key and feeds the next draw. Button commands run through guarded, which turns an
 * exception into an error box and then looks after a lost or renewed connection. The map shown may
 * be ahead of the store: base is what was last read or stored, and unsaved_changes decides what
 * closing or discarding has to ask.
 */
#include "app/quorvel_app.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>

#include "app/guard.h"
#include "app/perio_window.h"
#include "app/widgets.h"
#include "canvas/chart_scene.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "model/statuses.h"
#include "model/text.h"
#include "storage/app_dir.h"
#include "storage/store_errors.h"

namespace quorvel {

namespace {

// The height on the canvas of the preview's banner: the empty middle between the
// arches.
constexpr double PREVIEW_BANNER_Y = (UPPER_CENTER.y + LOWER_CENTER.y) / 2 + 10;

// Asks before the main window closes; the window belongs to main, not to us.
class CloseFilter : public QObject {
  public:
    explicit CloseFilter(std::function<bool()> may_close) : may_close_(std::move(may_close)) {}

  protected:
    // Returning true keeps the event from the window, and ignore() tells Qt that the close was
    // refused; a refusal needs both. Other events pass through untouched.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            // Starts as true so that a may_close_ that throws still lets the window close:
            // run_guarded takes the exception and allow keeps this value.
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

// Members are initialised in the order the header declares them, not the order written here.
// tooth_numbering comes before settings_path, so it reads the path from options before that is
// moved away; chart_view comes after and reads the member. Swapping the declarations would make
// one of them read an empty or unset path.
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
    perio_windows = std::make_unique<PerioWindows>(*this);
    StartingChart start;
    // A constructor that throws does not get its destructor run, so the detaching done in
    // ~QuorvelApp has to be repeated here.
    try {
        // By now dialogs and settings_path have been moved out of options; only starting_chart and
        // busy_timeout_ms may still be read from it.
        start = take_starting_chart(options);
    } catch (...) {
        // The widgets stay with the window, which may outlive us.
        detach_canvas();
        throw;
    }
    db = std::move(start.db);
    current_session_id = start.session_id;
    annotations = std::move(start.annotations);
    // The two maps start equal, which means this program has no changes of its own yet.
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
    // A window that got its full size stays where it was placed; one cut in either direction goes
    // to the corner of the free area.
    if (fit.window.width < WINDOW_W || fit.window.height < WINDOW_H) {
        // Where the whole window is on the screen; a window manager may place it
        // itself all the same.
        root->move(available.topLeft());
    }
    return fit;
}

// Both callbacks run while the constructor is still going: the chart is not there yet, but root
// and dialogs are, and the password prompt needs only those. A chart opened ahead by the caller is
// preferred to opening one here.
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

// The periodontal windows go first, while the store and the other members still exist. Signal
// connections need no step here, since they end when context_ is destroyed.
QuorvelApp::~QuorvelApp() {
    // Its windows work on the store and on us.
    perio_windows.reset();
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
    // With context_ as the receiver, Qt drops the connection when context_ is destroyed, so a
    // button that outlives this object cannot call the captured this.
    QObject::connect(button, &QAbstractButton::clicked, context_.get(),
                     [this, command = std::move(command)] { guarded(command); });
}

void QuorvelApp::guarded(const std::function<void()>& handler) noexcept {
    const int failed_before = failed_autosaves_;
    run_guarded(handler, [&](const std::string& description) {
        // unsaved_changes alone may date from an earlier command, so the counter is compared: 2
        // before and 3 after means this command's own save failed, while 3 and 3 means it failed
        // for another reason.
        const bool left_unsaved = failed_autosaves_ != failed_before;
        // Said before the box, which the user may leave open.
        if (left_unsaved && unsaved_changes) {
            // The cast is unchecked and relies on the panel having made status_label a
            // BlankWrappedLabel; the member is declared as a plain QLabel.
            static_cast<BlankWrappedLabel*>(status_label)->set_text(q(not_saved_text()));
        }
        // The client's words for a connection shut at the deadline say nothing of
        // why.
        if (db) {
            // Zero means no deadline was hit, and the description from the exception is shown
            // instead.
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
            // This runs after the handler's own guard has ended, and guarded is noexcept, so an
            // exception escaping here would end the program; hence a guard of its own.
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

// Needs an open db and a non-null failure, as neither is checked. Doubt about the commit is tested
// first, because then it would be wrong to say that the change is not saved, whatever the
// exception was.
std::string QuorvelApp::unsaved_reason(std::exception_ptr failure) const {
    // The commit went out and its answer did not come back.
    if (db->save_in_doubt()) {
        return "The server's answer to the save was lost, so the change may have been "
               "saved. It stays shown, and the next save checks whether it was stored.";
    }
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. Anything other than
        // NotPermitted is swallowed below and gets the general text.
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
// Both texts end in a space because the question is appended directly to them.
const std::string WILL_BE_LOST = "The last changes could not be saved and will be lost. ";
const std::string HISTORY_NOT_SAVED =
    "The chart is saved, but the history entry of the last changes could not be written. ";
}  // namespace

// Both questions answer No on Enter: that keeps the changes.
bool QuorvelApp::may_close() {
    // Asked before the chart is saved, so a refusal there leaves the chart's state as it was.
    if (perio_windows && !perio_windows->may_close()) {
        return false;
    }
    if (!unsaved_changes) {
        return true;
    }
    bool saved = false;
    // Uses run_guarded rather than guarded, so a failed save leads to the question below and not
    // through show_failure. If autosave throws, saved stays false.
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
    // Asks only when something is unsaved and, unlike may_close, makes no attempt to save first.
    return !unsaved_changes ||
           dialogs.ask_yes_no(root, "Unsaved changes", WILL_BE_LOST + "Continue anyway?",
                              DefaultAnswer::no);
}

// ---- Canvas -------------------------------------------------------------------

void QuorvelApp::_draw_chart() {
    // Must come before the draw, which outlines changed_keys, and may leave no compare shown at
    // all.
    _refresh_compare();
    // Hit tests and tooltips use the geometry of the last draw, so a change to annotations has to
    // be followed by a draw before they agree with it.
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
    // The size is taken after the text, maximum width and wrapping are set, since the position
    // below is worked out from it.
    preview_banner->adjustSize();
    const QPoint centre = canvas->mapFromScene(QPointF(UPPER_CENTER.x, PREVIEW_BANNER_Y));
    // Centred, but kept 12 from the edges: in a viewport 800 wide, a banner 300 wide centred on
    // 390 starts at 240, within 12 to 488. In a very narrow viewport the right limit would fall
    // below 12, and std::clamp requires its upper bound not to be below the lower, hence the inner
    // max.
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
    // Redraws only when the item under the pointer changes, including to or from none; movement
    // within one item just moves the tooltip.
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
    // The tooltip window is made on first need and reused while the pointer moves, until
    // hide_tooltip deletes it.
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
        // Null is how show_tooltip knows to build a new window; the label pointer is cleared along
        // with it so that neither is left dangling.
        tooltip = nullptr;
        tooltip_label = nullptr;
    }
}

// ---- The chart shown ----------------------------------------------------------

void QuorvelApp::replace_annotations(AnnotationMap map) {
    // base and unsaved_changes stay as they are, so whatever the new map differs in counts as this
    // program's change at the next save.
    annotations = std::move(map);
}

// Ends any preview but does not draw; the caller does that. With stored false, base and
// unsaved_changes are kept.
void QuorvelApp::make_current(std::int64_t session_id, const std::string& name, AnnotationMap map,
                              bool stored) {
    // Compared before the id is overwritten below. Reading the same chart again keeps the record
    // of own changes; another chart's keys would mean different items.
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
