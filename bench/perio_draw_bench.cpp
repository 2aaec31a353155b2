// The periodontal chart's drawing: one value changed in a full exam, its items
// updated and the view painted, against the view's paint alone; and the exam's
// PDF page, against an empty A4 page written by the same writer.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPageLayout>
#include <QPageSize>
#include <QPaintEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QRegion>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_qt.h"
#include "bench_support.h"
#include "canvas/perio_document.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "model/perio.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

constexpr double VALUE_DRAWN_TARGET_MS = 2;
constexpr double SLOWEST_VALUE_TARGET_MS = 16;  // one frame at 60 Hz
constexpr double PDF_TARGET_MS = 100;

// Every site probed, with bleeding, suppuration and plaque here and there, a
// few teeth missing, implants, loose teeth and furcations.
perio::Exam full_exam() {
    perio::Exam exam;
    exam.taken_at = "2024-05-06 14:30:00";
    exam.examiner = "Bench Examiner";
    exam.note = "Every site probed.";
    int n = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        perio::Tooth& tooth = exam.tooth(fdi);
        tooth.missing = fdi == 18 || fdi == 38;
        tooth.implant = fdi == 26;
        tooth.mobility = n % 4;
        for (const perio::Entrance e : perio::furcation_entrances(fdi)) {
            tooth.furcation[static_cast<std::size_t>(e)] = n % 3;
        }
        for (perio::SiteValues& site : tooth.sites) {
            site.pd = 1 + n % 8;
            site.rec = n % 7 - 2;
            site.bop = n % 3 == 0;
            site.sup = n % 7 == 0;
            site.plq = n % 5 == 0;
            ++n;
        }
    }
    return exam;
}

// The sites a digit reaches, in the order of the default path's depths.
std::vector<perio::ValueKey> site_keys(const perio::Exam& exam) {
    std::vector<perio::ValueKey> keys;
    for (const PerioRow row : ALL_PERIO_ROWS) {
        for (const int fdi : perio_row_teeth(row)) {
            if (exam.tooth(fdi).missing) {
                continue;
            }
            for (const perio::Site site : perio_row_sites(fdi, row)) {
                keys.push_back(perio::site_key(fdi, site, perio::Field::pd));
            }
        }
    }
    return keys;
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

// The chart in a view of its own size, shown, so that it paints as a window
// does: what the scene says changed, when the event loop comes round.
struct PerioView {
    QGraphicsScene scene;
    PerioScene drawing{scene};
    QGraphicsView view{&scene};
    PaintWatch watch;

    explicit PerioView(const perio::Exam& exam) {
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.resize(static_cast<int>(PERIO_CHART_W), static_cast<int>(PERIO_CHART_H));
        view.viewport()->installEventFilter(&watch);
        drawing.show(exam);
        view.show();
        settle();
    }
    // Runs the event loop until the view has painted what is pending; false
    // when it painted nothing.
    bool settle() {
        const int before = watch.paints;
        for (int turn = 0; turn < 20 && watch.paints == before; ++turn) {
            QCoreApplication::processEvents();
        }
        return watch.paints > before;
    }
};

// A value typed: the exam changed at one site, the scene told, the cursor moved
// on and the view painted where that changed it. Floor: the view repainting the
// same region with nothing changed.
void BM_PerioValueDrawn(benchmark::State& state) {
    perio::Exam exam = full_exam();
    PerioView chart(exam);
    const std::vector<perio::ValueKey> keys = site_keys(exam);
    std::size_t next = 0;
    Samples samples;
    double slowest = 0;
    QRegion last = QRegion(chart.view.viewport()->rect());
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] { chart.view.viewport()->repaint(last); }));
        const perio::ValueKey key = keys[next];
        const perio::ValueKey after = keys[(next + 1) % keys.size()];
        bool painted = false;
        const double ms = bench::time_ms([&] {
            std::optional<int>& pd =
                exam.tooth(key.tooth).sites[static_cast<std::size_t>(key.part)].pd;
            pd = (pd.value_or(0) + 5) % 10;
            chart.drawing.update_values(exam, {key});
            chart.drawing.set_cursor(
                perio::Stop{after.tooth, perio::ALL_SITES[static_cast<std::size_t>(after.part)],
                            perio::Field::pd});
            painted = chart.settle();
        });
        if (!painted) {
            state.SkipWithError("the view did not paint the change");
            return;
        }
        last = chart.watch.region;
        next = (next + 1) % keys.size();
        slowest = std::max(slowest, ms);
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    const double floor = bench::median(samples.floor);
    bench::report(state, Row{"Perio value changed: update + paint of its region",
                             bench::median(samples.subject), floor, "ms", Target::at_most,
                             VALUE_DRAWN_TARGET_MS});
    bench::report(state, Row{"Perio value changed: slowest over every site", slowest, floor, "ms",
                             Target::at_most, SLOWEST_VALUE_TARGET_MS});
}
BENCHMARK(BM_PerioValueDrawn)->UseManualTime()->Iterations(bench::iterations(2 * 180));

void BM_PerioPdf(benchmark::State& state) {
    const perio::Exam exam = full_exam();
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([] {
            QByteArray pdf;
            QBuffer buffer(&pdf);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter writer(&buffer);
            writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                                             QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter));
            QPainter painter(&writer);
            painter.end();
            benchmark::DoNotOptimize(pdf.size());
        }));
        QByteArray pdf;
        const double ms = bench::time_ms([&] { pdf = perio_pdf("bench", exam); });
        if (pdf.isEmpty()) {
            state.SkipWithError("the page was not painted");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"PDF page of a full periodontal exam", bench::median(samples.subject),
                             bench::median(samples.floor), "ms", Target::at_most, PDF_TARGET_MS});
}
BENCHMARK(BM_PerioPdf)->UseManualTime()->Iterations(bench::iterations(30));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    // Qt holds a widget's paint back until the platform's next update, 5 ms
    // after the last by default; that pacing of frames is no work of drawing.
    if (std::getenv("QT_QPA_UPDATE_IDLE_TIME") == nullptr) {
        setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 1);
    }
    return quorvel::bench::run_with_qt(argc, argv);
}
