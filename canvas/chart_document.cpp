/*
 * Paints the chart as a landscape A4 document: the chart on page 1, then the table of marked
 * items, then the changes if they are given. Everything is measured before painting starts,
 * because each footer states the total number of pages. Table rows are broken into lines, split
 * over pages as fragments and drawn from those same lines later. Positions are worked out in
 * points and turned into device dots by Sheet, which the drawing functions share along with
 * TableFrame. The texts of the rows and of the last change are built apart from the painting.
 */
#include "canvas/chart_document.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPen>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "canvas/chart_look.h"
#include "canvas/layout.h"
#include "model/fdi.h"
#include "model/items.h"
#include "model/numbering.h"
#include "model/statuses.h"
#include "model/text.h"

namespace quorvel {

namespace {

// Paper measures are points (1/72 inch), turned into device dots when drawn.
constexpr double MARGIN_MM = 12;
constexpr double HEADING_H = 24;  // band of the heading, ruled off at its foot
constexpr double FOOTER_H = 14;
constexpr double GAP = 8;
constexpr double TITLE_H = 20;
constexpr double CELL_PAD_X = 3;
// Added above and below the lines of each fragment. paginate, draw_table_page and list_end all
// count a fragment as its lines plus twice this, and must stay in step, or rows would run into the
// footer or the last change.
constexpr double CELL_PAD_Y = 2.5;
constexpr double HEADING_PT = 13;
constexpr double DATE_PT = 9;
constexpr double TITLE_PT = 11;
constexpr double TABLE_PT = 9;
constexpr double FOOTER_PT = 8;
constexpr double RULE_PT = 0.6;
constexpr double ROW_RULE_PT = 0.3;

// The canvas's fonts are sized in points on a screen of this resolution, where the
// layout's pixels were measured; the printed chart keeps text and shapes in that
// proportion.
constexpr double SCREEN_DPI = 96;

// The part of the canvas the chart covers, captions included.
const QRectF CHART_FRAME(70, 20, 1110, 825);

const QColor BLACK(0, 0, 0);
const QColor ROW_RULE(160, 160, 160);

struct Column {
    const char* title;
    double share;  // of the page's width
};

// The shares add up to 1, so the table fills the page's width. The order is tied to the list of
// texts in lay_out_rows, and two places go by position: column 0 repeats its label on continued
// rows and column 1 takes its title from the numbering.
constexpr std::array<Column, 5> COLUMNS = {{
    {"Item", 0.06},
    {"FDI tooth", 0.32},
    {"Status", 0.11},
    {"Conditions", 0.16},
    {"Note", 0.35},
}};

QColor to_qcolor(const Rgb& rgb) {
    return QColor(rgb.r, rgb.g, rgb.b);
}

QFont paper_font(double points, bool bold) {
    QFont font(CHART_FONT_FAMILY);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// Control characters would print as boxes; line breaks are kept only where asked.
QString printable(const std::string& text, bool keep_line_breaks) {
    QString out = QString::fromStdString(text);
    for (QChar& c : out) {
        const QChar::Category category = c.category();
        // Tested before the control category, to which a newline also belongs. With breaks kept,
        // "a", tab, "b", newline, "c" loses just the tab; without, both become spaces. The length
        // stays the same either way.
        const bool line_break = c == QLatin1Char('\n') || category == QChar::Separator_Line ||
                                category == QChar::Separator_Paragraph;
        if (line_break ? !keep_line_breaks : category == QChar::Other_Control) {
            c = QLatin1Char(' ');
        }
    }
    return out;
}

// Shared by the painting and by chart_to_page_points, so both place the chart on the same page
// with the same margins.
QPageLayout document_layout() {
    return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                       QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM),
                       QPageLayout::Millimeter);
}

// Canvas pixels to points of the paint rectangle: as large as fits between the
// heading and the footer, centred. The chart is taller for its width than the
// space on a landscape page, so its height sets the scale.
QTransform chart_transform(const QSizeF& paint_size) {
    const QRectF area(0, HEADING_H + GAP, paint_size.width(),
                      paint_size.height() - HEADING_H - FOOTER_H - 2 * GAP);
    // With a paint area of about 774 by 527 points, 473 points of height are left for the chart.
    // The width would allow 774 / 1110 = 0.70 and the height 473 / 825 = 0.57, so the smaller,
    // 0.57, is taken and the chart is centred across the page.
    const double scale =
        std::min(area.width() / CHART_FRAME.width(), area.height() / CHART_FRAME.height());
    // The last term takes off the frame's own offset, so that the frame's corner, not the canvas's
    // origin, lands at the edge of the centred area.
    const double dx =
        area.left() + (area.width() - CHART_FRAME.width() * scale) / 2 - CHART_FRAME.left() * scale;
    const double dy =
        area.top() + (area.height() - CHART_FRAME.height() * scale) / 2 - CHART_FRAME.top() * scale;
    return QTransform(scale, 0, 0, scale, dx, dy);
}

// One cell's text broken into lines of its column's width.
struct CellText {
    // These own the layouts. A QTextLine is a mere handle into its layout, so the lines below are
    // good as long as these live. Holding them by pointer keeps each layout at its address when
    // cells are moved.
    std::vector<std::unique_ptr<QTextLayout>> paragraphs;
    std::vector<QTextLine> lines;
};

struct TableRow {
    std::array<CellText, COLUMNS.size()> cells;
    // The height of the tallest cell. Starting at 1 gives even a row of empty cells a fragment in
    // paginate.
    int line_count = 1;
};

// Lines [first, first + count) of one row, on one page.
struct Fragment {
    // An index into the laid-out rows, which must therefore keep their order until the pages are
    // drawn.
    std::size_t row;
    int first;
    int count;
};

// The page being painted, its size in points and the device's dots per point.
struct Sheet {
    QPainter& painter;
    QPagedPaintDevice& device;
    double dots;
    QSizeF size;

