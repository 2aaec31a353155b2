/*
 * Lays out a periodontal exam on landscape A4 and sends it to a PDF in memory, a PDF file or a
 * printer. All these routes end in the longer paint_perio_document, which sets the page, starts
 * the painter and draws one page, or two when a diagnosis or an earlier exam is given. Positions
 * are worked out in points and turned into device dots by Paper, which the page functions share;
 * font metrics come back in dots and are divided by the same factor. The charts are drawn on
 * temporary scenes and scaled into the room that the text leaves. Failure is passed up as 0 pages,
 * an empty byte array or false.
 */
#include "canvas/perio_document.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QPageLayout>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <QPen>
#include <QPrinter>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <vector>

#include "canvas/chart_look.h"
#include "canvas/perio_compare_scene.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "model/perio_figures.h"

namespace quorvel {

namespace {

// Paper measures are points (1/72 inch), turned into device dots when drawn.
constexpr double MARGIN_MM = 12;
constexpr double HEADING_H = 24;
constexpr double GAP = 8;
constexpr double HEADING_PT = 13;
constexpr double DETAIL_PT = 9;
constexpr double FIGURES_PT = 8.5;
constexpr double RULE_PT = 0.6;

// The size is set in points, so Qt scales the font to the resolution of the device. Metrics must
// therefore be made with that device, as the callers do.
QFont paper_font(double points, bool bold) {
    QFont font(CHART_FONT_FAMILY);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// Control characters would print as boxes.
QString printable(const std::string& text) {
    QString out = QString::fromStdString(text);
    for (QChar& c : out) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            c = QLatin1Char(' ');
        }
    }
    // Runs of white space become one space and the ends are trimmed, so a note of several lines
    // prints as one. A note of nothing but line breaks becomes empty, and the first page then
    // keeps no room for it.
    return out.simplified();
}

QPageLayout document_layout() {
    return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                       QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM),
                       QPageLayout::Millimeter);
}

// Where each figure goes, in points from the top of the block: in columns of
// one width, as many as fit side by side, filled row by row; a figure too wide
// for a column (the list of teeth) on a row of its own.
struct FigureBlock {
    std::vector<QRectF> boxes;
    double height = 0;

    // Example: width 700 and padded widths 100, 120, 300 and 90. Only those up to 175 count, so
    // the widest is 120, five columns fit, and each is stretched to 140. The 300 takes the second
    // row alone, the 90 starts the third, and the height is three lines.
    FigureBlock(const QFontMetricsF& metrics, double dots, double width,
                const std::vector<QString>& lines) {
        std::vector<double> widths;
        double column_w = 0;
        for (const QString& line : lines) {
            // The advance is in device dots, hence the division. The three gaps added keep
            // neighbouring columns apart.
            widths.push_back(metrics.horizontalAdvance(line) / dots + 3 * GAP);
            // A figure wider than a quarter of the block does not set the column width; otherwise
            // one long list would force all the others into a single column.
            if (widths.back() <= width / 4) {
                column_w = std::max(column_w, widths.back());
            }
        }
        // With no narrow figure there is one column of full width, which also avoids dividing by
        // zero. Otherwise at least four columns fit, so any figure left out above is wider than a
        // column and gets its own row.
        const int columns = column_w > 0 ? static_cast<int>(std::floor(width / column_w)) : 1;
        column_w = width / columns;
        const double line_h = metrics.lineSpacing() / dots;
        int column = 0;
        double y = 0;
        for (const double w : widths) {
            const bool whole_row = w > column_w;
            // column > 0 keeps a wide figure that comes first from leaving an empty row above it.
            if (column > 0 && (whole_row || column == columns)) {
                column = 0;
                y += line_h;
            }
            boxes.emplace_back(column * column_w, y, whole_row ? width : column_w, line_h);
            // Counting the row as full after a wide figure sends the next figure to a new row.
            column = whole_row ? columns : column + 1;
        }
        height = lines.empty() ? 0 : y + line_h;
    }
};

}  // namespace

std::string perio_exam_heading(const perio::Exam& exam) {
    // The stored time is printed as it stands, with no conversion, so it has to be in UTC already.
    std::string text = "Taken " + exam.taken_at + " UTC";
    if (!exam.examiner.empty()) {
        text += " by " + exam.examiner;
    }
    return text + (exam.finished ? ", finished" : ", not finished");
}

