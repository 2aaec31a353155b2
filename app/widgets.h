#pragma once

#include <QFont>
#include <QString>
#include <QVBoxLayout>
#include <string>

#include "model/statuses.h"

class QLabel;
class QWidget;

namespace quorvel {

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QFont heading_font();

// Width of `chars` digits in the widget's font: widths of entries and buttons are
// counted in characters.
int chars_wide(const QWidget* widget, int chars);

// An empty label two characters wide and one line high in the colour, with a
// 1-pixel border.
QLabel* make_swatch(QWidget* parent, Rgb color);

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
