#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/annotation.h"
#include "model/perio.h"
#include "storage/audit.h"
#include "storage/exam_lines.h"
#include "storage/file/database_check.h"
#include "storage/history_lines.h"
#include "storage/member_counter.h"
#include "storage/merged_save.h"
#include "storage/outside_changes.h"
#include "storage/write_gate.h"

namespace quorvel {

// Whether a failure to add the history index, which only speeds up reading, is
// passed over: by the primary result code, so that extended codes count as their
// family.
bool is_ignored_upgrade_failure(const SQLite::Exception& e);

// The charts in one SQLite file: its schema and its upgrade from earlier layouts,
// the sealing of a history from before the records, and the check that runs
// behind the writes. Every SQLite failure is thrown as SQLite::Exception. The
// operations are Database's (see there); the writing ones expect Database to have
// passed `gate`, which the sealing of a chart passes itself, when there is
// something to seal.
class FileStore {
  public:
    enum class Opening {
        // Made when missing, set up, and a history from before the records sealed.
        seal_now,
        // The same, but the sealing is left to seal_chart (see unsealed_charts).
        seal_later,
        // A file that exists, neither made nor written: the schema is left as it is.
        existing,
    };
    FileStore(const std::string& path, int busy_timeout_ms, Opening opening, const WriteGate& gate);
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    void _create_tables();
    bool has_complete_layout();
    bool has_chart_layout();
    std::vector<std::int64_t> unsealed_charts();
    void seal_chart(std::int64_t session_id);

    void set_check_behind(std::shared_ptr<CheckBehindWrites> check) {
        check_behind_ = std::move(check);
    }
    const CheckBehindWrites* check_behind() const { return check_behind_.get(); }

    std::int64_t get_or_create_session(const std::string& session_name);
    std::optional<std::int64_t> find_session(const std::string& session_name);
    void save_annotations(std::int64_t session_id, const AnnotationMap& annotations);
    AnnotationMap load_annotations(std::int64_t session_id);
    std::vector<std::string> list_sessions();
    void add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                           const std::string& action_label);
    std::vector<HistoryEntry> get_history_entries(std::int64_t session_id);
    HistoryLines get_history_lines(std::int64_t session_id);
    std::size_t history_member_count(std::int64_t history_id);
    AnnotationMap load_history_snapshot(std::int64_t history_id);
    MergedSave save_merged(std::int64_t session_id, const AnnotationMap& base,
                           const AnnotationMap& mine, const std::string& action_label);
    // PRAGMA data_version: changes when another connection has committed.
    std::int64_t data_version();
    HistoryLines get_history_lines_after(std::int64_t session_id, std::int64_t after_id);
    std::unordered_map<std::int64_t, AuditRecord> get_history_audit(std::int64_t session_id);
    ChainCheck verify_history(std::int64_t session_id);
    std::vector<ChainCheck> verify_all_histories();
    std::optional<AuditRecord> last_change(std::int64_t session_id);

    // The periodontal exams (file_exams.cpp); see Database.
    std::string person();
    std::vector<ExamLine> list_exams(std::int64_t session_id);
    std::int64_t create_exam(std::int64_t session_id, const perio::Exam& exam);
    perio::Exam load_exam(std::int64_t exam_id);
    perio::ExamChange save_exam_value(std::int64_t exam_id, const perio::ValueKey& key,
                                      const std::optional<std::string>& value);
    std::vector<perio::ExamChange> exam_changes(std::int64_t exam_id);
    bool exam_changed_after_finishing(std::int64_t exam_id);
    // The first fault of the chart's exams' chains, or none.
    std::optional<ExamFault> verify_exams(std::int64_t session_id);

    // Other programs' changes of the file (see Database): the file is watched, and
    // PRAGMA data_version tells whether anyone else committed since `seen`.
    std::optional<std::int64_t> changes_mark() { return data_version(); }
    ChangeWatch watch_outside_changes(std::optional<std::int64_t> seen);
    OutsideChanges take_outside_changes(std::int64_t shown_chart);
    // A file needs no connection.
    bool connected_again() const { return false; }
    bool connection_lost() const { return false; }
    bool store_answers() const { return true; }
    void listen_again() {}
    int given_up_after() const { return 0; }
    bool save_in_doubt() const { return false; }

    MemberCounterSource counter_source() { return {MemberCounterSource::File{location()}}; }
    // Whether `path` is this file.
    bool is_kept_in(const std::string& path);
    // What a copy of every chart reads: the file.
    std::string copy_source() { return location(); }
    bool keeps_charts_locally() const { return true; }

    // The file's absolute path.
    std::string location();
    // A file is opened with no password.
    std::string password() const { return {}; }
    SQLite::Database& sqlite() { return conn_; }

  private:
    // Held while a write goes on: the check behind the writes pauses meanwhile.
    [[nodiscard]] CheckBehindWrites::Turn begin_write();
    // The chart's own history rows, without its exams.
    ChainCheck verify_chart_history(std::int64_t session_id);
    void _create_history_index();

    SQLite::Database conn_;
    const WriteGate* gate_;
    std::shared_ptr<CheckBehindWrites> check_behind_;
    std::int64_t seen_version_ = 0;
    // _create_tables found or left charts to seal.
    bool unsealed_ = false;
};

}  // namespace quorvel