    // At 1200 dots per inch a point is 1200 / 72 = 16.7 dots, so the 24 points of the heading come
    // to 400 dots.
    double d(double points) const { return points * dots; }
    QRectF d(const QRectF& r) const {
        return QRectF(d(r.x()), d(r.y()), d(r.width()), d(r.height()));
    }

    void text(const QRectF& points, int flags, const QString& text, const QFont& font) const {
        painter.setFont(font);
        painter.setPen(BLACK);
        painter.drawText(d(points), flags, text);
    }

    void rule(double y, double width, const QColor& colour) const {
        painter.setPen(QPen(colour, d(width)));
        painter.drawLine(QPointF(0, d(y)), QPointF(d(size.width()), d(y)));
    }
};

void draw_heading(const Sheet& sheet, const QString& name, const QString& printed) {
    const QFont name_font = paper_font(HEADING_PT, true);
    const QFont date_font = paper_font(DATE_PT, false);
    const QRectF band(0, 0, sheet.size.width(), HEADING_H - 6);
    // Metrics taken for the device measure in its dots, so the width is divided back into points.
    // The date is measured first and kept whole; the name gets the rest of the band less two gaps
    // and is shortened if it is longer.
    const double date_width =
        QFontMetricsF(date_font, &sheet.device).horizontalAdvance(printed) / sheet.dots;
    const QString shown =
        QFontMetricsF(name_font, &sheet.device)
            .elidedText(name, Qt::ElideRight, sheet.d(band.width() - date_width - 2 * GAP));
    sheet.text(band, Qt::AlignLeft | Qt::AlignBottom, shown, name_font);
    sheet.text(band, Qt::AlignRight | Qt::AlignBottom, printed, date_font);
    sheet.rule(HEADING_H - 3, RULE_PT, BLACK);
}

void draw_footer(const Sheet& sheet, int page, int pages) {
    const QRectF band(0, sheet.size.height() - FOOTER_H, sheet.size.width(), FOOTER_H);
    sheet.text(band, Qt::AlignHCenter | Qt::AlignBottom,
               QStringLiteral("Page %1 of %2").arg(page).arg(pages), paper_font(FOOTER_PT, false));
}

// A font of the canvas at the chart's scale on paper.
QFont chart_font(int point_size, bool bold, double scale) {
    // The canvas size goes to screen pixels and then through the chart's scale: 9 points are 12
    // pixels at 96 dots per inch, which at a scale of 0.57 print as about 6.9 points.
    return paper_font(point_size * SCREEN_DPI / 72.0 * scale, bold);
}

// The chart as the canvas draws it, with the same shapes, fills, outlines and
// texts, on white paper: captions in black and no hover outline.
void draw_chart(const Sheet& sheet, const AnnotationMap& annotations, ChartView view) {
    QPainter& p = sheet.painter;
    const QTransform to_points = chart_transform(sheet.size);
    // Qt applies the left factor first: canvas to points, then points to dots. The font scale is
    // taken from the first step alone, because font sizes are given in points and the device turns
    // them into dots itself.
    const QTransform to_dots = to_points * QTransform::fromScale(sheet.dots, sheet.dots);
    const double scale = to_points.m11();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);

