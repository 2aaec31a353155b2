// "Compare Exams..." from the periodontal window of a chart with six full
// exams: the command run, all six checked, and the window painted once,
// against a window of the same size showing as many bare text items.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QMainWindow>
#include <QWindow>
#include <string>
#include <vector>

#include "app/perio_compare_window.h"
#include "app/perio_window.h"
#include "bench_app.h"
#include "bench_exams.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "canvas/perio_compare_layout.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// Times a comparison window from its command to its first paint, and beside it a plain window of
// the same size and item count. The set-up stores the exams and waits until the periodontal window
// is exposed, so that opening stays out of the figures. In each iteration the comparison comes
// first, because the plain window is built from its size and number of items. The medians of both
// series go into one report row with the target.
constexpr double OPEN_TARGET_MS = 50;
constexpr int EXAMS = 6;

// The exams are two years apart: n = 0 is dated 2016 and n = 5 is dated 2026.
perio::Exam finished_full_exam(int n) {
    perio::Exam exam = full_perio_exam(std::to_string(2016 + 2 * n) + "-06-01 10:00:00", n);
    exam.finished = true;
    return exam;
}

// Counts the paints of a widget.
class PaintWatch : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        // The event is passed on, so the widget still paints. The count rises just before the
        // painting itself.
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until the widget has painted; false when it did not.
bool painted(QWidget& widget, const PaintWatch& watch) {
    // The limit on turns makes a widget that is never painted end in false and not in an endless
    // loop.
    for (int turn = 0; turn < 200 && watch.paints == 0; ++turn) {
        QCoreApplication::processEvents();
    }
    // A child such as a viewport may have no native window of its own, so the top-level window is
    // asked.
    return watch.paints > 0 && widget.window()->windowHandle()->isExposed();
}

void BM_CompareSixExamsFromTheWindow(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    QuorvelApp& app = *b.app;
    for (int n = 0; n < EXAMS; ++n) {
        app.db->create_exam(app.current_session_id, finished_full_exam(n));
    }
    PerioWindow* window = app.show_perio_window();
    // The handle is null until the native window exists, so it is tested before use.
    while (!window->windowHandle() || !window->windowHandle()->isExposed()) {
        QApplication::processEvents();
    }
    // One row number per exam; the list has to change together with EXAMS.
    const std::vector<int> all = {0, 1, 2, 3, 4, 5};

    Samples samples;
    int items = 0;
    for (auto _ : state) {
        bool shown = false;
        const double ms = bench::time_ms([&] {
            window->compare_exams();
            PerioCompareWindow* compare = find_compare_window(*window);
            if (compare == nullptr || !compare->check_rows(all)) {
                // Leaves shown false, which the check after the timing turns into an error.
                return;
            }
            PaintWatch watch;
            compare->view()->viewport()->installEventFilter(&watch);
            shown = painted(*compare->view()->viewport(), watch);
            compare->view()->viewport()->removeEventFilter(&watch);
        });
        PerioCompareWindow* compare = find_compare_window(*window);
        // The order matters: shown is true only if the window was found, so the pointer is not
        // used when it is null.
        if (!shown || compare->scene().exam_count() != EXAMS ||
            compare->scene().comparison().flagged.empty()) {
            state.SkipWithError("the comparison of six exams was not shown");
            return;
        }
        items = compare->view()->scene()->items().size();
        const QSize size = compare->size();
        // The size and item count are taken before this. Closing the window and running the events
        // that follow are kept out of both timings.
        delete compare;
        QApplication::processEvents();

        samples.floor.push_back(bench::time_ms([&] {
            QMainWindow plain(window, Qt::Window);
            auto* view = new QGraphicsView(&plain);
            auto* scene = new QGraphicsScene(view);
            scene->setItemIndexMethod(QGraphicsScene::NoIndex);
            scene->setSceneRect(0, 0, compare_width(), compare_height(EXAMS));
            for (int i = 0; i < items; ++i) {
                // Fills rows from left to right, 25 apart, and starts a new row 15 lower when the
                // width is used up. At a width of 1000, item 45 gives 1125, so x is 125 and y is
                // 15.
                scene->addSimpleText(QString::number(i % 10))
                    ->setPos((i * 25) % static_cast<int>(compare_width()),
                             (i * 25) / static_cast<int>(compare_width()) * 15);
            }
            view->setScene(scene);
            plain.setCentralWidget(view);
            plain.resize(size);
            PaintWatch watch;
            view->viewport()->installEventFilter(&watch);
            plain.show();
            painted(*view->viewport(), watch);
            view->viewport()->removeEventFilter(&watch);
        }));
        QApplication::processEvents();
        samples.subject.push_back(ms);
        // The library takes seconds, while the samples are in milliseconds.
        state.SetIterationTime(ms / 1000);
    }
    state.counters["scene_items"] = items;
    bench::report(state, Row{"Compare Exams: six full exams opened from the window, painted",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, OPEN_TARGET_MS});
}
// With manual time only the value set in the loop counts, so the floor and the clean-up are left
// out.
BENCHMARK(BM_CompareSixExamsFromTheWindow)->UseManualTime()->Iterations(bench::iterations(30));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
