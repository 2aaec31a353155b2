#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QFont>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/database.h"

namespace quorvel {

inline constexpr const char* NO_HISTORY_TEXT = "No history entries yet.";

// Who saved a history line, for its tooltip; `signer` is none for a row that has
// no audit record.
std::string history_line_tooltip(const AuditSigner* signer);

// The history window's lines, for a QListView with uniform item sizes. It holds
// the entries' ids, times and labels and the counts of marked items, and has a
// row only for a line whose count is known, so nothing it shows or tells ever
// waits on the database. The first screenful is counted when it is made; the
// rest on a thread of its own, on a connection of its own, in order, each batch
// becoming rows as it comes. With no entries it has the one line
// NO_HISTORY_TEXT, which belongs to no entry.
class HistoryListModel : public QAbstractListModel {
  public:
    // Counts the first lines on `db`, so that a database failure ends the command
    // before a window opens. A failure counting the rest goes to `on_failure` (on
    // the model's thread), and the lines counted so far stay.
    HistoryListModel(Database& db, std::int64_t session_id, HistoryLines lines,
                     std::function<void(const std::string& description)> on_failure);
    ~HistoryListModel() override;
    HistoryListModel(const HistoryListModel&) = delete;
    HistoryListModel& operator=(const HistoryListModel&) = delete;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Counts the rest of the lines from now on; once only.
    void start_counting();
    // The same once the viewport has been painted, so as not to compete with it,
    // or a moment later when it is not.
    void start_counting_after_paint(QWidget* viewport);

    // All the entries' lines are rows.
    bool complete() const { return counted_ == lines_.size(); }

    // The history id the row's line belongs to; none for the line of an empty
    // history and for rows out of range (lines not yet counted included).
    std::optional<std::int64_t> history_id(int row) const;
    // The stored time of the row's entry; none where history_id gives none.
    std::optional<std::string> edited_at(int row) const;

    // The row's line, "{edited_at}  |  {label}  |  {count} marked item(s)"; the row
    // must be one of rowCount's.
    QString line(int row) const;
    // The tooltip of the row's line (history_line_tooltip); empty for the line of
    // an empty history. The chart's audit records are read when the first tooltip
    // is asked for, and again for a line newer than that read: opening the window
    // never waits for them.
    QString tooltip(int row) const;

    // A width that every line fits in, drawn in the font: the sum of its
    // characters' advances, with room for a count of any length.
    qreal widest_line(const QFont& font) const;
    // The size every item is laid out with; invalid until set.
    void set_line_size(QSize size) { line_size_ = size; }

    // Lines of entries newer than every line held, newest first, go on top, each
    // counted here first.
    void add_newer(const HistoryLines& newer);

  private:
    void count_rest(std::size_t from);
    void take_counts(std::size_t from, const std::vector<std::uint32_t>& counts);

    // The signers of the chart's rows as last read, each distinct one once.
    struct Signatures {
        std::vector<AuditSigner> signers;
        // By ascending history id, the index of its signer; rows without a
        // record are absent.
        std::vector<std::pair<std::int64_t, std::uint32_t>> by_id;
        // Rows up to this id had been written when they were read.
        std::int64_t covered = 0;
    };
    static Signatures read_signatures(Database& db, std::int64_t session_id, std::int64_t covered);
    // The signer of the line's row, or none when it has no record.
    const AuditSigner* signer_of(std::int64_t history_id) const;

    // Rows are the newer lines (added after the window opened), then the counted
    // ones of lines_.
    std::size_t newer_count() const { return newer_.size(); }

    Database& db_;
    const std::int64_t session_id_;
    // Read by the counting thread too: never changed once made.
    const HistoryLines lines_;
    // Newest first; counted before they become rows.
    HistoryLines newer_;
    std::vector<std::uint32_t> newer_counts_;
    std::vector<std::uint32_t> counts_;
    // Lines counted, all rows; only the model's thread changes it.
    std::size_t counted_ = 0;
    std::function<void(const std::string&)> on_failure_;
    // What the counting thread counts on, a connection of its own.
    const MemberCounterSource counter_source_;
    bool started_ = false;
    QSize line_size_;
    // Read on the first tooltip; a failed read leaves it as it was.
    mutable std::optional<Signatures> signatures_;
    std::atomic<bool> stop_{false};
    std::thread counter_;
};

// Sizes the list's lines to fit its widest line; again after lines were added.
void fit_history_lines(QAbstractItemView* list, HistoryListModel* model);

}  // namespace quorvel
