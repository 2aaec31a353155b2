#include "app/quorvel_app.h"

#include <sys/stat.h>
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
#include "app/widgets.h"
#include "canvas/chart_scene.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "model/statuses.h"
#include "model/text.h"
#include "storage/app_dir.h"
#include "storage/server_link.h"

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

namespace {

// Thrown within the task when it is stopped; ends it without a report.
struct Stopped {};

// The reason a start-up failure is reported with: database errors name the file.
std::string failure_reason(const std::string& path, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SQLite::Exception& e) {
        return "Cannot use the database '" + path + "': " + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

StartingChartTask::StartingChartTask(int busy_timeout_ms, LateFailure on_late_failure)
    : busy_timeout_ms_(busy_timeout_ms),
      on_late_failure_(std::move(on_late_failure)),
      ready_(ready_promise_.get_future().share()),
      checked_(checked_promise_.get_future().share()) {}

std::optional<std::string> server_conninfo() {
    const char* value = std::getenv("QUORVEL_DATABASE");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

// libpq ends its messages with a line break.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The server's store with its default chart. Throws PasswordNeeded when the
// server asks for a password that was not given.
StartingChart open_server_chart(const std::string& conninfo, const std::string& password) {
    StartingChart chart;
    chart.db = std::make_unique<Database>(Database::OnServer{conninfo, password});
    chart.session_id = chart.db->get_or_create_session(DEFAULT_CHART);
    chart.annotations = chart.db->load_annotations(chart.session_id);
    return chart;
}

}  // namespace

void StartingChartTask::run() noexcept {
    if (const std::optional<std::string> conninfo = server_conninfo()) {
        // Connecting and reading write nothing, so they run beside the window
        // system's start-up, a new server process for the connection included;
        // the schema and the default chart are made only once it is up.
        try {
            auto db = std::make_unique<Database>(Database::OnServer{*conninfo, {}, false});
            if (db->has_complete_layout()) {
                if (const std::optional<std::int64_t> id = db->find_session(DEFAULT_CHART)) {
                    StartingChart chart;
                    chart.session_id = *id;
                    chart.annotations = db->load_annotations(*id);
                    chart.db = std::move(db);
                    publish(std::move(chart));
                }
            }
            if (!published_) {
                if (!wait_for(window_system_up_)) {
                    throw Stopped{};
                }
                db->_create_tables();
                StartingChart chart;
                chart.session_id = db->get_or_create_session(DEFAULT_CHART);
                chart.annotations = db->load_annotations(chart.session_id);
                chart.db = std::move(db);
                publish(std::move(chart));
            }
            ready_promise_.set_value();
            checked_promise_.set_value();
        } catch (...) {
            // The server's request for a password is answered on the window's
            // thread, which asks the user.
            if (const ServerLink* link = loaded_server_link();
                link != nullptr && link->is_password_needed(std::current_exception())) {
                chart_.set_exception(std::current_exception());
                ready_promise_.set_exception(std::current_exception());
                checked_promise_.set_exception(std::current_exception());
                return;
            }
            std::string reason = "start-up stopped";
            try {
                throw;
            } catch (const std::exception& e) {
                reason = trimmed(e.what());
            } catch (...) {
            }
            const auto error = std::make_exception_ptr(std::runtime_error(reason));
            chart_.set_exception(error);
            ready_promise_.set_exception(error);
            checked_promise_.set_exception(error);
        }
        return;
    }
    std::string path;
    try {
        path = find_db_path().string();
        struct stat st {};
        const bool existed = ::stat(path.c_str(), &st) == 0;
        if (existed) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                throw Stopped{};
            }
            check_behind_ = std::make_shared<CheckBehindWrites>(path, busy_timeout_ms_);
        }
        if (existed) {
            // Reading only: a file holding the chart shows it at once, and its
            // writes wait for the first check.
            auto reader =
                std::make_unique<Database>(path, busy_timeout_ms_, Database::ExistingFile{});
            // The history's records an upgrade adds are not needed to show a chart.
            if (reader->has_chart_layout()) {
                if (const std::optional<std::int64_t> id = reader->find_session(DEFAULT_CHART)) {
                    StartingChart chart;
                    chart.session_id = *id;
                    chart.data_version = reader->data_version();
                    chart.annotations = reader->load_annotations(*id);
                    reader->set_write_gate(ready_);
                    reader->set_check_behind(check_behind_);
                    chart.db = std::move(reader);
                    publish(std::move(chart));
                }
            }
            // A few pages: not worth holding back for the window.
            check(path);
        }
        if (!wait_for(window_system_up_)) {
            throw Stopped{};
        }
        // A chart already given waits for its window: the writes' syncs and an
        // older file's upgrade would slow it down.
        if (published_ && !wait_for(window_shown_)) {
            throw Stopped{};
        }
        if (!existed) {
            get_app_dir();
        }
        // Makes the file when missing; the set-up and the insert of the default
        // chart are the first writes, made only now. The history of a file from
        // before the records is sealed behind the window (seal()).
        auto writer = std::make_unique<Database>(path, busy_timeout_ms_, Database::SealLater{});
        const std::int64_t id = writer->get_or_create_session(DEFAULT_CHART);
        if (!published_) {
            StartingChart chart;
            chart.session_id = id;
            chart.data_version = writer->data_version();
            chart.annotations = writer->load_annotations(id);
            writer->set_check_behind(check_behind_);
            chart.db = std::move(writer);
            publish(std::move(chart));
        }
        ready_promise_.set_value();
    } catch (...) {
        const bool stopped = was_stopped();
        const std::string reason = stopped ? std::string("start-up stopped")
                                           : failure_reason(path, std::current_exception());
        if (published_ && !stopped && on_late_failure_) {
            on_late_failure_(reason);
        }
        const auto error = std::make_exception_ptr(std::runtime_error(reason));
        if (!published_) {
            chart_.set_exception(error);
        }
        ready_promise_.set_exception(error);
        checked_promise_.set_exception(error);
        return;
    }
    if (!check_behind_) {
        // A file made here.
        checked_promise_.set_value();
        return;
    }
    try {
        // Both read the whole file: once the window is up, so as not to slow it.
        if (!wait_for(window_shown_)) {
            throw Stopped{};
        }
        seal(path);
        check_behind_->run();
        checked_promise_.set_value();
    } catch (...) {
        const bool stopped = was_stopped();
        const std::string reason = stopped ? std::string("start-up stopped")
                                           : failure_reason(path, std::current_exception());
        const auto error = std::make_exception_ptr(std::runtime_error(reason));
        if (!stopped) {
            // The message every start on a damaged file gives.
            check_behind_->refuse_writes(error);
        }
        checked_promise_.set_exception(error);
    }
}

