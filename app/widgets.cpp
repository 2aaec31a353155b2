/*
 * Supplies the text helpers and small widgets that the window is laid out from. BlankWrappedLabel
 * rests on wrap_at_blanks: lines() wraps with it and cuts what is still too wide, and both
 * heightForWidth and paintEvent go through lines(), so the height asked for matches what is drawn.
 * PanelScroll settles in resizeEvent whether its bar is needed and keeps the answer in bar_shown_,
 * which sizeHint then reads. Column carries the space below one element in pending_ until the next
 * call, so finish() has to come last.
 */
#include "app/widgets.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWidget>
#include <cmath>

#include "model/text.h"

namespace quorvel {

namespace {

constexpr char32_t LRI = 0x2066;
constexpr char32_t RLI = 0x2067;
constexpr char32_t FSI = 0x2068;
constexpr char32_t PDI = 0x2069;

}  // namespace

std::string isolated(const std::string& text) {
    // An isolate the text closes without opening would close ours early, and
    // one it leaves open would keep ours open: both are matched here.
    std::size_t closed_early = 0;
    std::size_t open = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        std::size_t len = 1;
        if (decode_utf8(text, pos, c, len)) {
            // PDI closes whichever of the three was opened last, so one count serves for them all.
            if (c == LRI || c == RLI || c == FSI) {
                ++open;
            } else if (c == PDI) {
                if (open > 0) {
                    --open;
                } else {
                    ++closed_early;
                }
            }
        }
        pos += len;
    }
    std::string out;
    // One more than closed_early: the extra FSI is our own. For a text holding a PDI, then an LRI,
    // both counts are 1: two FSI go in front and two PDI behind, and the last PDI closes our first
    // FSI.
    for (std::size_t n = 0; n <= closed_early; ++n) {
        append_utf8(out, FSI);
    }
    out += text;
    for (std::size_t n = 0; n <= open; ++n) {
        append_utf8(out, PDI);
    }
    return out;
}

QFont heading_font() {
    QFont font("Arial", 12);
    font.setBold(true);
    return font;
}

PanelScroll::PanelScroll(QWidget* panel, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    // Tab goes from the panel's last control on to the chart, not to the column.
    setFocusPolicy(Qt::NoFocus);
    setWidget(panel);
    // The panel's own background, not the scroll area's base colour.
    viewport()->setAutoFillBackground(false);
    // Must follow setWidget(), which turns the panel's background filling on.
    panel->setAutoFillBackground(false);
}

// Rests on the panel's hints and this widget's height, not on its present width, so widening the
// column for the bar cannot change the answer. A panel exactly as high as the column needs no bar.
bool PanelScroll::bar_needed() const {
    const QWidget* panel = widget();
    const int needed = panel->hasHeightForWidth() ? panel->heightForWidth(panel->sizeHint().width())
                                                  : panel->minimumSizeHint().height();
    return needed > height();
}

QSize PanelScroll::sizeHint() const {
    const QSize panel = widget()->sizeHint();
    const int bar = bar_shown_ ? verticalScrollBar()->sizeHint().width() : 0;
    return {panel.width() + bar, panel.height()};
}

QSize PanelScroll::minimumSizeHint() const {
    // Any height: what does not fit is scrolled to.
    return {sizeHint().width(), 0};
}

void PanelScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const bool needed = bar_needed();
    // Only a change is passed on: updateGeometry() makes the parent layout ask for sizeHint()
    // again, which may resize the column once more.
    if (needed != bar_shown_) {
        bar_shown_ = needed;
        updateGeometry();
    }
}

int chars_wide(const QWidget* widget, int chars) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars;
}

QLabel* make_swatch(QWidget* parent, Rgb color) {
    auto* swatch = new QLabel(parent);
    const QFontMetrics metrics(swatch->font());
    // The 2 added each way is the border, one pixel on either side: with digits 7 pixels wide and
    // a font 15 high, the swatch is 16 by 17.
    swatch->setFixedSize(chars_wide(swatch, 2) + 2, metrics.height() + 2);
    // A plain frame on a filled background: drawn by the widget itself, without
    // a style sheet (which would cost every start-up a style of its own).
    swatch->setFrameStyle(QFrame::Box | QFrame::Plain);
    swatch->setLineWidth(1);
    QPalette palette = swatch->palette();
    // Window is the colour the background is filled with, WindowText the one a plain frame is
    // drawn in.
    palette.setColor(QPalette::Window, QColor(color.r, color.g, color.b));
    palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
    swatch->setPalette(palette);
    swatch->setAutoFillBackground(true);
    return swatch;
}

