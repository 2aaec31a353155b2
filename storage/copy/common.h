#pragma once

// What the copy's parts hand each other: a chart, a marking and a history row
// as read from either store, and the digests the read-back compares them by.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/audit.h"

namespace quorvel::copying {

using Text = std::optional<std::string>;

inline std::optional<std::string_view> view(const Text& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

struct Chart {
    std::int64_t id = 0;
    std::string name;
    Text created_at;
};

struct Marking {
    std::string item_key, item_type, status;
    std::int64_t flags[4] = {0, 0, 0, 0};  // wobbly, filled, cavity, painful
    Text note;
    Text created_at;
};

// A row as a store gives it, valid during the call it is given to.
struct HistoryRow {
    std::int64_t session_id;
    std::optional<std::string_view> edited_at;
    std::optional<std::string_view> action_label;
    std::string_view snapshot_json;
    std::int64_t id;  // in the store it was read from
};

// A periodontal exam of a chart as either store keeps it: the exam's own row,
// its values as they stand, and every change made to them with its signer and
// hash (the exam's chain, hashed on the chart's name, so kept as it is).
struct Exam {
    std::int64_t id = 0, session_id = 0;  // in the store it was read from
    std::string taken_at, examiner;
};

// As the exam's check reads them (storage/audit.h).
using ExamValue = StoredExamValue;
using ExamChange = StoredExamChange;

// One exam's values (by tooth, field in bytes, part) and changes (by seq), read
// together so that they agree.
struct ExamRows {
    std::vector<ExamValue> values;
    std::vector<ExamChange> changes;
};

// The columns of an audit record, in the order both ends read them.
inline constexpr const char* AUDIT_COLUMNS =
    "a.history_id, a.session_id, a.seq, a.previous_id, a.person, a.workstation, "
    "a.client_address, a.recorded_at, a.hash";

// Audit records read at a time beside a pass of the history.
inline constexpr int AUDIT_PAGE = 1024;

// ---------------------------------------------------------------------------
// The read-back's digests (read_back.cpp): eight bytes for a text of any length.

struct RowDigest {
    std::uint64_t edited_at, action_label, snapshot;
    std::uint64_t snapshot_size;
    std::uint64_t record;  // record_digest of the row's audit record, 0 for none
};

RowDigest digest(const HistoryRow& row);
// With the record's part; a null record gives 0.
RowDigest digest(const HistoryRow& row, const AuditRecord* record);
std::uint64_t digest(const ExamValue& v);
std::uint64_t digest(const ExamChange& c);
// Every field of a marking but its key.
std::uint64_t digest(const Marking& m);
// The signer, seq and hash; never 0, which stands for no record.
std::uint64_t record_digest(const AuditRecord& r);

// A chart's history as the read-back compares it: the number of rows and
// their digests chained in order, the same few bytes however long it is.
struct HistoryDigest {
    std::uint64_t rows = 0;
    std::uint64_t chain = 0;

    void add(const RowDigest& d);
    void add(std::uint64_t d);
    bool operator==(const HistoryDigest& o) const { return rows == o.rows && chain == o.chain; }
    bool operator!=(const HistoryDigest& o) const { return !(*this == o); }
};

// An exam as the read-back compares it: its row, and its values and its
// changes each as a count and a chained digest.
struct ExamDigest {
    std::int64_t from_id = 0;
    std::string taken_at, examiner;
    HistoryDigest values, changes;
    bool holds = true;  // FROM's check found no fault
};

struct MarkingDigest {
    std::string item_key;
    std::uint64_t digest;
};

// What was read of one chart, kept until TO has been read back: memory per
// chart and per marking, none per history row.
struct ChartRecord {
    std::string name;
    Text created_at;
    std::int64_t from_id = 0;
    std::vector<MarkingDigest> markings;
    HistoryDigest history;
    // FROM's highest history id of the chart: where a second reading of its
    // rows ends, should the read-back need to name the rows that differ.
    std::int64_t last_from_row = 0;
    // In FROM's id order, which is TO's too.
    std::vector<ExamDigest> exams;
};

// A history row read from FROM, with its record there, held until written.
struct ReadRow {
    std::int64_t session_id, id;
    Text edited_at, action_label;
    std::string snapshot_json;
    std::optional<AuditRecord> record;
    RowDigest digest;  // its record's part filled in once carried

    HistoryRow row() const {
        return {session_id, view(edited_at), view(action_label), snapshot_json, id};
    }
};

// About what texts held in memory take, each in its own block: what bounds the
// rows on their way between threads, however small they are.
inline std::size_t held_bytes(std::initializer_list<std::size_t> sizes) {
    std::size_t bytes = 0;
    for (const std::size_t size : sizes) {
        bytes += size + 32;
    }
    return bytes;
}

inline std::size_t held_bytes(const AuditRecord& r) {
    return held_bytes({r.signer.person.size(), r.signer.workstation.size(),
                       r.signer.client_address.size(), r.recorded_at.size(), r.hash.size()});
}

inline std::size_t held_bytes(const ReadRow& row) {
    return sizeof row +
           held_bytes({row.edited_at ? row.edited_at->size() : 0,
                       row.action_label ? row.action_label->size() : 0, row.snapshot_json.size()}) +
           (row.record ? held_bytes(*row.record) : 0);
}

}  // namespace quorvel::copying
