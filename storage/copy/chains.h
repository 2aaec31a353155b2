#pragma once

// The audit trail, carried with the history: FROM's chains checked while the
// rows pass, each record renumbered to TO's ids, and a FROM without records
// sealed as the program seals a file when it first keeps them.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/audit.h"
#include "storage/copy/common.h"

namespace quorvel::copying {

// The time as the chain hashes it.
inline std::string_view chain_time(const HistoryRow& row) {
    return row.edited_at.value_or(std::string_view());
}

// The record a row of a FROM without records is sealed with in TO, its seq and
// hash on the chart's chain; as the program seals a file when it first keeps them.
AuditRecord seal(const std::string& chart_name, const HistoryRow& row, std::int64_t seq,
                 const std::string& previous_hash);

// The records of the history rows above `after` and up to `last`, read a page
// at a time beside a pass of the history: asked for in ascending history id.
class RecordPages {
  public:
    // Reads at most `limit` records above `after` and up to `last`, in history
    // id order; none for a store without records.
    using ReadPage =
        std::function<std::vector<AuditRecord>(std::int64_t after, std::int64_t last, int limit)>;
    RecordPages(ReadPage read, std::int64_t after, std::int64_t last)
        : read_(std::move(read)), after_(after), last_(last) {}

    // The record of the row `id` of the chart `session_id`, or none.
    const AuditRecord* find(std::int64_t id, std::int64_t session_id);

  private:
    bool read_page();

    ReadPage read_;
    std::int64_t after_, last_;
    std::vector<AuditRecord> page_;
    std::size_t at_ = 0;
    bool done_ = false;
};

// The records of the store's history rows above `after` and up to `last`.
template <typename Source>
RecordPages record_pages(Source& source, std::int64_t after, std::int64_t last) {
    if (!source.has_audit()) {
        return RecordPages({}, after, last);
    }
    return RecordPages([&source](std::int64_t from, std::int64_t to,
                                 int limit) { return source.audit_page(from, to, limit); },
                       after, last);
}

class CarriedChain;

// The links of the chains being checked, hashed on another thread while the
// pass reads and writes: a bounded number of bytes in flight, the results taken
// in in the order given, so that each chart's checker sees its rows in order.
class LinkHasher {
  public:
    struct Link {
        CarriedChain* chain;
        const std::string* chart_name;  // the chain's own
        std::int64_t history_id;
        std::string edited_at;
        Text action_label;
        std::string snapshot_json;
        AuditRecord record;
        std::string previous_hash;  // the stored hash of the chart's record before it
        bool holds = false;
    };

    LinkHasher() = default;
    LinkHasher(const LinkHasher&) = delete;
    LinkHasher& operator=(const LinkHasher&) = delete;

    void add(Link link);
    // Every link given so far taken in.
    void finish();

  private:
    static constexpr std::size_t BATCH_BYTES = 2 << 20;
    static constexpr std::size_t IN_FLIGHT = 2;

    void dispatch();
    void take();

    std::vector<Link> batch_;
    std::size_t batch_bytes_ = 0;
    std::deque<std::future<std::vector<Link>>> hashing_;
};

// One chart's records on their way: FROM's chain checked over the rows that
// have records, and each record renumbered to TO's ids, its seq and hash kept
// (ids are not hashed, so the chain holds in TO). A row without a record was
// written by a program that knows only the three tables: it is neither a fault
// of the chain nor given a record, so that TO's check still reports it. A FROM
// without records at all has its history sealed in TO, as the program seals it
// when it first keeps records.
class CarriedChain {
  public:
    CarriedChain(std::string name, bool from_has_records, const std::string& sealed_at)
        : name_(std::move(name)),
          recorded_(name_),
          from_has_records_(from_has_records),
          sealed_at_(sealed_at) {}

    void add_orphan(const AuditRecord& record) {
        recorded_.add_orphan(record);
        orphans_.push_back(record);
    }

    // The records whose row FROM no longer holds: carried too, under ids of
    // TO's that no row takes, as the evidence of the removal.
    const std::vector<AuditRecord>& orphans() const { return orphans_; }

    // TO's record of a row, given with its record in FROM; a row with a record
    // gives its texts to the check of FROM's chain.
    std::optional<AuditRecord> carry(ReadRow& read, std::int64_t to_chart, std::int64_t to_id,
                                     LinkHasher& hasher);

    void take_link(const LinkHasher::Link& l) {
        recorded_.add_checked_row(l.history_id, l.edited_at, view(l.action_label), &l.record,
                                  l.holds);
    }

    // FROM's chain of the rows with records, once the hasher is finished.
    ChainCheck check() { return recorded_.finish(); }

    // The first row that another program added, as the chart's check names it.
    std::optional<ChainCheck> unrecorded() const {
        if (!unrecorded_) {
            return std::nullopt;
        }
        return ChainCheck{name_, 0, unrecorded_};
    }

  private:
    std::string name_;
    ChainChecker recorded_;
    bool from_has_records_;
    std::string sealed_at_;
    std::optional<ChainFault> unrecorded_;
    std::int64_t last_to_id_ = 0, sealed_seq_ = 0;
    std::string last_hash_;
    std::string stored_hash_;  // of FROM's last record given
    std::vector<AuditRecord> orphans_;
};

// The charts' chains of one pass of FROM, checked before the copy commits.
class ChainsOfPass {
  public:
    // `charts`: FROM's chart id and name of each chart the pass covers;
    // `has_records`: whether FROM keeps records, `has_records_of` whether a
    // chart's rows carry them; `orphans`: FROM's records whose row is gone.
    ChainsOfPass(const std::vector<std::pair<std::int64_t, std::string>>& charts, bool has_records,
                 const std::function<bool(std::int64_t)>& has_records_of,
                 const std::vector<AuditRecord>& orphans);

    bool has_records() const { return has_records_; }

    // TO's record of a row of the chart, given with its record here; may take its texts.
    std::optional<AuditRecord> carry(ReadRow& row, std::int64_t to_chart, std::int64_t to_id) {
        return chains_.at(row.session_id).carry(row, to_chart, to_id, hasher_);
    }

    // The first fault of the chart's exams, when it has none yet: named for the
    // chart should its history hold.
    void add_exam_fault(std::int64_t chart, std::optional<ExamFault> fault) {
        if (fault && exam_faults_.count(chart) == 0) {
            exam_faults_.emplace(chart, std::move(*fault));
        }
    }

    // The charts whose chain or whose exams' are broken, the first of them first.
    std::vector<ChainCheck> broken();
    // Each chart's records whose row is gone, by FROM's chart id.
    std::vector<std::pair<std::int64_t, AuditRecord>> orphans() const;
    std::vector<ChainCheck> unrecorded() const;

  private:
    bool has_records_;
    std::map<std::int64_t, CarriedChain> chains_;
    std::map<std::int64_t, ExamFault> exam_faults_;
    // After the chains: its batches point into them, so it ends first.
    LinkHasher hasher_;
};

}  // namespace quorvel::copying
