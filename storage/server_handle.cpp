/*
 * Passes a server store's operations on through the link table and turns what the store hears into
 * one answer for the caller. Watching notes the connection count and starts listening; each look
 * for changes compares that count to find out whether announcements were missed. The two
 * operations that need a local file throw.
 */
#include "storage/server_handle.h"

#include <stdexcept>
#include <vector>

namespace quorvel {

ServerHandle::ServerHandle(const std::string& conninfo, const std::string& password,
                           bool set_up_schema)
    : link_(&server_link()), store_(link_->open_server_store(conninfo, password, set_up_schema)) {}

ServerHandle::~ServerHandle() {
    link_->close_server_store(store_);
}

MergedSave ServerHandle::save_merged(std::int64_t session_id, const AnnotationMap& base,
                                     const AnnotationMap& mine,
                                     const std::string& action_label) const {
    MergedSave result;
    // Handing over history_failure keeps the chart stored when only its history row is refused.
    result.stored =
        link_->save_merged(*store_, session_id, base, mine, action_label, &result.history_failure);
    return result;
}

ChangeWatch ServerHandle::watch_outside_changes(std::optional<std::int64_t>) {
    // Counted before listening: a connection that listen() itself makes then counts as new, and
    // the next look reads everything again.
    seen_connections_ = connections_made();
    listen();
    ChangeWatch watch;
    watch.socket = socket();
    return watch;
}

OutsideChanges ServerHandle::take_outside_changes(std::int64_t shown_chart) {
    OutsideChanges out;
    bool read_chart = false;
    const std::uint64_t made = connections_made();
    if (made != seen_connections_) {
        // Announcements sent meanwhile are gone: everything is read again.
        out.watch_again = ChangeWatch();
        out.watch_again->socket = socket();
        read_chart = out.history = out.exams = true;
    }
    // Throws ConnectionLost; the new connection is told of at the next look.
    const std::vector<ChartChange> changes = take_changes();
    // Set only once take_changes() has returned: had it thrown, a new connection noticed above
    // would still count as unseen at the next look.
    seen_connections_ = made;
    if (socket() < 0) {
        // Found closed without a word.
        out.lost = true;
        out.history = out.exams = false;
        return out;
    }
    // With chart 7 shown, another's non-exam change to chart 9 sets history but loads no chart,
    // and an exam change to chart 9 sets nothing.
    for (const ChartChange& change : changes) {
        if (!change.own && change.exam) {
            out.exams = out.exams || change.session_id == shown_chart;
        } else if (!change.own) {
            out.history = true;
            read_chart = read_chart || change.session_id == shown_chart;
        }
    }
    if (read_chart) {
        out.chart = load_annotations(shown_chart);
    }
    return out;
}

SQLite::Database& ServerHandle::sqlite() const {
    throw std::logic_error("the charts are kept on a server: no file is open");
}

std::int64_t ServerHandle::data_version() const {
    throw std::logic_error("the charts are kept on a server: its changes are announced");
}

}  // namespace quorvel
