// What the keyboard and screen readers add: telling readers what changed runs
// after every redraw, hover changes included, and a key moves the keyboard item.
// Each is measured against the least work for the same result, in the same run:
// finding that nothing changed by one comparison of the chart with the one last
// told, sending the same two events for the one item known to have changed, and
// the key's move read from a table made beforehand.
#include <benchmark/benchmark.h>
#include <QAccessible>
#include <QString>

#include <map>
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

// Times `rounds` calls of `subject` against as many of `floor`, in turns.
template <typename Floor, typename F>
void measure(benchmark::State& state, const char* name, Floor&& floor, F&& subject) {
    constexpr int ROUNDS = 1000;
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] {
                                    for (int i = 0; i < ROUNDS; ++i) {
                                        floor();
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
    const AnnotationMap told = map;
    measure(
        state, "Screen readers told of a redraw, nothing changed",
        [&] { benchmark::DoNotOptimize(*read.map == told); }, [&] { announce_chart(read.view); });
}
BENCHMARK(BM_AnnounceNothingChanged)->UseManualTime()->Iterations(bench::iterations(30));

// An edit: one item's marking changes, its name and description are told.
void BM_AnnounceOneMarking(benchmark::State& state) {
    const AnnotationMap before = full_chart();
    AnnotationMap after = before;
    after.erase("lower_tooth_9");
    ReadView read(&before);
    int index = 0;
    std::string label;
    const auto items = build_item_geometry();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].first == "lower_tooth_9") {
            index = static_cast<int>(i);
            label = items[i].second.label;
        }
    }
    bool floor_flip = false;
    const auto tell_directly = [&](QAccessible::Event type, const QString& text) {
        benchmark::DoNotOptimize(text);
        QAccessibleEvent event(&read.view, type);
        event.setChild(index);
        QAccessible::updateAccessibility(&event);
    };
    bool flip = false;
    measure(
        state, "Screen readers told of one changed marking",
        [&] {
            const AnnotationMap& now = (floor_flip = !floor_flip) ? after : before;
            tell_directly(QAccessible::NameChanged, QString::fromStdString(item_reader_name(
                                                        label, now.find("lower_tooth_9"))));
            tell_directly(QAccessible::DescriptionChanged,
                          QString::fromStdString(item_reader_description("lower_tooth_9", now)));
        },
        [&] {
            read.map = (flip = !flip) ? &after : &before;
            announce_chart(read.view);
        });
}
BENCHMARK(BM_AnnounceOneMarking)->UseManualTime()->Iterations(bench::iterations(30));

void BM_KeyboardMove(benchmark::State& state) {
    std::map<std::string, std::string> up, down;
    for (const auto& [key, g] : build_item_geometry()) {
        up[key] = keyboard_move(key, CanvasKey::up);
        down[key] = keyboard_move(key, CanvasKey::down);
    }
    std::optional<std::string> looked_up = std::string("upper_tooth_8");
    std::optional<std::string> item = looked_up;
    measure(
        state, "Keyboard move to the next row",
        [&] {
            looked_up =
                (looked_up->rfind("upper_space", 0) == 0 ? down : up).find(*looked_up)->second;
            benchmark::DoNotOptimize(looked_up);
        },
        [&] {
            item =
                keyboard_move(item, (item && item->rfind("upper_space", 0) == 0) ? CanvasKey::down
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
