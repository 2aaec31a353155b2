/*
 * Stores history rows as small fixed-size records that point into shared text. make_row writes the
 * time into the last block and finds or adds the label, then add or add_front places the record.
 * The readers build views from it that borrow this object's memory, so they must not outlive it.
 */
#include "storage/history_lines.h"

#include <algorithm>

namespace quorvel {

std::string_view HistoryLines::edited_at(std::size_t n) const {
    const Row& row = rows_[n];
    return std::string_view(blocks_[row.block]).substr(row.offset, row.time_size);
}

std::optional<std::string_view> HistoryLines::action_label(std::size_t n) const {
    const Row& row = rows_[n];
    if (row.label == NO_LABEL) {
        return std::nullopt;
    }
    return std::string_view(labels_[row.label]);
}

HistoryLines::Row HistoryLines::make_row(std::int64_t id, std::string_view edited_at,
                                         std::optional<std::string_view> action_label) {
    constexpr std::size_t BLOCK_SIZE = 1 << 16;
    // A time is never split over two blocks: with 65530 of 65536 bytes taken, a 19-byte time
    // starts a new one.
    if (blocks_.empty() || blocks_.back().size() + edited_at.size() > blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(BLOCK_SIZE, edited_at.size()));
    }
    std::string& block = blocks_.back();
    std::uint32_t label = NO_LABEL;
    if (action_label) {
        const auto found = label_index_.find(*action_label);
        if (found != label_index_.end()) {
            label = found->second;
        } else {
            label = static_cast<std::uint32_t>(labels_.size());
            labels_.emplace_back(*action_label);
            // The key must view the copy in labels_, since the caller's text may not outlive the
            // call.
            label_index_.emplace(labels_.back(), label);
        }
    }
    // The offset is the block's size before the append, so the row is built first.
    const Row row{id, static_cast<std::uint32_t>(blocks_.size() - 1),
                  static_cast<std::uint32_t>(block.size()),
                  static_cast<std::uint32_t>(edited_at.size()), label};
    block.append(edited_at);
    return row;
}

void HistoryLines::add(std::int64_t id, std::string_view edited_at,
                       std::optional<std::string_view> action_label) {
    rows_.push_back(make_row(id, edited_at, action_label));
}

void HistoryLines::add_front(std::int64_t id, std::string_view edited_at,
                             std::optional<std::string_view> action_label) {
    rows_.push_front(make_row(id, edited_at, action_label));
}

}  // namespace quorvel
