#pragma once

#include <QFont>
#include <QGraphicsItem>
#include <QString>
#include <QStringList>
#include <vector>

namespace quorvel {

// The text drawn on a chart item: black, Arial 9 bold, each line centred on the
// others and the block centred on a point; never wrapped, clipped or scaled, so a
// line wider than its item reaches over its neighbours. Qt's own text item keeps
// a whole text document per item; this one keeps only the lines, which makes it
// light to hold and quick to change.
class ItemText : public QGraphicsItem {
  public:
    static constexpr int Type = UserType + 1;

    void set_text(const QString& text, QPointF centre);
    const QString& text() const { return text_; }
    static QFont font();
    static QColor color();

    // The block of lines, in item coordinates.
    QRectF text_rect() const { return QRectF(0, 0, width_, height_); }

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  private:
    QString text_;
    QStringList lines_;
    std::vector<qreal> line_widths_;
    qreal width_ = 0;
    qreal height_ = 0;
    qreal line_height_ = 0;
};

}  // namespace quorvel
