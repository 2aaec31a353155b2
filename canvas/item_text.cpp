#include "canvas/item_text.h"

#include <QColor>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <memory>

#include "canvas/chart_look.h"

namespace quorvel {

namespace {

// Room around the lines for glyphs that reach past their advance, so that no
// painting of the item cuts them.
constexpr qreal INK_MARGIN = 2;

}  // namespace

QFont ItemText::font() {
    QFont font(CHART_FONT_FAMILY, ITEM_TEXT_POINT_SIZE);
    font.setBold(true);
    return font;
}

QColor ItemText::color() {
    return QColor(ITEM_TEXT_COLOR.r, ITEM_TEXT_COLOR.g, ITEM_TEXT_COLOR.b);
}

ItemText::ItemText() = default;
ItemText::~ItemText() = default;

void ItemText::set_text(const QString& text, QPointF centre) {
    static const QFont item_font = font();
    prepareGeometryChange();
    text_ = text;
    // Each line laid out once, as a text document lays out a block: its natural
    // width counts a last glyph that reaches past its advance.
    lines_.clear();
    width_ = 0;
    for (const QString& line_text : text.split(QLatin1Char('\n'))) {
        auto layout = std::make_unique<QTextLayout>(line_text, item_font);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        layout->endLayout();
        width_ = std::max(width_, line.naturalTextWidth());
        lines_.push_back(std::move(layout));
    }
    // Then each centred in the width of the widest, one under the other.
    QTextOption centred(Qt::AlignHCenter);
    centred.setWrapMode(QTextOption::NoWrap);
    qreal y = 0;
    for (const auto& layout : lines_) {
        layout->setTextOption(centred);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        line.setLineWidth(width_);
        layout->endLayout();
        layout->setPosition(QPointF(0, y));
        y += line.height();
    }
    height_ = y;
    setPos(centre.x() - width_ / 2, centre.y() - height_ / 2);
    update();
}

QRectF ItemText::boundingRect() const {
    return text_rect().adjusted(-INK_MARGIN, -INK_MARGIN, INK_MARGIN, INK_MARGIN);
}

void ItemText::paint(QPainter* painter, const QStyleOptionGraphicsItem* /*option*/,
                     QWidget* /*widget*/) {
    painter->setPen(color());
    for (const auto& layout : lines_) {
        layout->draw(painter, QPointF(0, 0));
    }
}

}  // namespace quorvel
