#include "app/widgets.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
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
    // A plain frame on a filled background: drawn by the widget itself, without
    // a style sheet (which would cost every start-up a style of its own).
    swatch->setFrameStyle(QFrame::Box | QFrame::Plain);
    swatch->setLineWidth(1);
    QPalette palette = swatch->palette();
    palette.setColor(QPalette::Window, QColor(color.r, color.g, color.b));
    palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
    swatch->setPalette(palette);
    swatch->setAutoFillBackground(true);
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
