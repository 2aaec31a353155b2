/*
 * Counts snapshot members from the file or through the server, as chosen once at construction.
 * count turns positions in a HistoryLines into ids: one id range for the file, one id at a time
 * for the server. Either way the callback can end the count early.
 */
#include "storage/member_counter.h"

#include "storage/file/history_counter.h"
#include "storage/server_handle.h"

namespace quorvel {

namespace {

std::variant<std::unique_ptr<HistoryCounter>, std::unique_ptr<ServerHandle>> open_counter(
    const MemberCounterSource& source, std::function<bool()> keep_waiting) {
    if (const auto* file = std::get_if<MemberCounterSource::File>(&source.where)) {
        return std::make_unique<HistoryCounter>(file->path, std::move(keep_waiting));
    }
    const auto& server = std::get<MemberCounterSource::Server>(source.where);
    return std::make_unique<ServerHandle>(server.conninfo, server.password, false);
}

}  // namespace

MemberCounter::MemberCounter(const MemberCounterSource& source, std::function<bool()> keep_waiting)
    : counter_(open_counter(source, std::move(keep_waiting))) {}

// Defined here because the header only forward-declares both classes, and unique_ptr needs them
// complete to delete them.
MemberCounter::~MemberCounter() = default;

bool MemberCounter::count(std::int64_t session_id, const HistoryLines& lines, std::size_t from,
                          std::size_t to,
                          const std::function<bool(std::int64_t id, std::size_t members)>& each) {
    // An empty range must end here: with to at 0, to - 1 would wrap around.
    if (from >= to) {
        return true;
    }
    if (const auto* file = std::get_if<std::unique_ptr<HistoryCounter>>(&counter_)) {
        // One statement over the rows' ids, so one read transaction.
        return (*file)->count(session_id, lines.id(from), lines.id(to - 1), each);
    }
    // A round trip each.
    const ServerHandle& server = *std::get<std::unique_ptr<ServerHandle>>(counter_);
    for (std::size_t n = from; n < to; ++n) {
        if (!each(lines.id(n), server.history_member_count(lines.id(n)))) {
            // Stopping at the last row still counts as complete: with to = 5, a stop at n = 4
            // gives true, at n = 3 false.
            return n + 1 == to;
        }
    }
    return true;
}

}  // namespace quorvel
