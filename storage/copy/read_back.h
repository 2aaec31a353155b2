#pragma once

// The read-back: the copied charts read from TO after the commit and compared
// with what was read of FROM, by digests; a chart whose history differs is read
// again from both, side by side, to name the rows that differ.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/copy.h"
#include "storage/copy/chains.h"
#include "storage/copy/common.h"
#include "storage/copy/exams.h"

namespace quorvel::copying {

// A chart's creation time as a difference names it.
std::string describe(const Text& text);

// What differs between two rows' digests, as the read-back names it; empty: nothing.
std::string what_differs(const RowDigest& d, const RowDigest& e);

// Rows read at a time from each store when a chart's history is read again.
inline constexpr int RECHECK_ROWS = 256;

// A chart whose history differs in TO: its rows read again from FROM (the same
// ones: no save changes or removes a history row, and the copy's ended at a
// known id) and from TO side by side, a part of each at a time, to name the
// rows that differ.
template <typename From, typename Back>
void name_differing_rows(From& from, bool from_has_records, Back& back, const ChartRecord& expected,
                         std::int64_t to_chart, std::int64_t history_floor,
                         std::int64_t history_top, std::vector<std::string>& out) {
    const std::string chart = "chart " + quoted(expected.name);
    std::deque<RowDigest> from_rows;  // read from FROM, not yet from TO
    HistoryDigest from_again, to_again;
    std::string sealed_hash;
    std::int64_t from_after = 0, to_after = history_floor;
    std::vector<std::string> rows_differing;
    std::uint64_t differing = 0;
    for (bool from_more = true, to_more = true; from_more || to_more;) {
        if (from_more) {
            int read = 0;
            from_after = from.rows_of_chart(
                expected.from_id, from_after, expected.last_from_row, RECHECK_ROWS,
                [&](const HistoryRow& row, const AuditRecord* record) {
                    ++read;
                    std::optional<AuditRecord> sealed;
                    if (!from_has_records) {
                        sealed = seal(expected.name, row,
                                      static_cast<std::int64_t>(from_again.rows) + 1, sealed_hash);
                        sealed_hash = sealed->hash;
                        record = &*sealed;
                    }
                    from_rows.push_back(digest(row, record));
                    from_again.add(from_rows.back());
                });
            from_more = read == RECHECK_ROWS;
        }
        if (to_more) {
            int read = 0;
            to_after =
                back.rows_of_chart(to_chart, to_after, history_top, RECHECK_ROWS,
                                   [&](const HistoryRow& row, const AuditRecord* record) {
                                       ++read;
                                       const RowDigest d = digest(row, record);
                                       to_again.add(d);
                                       if (from_rows.empty()) {
                                           return;  // beyond FROM's rows: counted only
                                       }
                                       const std::string what = what_differs(d, from_rows.front());
                                       from_rows.pop_front();
                                       if (!what.empty() && differing++ < 10) {
                                           rows_differing.push_back(chart + ": history row " +
                                                                    std::to_string(to_again.rows) +
                                                                    ": " + what + " differs");
                                       }
                                   });
            to_more = read == RECHECK_ROWS;
        }
        if (!to_more) {
            from_rows.clear();  // beyond TO's rows: counted only
        }
    }
    if (from_again != expected.history) {
        out.push_back(chart +
                      ": its history differs, and FROM no longer holds it as it was copied");
    } else {
        out.insert(out.end(), rows_differing.begin(), rows_differing.end());
        if (differing > 10) {
            out.push_back(chart + ": " + std::to_string(differing - 10) +
                          " more history rows differ");
        }
    }
    if (to_again.rows != expected.history.rows) {
        out.push_back(chart + ": " + std::to_string(to_again.rows) + " history rows instead of " +
                      std::to_string(expected.history.rows));
    }
}

// Reads the copied charts back from TO and says how each differs from FROM,
// whose source is still open for reading a chart again. TO's records are
// compared with those carried, not checked again: the carried ones were made
// from FROM's checked chain. The exams are read back up to `exam_top`.
// `Back` is what reads TO, the reading end of its kind.
template <typename Back, typename From>
std::vector<std::string> verify(const std::string& where, const std::vector<ChartRecord>& records,
                                std::int64_t history_floor, std::int64_t history_top,
                                std::int64_t exam_top, From& from, bool from_has_records,
                                const std::string& password) {
    std::vector<std::string> out;
    Back back(where, "TO", password);
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::size_t> record_of;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const ChartRecord& expected = records[r];
        const std::string chart = "chart " + quoted(expected.name);
        const std::optional<Chart> found = back.chart_named(expected.name);
        if (!found) {
            out.push_back(chart + " is missing");
            continue;
        }
        ids.push_back(found->id);
        record_of[found->id] = r;
        if (found->created_at != expected.created_at) {
            out.push_back(chart + ": created " + describe(found->created_at) + " instead of " +
                          describe(expected.created_at));
        }
        const std::vector<Marking> markings = back.markings(found->id);
        if (markings.size() != expected.markings.size()) {
            out.push_back(chart + ": " + std::to_string(markings.size()) + " markings instead of " +
                          std::to_string(expected.markings.size()));
        } else {
            for (std::size_t n = 0; n < markings.size(); ++n) {
                const MarkingDigest& e = expected.markings[n];
                if (markings[n].item_key != e.item_key || digest(markings[n]) != e.digest) {
                    out.push_back(chart + ": the marking of " + quoted(e.item_key) + " differs");
                }
            }
        }
    }
    std::vector<HistoryDigest> read(records.size());
    {
        RecordPages to_records = record_pages(back, history_floor, history_top);
        back.history(ids, false, history_floor, history_top, [&](const HistoryRow& row) {
            const auto found = record_of.find(row.session_id);
            if (found != record_of.end()) {
                read[found->second].add(digest(row, to_records.find(row.id, row.session_id)));
            }
        });
    }
    for (const auto& [id, r] : record_of) {
        if (read[r] != records[r].history) {
            name_differing_rows(from, from_has_records && from.has_records_of(records[r].from_id),
                                back, records[r], id, history_floor, history_top, out);
        }
    }
    std::map<std::int64_t, std::vector<Exam>> exams;  // by TO's chart id
    if (back.has_exams()) {
        for (Exam& exam : back.exams(exam_top)) {
            if (record_of.count(exam.session_id) != 0) {
                exams[exam.session_id].push_back(std::move(exam));
            }
        }
    }
    for (const auto& [id, r] : record_of) {
        verify_exams(back, from, records[r], exams[id], out);
    }
    back.finish();
    return out;
}

}  // namespace quorvel::copying
