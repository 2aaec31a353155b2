// What an exam means, drawn: "Compare Exams..." of six full exams, its scene
// built and painted once, against painting an empty scene of the same size;
// and the patient's summary PDF, against an empty A4 page written by the same
// writer.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QGraphicsScene>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <string>
#include <vector>

#include "bench_exams.h"
#include "bench_qt.h"
#include "bench_support.h"
#include "canvas/perio_compare_layout.h"
#include "canvas/perio_compare_scene.h"
#include "canvas/perio_scene.h"
#include "canvas/perio_summary.h"
#include "model/perio.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// Times two drawings made from the same six exams: a comparison scene rendered into an image, and
// a summary written as PDF. Each iteration first times a bare counterpart as the floor, then the
// real work, and checks that the work gave a result before its sample is kept. Everything is built
// anew inside the timed part, so construction and destruction count as well as painting. The
// medians go into one report row per benchmark.
constexpr double COMPARE_TARGET_MS = 50;
constexpr double SUMMARY_TARGET_MS = 200;

// The exams run from newest to oldest, and users of the list rely on that order. All of them carry
// a copy of the same diagnosis.
std::vector<ComparedExam> six_exams() {
    perio::Proposal diagnosis;
    diagnosis.case_text = "Periodontitis";
    diagnosis.stage = "III";
    diagnosis.extent = "generalised";
    diagnosis.grade = "B";
    std::vector<ComparedExam> exams;
    int worse = 0;
    for (const char* taken_at :
         {"2026-06-01 10:00:00", "2024-06-01 10:00:00", "2022-06-01 10:00:00",
          "2020-06-01 10:00:00", "2018-06-01 10:00:00", "2016-06-01 10:00:00"}) {
        // The counter rises as the dates go back: the 2026 exam gets 0 and the 2016 exam gets 5.
        exams.push_back({gapped_perio_exam(taken_at, worse++), diagnosis});
    }
    return exams;
}

void BM_CompareSixExams(benchmark::State& state) {
    const std::vector<ComparedExam> exams = six_exams();
    const QRectF area(0, 0, compare_width(), compare_height(6));
    // One image serves all iterations, so allocating it is in neither timing. Premultiplied alpha
    // is a format Qt's raster painter handles quickly.
    QImage image(area.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    {
        // The comparison opens from the periodontal window, which has drawn
        // the exam in the same fonts by then.
        QGraphicsScene scene;
        PerioScene exam(scene);
        exam.show(exams[0].exam);
        QPainter painter(&image);
        scene.render(&painter);
    }
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([&] {
            QGraphicsScene scene;
            scene.setSceneRect(area);
            QPainter painter(&image);
            // Source and target are the same rectangle, so the scene is drawn at its own scale.
            // The timed comparison below does the same, which keeps the two alike.
            scene.render(&painter, area, area);
        }));
        std::size_t flagged = 0;
        const double ms = bench::time_ms([&] {
            QGraphicsScene scene;
            // Declared after the scene it draws in, so it is destroyed before it. The painter,
            // declared last, goes first and ends its work on the image.
            const PerioCompareScene drawing(scene, exams);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            scene.render(&painter, area, area);
            // Copied out because the comparison is gone when the lambda returns.
            flagged = drawing.comparison().flagged.size();
        });
        // A comparison with nothing flagged would leave out part of the drawing to be measured, so
        // the run stops with an error.
        if (flagged == 0) {
            state.SkipWithError("the exams showed no rise to flag");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state, Row{"Compare Exams: six full exams built and painted",
                             bench::median(samples.subject), bench::median(samples.floor), "ms",
                             Target::at_most, COMPARE_TARGET_MS});
}
BENCHMARK(BM_CompareSixExams)->UseManualTime()->Iterations(bench::iterations(30));

void BM_PatientSummaryPdf(benchmark::State& state) {
    std::vector<ComparedExam> exams = six_exams();
    PatientSummary summary;
    summary.patient_name = "Bench Patient";
    // The list starts with the newest, so the summary shows the 2026 exam with the one of 2024 as
    // the earlier.
    summary.exam = exams[0].exam;
    summary.earlier = exams[1].exam;
    summary.diagnosis = exams[0].diagnosis;
    Samples samples;
    for (auto _ : state) {
        samples.floor.push_back(bench::time_ms([] {
            QByteArray pdf;
            QBuffer buffer(&pdf);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter writer(&buffer);
            writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                             QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter));
            QPainter painter(&writer);
            // Ending the painter completes the document, so the bytes are in the buffer before
            // their size is read.
            painter.end();
            benchmark::DoNotOptimize(pdf.size());
        }));
        // Declared outside the timed lambda so that the result can be checked, and is freed, after
        // the clock has stopped.
        QByteArray pdf;
        const double ms = bench::time_ms([&] { pdf = perio_summary_pdf(summary); });
        if (pdf.isEmpty()) {
            state.SkipWithError("the summary was not written");
            return;
        }
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    bench::report(state,
                  Row{"Patient summary PDF of a full exam", bench::median(samples.subject),
                      bench::median(samples.floor), "ms", Target::at_most, SUMMARY_TARGET_MS});
}
// The time set in the loop is the summary's alone; the empty page is reported only as the floor.
BENCHMARK(BM_PatientSummaryPdf)->UseManualTime()->Iterations(bench::iterations(30));

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    return quorvel::bench::run_with_qt(argc, argv);
}
