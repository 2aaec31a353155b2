// The PDF export's document of a full chart, against a floor of one page with one
// line of text in the same writer.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QPainter>
#include <QPdfWriter>

#include "bench_charts.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "canvas/chart_document.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// A command the user waits for, but not one to notice.
constexpr double PDF_TARGET_MS = 100;

void BM_PdfFullChart(benchmark::State& state) {
    const AnnotationMap map = full_chart();
    const QDateTime now = QDateTime::currentDateTime();
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([] {
            QByteArray pdf;
            QBuffer buffer(&pdf);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter writer(&buffer);
            QPainter painter(&writer);
            painter.drawText(QPointF(100, 100), QStringLiteral("Chart: bench"));
            painter.end();
            benchmark::DoNotOptimize(pdf.size());
        }));
        int pages = 0;
        const double ms = bench::time_ms([&] {
            QByteArray pdf;
            QBuffer buffer(&pdf);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter writer(&buffer);
            pages = paint_chart_document(writer, "bench", map, now);
        });
        if (pages < 1) {
            state.SkipWithError("the document was not painted");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"PDF document of a full chart", bench::median(samples.subject),
                             bench::median(samples.floor), "ms", Target::at_most, PDF_TARGET_MS});
}
BENCHMARK(BM_PdfFullChart)->UseManualTime()->Iterations(bench::iterations(30));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
