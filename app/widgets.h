#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <string>

#include "model/statuses.h"

class QWidget;

namespace quorvel {

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QFont heading_font();

// A user's text (a chart name, a path) set apart for the bidirectional algorithm,
// between FSI (U+2068) and PDI (U+2069): whatever directions or overrides it
// holds end with it and never turn the program's text around it. Isolates it
// leaves open or closes beyond its own are balanced inside.
std::string isolated(const std::string& text);

// Width of `chars` digits in the widget's font: widths of entries and buttons are
// counted in characters.
int chars_wide(const QWidget* widget, int chars);

// An empty label two characters wide and one line high in the colour, with a
// 1-pixel border.
QLabel* make_swatch(QWidget* parent, Rgb color);

// The text in lines no wider than `width` in the metrics' font, broken only at
// blanks (the blanks at a break dropped) and at line breaks. A word wider than
// `width` keeps a line of its own, whole.
QStringList wrap_at_blanks(const QString& text, const QFontMetricsF& metrics, qreal width);

// A plain-text label wrapped at blanks only, at a fixed width: Qt's own wrapping
// also breaks after a hyphen ("Auto-" / "saved."). text() is the text as set;
// it is only drawn in lines. A word wider than the label (a long path) is drawn
// cut in the middle, and the whole text is then the label's tooltip.
class BlankWrappedLabel : public QLabel {
  public:
    BlankWrappedLabel(const QString& text, int width, QWidget* parent);

    // As drawn: a word too wide for a line of its own is cut in the middle.
    QStringList lines() const;
    // Sets the text, with the whole of it as tooltip when a word is cut.
    void set_text(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int width_;
};

// The control panel in a column that scrolls it upright when the window is too
// low for it. As wide as the panel, and wider by its scroll bar while that
// shows, so that the bar never covers the panel; while the panel fits, the panel
// lies exactly where it would without the column.
class PanelScroll : public QScrollArea {
  public:
    PanelScroll(QWidget* panel, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    bool bar_needed() const;
    bool bar_shown_ = false;
};

// A vertical column in which each element has its own space above and below;
// neighbouring spaces add up rather than collapse.
class Column {
  public:
    explicit Column(QVBoxLayout* layout) : layout_(layout) {}

    void add(QWidget* widget, int above, int below, bool stretch_across = false);
    void add_layout(QLayout* layout, int above, int below);
    void finish();

  private:
    QVBoxLayout* layout_;
    int pending_ = 0;
};

}  // namespace quorvel
