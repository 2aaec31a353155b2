/*
 * Reduces rows, markings, exam values and audit records to 64-bit digests, so that two stores can
 * be compared without keeping their texts. A history row becomes a RowDigest, and HistoryDigest
 * folds these one after another into a single chain and a count. Equal chains spare a second
 * reading; when they differ, what_differs names the parts of a row that do.
 */
#include "storage/copy/read_back.h"

#include "storage/copy.h"
#include "storage/copy/xxh64.h"

namespace quorvel::copying {

namespace {

std::uint64_t digest(std::optional<std::string_view> text) {
    // A null and an empty text differ.
    return text ? xxh64(*text) : 0;
}

}  // namespace

RowDigest digest(const HistoryRow& row) {
    return {digest(row.edited_at), digest(row.action_label), xxh64(row.snapshot_json),
            row.snapshot_json.size(), 0};
}

// A row without a record keeps 0 here, which record_digest never returns.
RowDigest digest(const HistoryRow& row, const AuditRecord* record) {
    RowDigest d = digest(row);
    d.record = record ? record_digest(*record) : 0;
    return d;
}

// The previous chain is hashed in with the row, so the result depends on order: the same rows with
// two exchanged give another chain.
void HistoryDigest::add(const RowDigest& d) {
    const std::uint64_t words[] = {chain,      d.edited_at,     d.action_label,
                                   d.snapshot, d.snapshot_size, d.record};
    chain = xxh64(std::string_view(reinterpret_cast<const char*>(words), sizeof words));
    ++rows;
}

void HistoryDigest::add(std::uint64_t d) {
    const std::uint64_t words[] = {chain, d};
    chain = xxh64(std::string_view(reinterpret_cast<const char*>(words), sizeof words));
    ++rows;
}

namespace {

// Each text with its length, a null one apart from every text.
void append(std::string& bytes, const Text& text) {
    // "ab" becomes 2:ab and null becomes -. The lengths keep neighbours apart: "ab","c" gives
    // 2:ab1:c, but "a","bc" gives 1:a2:bc.
    bytes += text ? std::to_string(text->size()) + ':' + *text : std::string("-");
}

}  // namespace

std::uint64_t digest(const ExamValue& v) {
    std::string bytes = std::to_string(v.tooth) + ':' + std::to_string(v.part) + ':';
    append(bytes, v.field);
    append(bytes, v.value);
    return xxh64(bytes);
}

std::uint64_t digest(const ExamChange& c) {
    std::string bytes = std::to_string(c.seq) + ':' + std::to_string(c.tooth) + ':' +
                        std::to_string(c.part) + ':' + (c.to_finished ? "1" : "0");
    for (const Text& text :
         {Text(c.field), c.old_value, c.new_value, Text(c.changed_at), Text(c.signer.person),
          Text(c.signer.workstation), Text(c.signer.client_address), Text(c.hash)}) {
        append(bytes, text);
    }
    return xxh64(bytes);
}

// Each field with its length: a note of any length is kept as eight bytes.
std::uint64_t digest(const Marking& m) {
    // The item key is not part of the digest; verify compares it separately.
    std::string bytes;
    for (const std::int64_t flag : m.flags) {
        bytes += std::to_string(flag) + ':';
    }
    for (const Text* text : {&m.note, &m.created_at}) {
        bytes += *text ? std::to_string((*text)->size()) + ':' + **text : std::string("-");
    }
    for (const std::string* text : {&m.item_type, &m.status}) {
        bytes += std::to_string(text->size()) + ':' + *text;
    }
    return xxh64(bytes);
}

// Leaves out the history, chart and previous ids, since TO numbers its rows anew, and also
// recorded_at.
std::uint64_t record_digest(const AuditRecord& r) {
    std::string bytes = std::to_string(r.seq);
    for (const std::string* text :
         {&r.signer.person, &r.signer.workstation, &r.signer.client_address, &r.hash}) {
        bytes += ':' + std::to_string(text->size()) + ':' + *text;
    }
    // Setting the lowest bit keeps the digest from being 0, the mark of a missing record. Two
    // hashes that differ in that bit alone count as equal.
    return xxh64(bytes) | 1;
}

std::string describe(const Text& text) {
    return text ? quoted(*text) : "null";
}

// What differs between two rows' digests, as the read-back names it; empty: nothing.
std::string what_differs(const RowDigest& d, const RowDigest& e) {
    std::string what;
    // Puts a comma before every part but the first, as in "time, snapshot".
    const auto add = [&what](const char* part) {
        what += what.empty() ? part : std::string(", ") + part;
    };
    if (d.edited_at != e.edited_at) {
        add("time");
    }
    if (d.action_label != e.action_label) {
        add("label");
    }
    if (d.snapshot != e.snapshot || d.snapshot_size != e.snapshot_size) {
        add("snapshot");
    }
    if (d.record != e.record) {
        add("record");
    }
    return what;
}

}  // namespace quorvel::copying