    for (const ChartCaption& caption : chart_captions(view)) {
        const QFont font = chart_font(caption.point_size, caption.bold, scale);
        const QFontMetricsF metrics(font, &sheet.device);
        const QPointF at = to_dots.map(QPointF(caption.x, caption.y));
        p.setFont(font);
        p.setPen(BLACK);
        // The caption's y is the middle of its text while drawText wants the baseline. With a
        // height of 20 and an ascent of 16, the baseline lies 6 dots below the middle.
        p.drawText(QPointF(at.x(), at.y() - metrics.height() / 2 + metrics.ascent()),
                   QString::fromUtf8(caption.text));
    }

    // The outline's width is in canvas pixels and scales with the chart.
    const QPen outline(to_qcolor(ITEM_OUTLINE_COLOR), ITEM_OUTLINE_WIDTH);
    const QFont item_font = chart_font(ITEM_TEXT_POINT_SIZE, true, scale);
    const QFontMetricsF metrics(item_font, &sheet.device);
    for (const auto& [key, g] : build_item_geometry(view)) {
        const Annotation* annotation = annotations.find(key);
        const QRectF box(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2));
        // Shapes are drawn in canvas coordinates under the transform. It is taken off again before
        // the text, whose font is already scaled and would otherwise be scaled twice.
        p.setWorldTransform(to_dots);
        p.setPen(outline);
        p.setBrush(QBrush(to_qcolor(item_fill_color(annotation))));
        if (g.item_type == SPACE) {
            p.drawRect(box);
        } else {
            p.drawEllipse(box);
        }
        p.resetTransform();

        const QStringList lines =
            printable(item_text(g.label, annotation), true).split(QLatin1Char('\n'));
        const QPointF centre = to_dots.map(box.center());
        double top = centre.y() - metrics.height() * static_cast<double>(lines.size()) / 2;
        p.setFont(item_font);
        p.setPen(to_qcolor(ITEM_TEXT_COLOR));
        for (const QString& line : lines) {
            p.drawText(
                QPointF(centre.x() - metrics.horizontalAdvance(line) / 2, top + metrics.ascent()),
                line);
            top += metrics.height();
        }
    }
    p.restore();
}

// Splits the text at newlines and wraps each paragraph to the column. Font, device and width are
// all in dots, so the line breaks found here are those seen on paper.
CellText lay_out(const QString& text, const QFont& font, double width_dots,
                 const QPaintDevice& device) {
    CellText cell;
    QTextOption option;
    // A word longer than the column is broken inside rather than run into the next column.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        auto layout = std::make_unique<QTextLayout>(paragraph, font, &device);
        layout->setTextOption(option);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            // The width decides how much text the line takes, so it must be set before the next
            // line is created, which starts where this one ends.
            line.setLineWidth(width_dots);
            cell.lines.push_back(line);
        }
        layout->endLayout();
        cell.paragraphs.push_back(std::move(layout));
    }
    return cell;
}