bool StartingChartTask::was_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void StartingChartTask::publish(StartingChart chart) {
    chart_.set_value(std::move(chart));
    published_ = true;
}

void StartingChartTask::check(const std::string& path) {
    DatabaseCheck check(path, busy_timeout_ms_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            throw Stopped{};
        }
        running_check_ = &check;
    }
    struct Done {
        StartingChartTask& task;
        ~Done() {
            std::lock_guard<std::mutex> lock(task.mutex_);
            task.running_check_ = nullptr;
        }
    } done{*this};
    check.run_on_save_tables();
}

void StartingChartTask::seal(const std::string& path) {
    Database sealer(path, busy_timeout_ms_, Database::ExistingFile{});
    const std::vector<std::int64_t> charts = sealer.unsealed_charts();
    if (charts.empty()) {
        return;
    }
    try {
        for (std::size_t n = 0; n < charts.size(); ++n) {
            report_sealing(n, charts.size());
            if (was_stopped()) {
                throw Stopped{};
            }
            sealer.seal_chart(charts[n]);
        }
    } catch (const SQLite::Exception& e) {
        // Another program held the file too long, say: the charts left are sealed
        // by their first save, their check or the next start.
        if (!is_ignored_upgrade_failure(e)) {
            throw;
        }
    }
    report_sealing(charts.size(), charts.size());
}

