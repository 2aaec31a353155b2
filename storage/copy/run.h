#pragma once

// The copy itself, written once over its two ends: a reading end (FileSource,
// or the server's in storage/server/) and a writing end (FileTarget, or the
// server's). Instantiated for two files in copy.cpp, and for the pairs with a
// server beside the server store, so that the choice is made once, at the entry.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/copy.h"
#include "storage/copy/chains.h"
#include "storage/copy/common.h"
#include "storage/copy/exams.h"
#include "storage/copy/read_back.h"

namespace quorvel::copying {

// Writes the row's record to TO after the row, which may give up its texts;
// the read-back's digest of the record.
template <typename Target>
std::uint64_t carry_record(ChainsOfPass& chains, Target& target, ReadRow& row,
                           std::int64_t to_chart, std::int64_t to_id) {
    const std::optional<AuditRecord> carried = chains.carry(row, to_chart, to_id);
    if (!carried) {
        return 0;
    }
    target.add_record(*carried);
    return record_digest(*carried);
}

// FROM's history rows on their way from a reading thread to the writing one:
// the reading of FROM and the writing of TO overlap. A few batches of about a
// quarter of a megabyte each at most wait at once.
class RowPipe {
  public:
    static constexpr std::size_t BATCH_BYTES = 256 << 10;

    // The writer gave up: the reader's put throws this.
    struct Stopped {};

    void put(std::vector<ReadRow> batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || waiting_.size() < WAITING; });
        if (stopped_) {
            throw Stopped();
        }
        waiting_.push_back(std::move(batch));
        ready_.notify_one();
    }
    // The reader is done, with the failure that ended it or none.
    void close(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        failure_ = std::move(failure);
        ready_.notify_one();
    }
    // The next batch; false once the reader is done. Rethrows its failure.
    bool take(std::vector<ReadRow>& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
        if (!waiting_.empty()) {
            batch = std::move(waiting_.front());
            waiting_.pop_front();
            room_.notify_one();
            return true;
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return false;
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        room_.notify_one();
    }
    // For the reader between its batches: it need not read on.
    bool stopped() const { return stopped_; }

  private:
    static constexpr std::size_t WAITING = 2;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<std::vector<ReadRow>> waiting_;
    bool closed_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr failure_;
};

// Reads FROM's history on a thread of its own into the pipe, the rows of the
// charts `wanted` only; stopped and joined at the latest when it goes.
template <typename Source>
class HistoryReader {
  public:
    HistoryReader(Source& source, RecordPages& records, const std::vector<std::int64_t>& ids,
                  bool every_chart, std::function<bool(std::int64_t)> wanted)
        : thread_([this, &source, &records, &ids, every_chart, wanted = std::move(wanted)] {
              try {
                  std::vector<ReadRow> batch;
                  std::size_t bytes = 0;
                  source.history(ids, every_chart, 0, INT64_MAX, [&](const HistoryRow& row) {
                      if (pipe_.stopped()) {
                          throw RowPipe::Stopped();
                      }
                      if (!wanted(row.session_id)) {
                          return;
                      }
                      const AuditRecord* record = records.find(row.id, row.session_id);
                      batch.push_back({row.session_id, row.id, text(row.edited_at),
                                       text(row.action_label), std::string(row.snapshot_json),
                                       record ? std::optional<AuditRecord>(*record) : std::nullopt,
                                       digest(row)});
                      bytes += held_bytes(batch.back());
                      if (bytes >= RowPipe::BATCH_BYTES) {
                          pipe_.put(std::move(batch));
                          batch = {};
                          bytes = 0;
                      }
                  });
                  if (!batch.empty()) {
                      pipe_.put(std::move(batch));
                  }
                  pipe_.close(nullptr);
              } catch (const RowPipe::Stopped&) {
                  pipe_.close(nullptr);
              } catch (...) {
                  pipe_.close(std::current_exception());
              }
          }) {}
    ~HistoryReader() {
        pipe_.stop();
        thread_.join();
    }
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    bool take(std::vector<ReadRow>& batch) { return pipe_.take(batch); }

  private:
    static Text text(std::optional<std::string_view> view) {
        return view ? Text(std::string(*view)) : std::nullopt;
    }
    RowPipe pipe_;  // before the thread, which uses it from its first moment
    std::thread thread_;
};

