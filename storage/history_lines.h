#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// One row of a chart's history, with its snapshot.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string edited_at;
    std::optional<std::string> action_label;  // null in the table gives none
    std::string snapshot_json;
};

// A chart's history as the history window lists it: ids, times and action
// labels, without the snapshots. Held compactly, so that a history of any length
// costs little memory and no copying as it grows: the times back to back in large
// blocks, each distinct label once.
class HistoryLines {
  public:
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    std::int64_t id(std::size_t n) const { return rows_[n].id; }
    std::string_view edited_at(std::size_t n) const;
    // None when the label is null.
    std::optional<std::string_view> action_label(std::size_t n) const;

    // Each distinct label once, in no particular order.
    std::size_t label_count() const { return labels_.size(); }
    std::string_view label(std::size_t n) const { return labels_[n]; }

    void add(std::int64_t id, std::string_view edited_at,
             std::optional<std::string_view> action_label);
    // Puts a row before all others: for rows newer than every row held.
    void add_front(std::int64_t id, std::string_view edited_at,
                   std::optional<std::string_view> action_label);

  private:
    static constexpr std::uint32_t NO_LABEL = UINT32_MAX;
    struct Row {
        std::int64_t id;
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t time_size;
        std::uint32_t label;  // index in labels_, or NO_LABEL for null
    };
    Row make_row(std::int64_t id, std::string_view edited_at,
                 std::optional<std::string_view> action_label);

    std::deque<Row> rows_;
    std::vector<std::string> blocks_;
    std::deque<std::string> labels_;  // a deque: the index's views stay valid
    std::unordered_map<std::string_view, std::uint32_t> label_index_;
};

}  // namespace quorvel
