#pragma once

// The copy's reading end on a server: one repeatable-read transaction, which
// holds no writer back, as of one moment for the copy's whole length.
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/connection>
#include <pqxx/transaction>

#include "storage/copy/common.h"

namespace quorvel::copying {

// The calls are those of FileSource (storage/copy/file_source.h), which says
// what each does.
class ServerSource {
  public:
    ServerSource(const std::string& where, const std::string& role,
                 const std::string& password = {});
    ServerSource(const ServerSource&) = delete;
    ServerSource& operator=(const ServerSource&) = delete;

    void finish();
    bool old_layout() const { return false; }

    std::vector<Chart> charts();
    std::optional<Chart> chart_named(const std::string& name);
    std::uint64_t history_count(const std::vector<Chart>& charts);
    std::vector<Marking> markings(std::int64_t chart_id);
    void history(const std::vector<std::int64_t>& ids, bool every_chart, std::int64_t after,
                 std::int64_t last, const std::function<void(const HistoryRow&)>& each);
    std::int64_t rows_of_chart(
        std::int64_t chart_id, std::int64_t after, std::int64_t last, int limit,
        const std::function<void(const HistoryRow&, const AuditRecord*)>& each);

    bool has_exams() const { return has_exams_; }
    std::vector<Exam> exams(std::int64_t last = INT64_MAX);
    ExamRows exam_rows(std::int64_t exam_id);

    // A server of a program that knows only the three tables keeps no records.
    bool has_audit() const { return has_audit_; }
    bool has_records_of(std::int64_t) const { return has_audit_; }
    std::vector<AuditRecord> orphan_records();
    std::vector<AuditRecord> audit_page(std::int64_t after, std::int64_t last, int limit);

  private:
    bool has_audit_ = true, has_exams_ = false;
    std::unique_ptr<pqxx::connection> server_;
    // Declared after the connection: ends (rolls back) before it closes.
    std::unique_ptr<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>> server_tx_;
};

}  // namespace quorvel::copying
