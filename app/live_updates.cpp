// Other programs on the same charts: their stored changes reach the canvas,
// a shown tooltip and open history windows without any act of this program's user.
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/guard.h"
#include "app/history_list.h"
#include "app/perio_window.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "storage/merge.h"
#include "storage/store_errors.h"

namespace quorvel {

namespace {

// Same items with the same markings, in whatever order.
bool same_markings(const AnnotationMap& a, const AnnotationMap& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [key, annotation] : a) {
        const Annotation* other = b.find(key);
        if (other == nullptr || *other != annotation) {
            return false;
        }
    }
    return true;
}

// A file watcher can miss changes (a file system that reports none); input to the
// main window is the latest moment to look. Every input event reaches the
// window's own QWindow first, once, before any widget sees it.
class InputWatch : public QObject {
  public:
    InputWatch(QMainWindow* root, std::function<void()> look)
        : root_(root), look_(std::move(look)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseMove:
            case QEvent::KeyPress:
            case QEvent::Wheel:
            case QEvent::TabletPress:
            case QEvent::TouchBegin:
                if (watched == root_->windowHandle()) {
                    look_();
                }
                break;
            default:
                break;
        }
        return false;
    }

  private:
    QMainWindow* root_;
    std::function<void()> look_;
};

}  // namespace

void QuorvelApp::_watch_database(std::optional<std::int64_t> changes_seen) {
    const ChangeWatch watch = db->watch_outside_changes(changes_seen);
    watch_outside_changes(watch);
    reconnect_timer_ = new QTimer(context_.get());
    reconnect_timer_->setSingleShot(true);
    QObject::connect(reconnect_timer_, &QTimer::timeout, context_.get(),
                     [this] { run_guarded([this] { try_reconnecting(); }); });
    // Not guarded by the error box: nobody asked for this look, so a failure (a
    // lock held too long) is only reported, and the next look tries again. A watch
    // that may miss a change looks at every input; any other after a connection
    // made again by a command.
    auto* input = new InputWatch(root, [this, every_input = watch.look_at_input] {
        if (every_input || db->connected_again()) {
            run_guarded([this] { check_outside_changes(); });
        }
    });
    input->setParent(context_.get());
    qApp->installEventFilter(input);
}

namespace {

// Marks a look for other programs' changes as under way while it lives, so that
// a redraw within it does not start another.
class OneLook {
  public:
    explicit OneLook(bool& under_way) : under_way_(under_way) { under_way_ = true; }
    ~OneLook() { under_way_ = false; }
    OneLook(const OneLook&) = delete;
    OneLook& operator=(const OneLook&) = delete;

  private:
    bool& under_way_;
};

}  // namespace

void QuorvelApp::check_outside_changes() {
    if (checking_outside_changes_) {
        return;
    }
    const OneLook look(checking_outside_changes_);

    OutsideChanges changes;
    try {
        changes = db->take_outside_changes(current_session_id);
    } catch (const ConnectionLost&) {
        start_reconnecting();
        throw;
    }
    if (changes.watch_again) {
        watch_outside_changes(*changes.watch_again);
        reconnect_timer_->stop();
        reconnect_delay_s_ = 1;
        // After "Not saved: …" too, while a change waits to be saved.
        const std::string shown = status_var();
        const std::string gone = NOT_CONNECTED_TEXT;
        if (shown.size() >= gone.size() &&
            shown.compare(shown.size() - gone.size(), gone.size(), gone) == 0) {
            set_status(CONNECTED_AGAIN_TEXT);
        }
    }
    if (changes.lost) {
        start_reconnecting();
        return;
    }
    if (changes.exams && perio_windows) {
        perio_windows->outside_exams_changed(current_session_id);
    }
    if (changes.chart) {
        show_outside_chart(std::move(*changes.chart));
    } else if (changes.history) {
        add_outside_history_lines();
    }
}

void QuorvelApp::watch_outside_changes(const ChangeWatch& watch) {
    // Possibly called from the old notifier's own signal: it goes once that is done.
    if (outside_changes_socket_ != nullptr) {
        outside_changes_socket_->setEnabled(false);
        outside_changes_socket_->deleteLater();
        outside_changes_socket_ = nullptr;
    }
    if (watch.socket >= 0) {
        outside_changes_socket_ =
            new QSocketNotifier(watch.socket, QSocketNotifier::Read, context_.get());
        QObject::connect(outside_changes_socket_, &QSocketNotifier::activated, context_.get(),
                         [this] { run_guarded([this] { check_outside_changes(); }); });
    }
    if (!watch.file.empty() && outside_changes_file_ == nullptr) {
        outside_changes_file_ = new QFileSystemWatcher(context_.get());
        QFileSystemWatcher* watcher = outside_changes_file_;
        const QString file = q(watch.file);
        watcher->addPath(file);
        QObject::connect(watcher, &QFileSystemWatcher::fileChanged, context_.get(),
                         [this, watcher, file] {
                             // A file replaced under its name is no longer watched.
                             if (!watcher->files().contains(file)) {
                                 watcher->addPath(file);
                             }
                             run_guarded([this] { check_outside_changes(); });
                         });
    }
}

