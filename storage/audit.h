#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::size_t AUDIT_HASH_SIZE = 32;

// Who wrote a history row, and from where.
struct AuditSigner {
    std::string person, workstation, client_address;
};

// The signer of this process on a local file: login name and host name.
AuditSigner local_signer();

// SHA-256 over the previous record's hash (empty = 32 zero bytes), then each of
// chart name, edited_at, label, snapshot, person, workstation, client address as
// an 8-byte big-endian length and its bytes; a null label is the length
// 0xFFFFFFFFFFFFFFFF and no bytes. 32 raw bytes. The server's trigger computes
// the same bytes, so that either store's chain can be checked by the other.
std::string audit_hash(std::string_view previous_hash, std::string_view chart_name,
                       std::string_view edited_at, std::optional<std::string_view> action_label,
                       std::string_view snapshot_json, const AuditSigner& signer);

// The same encoding for one change of a periodontal exam, chained per exam:
// SHA-256 over the previous change's hash of the exam (empty = 32 zero bytes),
// then chart name, taken_at, examiner, seq, tooth, field code, part (the three
// numbers as decimal text), old value, new value (a null as above), changed_at,
// to_finished ("1" or "0"), person, workstation, client address.
struct ExamChangeFields {
    std::string_view chart_name, taken_at, examiner;
    std::int64_t seq = 0;
    int tooth = 0;
    std::string_view field;
    int part = 0;
    std::optional<std::string_view> old_value, new_value;
    std::string_view changed_at;
    bool to_finished = false;
};
std::string exam_change_hash(std::string_view previous_hash, const ExamChangeFields& change,
                             const AuditSigner& signer);

struct AuditRecord {
    std::int64_t history_id = 0, session_id = 0, seq = 0, previous_id = 0;
    AuditSigner signer;  // person '' = sealed at upgrade ("not recorded")
    std::string recorded_at;
    std::string hash;  // 32 raw bytes
};

// Where a chart's exam was found altered: the exam's time, and the change at
// fault (for a removal, the first change after the gap).
struct ExamFault {
    enum class Kind {
        ChangeAltered,  // a change's record is not the one signed
        ChangeRemoved,  // a change is missing from the exam's sequence
        ValueAltered,   // a stored value is not what the exam's changes give
    };
    Kind kind;
    std::string taken_at;
    std::int64_t seq = 0;  // 0 for a value
    std::string key_text;  // "16 DB pd"
};

// What the check found first in a chart.
struct ChainFault {
    enum class Kind { Altered, Removed, Added };
    Kind kind;
    // The row at fault; for Removed, the first row after the gap (0: at the end).
    std::int64_t history_id;
    std::string edited_at;  // of that row, for the message ('' when none)
    std::optional<std::string> action_label;
    // Set when the fault is in one of the chart's exams rather than its history
    // rows (history_id 0, kind Altered or Removed as the exam's fault is).
    std::optional<ExamFault> exam{};
};

struct ChainCheck {
    std::string chart_name;
    std::size_t changes = 0;  // history rows checked
    std::optional<ChainFault> fault;
};

// Fed a chart's history rows in the chain's order (by their records' seq; on a
// file, ascending id is the same), each with its record or none, and the records
// whose row is gone (best before the rows: a removal is then placed before the
// row that followed it, and otherwise at the end); plain, no database. A row
// without a record counts as added outside the program; the first fault in that
// order is the one found.
class ChainChecker {
  public:
    explicit ChainChecker(std::string chart_name);
    void add_row(std::int64_t history_id, std::string_view edited_at,
                 std::optional<std::string_view> action_label, std::string_view snapshot_json,
                 const AuditRecord* record);
    void add_orphan(const AuditRecord& record);
    // A row whose link was checked elsewhere with chain_link_holds (for a check
    // that reads and hashes parts of a chart at once); in the same id order.
    void add_checked_row(std::int64_t history_id, std::string_view edited_at,
                         std::optional<std::string_view> action_label, const AuditRecord* record,
                         bool holds);
    ChainCheck finish();

  private:
    // A row as given, kept until its batch is hashed.
    struct Pending {
        std::int64_t history_id;
        std::string edited_at;
        std::optional<std::string> action_label;
        std::string snapshot_json;
        std::optional<AuditRecord> record;
        std::string previous_hash;  // the record before it, as stored
    };
    // A row once hashed: whether its record holds, given the one before it.
    struct Hashed {
        std::int64_t history_id;
        std::string edited_at;
        std::optional<std::string> action_label;
        std::optional<std::int64_t> seq;  // none: no record
        bool holds;
    };
    void dispatch();
    void take(std::vector<Hashed> rows);

    ChainCheck check_;
    // Rows waiting to be hashed, and batches being hashed on other threads: each
    // link is checked against the stored hash before it, so the links are
    // independent and their order matters only once they are taken in.
    std::vector<Pending> batch_;
    std::size_t batch_bytes_ = 0;
    std::deque<std::future<std::vector<Hashed>>> hashing_;
    std::string stored_hash_;  // of the last record given

    std::int64_t previous_seq_ = 0;  // of the last record that held
    // The first mismatch: a removal when the records between it and the last one
    // that held appear nowhere later, else an alteration (rows reordered, say).
    std::optional<ChainFault> fault_;
    std::int64_t fault_seq_ = 0;
    bool maybe_removed_ = false;
    std::vector<std::int64_t> later_seqs_;  // of the records after the mismatch
    std::vector<AuditRecord> orphans_;
    // The first row after the oldest record whose row is gone, when that record
    // came before it.
    std::optional<ChainFault> after_orphan_;
};

// Whether the record's hash is that of its row chained on `previous_hash`, the
// stored hash of the chart's record before it (empty: none).
bool chain_link_holds(std::string_view previous_hash, std::string_view chart_name,
                      std::string_view edited_at, std::optional<std::string_view> action_label,
                      std::string_view snapshot_json, const AuditRecord& record);

// One stored change of an exam, as its check reads it.
struct StoredExamChange {
    std::int64_t seq = 0;
    int tooth = 0;
    std::string field;
    int part = 0;
    std::optional<std::string> old_value, new_value;
    std::string changed_at;
    bool to_finished = false;
    AuditSigner signer;
    std::string hash;
};
// One stored value row of an exam.
struct StoredExamValue {
    int tooth = 0;
    std::string field;
    int part = 0;
    std::string value;
};

// The first fault of one exam: its changes in seq order checked against their
// hashes and for gaps from 1 on, then its value rows against the replay of the
// changes; none when all hold. Plain, no database.
std::optional<ExamFault> check_exam(std::string_view chart_name, std::string_view taken_at,
                                    std::string_view examiner,
                                    const std::vector<StoredExamChange>& changes,
                                    std::vector<StoredExamValue> values);
// A chart's check with its exams' first fault, when the history itself held.
void add_exam_fault(ChainCheck& check, std::optional<ExamFault> fault);

// The user's texts for a check (exact): one line for the box.
std::string describe_checks(const std::vector<ChainCheck>& checks);

}  // namespace quorvel
