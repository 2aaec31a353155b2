#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QFont>
#include <QSize>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/database.h"

namespace quorvel {

inline constexpr const char* NO_HISTORY_TEXT = "No history entries yet.";

// The history window's lines, for a QListView with uniform item sizes. It holds
// the entries' ids, times and labels; a line's count of marked items is read from
// its snapshot when the line is first shown or read (the first screenful at once)
// and kept. With no entries it has the one line NO_HISTORY_TEXT, which belongs to
// no entry.
class HistoryListModel : public QAbstractListModel {
  public:
    // The first lines are counted here, so that a database failure ends the
    // command before a window opens.
    HistoryListModel(Database& db, HistoryLines lines);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The history id the row's line belongs to; none for the line of an empty
    // history and for rows out of range.
    std::optional<std::int64_t> history_id(int row) const;

    // The row's line, "{edited_at}  |  {label}  |  {count} marked item(s)"; counts
    // first when needed, and throws what the database throws.
    QString line(int row) const;

    // A width that every line fits in, drawn in the font: the sum of its
    // characters' advances, with room for a count of any length.
    qreal widest_line(const QFont& font) const;
    // The size every item is laid out with; invalid until set.
    void set_line_size(QSize size) { line_size_ = size; }

    // Lines of entries newer than every line held, newest first, go on top.
    void add_newer(const HistoryLines& newer);

  private:
    static constexpr std::uint32_t NOT_COUNTED = UINT32_MAX;

    Database& db_;
    HistoryLines lines_;
    mutable std::vector<std::uint32_t> counts_;
    QSize line_size_;
};

// Sizes the list's lines to fit its widest line; again after lines were added.
void fit_history_lines(QAbstractItemView* list, HistoryListModel* model);

}  // namespace quorvel
