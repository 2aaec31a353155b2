#pragma once

// The copy's writing end on a file: one transaction of TO. A file that does
// not exist is made under a temporary name beside it, and takes its name only
// once read back.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/copy/common.h"
#include "storage/copy/file_source.h"

namespace SQLite {
class Database;
}

namespace quorvel {
class Database;
}

namespace quorvel::copying {

class Insert;

class FileTarget {
  public:
    // What reads the written charts back.
    using Reader = FileSource;
    using Leftovers =
        std::function<void(const std::vector<std::string>&, const std::vector<std::string>&)>;

    FileTarget(const std::string& where, const std::string& password,
               const Leftovers& leftovers = {});
    ~FileTarget();
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;

    // The charts' names TO holds already. A chart of TO with no marking, no
    // history, no record and no exam is none (a first start makes one such): FROM's
    // takes its place, under its id, so that a program showing it goes on
    // with FROM's. Such a chart is kept from saves until the commit.
    std::vector<std::string> clashes(const std::vector<Chart>& charts);
    std::int64_t add_chart(const Chart& chart, const std::vector<Marking>& markings);
    // The row's id in TO.
    std::int64_t add_history(std::int64_t chart_id, const HistoryRow& row);
    // A history id that no row of TO takes, now or later: for the record of a
    // row that FROM no longer holds.
    std::int64_t take_history_id();
    // An exam of the chart with its values and changes as they stand; its id in TO.
    std::int64_t add_exam(std::int64_t chart_id, const Exam& exam, const ExamRows& rows);
    // The highest exam id so far, as last_history_id is for the history.
    std::int64_t last_exam_id();
    // A history row's audit record, after the row.
    void add_record(const AuditRecord& r);
    // The highest history id so far: before the copy, every row it writes is
    // above it; at its end, none that others write later is at or below it.
    std::int64_t last_history_id();
    void commit();
    // Where the written charts are read back from: the new file under its
    // temporary name, until it is put in place.
    const std::string& read_back_from() const { return temp_.empty() ? where_ : temp_; }
    // Gives the new file its name, once verified; a file that appeared there in
    // the meantime is never replaced.
    void put_in_place();

  private:
    void close_file();
    // Unless committed, TO as it was: a new file gone, an existing one rolled back.
    void discard() noexcept;
    void announce_leftovers();
    void open();

    std::string where_;
    Leftovers leftovers_;
    std::string temp_;
    std::vector<std::string> made_folders_;         // for the new file, deepest first
    std::map<std::string, std::int64_t> replaced_;  // TO's empty charts FROM's replace
    std::unique_ptr<Database> file_;
    SQLite::Database* conn_ = nullptr;  // file_'s own
    std::unique_ptr<Insert> insert_chart_, insert_marking_, insert_history_, insert_record_;
    std::unique_ptr<Insert> insert_exam_, insert_value_, insert_change_;
    bool committed_ = false;
    int sync_fd_ = -1;
    std::future<int> synced_;  // errno of the new file's fsync
};

}  // namespace quorvel::copying
