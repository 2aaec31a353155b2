// The periodontal window at the chair: a digit typed on the exam's view until
// its value is stored and drawn, over a whole exam; and the window of a chart
// with fifty exams opened.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMainWindow>
#include <QPaintEvent>
#include <QRegion>
#include <QWindow>
#include <algorithm>
#include <string>
#include <vector>

#include "app/perio_window.h"
#include "bench_app.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "model/perio_entry.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double KEY_MEDIAN_TARGET_MS = 2;
constexpr double KEY_SLOWEST_TARGET_MS = 16;  // one frame at 60 Hz
constexpr double OPEN_TARGET_MS = 50;
constexpr int EXAMS = 50;

void wait_exposed(QWidget& window) {
    while (window.windowHandle() == nullptr || !window.windowHandle()->isExposed()) {
        QApplication::processEvents();
    }
}

// A key as the keyboard sends it to the focused view.
void press_digit(QWidget* view, int digit) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + digit, Qt::NoModifier,
                    QString(QChar('0' + digit)));
    QApplication::sendEvent(view, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_0 + digit, Qt::NoModifier,
                      QString(QChar('0' + digit)));
    QApplication::sendEvent(view, &release);
}

// Counts the viewport's paints and keeps the region of the last.
class PaintWatch : public QObject {
  public:
    int paints = 0;
    QRegion region;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            region = static_cast<QPaintEvent*>(event)->region();
        }
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until the view has painted more than `before` times, as
// a shown window does when the loop comes round; false when it did not.
bool settle(const PaintWatch& watch, int before) {
    for (int turn = 0; turn < 20 && watch.paints == before; ++turn) {
        QCoreApplication::processEvents();
    }
    return watch.paints > before;
}

// A whole exam typed, each stop of the default path one digit: the key
// through entry, the figures and the view painted where it changed. The value
// is stored with its change in the loop's next turn, after the paint; that is
// timed apart, as a counter. Floor: the view repainting the same region with
// nothing changed.
void BM_DigitKeyToDrawn(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    PerioWindow* window = b.app->show_perio_window();
    wait_exposed(*window);
    window->new_exam();
    QWidget* view = window->view();
    QWidget* viewport = window->view()->viewport();
    PaintWatch watch;
    viewport->installEventFilter(&watch);
    settle(watch, watch.paints);
    const std::size_t stops = perio::entry_path(*window->shown_exam(), perio::PathChoice{}).size();

    std::size_t typed = 0;
    QRegion last(viewport->rect());
    Samples samples;
    std::vector<double> stored;  // from the key until its value is stored as well
    for (auto _ : state) {
        // A new exam once the last is typed through.
        if (typed == stops) {
            window->new_exam();
            settle(watch, watch.paints);
            typed = 0;
        }
        samples.floor.push_back(bench::time_ms([&] { viewport->repaint(last); }));
        bool painted = false;
        const double ms = bench::time_ms([&] {
            const int before = watch.paints;
            press_digit(view, static_cast<int>(typed % 7) + 1);
            painted = settle(watch, before);
        });
        if (!painted) {
            state.SkipWithError("the view did not paint the value");
            return;
        }
        // The store's turn, which the loop gives it after the paint.
        const double stored_after = bench::time_ms([&] {
            while (window->store_scheduled()) {
                QCoreApplication::processEvents();
            }
        });
        stored.push_back(ms + stored_after);
        last = watch.region;
        ++typed;
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    viewport->removeEventFilter(&watch);
    if (!window->unsaved().empty()) {
        state.SkipWithError("a value was not stored");
        return;
    }
    state.counters["stored_median_ms"] = bench::median(stored);
    const std::string name = "Exam: digit key to value drawn";
    bench::report(
        state, Row{name + ", median", bench::median(samples.subject), bench::median(samples.floor),
                   "ms", Target::at_most, KEY_MEDIAN_TARGET_MS});
    bench::report(state, Row{name + ", slowest of " + std::to_string(samples.subject.size()),
                             *std::max_element(samples.subject.begin(), samples.subject.end()),
                             *std::max_element(samples.floor.begin(), samples.floor.end()), "ms",
                             Target::at_most, KEY_SLOWEST_TARGET_MS});
}
// Every stop of two whole exams of 192 sites (depth and margin each).
BENCHMARK(BM_DigitKeyToDrawn)->UseManualTime()->Iterations(bench::iterations(2 * 384));

// A chart of fifty probed exams: the window opened and shown with the newest.
// Floor: a window of the same size with a list of fifty lines, shown.
void BM_OpenWindowOfFiftyExams(benchmark::State& state) {
    bench::TempDir data;
    bench::BenchApp b(data.path());
    QuorvelApp& app = *b.app;
    for (int n = 0; n < EXAMS; ++n) {
        perio::Exam exam;
        exam.taken_at = "20" + std::to_string(10 + n / 12) + "-0" + std::to_string(1 + n % 9) +
                        "-1" + std::to_string(n % 10) + " 09:00:00";
        exam.examiner = "anna";
        exam.finished = true;
        for (perio::Tooth& tooth : exam.teeth) {
            for (perio::SiteValues& site : tooth.sites) {
                site.pd = (n + 3) % 7;
                site.rec = n % 3;
                site.bop = n % 2 == 0;
            }
        }
        app.db->create_exam(app.current_session_id, exam);
    }
    QStringList lines;
    for (int n = 0; n < EXAMS; ++n) {
        lines.append("2020-01-01 09:00:00, anna, finished");
    }

    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] {
            QMainWindow plain(b.root.get(), Qt::Window);
            auto* list = new QListWidget(&plain);
            list->addItems(lines);
            plain.setCentralWidget(list);
            plain.resize(1500, 900);
            plain.show();
            wait_exposed(plain);
        }));
        PerioWindow* window = nullptr;
        const double ms = bench::time_ms([&] {
            window = app.show_perio_window();
            wait_exposed(*window);
        });
        if (window->exam_lines().size() != EXAMS || !window->shown_exam()) {
            state.SkipWithError("the window does not show the chart's exams");
            return;
        }
        delete window;
        QApplication::processEvents();
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"Periodontal window of a chart with 50 exams opened",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, OPEN_TARGET_MS});
}
BENCHMARK(BM_OpenWindowOfFiftyExams)->UseManualTime()->Iterations(bench::iterations(40));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
