#pragma once

#include <QFont>
#include <QGraphicsItem>
#include <QString>
#include <memory>
#include <vector>

class QTextLayout;

namespace quorvel {

// The text drawn on a chart item: black, Arial 9 bold, each line centred on the
// others and the block centred on a point; never wrapped, clipped or scaled, so a
// line wider than its item reaches over its neighbours. Qt's own text item keeps
// a whole text document per item; this one keeps only the laid-out lines, which
// makes it light to hold, quick to change and quick to paint.
class ItemText : public QGraphicsItem {
  public:
    static constexpr int Type = UserType + 1;

    ItemText();
    ~ItemText() override;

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
    std::vector<std::unique_ptr<QTextLayout>> lines_;
    qreal width_ = 0;
    qreal height_ = 0;
};

}  // namespace quorvel
