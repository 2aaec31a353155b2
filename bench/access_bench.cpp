// What the keyboard and screen readers add: telling readers what changed runs
// after every redraw, hover changes included, and a key moves the keyboard item.
// The floor is one hit-test, the work of every pointer motion, in the same run.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench_charts.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "canvas/chart_access.h"
#include "canvas/chart_scene.h"
#include "canvas/keyboard.h"
#include "canvas/layout.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// A hundredth of the hover change's budget each.
constexpr double READER_TARGET_MS = 0.0104;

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

// Times `rounds` calls of `subject` against as many hit-tests, in turns.
template <typename F>
void measure(benchmark::State& state, const char* name, F&& subject) {
    ItemGeometryMap geometry;
    for (auto& [key, g] : build_item_geometry()) {
        geometry.emplace(key, g);
    }
    constexpr int ROUNDS = 1000;
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] {
                                    for (int i = 0; i < ROUNDS; ++i) {
                                        benchmark::DoNotOptimize(
                                            find_item_at(geometry, 620, 136));
                                    }
                                }) /
                                ROUNDS);
        const double ms = bench::time_ms([&] {
                              for (int i = 0; i < ROUNDS; ++i) {
                                  subject();
                              }
                          }) /
                          ROUNDS;
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{name, bench::median(samples.subject), bench::median(samples.floor),
                             "ms", Target::at_most, READER_TARGET_MS});
}

// A hover change: nothing the readers know has changed.
void BM_AnnounceNothingChanged(benchmark::State& state) {
    const AnnotationMap map = full_chart();
    ReadView read(&map);
    measure(state, "Screen readers told of a redraw, nothing changed",
            [&] { announce_chart(read.view); });
}
BENCHMARK(BM_AnnounceNothingChanged)->UseManualTime()->Iterations(bench::iterations(30));

// An edit: one item's marking changes, its name and description are told.
void BM_AnnounceOneMarking(benchmark::State& state) {
    const AnnotationMap before = full_chart();
    AnnotationMap after = before;
    after.erase("lower_tooth_9");
    ReadView read(&before);
    bool flip = false;
    measure(state, "Screen readers told of one changed marking", [&] {
        read.map = (flip = !flip) ? &after : &before;
        announce_chart(read.view);
    });
}
BENCHMARK(BM_AnnounceOneMarking)->UseManualTime()->Iterations(bench::iterations(30));

void BM_KeyboardMove(benchmark::State& state) {
    std::optional<std::string> item = std::string("upper_tooth_8");
    measure(state, "Keyboard move to the next row", [&] {
        item = keyboard_move(item, (item && item->rfind("upper_space", 0) == 0) ? CanvasKey::down
                                                                                  : CanvasKey::up);
        benchmark::DoNotOptimize(item);
    });
}
BENCHMARK(BM_KeyboardMove)->UseManualTime()->Iterations(bench::iterations(30));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
