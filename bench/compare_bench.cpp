// Comparing a saved state of a 64-item chart with the chart as it is now, through
// the history window's command: the snapshot read, the differences, their list
// and the outlines. Floor: the snapshot read alone.
#include <benchmark/benchmark.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <memory>

#include "app/history_list.h"
#include "bench_app.h"
#include "bench_charts.h"
#include "bench_support.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double COMPARE_TARGET_MS = 5;

void BM_Compare(benchmark::State& state) {
    bench::TempDir dir;
    bench::BenchApp b(dir.path());
    QuorvelApp& app = *b.app;
    // Two visits unlike in every item: every item differs, the most lines.
    app.annotations = varied_chart(3, 1);
    app.autosave("first visit");
    app.annotations = varied_chart(4, 2);
    app.autosave("second visit");
    app._draw_chart();

    QWidget* history = app.show_history_window();
    auto* list = history->findChild<QAbstractItemView*>();
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    auto* model = static_cast<HistoryListModel*>(list->model());
    const std::int64_t history_id = *model->history_id(1);
    QApplication::processEvents();

    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms(
            [&] { benchmark::DoNotOptimize(app.db->load_history_snapshot(history_id).size()); }));
        QWidget* window = nullptr;
        const double ms = bench::time_ms([&] { window = app.compare_selected(list, *model); });
        if (window == nullptr || app.shown_compare->changed_keys.size() != 64) {
            state.SkipWithError("the compare did not find the 64 differences");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
        QApplication::processEvents();
    }
    bench::report(state, Row{"Compare Selected, 64-item chart, every item changed",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, COMPARE_TARGET_MS});
}
BENCHMARK(BM_Compare)->UseManualTime()->Iterations(bench::iterations(50));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