// The space below is held back and joined to the next element's space above. After add(a, 4, 6)
// and add(b, 10, 2) the column holds 4, a, 16, b, and finish() adds the last 2. Without
// stretch_across the widget keeps to the left at its own width.
void Column::add(QWidget* widget, int above, int below, bool stretch_across) {
    layout_->addSpacing(pending_ + above);
    layout_->addWidget(widget, 0, stretch_across ? Qt::Alignment() : Qt::AlignLeft);
    pending_ = below;
}

void Column::add_layout(QLayout* layout, int above, int below) {
    layout_->addSpacing(pending_ + above);
    layout_->addLayout(layout);
    pending_ = below;
}

void Column::finish() {
    layout_->addSpacing(pending_);
    // Cleared so that the space is not counted again by a later call.
    pending_ = 0;
}

// Fills each line greedily. With room for five equally wide characters, "ab cd ef" gives "ab cd"
// and "ef". An empty text gives one empty line.
QStringList wrap_at_blanks(const QString& text, const QFontMetricsF& metrics, qreal width) {
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        QString blanks;  // between the line so far and the next word
        QString word;
        const auto end_word = [&] {
            // Happens at the second of two blanks in a row: the blanks go on gathering until a
            // word follows.
            if (word.isEmpty()) {
                return;
            }
            // The first word of a paragraph is taken whatever its width, together with any blanks
            // before it, so indentation is kept.
            if (line.isEmpty() || metrics.horizontalAdvance(line + blanks + word) <= width) {
                line += blanks + word;
            } else {
                lines << line;
                line = word;
            }
            blanks.clear();
            word.clear();
        };
        for (const QChar c : paragraph) {
            if (c == QLatin1Char(' ')) {
                end_word();
                blanks += c;
            } else {
                word += c;
            }
        }
        end_word();
        // Blanks after the last word are dropped, but a paragraph of nothing except blanks keeps
        // them.
        lines << line + (line.isEmpty() ? blanks : QString());
    }
    return lines;
}

BlankWrappedLabel::BlankWrappedLabel(const QString& text, int width, QWidget* parent)
    : QLabel(text, parent), width_(width) {
    // Keeps markup characters in the text from being read as rich text.
    setTextFormat(Qt::PlainText);
    setFixedWidth(width);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList BlankWrappedLabel::lines() const {
    const QMargins m = contentsMargins();
    const QFontMetricsF metrics(font());
    const qreal width = width_ - m.left() - m.right();
    QStringList lines = wrap_at_blanks(text(), metrics, width);
    for (QString& line : lines) {
        // Only a line holding a single word, with any indentation before it, can still be too
        // wide: further words were measured before they joined.
        if (metrics.horizontalAdvance(line) > width) {
            line = metrics.elidedText(line, Qt::ElideMiddle, width);
        }
    }
    return lines;
}

void BlankWrappedLabel::set_text(const QString& text) {
    setText(text);
    const QMargins m = contentsMargins();
    const QFontMetricsF metrics(font());
    const qreal width = width_ - m.left() - m.right();
    bool cut = false;
    // Measures the lines before they are cut. Those from lines() are already shortened to fit and
    // would not show that a word was too wide.
    for (const QString& line : wrap_at_blanks(text, metrics, width)) {
        cut = cut || metrics.horizontalAdvance(line) > width;
    }
    // The empty string removes a tooltip left by an earlier, longer text.
    setToolTip(cut ? text : QString());
}

// The argument is ignored because the label wraps at width_ alone. The height is rounded up so
// that the last line is not clipped: three lines of 14.4 make 43.2, hence 44, plus the margins.
int BlankWrappedLabel::heightForWidth(int /*width*/) const {
    const QMargins m = contentsMargins();
    return static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() *
                                      static_cast<qreal>(lines().size()))) +
           m.top() + m.bottom();
}

QSize BlankWrappedLabel::sizeHint() const {
    return QSize(width_, heightForWidth(width_));
}

QSize BlankWrappedLabel::minimumSizeHint() const {
    return sizeHint();
}

// Draws the lines itself in place of QLabel's painting, which would wrap by its own rules. The
// point given to drawText is on the baseline, so the ascent is added to the top of each line.
void BlankWrappedLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QFontMetricsF metrics(font());
    const QRectF area = contentsRect();
    qreal y = area.top();
    for (const QString& line : lines()) {
        painter.drawText(QPointF(area.left(), y + metrics.ascent()), line);
        y += metrics.lineSpacing();
    }
}

}  // namespace quorvel