// The table's geometry on a page, in points.
struct TableFrame {
    std::array<double, COLUMNS.size()> x{};
    std::array<double, COLUMNS.size()> width{};
    double title_top = HEADING_H + GAP;
    double header_top = HEADING_H + GAP + TITLE_H;
    double rows_top = 0;
    double rows_bottom = 0;
    double line_h = 0;

    TableFrame(const Sheet& sheet, const QFont& font) {
        double left = 0;
        for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
            x[c] = left;
            width[c] = COLUMNS[c].share * sheet.size.width();
            left += width[c];
        }
        // Divided by the dots, because the metrics answer in dots while the frame is in points.
        line_h = QFontMetricsF(font, &sheet.device).lineSpacing() / sheet.dots;
        // The header row is one line with padding, below the heading and the title. With lines of
        // 10 points, it starts at 24 + 8 + 20 = 52 and the rows start at 52 + 10 + 5 = 67.
        rows_top = header_top + line_h + 2 * CELL_PAD_Y;
        rows_bottom = sheet.size.height() - FOOTER_H - GAP;
    }
};

std::vector<TableRow> lay_out_rows(const Sheet& sheet, const TableFrame& frame,
                                   const std::vector<MarkedItemRow>& rows, const QFont& font) {
    std::vector<TableRow> out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Same order as COLUMNS. The strings belong to the caller's rows and are read just while
        // the cells are laid out.
        const std::array<const std::string*, COLUMNS.size()> texts = {
            &rows[r].label, &rows[r].fdi, &rows[r].status, &rows[r].conditions, &rows[r].note};
        for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
            out[r].cells[c] = lay_out(printable(*texts[c], true), font,
                                      sheet.d(frame.width[c] - 2 * CELL_PAD_X), sheet.device);
            out[r].line_count =
                std::max(out[r].line_count, static_cast<int>(out[r].cells[c].lines.size()));
        }
    }
    return out;
}

// Rows go whole onto the page where they fit, else onto the next; only a row
// longer than a page is split, filling the page it starts on.
std::vector<std::vector<Fragment>> paginate(const TableFrame& frame,
                                            const std::vector<TableRow>& rows) {
    // Whole lines that fit between a height and the bottom, less one fragment's padding. The
    // result can be zero or negative once the page is full.
    const auto lines_fitting = [&](double top) {
        return static_cast<int>(
            std::floor((frame.rows_bottom - top - 2 * CELL_PAD_Y) / frame.line_h));
    };
    const int per_page = std::max(1, lines_fitting(frame.rows_top));
    // Starts with one page, so a chart without marks still gets a table page to say so, and back()
    // has a page to return.
    std::vector<std::vector<Fragment>> pages(1);
    double y = frame.rows_top;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        int first = 0;
        while (first < rows[r].line_count) {
            const int left = rows[r].line_count - first;
            const int fit = lines_fitting(y);
            // Suppose 43 lines fit a page. A row of 5 with room for 3 moves on whole. A row of 60
            // with room for 10 stays: 10 lines here, 43 on the next page, 7 on the one after. A
            // long row also moves on if fewer than two lines fit. An empty page is never left,
            // since a new one would offer no more room and the loop would not end.
            if (fit < left && (left <= per_page || fit < 2) && !pages.back().empty()) {
                pages.emplace_back();
                y = frame.rows_top;
                continue;
            }
            // At least one line is placed, even if none fits on an empty page, so that the loop
            // moves forward.
            const int count = std::min(left, std::max(fit, 1));
            pages.back().push_back({r, first, count});
            y += count * frame.line_h + 2 * CELL_PAD_Y;
            first += count;
        }
    }
    return pages;
}

