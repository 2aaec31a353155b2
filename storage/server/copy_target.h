#pragma once

// The copy's writing end on a server: one transaction on a connection of the
// copy's own, the history and its records going in by COPY.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/copy/common.h"
#include "storage/server/copy_source.h"

namespace quorvel::copying {

class ServerWriter;

// The calls are those of FileTarget (storage/copy/file_target.h), which says
// what each does.
class ServerTarget {
  public:
    using Reader = ServerSource;
    using Leftovers =
        std::function<void(const std::vector<std::string>&, const std::vector<std::string>&)>;

    // A server leaves nothing behind to be removed: `leftovers` hears of none
    // as the end goes.
    ServerTarget(const std::string& where, const std::string& password,
                 const Leftovers& leftovers = {});
    ~ServerTarget();
    ServerTarget(const ServerTarget&) = delete;
    ServerTarget& operator=(const ServerTarget&) = delete;

    std::vector<std::string> clashes(const std::vector<Chart>& charts);
    std::int64_t add_chart(const Chart& chart, const std::vector<Marking>& markings);
    std::int64_t add_history(std::int64_t chart_id, const HistoryRow& row);
    std::int64_t take_history_id();
    void add_record(const AuditRecord& r);
    std::int64_t add_exam(std::int64_t chart_id, const Exam& exam, const ExamRows& rows);
    std::int64_t last_exam_id();
    std::int64_t last_history_id();
    void commit();
    const std::string& read_back_from() const { return where_; }
    void put_in_place() {}

  private:
    void take_server_ids();
    void write_server_records();
    void carry_records_on_server();
    // Ends the history's COPY, the records of its rows going in after it.
    void end_history_copy();
    void write_exam_rows();

    std::string where_;
    Leftovers leftovers_;
    std::map<std::string, std::int64_t> replaced_;  // TO's empty charts FROM's replace
    std::vector<std::int64_t> server_ids_;
    std::size_t next_id_ = 0;
    std::string server_records_;              // in COPY's text form
    std::string exam_values_, exam_changes_;  // the same, for the exams written
    // Its transaction ends with the connection, unless committed.
    std::unique_ptr<ServerWriter> server_;
};

}  // namespace quorvel::copying