namespace {

// Points on the page turned into device dots.
struct Paper {
    // Held by reference, so a Paper must not outlive the painter and device it was made from.
    QPainter& painter;
    QPagedPaintDevice& device;
    double dots;
    QSizeF size;  // in points
    QRectF d(const QRectF& r) const {
        return QRectF(r.x() * dots, r.y() * dots, r.width() * dots, r.height() * dots);
    }
};

// The chart's name left, the exam's time, examiner and state right.
void paint_heading(const Paper& paper, const std::string& chart_name, const perio::Exam& exam) {
    QPainter& painter = paper.painter;
    painter.setPen(Qt::black);
    const QFont name_font = paper_font(HEADING_PT, true);
    const QFont detail_font = paper_font(DETAIL_PT, false);
    const QString detail = printable(perio_exam_heading(exam));
    const QRectF band(0, 0, paper.size.width(), HEADING_H - 6);
    // The detail is measured first because it is printed whole; the chart's name gets what is
    // left, less two gaps, and is shortened with an ellipsis if it is longer.
    const double detail_w =
        QFontMetricsF(detail_font, &paper.device).horizontalAdvance(detail) / paper.dots;
    const QString name =
        QFontMetricsF(name_font, &paper.device)
            .elidedText(QStringLiteral("Periodontal chart: ") + printable(chart_name),
                        Qt::ElideRight, (band.width() - detail_w - 2 * GAP) * paper.dots);
    painter.setFont(name_font);
    painter.drawText(paper.d(band), Qt::AlignLeft | Qt::AlignBottom, name);
    painter.setFont(detail_font);
    painter.drawText(paper.d(band), Qt::AlignRight | Qt::AlignBottom, detail);
    painter.setPen(QPen(Qt::black, RULE_PT * paper.dots));
    painter.drawLine(QPointF(0, (HEADING_H - 3) * paper.dots),
                     QPointF(paper.size.width() * paper.dots, (HEADING_H - 3) * paper.dots));
    painter.setPen(Qt::black);
}

void paint_first_page(const Paper& paper, const std::string& chart_name, const perio::Exam& exam,
                      ToothNumbering numbering) {
    QPainter& painter = paper.painter;
    const QSizeF size = paper.size;
    const double dots = paper.dots;
    const auto d = [&paper](const QRectF& r) { return paper.d(r); };
    paint_heading(paper, chart_name, exam);

    // The figures and the note at the foot.
    const QFont figures_font = paper_font(FIGURES_PT, false);
    std::vector<QString> lines;
    for (const std::string& line : perio::figure_lines(perio::figures(exam), numbering)) {
        lines.push_back(printable(line));
    }
    const QString note = printable(exam.note);
    const QFontMetricsF figure_metrics(figures_font, &paper.device);
    const double note_h = note.isEmpty() ? 0 : figure_metrics.lineSpacing() / dots;
    const FigureBlock block(figure_metrics, dots, size.width(), lines);
    // The foot is measured before the chart is placed, and built up from the bottom edge: the note
    // last, the figures above it. The chart then gets whatever height remains.
    const double foot_top = size.height() - block.height - note_h;
    painter.setFont(figures_font);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const QRectF box = block.boxes[n].translated(0, foot_top);
        painter.drawText(d(box), Qt::AlignLeft | Qt::AlignTop,
                         figure_metrics.elidedText(lines[n], Qt::ElideRight, box.width() * dots));
    }
    if (!note.isEmpty()) {
        const QRectF box(0, size.height() - note_h, size.width(), note_h);
        painter.drawText(d(box), Qt::AlignLeft | Qt::AlignTop,
                         figure_metrics.elidedText(QStringLiteral("Note: ") + note, Qt::ElideRight,
                                                   box.width() * dots));
    }

    // The chart, as large as fits between them.
    const QRectF area(0, HEADING_H + GAP, size.width(),
                      std::max(1.0, foot_top - GAP - HEADING_H - GAP));
    // The smaller ratio fits both ways without distorting the chart. Spare width is split between
    // the two sides, while spare height stays below.
    const double scale = std::min(area.width() / PERIO_CHART_W, area.height() / PERIO_CHART_H);
    const QRectF chart(area.left() + (area.width() - PERIO_CHART_W * scale) / 2, area.top(),
                       PERIO_CHART_W * scale, PERIO_CHART_H * scale);
    QGraphicsScene scene;
    PerioScene drawing(scene);
    drawing.set_read_only(true);
    drawing.set_numbering(numbering);
    drawing.show(exam);
    painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&painter, d(chart), QRectF(0, 0, PERIO_CHART_W, PERIO_CHART_H));
}

// Lines under a bold title, word-wrapped in the column; returns the height used.
double paint_column(const Paper& paper, const QRectF& column, const QString& title,
                    const std::vector<std::string>& lines) {
    QPainter& painter = paper.painter;
    QRectF used;
    painter.setFont(paper_font(DETAIL_PT, true));
    // drawText reports in used the rectangle the text really took, in dots. Each following line
    // starts from that height, so a wrapped line pushes the next ones down.
    painter.drawText(paper.d(column), Qt::AlignLeft | Qt::AlignTop, title, &used);
    double y = column.top() + used.height() / paper.dots + GAP / 2;
    painter.setFont(paper_font(FIGURES_PT, false));
    for (const std::string& line : lines) {
        const QRectF room(column.left(), y, column.width(), std::max(1.0, column.bottom() - y));
        painter.drawText(paper.d(room), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         printable(line), &used);
        y += used.height() / paper.dots + 1;
    }
    return y - column.top();
}