void draw_table_page(const Sheet& sheet, const TableFrame& frame, const std::vector<TableRow>& rows,
                     const std::vector<Fragment>& fragments, const QFont& font,
                     ToothNumbering numbering) {
    QPainter& p = sheet.painter;
    const QRectF title(0, frame.title_top, sheet.size.width(), TITLE_H);
    sheet.text(title, Qt::AlignLeft | Qt::AlignTop, QStringLiteral("Marked items"),
               paper_font(TITLE_PT, true));
    if (rows.empty()) {
        sheet.text(QRectF(0, frame.header_top, sheet.size.width(), frame.line_h * 2),
                   Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(NO_MARKED_ITEMS_TEXT), font);
        return;
    }

    QFont bold = font;
    bold.setBold(true);
    for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
        const QRectF cell(frame.x[c] + CELL_PAD_X, frame.header_top + CELL_PAD_Y,
                          frame.width[c] - 2 * CELL_PAD_X, frame.line_h);
        // The tooth column is titled by its numbering system.
        const QString title = c == 1 ? QString::fromStdString(numbering_name(numbering) + " tooth")
                                     : QString::fromUtf8(COLUMNS[c].title);
        sheet.text(cell, Qt::AlignLeft | Qt::AlignTop, title, bold);
    }
    sheet.rule(frame.rows_top, RULE_PT, BLACK);

    // Advances by the same steps as y in paginate, so each fragment lands where room was reckoned
    // for it.
    double y = frame.rows_top;
    for (const Fragment& f : fragments) {
        const TableRow& row = rows[f.row];
        for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
            const std::vector<QTextLine>& lines = row.cells[c].lines;
            // A row continued from the page before keeps its label in view.
            const int first = c == 0 ? 0 : f.first;
            const int count = c == 0 && f.first > 0 ? 1 : f.count;
            for (int i = 0; i < count && first + i < static_cast<int>(lines.size()); ++i) {
                const QPointF at(sheet.d(frame.x[c] + CELL_PAD_X),
                                 sheet.d(y + CELL_PAD_Y + i * frame.line_h));
                // Set again for each line, because the rule below the row before leaves the
                // painter with a grey pen.
                p.setPen(BLACK);
                // The lines were given no position of their own when laid out, so this point alone
                // places them, and a fragment can start at any line of the cell.
                lines[static_cast<std::size_t>(first + i)].draw(&p, at);
            }
        }
        y += f.count * frame.line_h + 2 * CELL_PAD_Y;
        sheet.rule(y, ROW_RULE_PT, ROW_RULE);
    }
}

// Where the list ends on a page of the table, in points: below its last row, or
// below the line saying there are none.
double list_end(const TableFrame& frame, const std::vector<Fragment>& fragments, bool no_rows) {
    if (no_rows) {
        return frame.header_top + frame.line_h;
    }
    double y = frame.rows_top;
    for (const Fragment& f : fragments) {
        y += f.count * frame.line_h + 2 * CELL_PAD_Y;
    }
    return y;
}

void draw_last_change(const Sheet& sheet, double top, const LastChange& change, const QFont& font) {
    const QRectF box(CELL_PAD_X, top, sheet.size.width() - 2 * CELL_PAD_X, TITLE_H);
    // Shortened to a single line, since one line is what the caller finds room for.
    const QString text = QFontMetricsF(font, &sheet.device)
                             .elidedText(printable(last_change_text(change), false), Qt::ElideRight,
                                         sheet.d(box.width()));
    sheet.text(box, Qt::AlignLeft | Qt::AlignTop, text, font);
}

// Lines of the changes, by page: as many as fit below the title.
std::vector<std::vector<std::string>> changes_pages(const TableFrame& frame,
                                                    const ChangesSince& changes) {
    // Changes have no padding between them: with 505 as the bottom, 52 as the top and lines of 10
    // points, 45 fit. The lower bound of 1 keeps a page from being full before it has a line.
    const auto per_page = static_cast<std::size_t>(
        std::max(1.0, std::floor((frame.rows_bottom - frame.header_top) / frame.line_h)));
    std::vector<std::vector<std::string>> pages(1);
    for (const std::string& line : changes.lines) {
        // A page is added just when a further line needs it, so 45 lines make one page and 46 make
        // two. No lines at all still give one page, with the title alone.
        if (pages.back().size() == per_page) {
            pages.emplace_back();
        }
        pages.back().push_back(line);
    }
    return pages;
}

