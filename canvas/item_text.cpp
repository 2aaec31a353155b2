#include "canvas/item_text.h"

#include <QColor>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>

namespace quorvel {

namespace {

// Room around the lines for glyphs that reach past their advance, so that the
// cached painting never cuts them.
constexpr qreal INK_MARGIN = 2;

}  // namespace

QFont ItemText::font() {
    QFont font("Arial", 9);
    font.setBold(true);
    return font;
}

QColor ItemText::color() {
    return QColor(0, 0, 0);
}

void ItemText::set_text(const QString& text, QPointF centre) {
    static const QFont item_font = font();
    prepareGeometryChange();
    text_ = text;
    lines_ = text.split(QLatin1Char('\n'));
    line_widths_.clear();
    width_ = 0;
    height_ = 0;
    // Measured as a text document lays a line out: its natural width, which
    // counts a last glyph reaching past its advance, and its height.
    for (const QString& line : lines_) {
        QTextLayout layout(line, item_font);
        layout.beginLayout();
        QTextLine laid = layout.createLine();
        layout.endLayout();
        line_widths_.push_back(laid.naturalTextWidth());
        width_ = std::max(width_, laid.naturalTextWidth());
        line_height_ = laid.height();
        height_ += line_height_;
    }
    setPos(centre.x() - width_ / 2, centre.y() - height_ / 2);
    update();  // also renews the cached painting
}

QRectF ItemText::boundingRect() const {
    return text_rect().adjusted(-INK_MARGIN, -INK_MARGIN, INK_MARGIN, INK_MARGIN);
}

void ItemText::paint(QPainter* painter, const QStyleOptionGraphicsItem* /*option*/,
                     QWidget* /*widget*/) {
    static const QFont item_font = font();
    // Laid out again only when the cached painting is renewed: each line as a
    // text document lays out a block, centred in the block's width.
    QTextOption centred(Qt::AlignHCenter);
    centred.setWrapMode(QTextOption::NoWrap);
    painter->setPen(color());
    for (int n = 0; n < lines_.size(); ++n) {
        QTextLayout layout(lines_[n], item_font);
        layout.setTextOption(centred);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(width_);
        layout.endLayout();
        layout.draw(painter, QPointF(0, line_height_ * n));
    }
}

}  // namespace quorvel