void StartingChartTask::report_sealing(std::size_t done, std::size_t total) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    if (sealing_progress_) {
        sealing_progress_(done, total);
    }
}

void StartingChartTask::set_sealing_progress(SealingProgress progress) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    sealing_progress_ = std::move(progress);
}

bool StartingChartTask::wait_for(const bool& flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return flag || stopped_; });
    return !stopped_;
}

void StartingChartTask::window_system_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    window_system_up_ = true;
    changed_.notify_all();
}

void StartingChartTask::window_shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    window_shown_ = true;
    changed_.notify_all();
}

void StartingChartTask::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (running_check_ != nullptr) {
        running_check_->interrupt();
    }
    if (check_behind_) {
        check_behind_->stop();
    }
    changed_.notify_all();
}

StartingChart open_starting_chart(int busy_timeout_ms) {
    StartingChartTask task(busy_timeout_ms);
    std::future<StartingChart> chart = task.chart();
    task.window_system_up();
    task.window_shown();
    task.run();
    StartingChart start = chart.get();
    task.ready().get();
    task.checked().get();
    return start;
}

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
    _watch_database(start.data_version);
    // Owned by context_, so it goes with us even if the window outlives us.
    auto* close_filter = new CloseFilter([this] { return may_close(); });
    close_filter->setParent(context_.get());
    root->installEventFilter(close_filter);
}

namespace {
constexpr int PASSWORD_TRIES = 3;
}  // namespace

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
    try {
        return options.starting_chart ? options.starting_chart()
                                      : open_starting_chart(options.busy_timeout_ms);
    } catch (...) {
        const ServerLink* link = loaded_server_link();
        if (link == nullptr || !link->is_password_needed(std::current_exception())) {
            throw;
        }
        std::exception_ptr failure = std::current_exception();
        // A wrong password is asked for again, three tries in all.
        for (int tries = 1;; ++tries) {
            bool refused = false;
            const std::optional<ServerLogin> login = link->password_login(failure, refused);
            if (!login || tries > PASSWORD_TRIES) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    throw std::runtime_error(trimmed(e.what()));
                }
            }
            std::string prompt = "Password of role \"" + login->role + "\" on the chart server " +
                                 login->server + ", database \"" + login->dbname + "\":";
            if (refused) {
                prompt = "The password was not accepted (try " + std::to_string(tries) + " of " +
                         std::to_string(PASSWORD_TRIES) + ").\n" + prompt;
            }
            // Kept in memory only, by the store.
            const std::optional<std::string> password =
                dialogs.ask_password(root, "Quorvel", prompt);
            if (!password) {
                throw std::runtime_error("no password was given for the chart server");
            }
            try {
                return open_server_chart(server_conninfo().value_or(""), *password);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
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
        // libpq's and libpqxx's words for a socket shut at the deadline say
        // nothing of why.
        if (db && db->server() != nullptr) {
            if (const int seconds = server_link().given_up_after(*db->server())) {
                show_failure("The chart server did not answer within " + std::to_string(seconds) +
                                 " seconds, so the command was given up.",
                             left_unsaved);
                return;
            }
        }
        show_failure(description, left_unsaved);
    });
    // A command may have connected to the server again, or found it gone.
    if (db && db->server() != nullptr && reconnect_timer_ != nullptr) {
        if (server_link().connections_made(*db->server()) != seen_connections_) {
            run_guarded([this] { check_server_changes(); });
        } else if (server_link().socket(*db->server()) < 0) {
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
    if (ServerStore* server = db->server()) {
        const ServerLink& link = server_link();
        // The commit went out and its answer did not come back.
        if (link.save_in_doubt(*server)) {
            return "The server's answer to the save was lost, so the change may have been "
                   "saved. It stays shown, and the next save checks whether it was stored.";
        }
        if (link.is_not_permitted(failure)) {
            return "The change is shown but not saved: the role \"" + link.role(*server) +
                   "\" may not change charts on this server.";
        }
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

// ---- The chart shown ----------------------------------------------------------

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
