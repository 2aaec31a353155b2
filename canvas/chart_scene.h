#pragma once

#include <QGraphicsView>
#include <functional>
#include <optional>
#include <string>

#include "canvas/chart_access.h"
#include "canvas/layout.h"
#include "model/annotation.h"

class QFocusEvent;
class QGraphicsScene;
class QKeyEvent;
class QLabel;
class QMouseEvent;
class QWidget;

namespace quorvel {

// Every item shape and item text carries its item key under this data role, so
// code that walks the scene can tell which item an element belongs to.
inline constexpr int ITEM_KEY_DATA = 0;

// Clears the scene and draws the 5 captions and, in drawing order, each item's
// shape then its text (133 elements). Returns the rebuilt item geometry.
ItemGeometryMap draw_chart(QGraphicsScene& scene, const AnnotationMap& annotations,
                           const std::optional<std::string>& hovered_key);

// A view whose scene coordinates are its widget pixels: no frame, no scroll bars,
// top-left aligned, scene rectangle from (0, 0) following the viewport's size.
// Mouse, key and focus events are passed on to the callbacks, which the owner
// sets. It takes the focus by a click and by Tab.
class CanvasView : public QGraphicsView {
  public:
    explicit CanvasView(QWidget* parent = nullptr);

    std::function<void(QMouseEvent*)> on_left_press;
    std::function<void(QMouseEvent*)> on_right_press;
    std::function<void(QMouseEvent*)> on_move;
    std::function<void()> on_leave;
    // True when the key was used; other keys go on as in any view.
    std::function<bool(QKeyEvent*)> on_key;
    std::function<void(bool focus_in, Qt::FocusReason reason)> on_focus;
    ChartReaderSource readers;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The tooltip popup: frameless, always on top, child of `parent`, holding one
// label (light yellow, 1-pixel border, Arial 9, padding 6 / 4). Returns the window;
// stores its label in `label`.
QWidget* create_tooltip_window(QWidget* parent, QLabel*& label);

}  // namespace quorvel
