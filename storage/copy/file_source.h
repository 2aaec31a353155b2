#pragma once

// The copy's reading end on a file, as of one moment.
//
// A file's read transaction would hold back every save into it for as long as
// it lasts (in the rollback journal's mode a writer waits for every reader to
// finish), so the moment is a first short one: the charts, their markings and
// the last history id. The history rows up to that id are then read in
// transactions of at most READ_HOLD each. They are the moment's rows in every
// one of them: no save changes or removes a history row, and each new one has
// an id above every earlier one. The exams are those of the moment too, but an
// exam's values change in place as it is typed: each is read whole in a short
// transaction of its own, its values and changes as they then agree.
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/copy/common.h"

namespace SQLite {
class Database;
}

namespace quorvel::copying {

class FileSource {
  public:
    // `role` (FROM or TO) begins the messages of its failures; a file asks no
    // password, which the server's end takes in the same place.
    FileSource(const std::string& where, const std::string& role, const std::string& password = {});
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Ends the read transaction.
    void finish();

    // A file that lacks the condition columns or the history table.
    bool old_layout() const { return !(has_annotations_ && has_history_ && has_flags_); }

    std::vector<Chart> charts();
    std::optional<Chart> chart_named(const std::string& name);
    // History rows of each chart, for the progress total.
    std::uint64_t history_count(const std::vector<Chart>& charts);
    // In item-key order, by bytes.
    std::vector<Marking> markings(std::int64_t chart_id);

    // The history rows with ids above `after` and up to `last`, in id order, one
    // at a time, of the charts `ids` only unless `every_chart`; a row's texts are
    // valid during its call only. One pass in the table's own order, whatever
    // indexes the file has.
    void history(const std::vector<std::int64_t>& ids, bool every_chart, std::int64_t after,
                 std::int64_t last, const std::function<void(const HistoryRow&)>& each);

    // At most `limit` history rows of one chart with ids above `after` and up
    // to `last`, in id order, each with its audit record or none; valid during
    // the call only. Through the chart's index: for reading one chart again.
    // The id of the last row given, or `after` when none.
    std::int64_t rows_of_chart(
        std::int64_t chart_id, std::int64_t after, std::int64_t last, int limit,
        const std::function<void(const HistoryRow&, const AuditRecord*)>& each);

    // Whether the file keeps periodontal exams: one of an earlier program does not.
    bool has_exams() const { return has_exams_; }
    // Every chart's exams of the moment, with ids up to `last`, by chart and
    // then in id order: a few short rows each, read at once.
    std::vector<Exam> exams(std::int64_t last = INT64_MAX);
    // One exam's values and changes, read together; after the moment, in a
    // short transaction of their own, so that an exam is read whole.
    ExamRows exam_rows(std::int64_t exam_id);

    // Whether the file keeps audit records: one of a program that knows only
    // the three tables does not.
    bool has_audit() const { return has_audit_; }
    // Whether the chart's rows carry records: not so for a chart whose older
    // rows are still to be sealed, which TO seals as they are.
    bool has_records_of(std::int64_t chart) const {
        return has_audit_ && unsealed_.count(chart) == 0;
    }
    // The records whose history row is gone or now in another chart.
    std::vector<AuditRecord> orphan_records();
    // At most `limit` records of the history rows above `after` and up to
    // `last`, in history id order.
    std::vector<AuditRecord> audit_page(std::int64_t after, std::int64_t last, int limit);

  private:
    // The moment ends with the first reading of the history: its last row is
    // then the moment's last.
    void end_moment();
    std::set<std::string> table_names();
    void open();
    // Runs `read` in the moment's transaction, or once it has ended in one of its own.
    void in_read(const std::function<void()>& read);

    std::string where_, role_;
    std::unique_ptr<SQLite::Database> file_;
    // The read transaction of the moment copied has ended.
    bool finished_ = false;
    std::int64_t moment_top_ = 0;
    std::int64_t moment_exam_top_ = 0;
    bool has_annotations_ = true, has_history_ = true, has_flags_ = true, has_audit_ = true;
    bool has_exams_ = false;
    std::set<std::int64_t> unsealed_;
};

}  // namespace quorvel::copying