namespace {

// "U8: your change was replaced by anna on front-desk", for the items' labels.
std::string replaced_notice(const std::vector<std::string>& labels, const AuditRecord* change) {
    std::string text;
    for (const std::string& label : labels) {
        text += (text.empty() ? "" : ", ") + label;
    }
    text +=
        labels.size() == 1 ? ": your change was replaced by " : ": your changes were replaced by ";
    // A row without a record was written by a program that signs nothing.
    if (change == nullptr || change->signer.person.empty()) {
        return text + "another program";
    }
    text += change->signer.person;
    if (!change->signer.workstation.empty()) {
        text += " on " + change->signer.workstation;
    }
    return text;
}

// Said to screen readers at once, whatever has the focus: the status line
// changes out of the blue, and nobody is looking at it.
void tell_screen_readers(QWidget* where, const QString& text) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent event(where, text);
    event.setPoliteness(QAccessible::AnnouncementPoliteness::Assertive);
#else
    // Before announcements, an alert of the widget that reads the text.
    Q_UNUSED(text);
    QAccessibleEvent event(where, QAccessible::Alert);
#endif
    QAccessible::updateAccessibility(&event);
}

}  // namespace

void QuorvelApp::tell_replaced_changes(const AnnotationMap& stored) {
    std::vector<std::string> replaced = forget_replaced_changes(stored);
    std::vector<std::string> labels;
    // In the chart's order.
    for (const ItemRef& item : all_items()) {
        const auto key = std::find(replaced.begin(), replaced.end(), item_key(item));
        if (key != replaced.end()) {
            labels.push_back(item_label(item));
            replaced.erase(key);
        }
    }
    labels.insert(labels.end(), replaced.begin(), replaced.end());
    if (labels.empty()) {
        return;
    }
    std::optional<AuditRecord> change = db->last_change(current_session_id);
    // The newest history row is the change only when it holds the chart as it is
    // now: a script that writes the markings leaves none.
    if (change && !same_markings(db->load_history_snapshot(change->history_id), stored)) {
        change.reset();
    }
    const std::string text = replaced_notice(labels, change ? &*change : nullptr);
    set_status(text);
    tell_screen_readers(status_label, q(text));
}

void QuorvelApp::start_reconnecting() {
    // A closed socket stays readable: quiet until a connection is made again.
    if (outside_changes_socket_ != nullptr) {
        outside_changes_socket_->setEnabled(false);
    }
    set_status(NOT_CONNECTED_TEXT);
    if (!reconnect_timer_->isActive()) {
        reconnect_delay_s_ = 1;
        reconnect_timer_->start(reconnect_delay_s_ * 1000);
    }
}

void QuorvelApp::try_reconnecting() {
    if (!answer_probe_.valid()) {
        // Connecting may take the whole time limit (a store that does not
        // answer): it is tried beside the window, on a connection of its own.
        const Database* store = db.get();
        answer_probe_ = std::async(std::launch::async, [store] { return store->store_answers(); });
    }
    if (answer_probe_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        reconnect_timer_->start(100);
        return;
    }
    const auto try_later = [this] {
        reconnect_delay_s_ = std::min(reconnect_delay_s_ * 2, 30);
        reconnect_timer_->start(reconnect_delay_s_ * 1000);
    };
    if (!answer_probe_.get()) {
        try_later();
        return;
    }
    try {
        // Connects and listens again; the look below reads the chart, as after
        // any new connection, and stops the tries.
        db->listen_again();
    } catch (...) {
        try_later();  // gone again meanwhile
        throw;
    }
    check_outside_changes();
}

void QuorvelApp::show_outside_chart(AnnotationMap stored) {
    if (showing_preview) {
        base = std::move(stored);
    } else {
        // This program's changes not yet stored stay shown on top of the others'.
        AnnotationMap shown = merge(base, annotations, stored);
        base = std::move(stored);
        const bool changed = !same_markings(shown, annotations);
        if (changed) {
            annotations = std::move(shown);
        }
        // Another program may have stored just what was unsaved here.
        if (unsaved_changes && same_markings(annotations, base)) {
            unsaved_changes = false;
        }
        if (changed) {
            _draw_chart();
            refresh_tooltip();
        }
    }
    // `base` is what is stored now.
    tell_replaced_changes(base);
    add_outside_history_lines();
}

void QuorvelApp::refresh_tooltip() {
    if (tooltip == nullptr || !hovered_key) {
        return;
    }
    if (const std::optional<std::string> text =
            tooltip_text(*hovered_key, item_geometry, annotations)) {
        tooltip_label->setText(q(*text));
        tooltip->adjustSize();
    } else {
        hide_tooltip();
    }
}

void QuorvelApp::add_outside_history_lines() {
    for (auto open = open_histories_.begin(); open != open_histories_.end();) {
        if (open->list.isNull()) {
            open = open_histories_.erase(open);
            continue;
        }
        const std::int64_t newest = open->model->history_id(0).value_or(0);
        const HistoryLines newer = db->get_history_lines_after(open->session_id, newest);
        if (!newer.empty()) {
            open->model->add_newer(newer);
            open->list->setEnabled(true);
            fit_history_lines(open->list, open->model);
        }
        ++open;
    }
}

}  // namespace quorvel