void draw_changes_page(const Sheet& sheet, const TableFrame& frame, const ChangesSince& changes,
                       const std::vector<std::string>& lines, const QFont& font) {
    const QRectF title(0, frame.title_top, sheet.size.width(), TITLE_H);
    sheet.text(
        title, Qt::AlignLeft | Qt::AlignTop,
        QStringLiteral("Changes since ") + printable(changes.since, false) + QStringLiteral(" UTC"),
        paper_font(TITLE_PT, true));
    double y = frame.header_top;
    for (const std::string& line : lines) {
        const QRectF box(CELL_PAD_X, y, sheet.size.width() - 2 * CELL_PAD_X, frame.line_h);
        // A long change is cut with an ellipsis instead of wrapped, as changes_pages counts one
        // line for each.
        const QString text =
            QFontMetricsF(font, &sheet.device)
                .elidedText(printable(line, false), Qt::ElideRight, sheet.d(box.width()));
        sheet.text(box, Qt::AlignLeft | Qt::AlignTop, text, font);
        y += frame.line_h;
    }
}

// The code of the tooth the status says is there: a milk tooth's own, with the
// permanent one after it.
std::string fdi_text(const std::string& key, const std::string& item_type,
                     const std::string& status, ToothNumbering numbering) {
    const std::optional<FdiInfo> fdi = get_fdi_info(key);
    // Items without tooth information get an empty cell.
    if (!fdi) {
        return {};
    }
    const std::string permanent =
        permanent_code_text(fdi->perm_code, numbering) + " " + fdi->perm_name;
    std::string text;
    // A milk tooth puts its own code first, as in 53 with "(permanent 13)"; other markings turn
    // this round, as in 13 with "(milk 53)". If the position has no milk tooth, the permanent one
    // is named with a note that says so. A space skips this branch whatever its status.
    if (item_type == TOOTH && status == "milk") {
        text = fdi->primary_code ? primary_code_text(*fdi->primary_code, numbering) + " " +
                                       fdi->primary_name.value_or(std::string()) + " (permanent " +
                                       permanent_code_text(fdi->perm_code, numbering) + ")"
                                 : permanent + " (" + NO_MILK_TOOTH_TEXT + ")";
    } else {
        text = permanent;
        if (fdi->primary_code) {
            text += " (milk " + primary_code_text(*fdi->primary_code, numbering) + ")";
        }
    }
    if (item_type == SPACE) {
        text = "Gum space " + fdi->gum_word + " " + text;
    }
    return text;
}

}  // namespace

std::string last_change_text(const LastChange& change) {
    std::string text = "Last change: " + change.at + " UTC";
    // Without a person the text ends after the time, with no dangling "by".
    if (!change.person.empty()) {
        text += " by " + change.person;
    }
    return text;
}

