#include "app/widgets.h"

#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

namespace quorvel {

QFont heading_font() {
    QFont font("Arial", 12);
    font.setBold(true);
    return font;
}

int chars_wide(const QWidget* widget, int chars) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars;
}

QLabel* make_swatch(QWidget* parent, Rgb color) {
    auto* swatch = new QLabel(parent);
    const QFontMetrics metrics(swatch->font());
    swatch->setFixedSize(chars_wide(swatch, 2) + 2, metrics.height() + 2);
    swatch->setStyleSheet(QString("background-color: rgb(%1, %2, %3); border: 1px solid black;")
                              .arg(color.r)
                              .arg(color.g)
                              .arg(color.b));
    return swatch;
}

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
    pending_ = 0;
}

}  // namespace quorvel
