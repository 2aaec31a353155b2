// The first marking after a start on a copy of the 1.6 GB fixture: from the note
// prompt's answer until the chart and its history row are stored, the program
// started as main starts it (the database's start-up on a thread of its own).
// Cold: the file's pages put out of the page cache before the start, as after the
// machine started; warm: left in it. The floor is the same save's statements
// through SQLite's C interface alone, on a connection opened just before on the
// file as cold or warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/quorvel_app.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "plain_sql.h"
#include "storage/snapshot.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double FIRST_SAVE_TARGET_MS = 100;
const char* const ITEM = "upper_tooth_8";

// Writes what is dirty, then drops the file's pages from the page cache.
void drop_from_page_cache(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + file.string());
    }
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A copy of the big fixture, written out, for the saves to change.
struct FixtureCopy {
    FixtureCopy() {
        const auto data = bench::fixture_dir();
        if (!data) {
            throw std::runtime_error("QUORVEL_BENCH_DATA is not set");
        }
        std::filesystem::create_directories(dir.path() / "Quorvel");
        std::filesystem::copy_file(*data / "big" / "Quorvel" / "quorvel.db", file());
        drop_from_page_cache(file());
    }
    std::filesystem::path file() const { return dir.path() / "Quorvel" / "quorvel.db"; }
    bench::TempDir dir;
};

// One start of the program on the copy and its first marking, with a note;
// milliseconds from the note's answer until the save returned, its row stored.
double first_save(const FixtureCopy& copy, int turn) {
    setenv("LOCALAPPDATA", copy.dir.path().c_str(), 1);
    unsetenv("QUORVEL_DATABASE");
    StartingChartTask task(Database::DEFAULT_BUSY_TIMEOUT_MS);
    std::future<StartingChart> chart = task.chart();
    std::future<void> work = std::async(std::launch::async, [&task] { task.run(); });
    struct StopAtEnd {
        StartingChartTask& task;
        std::future<void>& work;
        ~StopAtEnd() {
            task.stop();
            work.wait();
        }
    } stop_at_end{task, work};
    task.window_system_up();

    double answered = 0;
    AppOptions options;
    options.dialogs.ask_text = [&](QWidget*, const std::string&, const std::string&,
                                   const std::string&) -> std::optional<std::string> {
        answered = bench::now_ms();
        return "first of the day " + std::to_string(turn);
    };
    options.starting_chart = [&chart] { return chart.get(); };
    QMainWindow root;
    QuorvelApp app(&root, std::move(options));
    root.show();
    while (root.windowHandle() == nullptr || !root.windowHandle()->isExposed()) {
        QApplication::processEvents();
    }
    task.window_shown();
    const std::int64_t rows_before = app.db->get_history_lines(app.current_session_id).size();
    app.wobbly_var = turn % 2 == 0;
    app._left_click_item(ITEM);
    const double stored = bench::now_ms();
    if (app.db->get_history_lines(app.current_session_id).size() !=
        static_cast<std::size_t>(rows_before + 1)) {
        throw std::runtime_error("the first save stored no history row: " + app.status_var());
    }
    return stored - answered;
}

// The same save in SQLite's statements alone: the chart's rows replaced and a
// history row with its record, in one transaction.
double plain_save(const FixtureCopy& copy, int turn) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open the copy");
    }
    struct Close {
        sqlite3* db;
        ~Close() { sqlite3_close(db); }
    } close{db};
    const double start = bench::now_ms();
    sqlite3_exec(db, "PRAGMA synchronous = EXTRA; BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    {
        bench::PlainStatement chart(db, "SELECT id FROM chart_sessions WHERE session_name = ?");
        chart.bind(1, std::string("default_chart"));
        chart.step();
        const std::int64_t id = chart.integer(0);
        bench::PlainStatement rows(db,
                                   "SELECT item_key, item_type, status, wobbly, filled, cavity, "
                                   "painful, note FROM chart_annotations WHERE session_id = ?");
        rows.bind(1, id);
        AnnotationMap map;
        while (rows.step()) {
            Annotation a;
            a.item_type = rows.text(1);
            a.status = rows.text(2);
            a.note = rows.text(7);
            map.put(rows.text(0), a);
        }
        Annotation marked;
        marked.item_type = "tooth";
        marked.status = "permanent";
        marked.note = "plain " + std::to_string(turn);
        map.put(ITEM, marked);
        bench::PlainStatement remove(db, "DELETE FROM chart_annotations WHERE session_id = ?");
        remove.bind(1, id);
        remove.run();
        bench::PlainStatement insert(db,
                                     "INSERT INTO chart_annotations (session_id, item_key, "
                                     "item_type, status, note) VALUES (?, ?, ?, ?, ?)");
        for (const auto& [key, a] : map) {
            insert.bind(1, id);
            insert.bind(2, key);
            insert.bind(3, a.item_type);
            insert.bind(4, a.status);
            insert.bind(5, a.note);
            insert.run();
        }
        const std::string snapshot = snapshot_text(map);
        bench::PlainStatement history(db,
                                      "INSERT INTO chart_history (session_id, action_label, "
                                      "snapshot_json) VALUES (?, 'plain', ?)");
        history.bind(1, id);
        history.bind(2, snapshot);
        history.run();
        const std::int64_t history_id = sqlite3_last_insert_rowid(db);
        bench::PlainStatement end(db,
                                  "SELECT a.seq FROM chart_history h JOIN chart_history_audit a "
                                  "ON a.history_id = h.id WHERE h.session_id = ? AND h.id < ? "
                                  "ORDER BY h.id DESC LIMIT 1");
        end.bind(1, id);
        end.bind(2, history_id);
        const std::int64_t seq = end.step() ? end.integer(0) : 0;
        bench::PlainStatement record(
            db,
            "INSERT INTO chart_history_audit (history_id, session_id, seq, person, workstation, "
            "recorded_at, hash) VALUES (?, ?, ?, 'bench', 'bench', '', x'00')");
        record.bind(1, history_id);
        record.bind(2, id);
        record.bind(3, seq + 1);
        record.run();
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    return bench::now_ms() - start;
}

void first_save_rows(benchmark::State& state, bool cold) {
    Samples samples;
    try {
        const FixtureCopy copy;
        int turn = 0;
        for (auto _ : state) {
            ++turn;
            if (cold) {
                drop_from_page_cache(copy.file());
            }
            samples.floor.push_back(plain_save(copy, turn));
            if (cold) {
                drop_from_page_cache(copy.file());
            }
            const double ms = first_save(copy, turn);
            samples.subject.push_back(ms);
            state.SetIterationTime(ms / 1000);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bench::report(state, Row{cold ? "First save after a start, file out of the page cache"
                                  : "First save after a start, file in the page cache",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, FIRST_SAVE_TARGET_MS});
}

void BM_FirstSaveCold(benchmark::State& state) {
    first_save_rows(state, true);
}
BENCHMARK(BM_FirstSaveCold)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(7));

void BM_FirstSaveWarm(benchmark::State& state) {
    first_save_rows(state, false);
}
BENCHMARK(BM_FirstSaveWarm)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(7));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
