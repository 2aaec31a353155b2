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
    bool operator==(const HistoryDigest& o) const { return rows == o.rows && chain == o.chain; }
    bool operator!=(const HistoryDigest& o) const { return !(*this == o); }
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