void paint_second_page(const Paper& paper, const std::string& chart_name, const perio::Exam& exam,
                       const PerioSecondPage& second, ToothNumbering numbering) {
    paint_heading(paper, chart_name, exam);
    const QSizeF size = paper.size;
    const double top = HEADING_H + GAP;
    const double figures_w = size.width() * 0.32;
    // The two columns are two gaps apart: on a width of 700, figures_w is 224, the figures end at
    // 216 and the diagnosis starts at 232.
    const QRectF figures_column(0, top, figures_w - GAP, size.height() - top);
    const QRectF diagnosis_column(figures_w + GAP, top, size.width() - figures_w - GAP,
                                  size.height() - top);
    const double figures_h = paint_column(paper, figures_column, QStringLiteral("Figures"),
                                          perio::figure_lines(perio::figures(exam), numbering));
    const double diagnosis_h =
        second.diagnosis ? paint_column(paper, diagnosis_column, QStringLiteral("Diagnosis"),
                                        perio_diagnosis_lines(*second.diagnosis))
                         : 0;
    // Without an earlier exam the page ends with the two columns.
    if (!second.earlier) {
        return;
    }
    // The comparison, as large as fits under both columns.
    std::vector<ComparedExam> exams = {{*second.earlier, second.earlier_diagnosis},
                                       {exam, std::nullopt}};
    if (second.diagnosis) {
        // A decision takes precedence over the proposal, so the row shows what was decided even
        // where the program proposed something else.
        exams[1].diagnosis = second.diagnosis->decision ? second.diagnosis->decision->decided
                                                        : second.diagnosis->proposal;
    }
    // Declared before the drawing, which keeps a reference to it, so that it is destroyed after
    // the drawing.
    QGraphicsScene scene;
    const PerioCompareScene drawing(scene, std::move(exams), numbering);
    const std::size_t flagged = drawing.comparison().flagged.size();
    const std::string title = "Compared with the exam taken " + second.earlier->taken_at +
                              " UTC: " + std::to_string(flagged) +
                              (flagged == 1 ? " site" : " sites") + " with CAL up " +
                              std::to_string(perio::CAL_RISE_FLAGGED) + " mm or more";
    // The longer column decides where the comparison starts, so neither runs into its title. A
    // column that was not drawn counts as 0.
    const double title_top = top + std::max(figures_h, diagnosis_h) + GAP;
    QRectF used;
    paper.painter.setFont(paper_font(DETAIL_PT, true));
    paper.painter.drawText(paper.d(QRectF(0, title_top, size.width(), HEADING_H)),
                           Qt::AlignLeft | Qt::AlignTop, printable(title), &used);
    const QRectF area(
        0, title_top + used.height() / paper.dots + GAP / 2, size.width(),
        std::max(1.0, size.height() - title_top - used.height() / paper.dots - GAP / 2));
    // The 2 must match the number of exams passed to the drawing, or the source rectangle would
    // not cover exactly what was drawn.
    const double w = compare_width(), h = compare_height(2);
    const double scale = std::min(area.width() / w, area.height() / h);
    paper.painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&paper.painter, paper.d(QRectF(area.left(), area.top(), w * scale, h * scale)),
                 QRectF(0, 0, w, h));
}

// Who and when are each left out if empty, so an imported decision with neither reads "Decided
// (imported)".
std::string decision_words(const DecisionShown& decision) {
    std::string text = "Decided";
    if (!decision.by.empty()) {
        text += " by " + decision.by;
    }
    if (!decision.at.empty()) {
        text += " at " + decision.at + " UTC";
    }
    return text + (decision.imported ? " (imported)" : "");
}

// Compares only what perio_diagnosis_line prints. Two diagnoses with different reasons still count
// as the same.
bool same_diagnosis(const perio::Proposal& a, const perio::Proposal& b) {
    return a.case_text == b.case_text && a.stage == b.stage && a.extent == b.extent &&
           a.grade == b.grade;
}

}  // namespace