std::vector<MarkedItemRow> marked_item_rows(const AnnotationMap& annotations,
                                            ToothNumbering numbering) {
    std::vector<MarkedItemRow> rows;
    // Walks the geometry rather than the records, so the rows come in drawing order and unmarked
    // items are left out.
    for (const auto& [key, g] : build_item_geometry()) {
        const Annotation* a = annotations.find(key);
        if (a == nullptr) {
            continue;
        }
        MarkedItemRow row;
        row.label = g.label;
        row.fdi = fdi_text(key, g.item_type, a->status, numbering);
        row.status = status_display_name(a->status);
        for (const ConditionFlag& flag : CONDITION_FLAGS) {
            if (a->*flag.member) {
                // The comma goes in front of the second and later conditions, so one condition
                // stands without any.
                row.conditions +=
                    (row.conditions.empty() ? "" : ", ") + std::string(flag.tooltip_line);
            }
        }
        row.note = trim(a->note);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Returns the number of pages, or 0 if the device cannot be opened, refuses a new page or fails at
// the end. The changes and the last change may be null, which leaves their parts out.
int paint_chart_document(QPagedPaintDevice& device, const std::string& chart_name,
                         const AnnotationMap& annotations, const QDateTime& printed_at,
                         ToothNumbering numbering, const ChangesSince* changes,
                         const LastChange* last_change, ChartView view) {
    // Must come before the painter begins, as the first page opens with the layout then in force,
    // and the sheet's size is read from it below.
    device.setPageLayout(document_layout());
    QPainter painter;
    if (!painter.begin(&device)) {
        return 0;
    }
    const Sheet sheet{painter, device, device.logicalDpiX() / 72.0,
                      device.pageLayout().paintRect(QPageLayout::Point).size()};
    const QString name = QStringLiteral("Chart: ") + printable(trim(chart_name), false);
    const QString printed = QStringLiteral("Printed ") +
                            printed_at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
                            QStringLiteral(" UTC");

    const QFont table_font = paper_font(TABLE_PT, false);
    const TableFrame frame(sheet, table_font);
    const std::vector<TableRow> rows =
        lay_out_rows(sheet, frame, marked_item_rows(annotations, numbering), table_font);
    std::vector<std::vector<Fragment>> table_pages = paginate(frame, rows);
    // The last change goes below the list; on a page of its own when the list
    // fills its last page.
    double last_change_top = list_end(frame, table_pages.back(), rows.empty()) + GAP;
    // The added page has no fragments, so the loop below draws no table on it, and the last change
    // moves up to where the column titles would stand.
    if (last_change && last_change_top + frame.line_h > frame.rows_bottom) {
        table_pages.emplace_back();
        last_change_top = frame.header_top;
    }
    const std::vector<std::vector<std::string>> change_pages =
        changes ? changes_pages(frame, *changes) : std::vector<std::vector<std::string>>();
    // The 1 is the chart's own page. The total has to be known here, before the first footer is
    // drawn.
    const int pages = 1 + static_cast<int>(table_pages.size() + change_pages.size());

    draw_heading(sheet, name, printed);
    draw_chart(sheet, annotations, view);
    draw_footer(sheet, 1, pages);
    for (std::size_t n = 0; n < table_pages.size(); ++n) {
        // The first page was opened when the painter began, so a new one is asked for ahead of
        // each later page.
        if (!device.newPage()) {
            painter.end();
            return 0;
        }
        draw_heading(sheet, name, printed);
        // A page without fragments is either the extra one for the last change, which gets no
        // table, or the sole page of an empty list, which still needs its title and message.
        if (!table_pages[n].empty() || rows.empty()) {
            draw_table_page(sheet, frame, rows, table_pages[n], table_font, numbering);
        }
        if (last_change && n + 1 == table_pages.size()) {
            draw_last_change(sheet, last_change_top, *last_change, table_font);
        }
        draw_footer(sheet, static_cast<int>(n) + 2, pages);
    }
    for (std::size_t n = 0; n < change_pages.size(); ++n) {
        if (!device.newPage()) {
            painter.end();
            return 0;
        }
        draw_heading(sheet, name, printed);
        draw_changes_page(sheet, frame, *changes, change_pages[n], table_font);
        // The count goes on after the chart and the table: with 3 table pages, the first page of
        // changes is 3 + 0 + 2 = 5.
        draw_footer(sheet, static_cast<int>(table_pages.size() + n) + 2, pages);
    }
    // Closing the device can still fail, for instance when the output cannot be written, so the
    // count is given just on success.
    return painter.end() ? pages : 0;
}

QTransform chart_to_page_points() {
    const QPageLayout layout = document_layout();
    const QRectF paint = layout.paintRect(QPageLayout::Point);
    // Measured from the corner of the paper, margins included. The painting needs no such shift,
    // because the painter's origin already lies at the corner of the paint area.
    return chart_transform(paint.size()) * QTransform::fromTranslate(paint.left(), paint.top());
}

}  // namespace quorvel
