// Hover over a fully marked chart in the main window at its size of 1600 x 980:
// a change of hovered item (redraw, then the whole canvas viewport painted into
// an offscreen image), and motion within one item (tooltip only).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QPointF>
#include <string>
#include <vector>

#include "bench_app.h"
#include "bench_charts.h"
#include "bench_support.h"
#include "canvas/chart_scene.h"
#include "canvas/keyboard.h"
#include "canvas/layout.h"
#include "model/items.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double HOVER_CHANGE_TARGET_MS = 1.04;  // 1/16 of a 60 Hz frame
// The same against its floor, which a loaded machine slows as the change: quiet
// full runs gave 4.3-4.6 x (once 5.5 x), runs on a machine loaded 2-3 times over
// 4.7-5.3 x (once 6.4 x, when its fixed-time row missed).
constexpr double HOVER_CHANGE_TARGET = 7;
constexpr double HOVER_MOTION_TARGET_MS = 0.1;
// What the keyboard adds to the hover change it makes.
constexpr double KEY_MOVE_TARGET = 1.25;

std::string size_text(const QSize& size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// Floor: painting the same viewport of an empty canvas, which every full paint
// costs whatever the chart holds.
void BM_HoverChange(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    QuorvelApp& app = *b.app;
    app.annotations = full_chart();
    app._draw_chart();

    QWidget* viewport = app.canvas->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    CanvasView empty;
    empty.resize(viewport->size());

    std::vector<std::string> keys;
    for (const ItemRef& item : all_items()) {
        keys.push_back(item_key(item));
    }
    std::size_t next = 0;
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] { empty.viewport()->render(&image); }));
        const double ms = bench::time_ms([&] {
            app.hovered_key = keys[next];
            app._draw_chart();
            viewport->render(&image);
        });
        next = (next + 1) % keys.size();
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    const std::string name = "Hover change: redraw + paint of " + size_text(viewport->size());
    bench::report(state, Row{name, bench::median(samples.subject), bench::median(samples.floor),
                             "ms", Target::at_most, HOVER_CHANGE_TARGET_MS});
    bench::report(
        state, Row{name + " vs floor", bench::median(samples.subject), bench::median(samples.floor),
                   "ms", Target::times_floor, HOVER_CHANGE_TARGET});
}
BENCHMARK(BM_HoverChange)->UseManualTime()->Iterations(bench::iterations(350));

// Floor: the hit-test and the tooltip's text, which the handler needs anyway.
void BM_HoverWithinItem(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    QuorvelApp& app = *b.app;
    app.annotations = full_chart();
    app._draw_chart();

    const Point c = item_center(*parse_item_key("upper_tooth_6"));
    const Point points[] = {{c.x - 3, c.y - 2}, {c.x + 3, c.y + 2}};
    app.on_mouse_move(points[0].x, points[0].y, 500, 300);
    int turn = 0;
    Samples samples;
    for (auto _ : state) {
        const Point p = points[turn % 2];
        const int screen = 500 + turn % 2 * 6;
        samples.floor.push_back(bench::time_ms([&] {
            const auto key = find_item_at(app.item_geometry, p.x, p.y);
            benchmark::DoNotOptimize(tooltip_text(*key, app.item_geometry, app.annotations));
        }));
        const int redraws = app.redraw_count();
        const double ms = bench::time_ms([&] { app.on_mouse_move(p.x, p.y, screen, 300); });
        if (app.redraw_count() != redraws || app.tooltip == nullptr) {
            state.SkipWithError("motion within the item redrew or lost the tooltip");
            return;
        }
        ++turn;
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state,
                  Row{"Pointer motion within one item", bench::median(samples.subject),
                      bench::median(samples.floor), "ms", Target::at_most, HOVER_MOTION_TARGET_MS});
}
BENCHMARK(BM_HoverWithinItem)->UseManualTime()->Iterations(bench::iterations(2000));

// A key that moves the keyboard item to the next row, as the canvas hands it on:
// the move, the redraw that shows the item, the tooltip at it and the readers
// told. Floor: the same redraw and tooltip done directly for an item known
// beforehand. The key goes up, the floor back down, so each changes one hover.
void BM_KeyMoveToNextRow(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    QuorvelApp& app = *b.app;
    app.annotations = full_chart();
    const std::string lower = "upper_tooth_8";
    const std::string upper = keyboard_move(lower, CanvasKey::up);
    const auto show_directly = [&](const std::string& key) {
        app.hovered_key = key;
        app._draw_chart();
        const ItemGeometry& g = app.item_geometry.at(key);
        const QPoint corner = app.canvas->viewport()->mapToGlobal(QPointF(g.x2, g.y2)).toPoint();
        app.show_tooltip(corner.x(), corner.y(), key);
    };
    show_directly(upper);
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] { show_directly(lower); }));
        const double ms = bench::time_ms([&] { app.on_canvas_key(CanvasKey::up); });
        if (app.hovered_key != upper || app.tooltip == nullptr) {
            state.SkipWithError("the key did not show the item above with its tooltip");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state,
                  Row{"Key move to the next row: redraw + tooltip", bench::median(samples.subject),
                      bench::median(samples.floor), "ms", Target::times_floor, KEY_MOVE_TARGET});
}
BENCHMARK(BM_KeyMoveToNextRow)->UseManualTime()->Iterations(bench::iterations(350));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