std::vector<std::string> perio_diagnosis_lines(const DiagnosisShown& diagnosis) {
    std::vector<std::string> lines;
    bool proposal_line = true;
    if (diagnosis.decision) {
        const DecisionShown& decision = *diagnosis.decision;
        lines.push_back("Diagnosis: " + perio_diagnosis_line(decision.decided));
        lines.push_back(decision_words(decision));
        if (!decision.reason.empty()) {
            lines.push_back("Reason: " + decision.reason);
        }
        // When both agree, the diagnosis is not printed twice; a short sentence leads into the
        // program's reasons instead.
        proposal_line = !same_diagnosis(decision.decided, diagnosis.proposal);
    }
    if (proposal_line) {
        lines.push_back((diagnosis.decision ? "Proposed by the program: " : "Proposed: ") +
                        perio_diagnosis_line(diagnosis.proposal));
    } else {
        lines.push_back("The program proposed the same:");
    }
    // These are the program's reasons for its proposal, listed whether or not it was followed. The
    // reason for a decision has its own line above.
    for (const std::string& reason : diagnosis.proposal.reasons) {
        lines.push_back("\u2022 " + reason);
    }
    return lines;
}

int paint_perio_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const perio::Exam& exam, ToothNumbering numbering) {
    // An empty second page has neither a diagnosis nor an earlier exam, so one page is drawn.
    return paint_perio_document(device, chart_name, exam, PerioSecondPage{}, numbering);
}

int paint_perio_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const perio::Exam& exam, const PerioSecondPage& second,
                         ToothNumbering numbering) {
    // Set before the painter begins, since a layout changed later would not apply to the first
    // page. It replaces any paper size or orientation set on the device before.
    device.setPageLayout(document_layout());
    QPainter painter;
    if (!painter.begin(&device)) {
        return 0;
    }
    // One factor serves both directions: at 1200 dots per inch a point is about 16.7 dots. The
    // size is that of the area inside the margins, so the page functions work from 0,0 without
    // adding margins.
    const Paper paper{painter, device, device.logicalDpiX() / 72.0,
                      device.pageLayout().paintRect(QPageLayout::Point).size()};
    paint_first_page(paper, chart_name, exam, numbering);
    int pages = 1;
    if (second.diagnosis || second.earlier) {
        // A failed second page makes the whole document fail: the caller gets 0 and not 1,
        // although the first page has been drawn.
        if (!device.newPage()) {
            painter.end();
            return 0;
        }
        paint_second_page(paper, chart_name, exam, second, numbering);
        ++pages;
    }
    // Output can still fail while it is being completed, so the count is returned only if end()
    // succeeds.
    return painter.end() ? pages : 0;
}

QByteArray perio_pdf(const std::string& chart_name, const perio::Exam& exam,
                     ToothNumbering numbering) {
    return perio_pdf(chart_name, exam, PerioSecondPage{}, numbering);
}

QByteArray perio_pdf(const std::string& chart_name, const perio::Exam& exam,
                     const PerioSecondPage& second, ToothNumbering numbering) {
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    int pages = 0;
    {
        // The inner block destroys the writer before pdf is returned, so nothing can write to the
        // buffer after that.
        QPdfWriter writer(&buffer);
        writer.setTitle(QStringLiteral("Periodontal chart: ") + printable(chart_name));
        pages = paint_perio_document(writer, chart_name, exam, second, numbering);
    }
    // Whatever was written before a failure is dropped, so a caller needs to test only for empty.
    return pages > 0 ? pdf : QByteArray();
}

bool write_perio_pdf(const std::string& path, const std::string& chart_name,
                     const perio::Exam& exam, ToothNumbering numbering) {
    return write_perio_pdf(path, chart_name, exam, PerioSecondPage{}, numbering);
}

bool write_perio_pdf(const std::string& path, const std::string& chart_name,
                     const perio::Exam& exam, const PerioSecondPage& second,
                     ToothNumbering numbering) {
    // The document is finished in memory before the file is opened, so a failure in drawing leaves
    // an existing file as it was.
    const QByteArray pdf = perio_pdf(chart_name, exam, second, numbering);
    if (pdf.isEmpty()) {
        return false;
    }
    // Replaced whole or not at all.
    QSaveFile file(QString::fromStdString(path));
    // The data goes to a temporary file, which commit() puts in place of the target. A failed open
    // or short write stops the chain before commit(), and the target stays unchanged.
    return file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size() && file.commit();
}

bool print_perio_document(QPrinter& printer, const std::string& chart_name, const perio::Exam& exam,
                          ToothNumbering numbering) {
    return paint_perio_document(printer, chart_name, exam, numbering) > 0;
}

bool print_perio_document(QPrinter& printer, const std::string& chart_name, const perio::Exam& exam,
                          const PerioSecondPage& second, ToothNumbering numbering) {
    // Draws through the same function as the PDF, so paper and file share one layout, and the
    // printer too is set to landscape A4.
    return paint_perio_document(printer, chart_name, exam, second, numbering) > 0;
}

}  // namespace quorvel
