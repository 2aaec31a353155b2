// What the keyboard and screen readers add to the work of a redraw: telling
// readers what changed runs after every redraw, hover changes included. The
// floor is one hit-test, the work of every pointer motion, in the same run.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench_charts.h"
#include "canvas/chart_access.h"
#include "canvas/chart_scene.h"
#include "canvas/keyboard.h"
#include "canvas/layout.h"
#include "qt_bench_main.h"

namespace quorvel {
namespace {

void BM_FloorHitTest(benchmark::State& state) {
    ItemGeometryMap geometry;
    for (auto& [key, g] : build_item_geometry()) {
        geometry.emplace(key, g);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_item_at(geometry, 620, 136));
    }
}
BENCHMARK(BM_FloorHitTest);

// A view whose readers see `map`, with the keyboard item on upper tooth 5.
struct ReadView {
    explicit ReadView(const AnnotationMap* shown) : map(shown) {
        view.readers.annotations = [this]() -> const AnnotationMap& { return *map; };
        view.readers.keyboard_item = [] { return std::optional<std::string>("upper_tooth_5"); };
        announce_chart(view);  // the interfaces are made once
    }
    const AnnotationMap* map;
    CanvasView view;
};

// A hover change: nothing the readers know has changed.
void BM_AnnounceNothingChanged(benchmark::State& state) {
    const AnnotationMap map = full_chart();
    ReadView read(&map);
    for (auto _ : state) {
        announce_chart(read.view);
    }
}
BENCHMARK(BM_AnnounceNothingChanged);

// An edit: one item's marking changes, its name and description are told.
void BM_AnnounceOneMarking(benchmark::State& state) {
    const AnnotationMap before = full_chart();
    AnnotationMap after = before;
    after.erase("lower_tooth_9");
    ReadView read(&before);
    bool flip = false;
    for (auto _ : state) {
        read.map = (flip = !flip) ? &after : &before;
        announce_chart(read.view);
    }
}
BENCHMARK(BM_AnnounceOneMarking);

void BM_KeyboardMove(benchmark::State& state) {
    std::optional<std::string> item = std::string("upper_tooth_8");
    for (auto _ : state) {
        item = keyboard_move(item, CanvasKey::down);
        item = keyboard_move(item, CanvasKey::up);
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_KeyboardMove);

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::run_qt_benchmarks(argc, argv);
}