// Copies FROM's charts to TO, as copy_charts says, with the ends given.
template <typename Source, typename Target>
CopyReport copy_between(const std::string& from, const std::string& to,
                        const CopyOptions& options) {
    CopyReport report;
    std::vector<ChartRecord> records;
    {
        Source source(from, "FROM", options.from_password);
        report.from_old_layout = source.old_layout();
        std::vector<Chart> charts;
        if (options.charts.empty()) {
            charts = source.charts();
        } else {
            std::set<std::string> seen;
            for (const std::string& name : options.charts) {
                if (!seen.insert(name).second) {
                    continue;
                }
                std::optional<Chart> chart = source.chart_named(name);
                if (!chart) {
                    throw CopyError("FROM holds no chart named " + quoted(name));
                }
                charts.push_back(std::move(*chart));
            }
        }
        Target target(to, options.to_password, options.leftovers);
        report.clashes = target.clashes(charts);
        if (!report.clashes.empty()) {
            return report;
        }
        const auto stop_if_cancelled = [&options] {
            if (options.cancelled && options.cancelled()) {
                throw CopyCancelled();
            }
        };
        CopyProgress progress;
        // Also what the history pass must give: a file's rows are read in parts.
        progress.rows_total = source.history_count(charts);
        if (options.progress) {
            options.progress(progress);
        }
        stop_if_cancelled();
        const std::int64_t history_floor = target.last_history_id();
        // Charts and markings first, then the history of them all in one pass.
        std::map<std::int64_t, std::pair<std::size_t, std::int64_t>>
            copied;  // FROM id: record, TO id
        std::vector<std::int64_t> from_ids;
        std::vector<std::pair<std::int64_t, std::string>> named;
        for (const Chart& chart : charts) {
            named.emplace_back(chart.id, chart.name);
            ChartRecord record;
            record.name = chart.name;
            record.created_at = chart.created_at;
            record.from_id = chart.id;
            const std::vector<Marking> markings = source.markings(chart.id);
            for (const Marking& m : markings) {
                record.markings.push_back({m.item_key, digest(m)});
            }
            copied[chart.id] = {records.size(), target.add_chart(chart, markings)};
            from_ids.push_back(chart.id);
            records.push_back(std::move(record));
        }
        ChainsOfPass chains(
            named, source.has_audit(),
            [&source](std::int64_t chart) { return source.has_records_of(chart); },
            source.orphan_records());
        RecordPages from_records = record_pages(source, 0, INT64_MAX);
        {
            HistoryReader<Source> reader(source, from_records, from_ids, options.charts.empty(),
                                         [&copied](std::int64_t chart) {
                                             // Not a row of no chart, which SQLite's unenforced
                                             // keys allow.
                                             return copied.count(chart) != 0;
                                         });
            std::vector<ReadRow> batch;
            while (reader.take(batch)) {
                for (ReadRow& read : batch) {
                    const auto& [at, to_chart] = copied.at(read.session_id);
                    const std::uint64_t bytes = read.snapshot_json.size() +
                                                (read.action_label ? read.action_label->size() : 0);
                    const std::int64_t to_id = target.add_history(to_chart, read.row());
                    RowDigest d = read.digest;
                    d.record = carry_record(chains, target, read, to_chart, to_id);
                    ChartRecord& record = records[at];
                    record.history.add(d);
                    record.last_from_row = read.id;
                    ++report.history_rows;
                    if (options.progress) {
                        ++progress.rows_done;
                        progress.bytes_done += bytes;
                        options.progress(progress);
                    }
                    stop_if_cancelled();
                }
            }
        }
        stop_if_cancelled();
        if (report.history_rows != progress.rows_total) {
            throw CopyError(
                "FROM: history rows were removed during the copy, so nothing was "
                "written");
        }
        // A broken chain is copied as it is, the records of removed rows too:
        // the copy is then evidence of the alteration as much as FROM is.
        for (auto& [from_chart, orphan] : chains.orphans()) {
            orphan.history_id = target.take_history_id();
            orphan.session_id = copied.at(from_chart).second;
            orphan.previous_id = 0;
            target.add_record(orphan);
        }
        // The exams last: each is read whole, in a moment of its own on a file.
        copy_exams(source, target, copied, records, report, chains, stop_if_cancelled);
        report.broken = chains.broken();
        report.unrecorded = chains.unrecorded();
        report.from_unrecorded = !chains.has_records() && report.history_rows > 0;
        const std::int64_t exam_top = target.last_exam_id();
        const std::int64_t history_top = target.last_history_id();
        target.commit();
        report.charts = records.size();
        // FROM stays open for the read-back: a server's transaction still sees
        // the moment copied, and a file's rows up to it are as they were.
        report.differences = verify<typename Target::Reader>(
            target.read_back_from(), records, history_floor, history_top, exam_top, source,
            chains.has_records(), options.to_password);
        source.finish();
        if (report.differences.empty()) {
            target.put_in_place();
        }
    }
    return report;
}

// Both ends files: what copy_charts does in-process.
CopyReport copy_between_files(const std::string& from, const std::string& to,
                              const CopyOptions& options);

}  // namespace quorvel::copying
