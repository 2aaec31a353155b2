// The work done on every hover change (a full redraw, a hit-test) and on every
// edit (the autosave of a full chart).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QGraphicsScene>
#include <filesystem>
#include <string>

#include "bench_charts.h"
#include "canvas/chart_scene.h"
#include "canvas/layout.h"
#include "model/items.h"
#include "qt_bench_main.h"
#include "storage/database.h"
#include "storage/snapshot.h"

namespace quorvel {
namespace {

// Prepares charts, geometry and database ahead of each benchmark's loop, so that the library times
// only the calls inside it. DoNotOptimize keeps the compiler from dropping results that nothing
// else reads. State carries over between passes: every redraw after the first meets a scene
// already drawn into, and the autosave keeps adding history to one database.
void BM_DrawChart(benchmark::State& state) {
    QGraphicsScene scene;
    const AnnotationMap map = full_chart();
    const std::optional<std::string> hovered = std::string("upper_tooth_5");
    for (auto _ : state) {
        benchmark::DoNotOptimize(draw_chart(scene, map, hovered));
    }
}
BENCHMARK(BM_DrawChart);

void BM_FindItemAt(benchmark::State& state) {
    ItemGeometryMap geometry;
    for (auto& [key, g] : build_item_geometry()) {
        geometry.emplace(key, g);
    }
    double x = 130;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_item_at(geometry, x, 230));
        // Sweeps the point along y = 230 so that hits and gaps both count: 130, 137 and so on to
        // 1103, the first value above 1100, then back to 130.
        x = x > 1100 ? 130 : x + 7;
    }
}
BENCHMARK(BM_FindItemAt);

struct TempDb {
    TempDb() {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/quorvel-bench-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~TempDb() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// One edit's saving: the chart's rows replaced, then a history row.
void BM_AutosaveFullChart(benchmark::State& state) {
    // Declared before the database, so that it is destroyed after it and the folder goes only once
    // the file is closed.
    TempDb temp;
    Database db((temp.dir / "quorvel.db").string());
    const auto id = db.get_or_create_session("bench");
    const AnnotationMap map = full_chart();
    for (auto _ : state) {
        db.save_annotations(id, map);
        db.add_history_entry(id, map, "bench");
    }
}
BENCHMARK(BM_AutosaveFullChart)->Unit(benchmark::kMillisecond);

void BM_SnapshotRoundTrip(benchmark::State& state) {
    const AnnotationMap map = full_chart();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_snapshot(snapshot_text(map)));
    }
}
BENCHMARK(BM_SnapshotRoundTrip);

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::run_qt_benchmarks(argc, argv);
}
