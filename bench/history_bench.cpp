// The database-bound commands on the fixture databases (QUORVEL_BENCH_DATA):
// opening the history window, switching charts, and the autosave of an edit; and
// the same with the charts on the benchmark server (QUORVEL_BENCH_SERVER).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/history_list.h"
#include "bench_app.h"
#include "bench_charts.h"
#include "bench_support.h"
#include "plain_pg.h"
#include "plain_sql.h"
#include "storage/snapshot.h"

namespace quorvel {
namespace {

using bench::PlainPg;
using bench::PlainStatement;
using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double HISTORY_MEMORY_TARGET_MIB = 10;
// The 100,000-line window against its floor, which a loaded machine slows as the
// window: quiet full runs gave 0.96-1.07 x, runs on a machine loaded 2-3 times
// over 0.56-0.77 x.
constexpr double LONG_HISTORY_TARGET = 1.5;
// Every line of a 100,000-line history counted, from the command.
constexpr double COUNTING_TARGET_MS = 3000;
constexpr double SWITCH_TARGET_MS = 5;
constexpr double AUTOSAVE_TARGET = 1.15;
// SQLite's busy wait sleeps 1, 2, 5 and 10 ms in turn: a writer behind one
// 10-ms read of the history's counting waits less than this.
constexpr double AUTOSAVE_WHILE_COUNTING_MS = 25;
// The records' read gives the whole record (times and hashes too), and the
// model keeps each signer once: some times the plain fetch of ids and signers.
constexpr double FIRST_TOOLTIP_TARGET = 4;
constexpr double FIRST_TOOLTIP_MEMORY_TARGET_MIB = 64;

// The application on one of make_fixtures' data folders; none (the benchmark
// skipped) when they were not made.
std::unique_ptr<bench::BenchApp> app_on_fixture(benchmark::State& state, const char* fixture) {
    const auto data = bench::fixture_dir();
    if (!data) {
        state.SkipWithError("QUORVEL_BENCH_DATA is not set");
        return nullptr;
    }
    return std::make_unique<bench::BenchApp>(*data / fixture);
}

// Notes the first paint of a widget.
class PaintWatch : public QObject {
  public:
    bool painted = false;

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        painted = painted || event->type() == QEvent::Paint;
        return false;
    }
};

// Memory freed before a measurement goes back to the system, so that the
// growth seen is what the measured work takes, not what it reuses.
void settle_memory() {
    QApplication::processEvents();
    malloc_trim(0);
    bench::reset_peak_rss();
}

// From the command until the list has painted once; `growth` is the rise of the
// peak resident memory meanwhile, in MiB.
double open_history_window(QuorvelApp& app, double& growth) {
    settle_memory();
    const double before = bench::rss_mib();
    const double start = bench::now_ms();
    QWidget* window = app.show_history_window();
    auto* list = window->findChild<QAbstractItemView*>();
    PaintWatch watch;
    list->viewport()->installEventFilter(&watch);
    const double give_up = start + 60'000;
    while (!watch.painted && bench::now_ms() < give_up) {
        QApplication::processEvents();
    }
    const double ms = bench::now_ms() - start;
    growth = bench::peak_rss_mib() - before;
    list->viewport()->removeEventFilter(&watch);
    delete window;
    QApplication::processEvents();
    return watch.painted ? ms : -1;
}

// A floor's fetch of the history lines into plain vectors: its time, and the rise
// of the peak resident memory meanwhile in `growth`.
template <typename Fetch>
double time_lines_fetch(double& growth, Fetch&& fetch) {
    settle_memory();
    const double before = bench::rss_mib();
    std::vector<std::int64_t> ids;
    std::vector<std::string> times;
    std::vector<std::string> labels;
    const double ms = bench::time_ms([&] { fetch(ids, times, labels); });
    growth = bench::peak_rss_mib() - before;
    benchmark::DoNotOptimize(ids.data());
    return ms;
}

// The floor: one prepared statement fetching the same rows' ids, times and labels.
double fetch_history_lines(QuorvelApp& app, double& growth) {
    return time_lines_fetch(growth, [&](auto& ids, auto& times, auto& labels) {
        PlainStatement select(app.db->sqlite().getHandle(),
                              "SELECT id, edited_at, action_label FROM chart_history "
                              "WHERE session_id = ? ORDER BY id DESC");
        select.bind(1, app.current_session_id);
        while (select.step()) {
            ids.push_back(select.integer(0));
            times.push_back(select.text(1));
            labels.push_back(select.text(2));
        }
    });
}

// `fetch_floor` fetches the same lines as the window shows in the plainest way.
// `times_floor`, when not 0, adds a row judging the time against the floor.
void history_window(benchmark::State& state, const std::unique_ptr<bench::BenchApp>& b,
                    std::int64_t rows, const std::function<double(double&)>& fetch_floor,
                    const std::string& where, const std::string& name, double target_ms,
                    double times_floor = 0) {
    QuorvelApp& app = *b->app;
    Samples time;
    Samples memory;
    for (auto _ : state) {
        double growth = 0;
        time.floor.push_back(fetch_floor(growth));
        memory.floor.push_back(growth);
        const double ms = open_history_window(app, growth);
        if (ms < 0) {
            state.SkipWithError("the history window never painted");
            return;
        }
        time.subject.push_back(ms);
        memory.subject.push_back(growth);
        state.SetIterationTime(ms / 1000);
    }
    const std::string title = "History window, " + std::to_string(rows) + " rows" + where;
    bench::report(state, Row{title + " (" + name + ")", bench::median(time.subject),
                             bench::median(time.floor), "ms", Target::at_most, target_ms});
    if (times_floor > 0) {
        bench::report(state,
                      Row{title + " (" + name + ") vs floor", bench::median(time.subject),
                          bench::median(time.floor), "ms", Target::times_floor, times_floor});
    }
    // Memory by the largest rise, the first opening included.
    bench::report(state, Row{title + ": memory growth (max)",
                             *std::max_element(memory.subject.begin(), memory.subject.end()),
                             *std::max_element(memory.floor.begin(), memory.floor.end()), "MiB",
                             Target::at_most, HISTORY_MEMORY_TARGET_MIB});
}

void history_window_on_file(benchmark::State& state, const char* fixture, const std::string& name,
                            double target_ms, double times_floor = 0) {
    const std::unique_ptr<bench::BenchApp> b = app_on_fixture(state, fixture);
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    PlainStatement count(app.db->sqlite().getHandle(),
                         "SELECT count(*) FROM chart_history WHERE session_id = ?");
    count.bind(1, app.current_session_id);
    count.step();
    const std::int64_t rows = count.integer(0);
    count.reset();
    history_window(
        state, b, rows, [&](double& growth) { return fetch_history_lines(app, growth); }, "", name,
        target_ms, times_floor);
}

void BM_HistoryWindowOfFiveThousand(benchmark::State& state) {
    history_window_on_file(state, "big", "1.6 GB db", 50);
}
BENCHMARK(BM_HistoryWindowOfFiveThousand)->UseManualTime()->Iterations(bench::iterations(15));

void BM_HistoryWindowOfHundredThousand(benchmark::State& state) {
    history_window_on_file(state, "long", "one-chart db", 150, LONG_HISTORY_TARGET);
}
BENCHMARK(BM_HistoryWindowOfHundredThousand)->UseManualTime()->Iterations(bench::iterations(7));

// Runs the event loop until the history window has counted every line (five
// minutes after `start` at most, looking every `step_ms`), then closes it; the
// milliseconds from `start` to the last line counted, none when it never was.
std::optional<double> counted_then_closed(QWidget* window, double start, int step_ms) {
    const auto* model =
        dynamic_cast<const HistoryListModel*>(window->findChild<QAbstractItemView*>()->model());
    const double give_up = start + 300'000;
    while (!model->complete() && bench::now_ms() < give_up) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    const bool complete = model->complete();
    const double ms = bench::now_ms() - start;
    delete window;
    QApplication::processEvents();
    return complete ? std::optional<double>(ms) : std::nullopt;
}

// From the command until the window has counted the members of every line of a
// 100,000-line history on its own thread, against one plain statement reading
// the same snapshots, newest first, and looking at each byte once.
void BM_HistoryCountingOfHundredThousand(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_fixture(state, "long");
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    PlainStatement select(app.db->sqlite().getHandle(),
                          "SELECT id, snapshot_json FROM chart_history WHERE session_id = ? "
                          "ORDER BY id DESC");
    std::size_t rows = 0;
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] {
            select.bind(1, app.current_session_id);
            rows = 0;
            std::ptrdiff_t opened = 0;
            while (select.step()) {
                benchmark::DoNotOptimize(select.integer(0));
                const char* text = select.text_or_null(1);
                opened += std::count(text, text + select.size(1), '{');
                ++rows;
            }
            select.reset();
            benchmark::DoNotOptimize(opened);
        }));
        const double start = bench::now_ms();
        QWidget* window = app.show_history_window();
        const std::optional<double> ms = counted_then_closed(window, start, 1);
        if (!ms) {
            state.SkipWithError("the history lines were never all counted");
            return;
        }
        samples.subject.push_back(*ms);
        state.SetIterationTime(*ms / 1000);
    }
    bench::report(state, Row{"History window, " + std::to_string(rows) +
                                 " rows: every line counted (one-chart db)",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, COUNTING_TARGET_MS});
}
BENCHMARK(BM_HistoryCountingOfHundredThousand)->UseManualTime()->Iterations(bench::iterations(5));

