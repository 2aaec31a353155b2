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

    FigureBlock(const QFontMetricsF& metrics, double dots, double width,
                const std::vector<QString>& lines) {
        std::vector<double> widths;
        double column_w = 0;
        for (const QString& line : lines) {
            widths.push_back(metrics.horizontalAdvance(line) / dots + 3 * GAP);
            if (widths.back() <= width / 4) {
                column_w = std::max(column_w, widths.back());
            }
        }
        const int columns = column_w > 0 ? static_cast<int>(std::floor(width / column_w)) : 1;
        column_w = width / columns;
        const double line_h = metrics.lineSpacing() / dots;
        int column = 0;
        double y = 0;
        for (const double w : widths) {
            const bool whole_row = w > column_w;
            if (column > 0 && (whole_row || column == columns)) {
                column = 0;
                y += line_h;
            }
            boxes.emplace_back(column * column_w, y, whole_row ? width : column_w, line_h);
            column = whole_row ? columns : column + 1;
        }
        height = lines.empty() ? 0 : y + line_h;
    }
};

}  // namespace

std::string perio_exam_heading(const perio::Exam& exam) {
    std::string text = "Taken " + exam.taken_at + " UTC";
    if (!exam.examiner.empty()) {
        text += " by " + exam.examiner;
    }
    return text + (exam.finished ? ", finished" : ", not finished");
}

int paint_perio_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const perio::Exam& exam, ToothNumbering numbering) {
    device.setPageLayout(document_layout());
    QPainter painter;
    if (!painter.begin(&device)) {
        return 0;
    }
    const double dots = device.logicalDpiX() / 72.0;
    const QSizeF size = device.pageLayout().paintRect(QPageLayout::Point).size();
    const auto d = [dots](const QRectF& r) {
        return QRectF(r.x() * dots, r.y() * dots, r.width() * dots, r.height() * dots);
    };
    painter.setPen(Qt::black);

    // The heading: the chart's name left, the exam's time, examiner and state right.
    const QFont name_font = paper_font(HEADING_PT, true);
    const QFont detail_font = paper_font(DETAIL_PT, false);
    const QString detail = printable(perio_exam_heading(exam));
    const QRectF band(0, 0, size.width(), HEADING_H - 6);
    const double detail_w = QFontMetricsF(detail_font, &device).horizontalAdvance(detail) / dots;
    const QString name =
        QFontMetricsF(name_font, &device)
            .elidedText(QStringLiteral("Periodontal chart: ") + printable(chart_name),
                        Qt::ElideRight, (band.width() - detail_w - 2 * GAP) * dots);
    painter.setFont(name_font);
    painter.drawText(d(band), Qt::AlignLeft | Qt::AlignBottom, name);
    painter.setFont(detail_font);
    painter.drawText(d(band), Qt::AlignRight | Qt::AlignBottom, detail);
    painter.setPen(QPen(Qt::black, RULE_PT * dots));
    painter.drawLine(QPointF(0, (HEADING_H - 3) * dots),
                     QPointF(size.width() * dots, (HEADING_H - 3) * dots));
    painter.setPen(Qt::black);

    // The figures and the note at the foot.
    const QFont figures_font = paper_font(FIGURES_PT, false);
    std::vector<QString> lines;
    for (const std::string& line : perio::figure_lines(perio::figures(exam), numbering)) {
        lines.push_back(printable(line));
    }
    const QString note = printable(exam.note);
    const double note_h =
        note.isEmpty() ? 0 : QFontMetricsF(figures_font, &device).lineSpacing() / dots;
    const QFontMetricsF figure_metrics(figures_font, &device);
    const FigureBlock block(figure_metrics, dots, size.width(), lines);
    const double foot_top = size.height() - block.height - note_h;
    painter.setFont(figures_font);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const QRectF box = block.boxes[n].translated(0, foot_top);
        painter.drawText(d(box), Qt::AlignLeft | Qt::AlignTop,
                         figure_metrics.elidedText(lines[n], Qt::ElideRight, box.width() * dots));
    }
    if (!note.isEmpty()) {
        const QRectF box(0, size.height() - note_h, size.width(), note_h);
        painter.drawText(
            d(box), Qt::AlignLeft | Qt::AlignTop,
            QFontMetricsF(figures_font, &device)
                .elidedText(QStringLiteral("Note: ") + note, Qt::ElideRight, box.width() * dots));
    }

    // The chart, as large as fits between them.
    const QRectF area(0, HEADING_H + GAP, size.width(),
                      std::max(1.0, foot_top - GAP - HEADING_H - GAP));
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
    return painter.end() ? 1 : 0;
}

QByteArray perio_pdf(const std::string& chart_name, const perio::Exam& exam,
                     ToothNumbering numbering) {
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    int pages = 0;
    {
        QPdfWriter writer(&buffer);
        writer.setTitle(QStringLiteral("Periodontal chart: ") + printable(chart_name));
        pages = paint_perio_document(writer, chart_name, exam, numbering);
    }
    return pages > 0 ? pdf : QByteArray();
}

bool write_perio_pdf(const std::string& path, const std::string& chart_name,
                     const perio::Exam& exam, ToothNumbering numbering) {
    const QByteArray pdf = perio_pdf(chart_name, exam, numbering);
    if (pdf.isEmpty()) {
        return false;
    }
    // Replaced whole or not at all.
    QSaveFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size() && file.commit();
}

bool print_perio_document(QPrinter& printer, const std::string& chart_name, const perio::Exam& exam,
                          ToothNumbering numbering) {
    return paint_perio_document(printer, chart_name, exam, numbering) > 0;
}

}  // namespace quorvel