// The first tooltip of a history window's line, which reads the chart's audit
// records; against one plain statement fetching their ids and signers.
void BM_FirstHistoryTooltipOfHundredThousand(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_fixture(state, "long");
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    // Rows written by plain statements have no records: as for a file from before
    // them, the upgrade seals every row.
    if (app.db->get_history_audit(app.current_session_id).empty()) {
        app.db->sqlite().exec("DROP TABLE chart_history_audit");
        app.db->_create_tables();
    }
    const HistoryLines lines = app.db->get_history_lines(app.current_session_id);
    PlainStatement select(app.db->sqlite().getHandle(),
                          "SELECT history_id, person, workstation, client_address "
                          "FROM chart_history_audit WHERE session_id = ?");
    Samples samples;
    Samples memory;
    for (auto _ : state) {
        settle_memory();
        double before = bench::rss_mib();
        samples.floor.push_back(bench::time_ms([&] {
            std::vector<std::int64_t> ids;
            std::vector<std::string> texts;
            select.bind(1, app.current_session_id);
            while (select.step()) {
                ids.push_back(select.integer(0));
                for (int column : {1, 2, 3}) {
                    texts.push_back(select.text(column));
                }
            }
            select.reset();
            benchmark::DoNotOptimize(ids.data());
        }));
        memory.floor.push_back(bench::peak_rss_mib() - before);
        HistoryListModel model(*app.db, app.current_session_id, lines, [](const std::string&) {});
        settle_memory();
        before = bench::rss_mib();
        QString tip;
        const double ms = bench::time_ms([&] { tip = model.tooltip(0); });
        memory.subject.push_back(bench::peak_rss_mib() - before);
        if (tip.isEmpty()) {
            state.SkipWithError("the line has no tooltip");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    const std::string title = "First history tooltip, " + std::to_string(lines.size()) + " rows";
    bench::report(
        state, Row{title + " (one-chart db)", bench::median(samples.subject),
                   bench::median(samples.floor), "ms", Target::times_floor, FIRST_TOOLTIP_TARGET});
    bench::report(state, Row{title + ": memory growth (max)",
                             *std::max_element(memory.subject.begin(), memory.subject.end()),
                             *std::max_element(memory.floor.begin(), memory.floor.end()), "MiB",
                             Target::at_most, FIRST_TOOLTIP_MEMORY_TARGET_MIB});
}
BENCHMARK(BM_FirstHistoryTooltipOfHundredThousand)
    ->UseManualTime()
    ->Iterations(bench::iterations(7));

// The charts of the 1.6 GB database: each unlike the one before.
std::vector<std::string> fixture_chart_names() {
    std::vector<std::string> names = {"default_chart"};
    for (int n = 2; n <= 20; ++n) {
        names.push_back((n < 10 ? "chart 0" : "chart ") + std::to_string(n));
    }
    return names;
}

// use_chart through the 20 full charts of the 1.6 GB database in turn, against
// `floor_switch`: the same statements (insert-or-ignore, id, annotations) in the
// plainest way.
void chart_switch(benchmark::State& state, QuorvelApp& app,
                  const std::function<void(const std::string&)>& floor_switch,
                  const std::string& title) {
    const std::vector<std::string> names = fixture_chart_names();
    Samples samples;
    int turn = 0;
    for (auto _ : state) {
        const std::string& name = names[static_cast<std::size_t>(++turn) % names.size()];
        samples.floor.push_back(bench::time_ms([&] { floor_switch(name); }));
        app.session_name_entry->setText(QString::fromStdString(name));
        const double ms = bench::time_ms([&] { app.use_chart(); });
        if (app.annotations.size() != 64) {
            state.SkipWithError("the chart switched to is not a full chart");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{title, bench::median(samples.subject), bench::median(samples.floor),
                             "ms", Target::at_most, SWITCH_TARGET_MS});
}

void BM_ChartSwitch(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_fixture(state, "big");
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    sqlite3* handle = app.db->sqlite().getHandle();
    PlainStatement insert(handle, "INSERT OR IGNORE INTO chart_sessions (session_name) VALUES (?)");
    PlainStatement select_id(handle, "SELECT id FROM chart_sessions WHERE session_name = ?");
    PlainStatement select_rows(handle,
                               "SELECT item_key, item_type, status, wobbly != 0 AS wobbly, "
                               "filled != 0 AS filled, cavity != 0 AS cavity, "
                               "painful != 0 AS painful, note FROM chart_annotations "
                               "WHERE session_id = ? ORDER BY item_key");
    const auto floor_switch = [&](const std::string& name) {
        insert.bind(1, name);
        insert.run();
        select_id.bind(1, name);
        select_id.step();
        const std::int64_t id = select_id.integer(0);
        select_id.reset();
        select_rows.bind(1, id);
        std::vector<std::string> texts;
        while (select_rows.step()) {
            for (int column : {0, 1, 2, 7}) {
                texts.push_back(select_rows.text(column));
            }
            for (int column : {3, 4, 5, 6}) {
                benchmark::DoNotOptimize(select_rows.integer(column));
            }
        }
        select_rows.reset();
    };
    chart_switch(state, app, floor_switch, "Chart switch (use_chart, 64 items, 1.6 GB db)");
}
BENCHMARK(BM_ChartSwitch)->UseManualTime()->Iterations(bench::iterations(200));

// The autosave of a 64-item chart into the 1.6 GB database, against the same
// statements through plain prepared ones, taken in turns.
void BM_Autosave(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_fixture(state, "big");
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    app.session_name_entry->setText("chart 03");
    app.use_chart();
    app.annotations = varied_chart(7, 1);
    const std::string label = "U5: Permanent \xE2\x86\x92 Milk (+Wobbly) (note added)";
    const std::string snapshot = snapshot_text(app.annotations);

    sqlite3* handle = app.db->sqlite().getHandle();
    PlainStatement begin(handle, "BEGIN IMMEDIATE");
    PlainStatement commit(handle, "COMMIT");
    PlainStatement remove(handle, "DELETE FROM chart_annotations WHERE session_id = ?");
    PlainStatement insert(handle,
                          "INSERT INTO chart_annotations (session_id, item_key, item_type, "
                          "status, wobbly, filled, cavity, painful, note) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    PlainStatement history(
        handle,
        "INSERT INTO chart_history (session_id, action_label, snapshot_json) VALUES (?, ?, ?)");
    const auto plain_autosave = [&] {
        const std::int64_t id = app.current_session_id;
        begin.run();
        remove.bind(1, id);
        remove.run();
        for (const auto& [key, a] : app.annotations) {
            insert.bind(1, id);
            insert.bind(2, key);
            insert.bind(3, a.item_type);
            insert.bind(4, a.status);
            insert.bind(5, a.wobbly ? 1 : 0);
            insert.bind(6, a.filled ? 1 : 0);
            insert.bind(7, a.cavity ? 1 : 0);
            insert.bind(8, a.painful ? 1 : 0);
            insert.bind(9, a.note);
            insert.run();
        }
        commit.run();
        history.bind(1, id);
        history.bind(2, label);
        history.bind(3, snapshot);
        history.run();
    };

    Samples samples;
    int turn = 0;
    for (auto _ : state) {
        double ms = 0;
        // In turns, so that neither side always follows the other's disk writes.
        if (turn++ % 2 == 0) {
            samples.floor.push_back(bench::time_ms(plain_autosave));
            ms = bench::time_ms([&] { app.autosave(label); });
        } else {
            ms = bench::time_ms([&] { app.autosave(label); });
            samples.floor.push_back(bench::time_ms(plain_autosave));
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state,
                  Row{"Autosave of 64 items (1.6 GB db)", bench::median(samples.subject),
                      bench::median(samples.floor), "ms", Target::times_floor, AUTOSAVE_TARGET});
}
BENCHMARK(BM_Autosave)->UseManualTime()->Iterations(bench::iterations(300));

// While the history window counts the lines of 100,000 rows on its own thread:
// the autosave of an edit, against the same autosave before the window opened
// (the counting's short reads may hold it back by one read, never fail it). The
// counting must then go on to the last line.
void BM_AutosaveWhileHistoryCounts(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_fixture(state, "long");
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    const std::string label = "U5: Permanent \xE2\x86\x92 Milk (+Wobbly) (note added)";
    Samples samples;
    for (int n = 0; n < bench::iterations(20); ++n) {
        samples.floor.push_back(bench::time_ms([&] { app.autosave(label); }));
    }
    const double start = bench::now_ms();
    QWidget* window = app.show_history_window();
    for (auto _ : state) {
        QApplication::processEvents();
        const double ms = bench::time_ms([&] { app.autosave(label); });
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
        for (const double until = bench::now_ms() + 20; bench::now_ms() < until;) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!counted_then_closed(window, start, 5)) {
        state.SkipWithError("the history lines were never all counted");
        return;
    }
    bench::report(state, Row{"Autosave while the history window counts (one-chart db)",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::above_floor_max, AUTOSAVE_WHILE_COUNTING_MS});
}
BENCHMARK(BM_AutosaveWhileHistoryCounts)->UseManualTime()->Iterations(bench::iterations(20));

// ---- The same commands with the charts on a server --------------------------

constexpr double SERVER_AUTOSAVE_TARGET = 1.5;

// The application on the benchmark server's copy of the 1.6 GB database
// (QUORVEL_BENCH_SERVER_FIXTURE, loaded by scripts/bench).
std::unique_ptr<bench::BenchApp> app_on_server_fixture(benchmark::State& state) {
    const char* fixture = std::getenv("QUORVEL_BENCH_SERVER_FIXTURE");
    if (fixture == nullptr || *fixture == '\0') {
        state.SkipWithError("QUORVEL_BENCH_SERVER_FIXTURE is not set");
        return nullptr;
    }
    return std::make_unique<bench::BenchApp>(std::filesystem::path(), fixture);
}

std::string server_fixture() {
    return std::getenv("QUORVEL_BENCH_SERVER_FIXTURE");
}

std::string value_of(const PGresult* rows, int row, int column) {
    return std::string(PQgetvalue(rows, row, column),
                       static_cast<std::size_t>(PQgetlength(rows, row, column)));
}

void BM_ServerHistoryWindowOfFiveThousand(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_server_fixture(state);
    if (!b) {
        return;
    }
    QuorvelApp& app = *b->app;
    PlainPg pg(server_fixture());
    const std::string id = std::to_string(app.current_session_id);
    const std::int64_t rows = std::stoll(value_of(
        pg.exec("SELECT count(*) FROM chart_history WHERE session_id = " + id).get(), 0, 0));
    // The times in the form the window shows, as the store gives them.
    pg.prepare("lines",
               "SELECT id, to_char(edited_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
               "action_label FROM chart_history WHERE session_id = $1 ORDER BY id DESC");
    const auto fetch_floor = [&](double& growth) {
        return time_lines_fetch(growth, [&](auto& ids, auto& times, auto& labels) {
            const bench::PgResult lines = pg.exec_prepared("lines", {id});
            const int count = PQntuples(lines.get());
            for (int n = 0; n < count; ++n) {
                ids.push_back(std::strtoll(PQgetvalue(lines.get(), n, 0), nullptr, 10));
                times.push_back(value_of(lines.get(), n, 1));
                labels.push_back(value_of(lines.get(), n, 2));
            }
        });
    };
    history_window(state, b, rows, fetch_floor, " on the server", "1.6 GB fixture", 50);
}
BENCHMARK(BM_ServerHistoryWindowOfFiveThousand)->UseManualTime()->Iterations(bench::iterations(15));

void BM_ServerChartSwitch(benchmark::State& state) {
    const std::unique_ptr<bench::BenchApp> b = app_on_server_fixture(state);
    if (!b) {
        return;
    }
    PlainPg pg(server_fixture());
    pg.prepare("insert",
               "INSERT INTO chart_sessions (session_name) VALUES ($1) "
               "ON CONFLICT (session_name) DO NOTHING");
    pg.prepare("id", "SELECT id FROM chart_sessions WHERE session_name = $1");
    pg.prepare("rows",
               "SELECT item_key, item_type, status, wobbly <> 0, filled <> 0, cavity <> 0, "
               "painful <> 0, note FROM chart_annotations WHERE session_id = $1 "
               "ORDER BY item_key COLLATE \"C\"");
    const auto floor_switch = [&](const std::string& name) {
        pg.exec_prepared("insert", {name});
        const std::string id = value_of(pg.exec_prepared("id", {name}).get(), 0, 0);
        const bench::PgResult rows = pg.exec_prepared("rows", {id});
        std::vector<std::string> texts;
        for (int n = 0; n < PQntuples(rows.get()); ++n) {
            for (int column = 0; column < 8; ++column) {
                texts.push_back(value_of(rows.get(), n, column));
            }
        }
        benchmark::DoNotOptimize(texts.data());
    };
    chart_switch(state, *b->app, floor_switch,
                 "Chart switch on the server (use_chart, 64 items, 1.6 GB fixture)");
}
BENCHMARK(BM_ServerChartSwitch)->UseManualTime()->Iterations(bench::iterations(200));

// The chart's rows as the arrays of one multi-row insert.
struct RowArrays {
    explicit RowArrays(const AnnotationMap& map) {
        for (std::string* array : all()) {
            *array = "{";
        }
        for (const auto& [key, a] : map) {
            const std::string texts[4] = {key, a.item_type, a.status, a.note};
            for (int n = 0; n < 4; ++n) {
                add(*all()[n], '"' + escaped(texts[n]) + '"');
            }
            const bool flags[4] = {a.wobbly, a.filled, a.cavity, a.painful};
            for (int n = 0; n < 4; ++n) {
                add(*all()[4 + n], flags[n] ? "1" : "0");
            }
        }
        for (std::string* array : all()) {
            *array += '}';
        }
    }
    std::vector<std::string*> all() {
        return {&keys, &types, &statuses, &notes, &wobbly, &filled, &cavity, &painful};
    }
    static void add(std::string& array, const std::string& element) {
        array += (array.size() == 1 ? "" : ",") + element;
    }
    static std::string escaped(const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out;
    }
    std::string keys, types, statuses, notes, wobbly, filled, cavity, painful;
};

// The floor of a save: its whole transaction (lock the chart, its rows replaced,
// its history row) sent at once in pipeline mode and answered at one sync, on
// statements prepared beforehand.
class PipelinedSave {
  public:
    explicit PipelinedSave(PlainPg& pg) : pg_(pg) {
        pg.prepare("lock",
                   "SELECT s.id FROM (SELECT pg_advisory_xact_lock(1366650738, "
                   "($1::bigint & 2147483647)::int)) AS locked, chart_sessions s WHERE s.id = $1");
        pg.prepare("delete", "DELETE FROM chart_annotations WHERE session_id = $1");
        pg.prepare("insert",
                   "INSERT INTO chart_annotations (session_id, item_key, item_type, status, "
                   "wobbly, filled, cavity, painful, note) "
                   "SELECT $1, k, t, s, w, f, c, p, n FROM unnest($2::text[], $3::text[], "
                   "$4::text[], $5::int[], $6::int[], $7::int[], $8::int[], $9::text[]) "
                   "AS u(k, t, s, w, f, c, p, n)");
        pg.prepare("history",
                   "INSERT INTO chart_history (session_id, action_label, snapshot_json) "
                   "VALUES ($1, $2, $3)");
    }

    void run(const std::string& id, RowArrays& rows, const std::string& label,
             const std::string& snapshot) {
        pg_.pipelined_transaction(
            {{"lock", {id.c_str()}},
             {"delete", {id.c_str()}},
             {"insert",
              {id.c_str(), rows.keys.c_str(), rows.types.c_str(), rows.statuses.c_str(),
               rows.wobbly.c_str(), rows.filled.c_str(), rows.cavity.c_str(), rows.painful.c_str(),
               rows.notes.c_str()}},
             {"history", {id.c_str(), label.c_str(), snapshot.c_str()}}},
            "a pipelined save");
    }

  private:
    PlainPg& pg_;
};

// The autosave of a one-item change of a 64-item chart on the server (the
// store's merged save with its history row), against the same transaction in one
// exchange through plain libpq, taken in turns on a chart each of its own.
void BM_ServerAutosave(benchmark::State& state) {
    const std::string server = bench::bench_server();
    if (server.empty()) {
        state.SkipWithError("QUORVEL_BENCH_SERVER is not set");
        return;
    }
    const std::string conninfo = bench::fresh_database(server, "quorvel_autosave");
    bench::BenchApp b(std::filesystem::path(), conninfo);
    QuorvelApp& app = *b.app;
    const std::string label = "U5: Permanent \xE2\x86\x92 Milk (+Wobbly) (note added)";
    app.annotations = varied_chart(7, 1);
    app.autosave(label);

    PlainPg pg(conninfo);
    const std::string floor_id = value_of(
        pg.exec("INSERT INTO chart_sessions (session_name) VALUES ('floor chart') RETURNING id")
            .get(),
        0, 0);
    PipelinedSave plain_save(pg);
    RowArrays rows(varied_chart(7, 1));
    const std::string snapshot = snapshot_text(varied_chart(7, 1));

    Samples samples;
    int turn = 0;
    for (auto _ : state) {
        app.annotations = with_one_change(app.annotations, turn);
        const auto floor = [&] { plain_save.run(floor_id, rows, label, snapshot); };
        const auto subject = [&] { app.autosave(label); };
        double ms = 0;
        // In turns, so that neither side always follows the other's disk writes.
        if (turn++ % 2 == 0) {
            samples.floor.push_back(bench::time_ms(floor));
            ms = bench::time_ms(subject);
        } else {
            ms = bench::time_ms(subject);
            samples.floor.push_back(bench::time_ms(floor));
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
        // The announcements of both saves, as the program's event loop takes them.
        QApplication::processEvents();
    }
    bench::report(state, Row{"Autosave of a one-item change, 64 items, on the server",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::times_floor, SERVER_AUTOSAVE_TARGET});
}
BENCHMARK(BM_ServerAutosave)->UseManualTime()->Iterations(bench::iterations(300));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
