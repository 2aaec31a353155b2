#pragma once

#include <QGraphicsView>
#include <QPointF>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "canvas/chart_access.h"
#include "canvas/layout.h"
#include "model/annotation.h"
#include "model/statuses.h"

class QFocusEvent;
class QAbstractGraphicsShapeItem;
class QGraphicsSimpleTextItem;
class QGraphicsScene;
class QKeyEvent;
class QLabel;
class QMouseEvent;
class QWidget;

namespace quorvel {

class ItemText;

// Every item shape and item text carries its item key under this data role, so
// code that walks the scene can tell which item an element belongs to.
inline constexpr int ITEM_KEY_DATA = 0;

// The chart's 133 scene elements: the 5 captions and, in drawing order, each
// item's shape then its text. They are made once and kept; a redraw changes in
// place only what differs (fill, outline, text), and what is slow to paint keeps
// its painted look cached, so a hover change repaints mostly from pixmaps. After
// each draw the scene looks exactly as if it had been cleared and drawn afresh.
//
// The scene must hold nothing else, and must not be cleared while this object
// lives.
class ChartScene {
  public:
    explicit ChartScene(QGraphicsScene& scene);
    ChartScene(const ChartScene&) = delete;
    ChartScene& operator=(const ChartScene&) = delete;

    // Brings every element to the look of the map, the hovered item and the items
    // outlined as changed, placed as the view has them; returns the item geometry,
    // built anew.
    ItemGeometryMap draw(const AnnotationMap& annotations,
                         const std::optional<std::string>& hovered_key,
                         const std::set<std::string>& changed_keys = {},
                         ChartView view = ChartView::standard);

  private:
    struct Element {
        QAbstractGraphicsShapeItem* shape = nullptr;
        ItemText* text = nullptr;
        QPointF centre;
        // What the item shows now, to tell what a draw must change.
        Rgb fill;
        int outline = 0;  // the look's outline
        std::string shown_text;
    };

    // Moves the items and the side captions to where the view has them.
    void place(ChartView view, const std::vector<std::pair<std::string, ItemGeometry>>& records);

    std::vector<QGraphicsSimpleTextItem*> captions_;  // chart_captions() order
    std::vector<Element> elements_;                   // drawing order
    ChartView view_ = ChartView::standard;
};

// Clears the scene and draws the chart on it once: the 133 elements, left in
// the scene. Returns the item geometry.
ItemGeometryMap draw_chart(QGraphicsScene& scene, const AnnotationMap& annotations,
                           const std::optional<std::string>& hovered_key,
                           ChartView view = ChartView::standard);

// A view whose scene coordinates are its widget pixels: no frame, no scroll bars,
// top-left aligned, scene rectangle from (0, 0) following the viewport's size, no
// transform. Told to fit the chart, it scales the whole scene down on a viewport
// too small for the chart (chart_scale), and scene positions are then viewport
// positions divided by the scale. Mouse, key and focus events are passed on to
// the callbacks, which the owner sets; mouse positions are the viewport's, for
// to_scene(). It takes the focus by a click and by Tab.
class CanvasView : public QGraphicsView {
  public:
    explicit CanvasView(QWidget* parent = nullptr);

    void set_fits_chart(bool fits);
    // A viewport position in the chart's coordinates, and back.
    QPointF to_scene(QPointF viewport_pos) const;
    QPointF to_viewport(QPointF scene_pos) const;
    double chart_scale() const { return scale_; }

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

  private:
    void apply_scale();

    bool fits_chart_ = false;
    double scale_ = 1;
};

// The tooltip popup: frameless, always on top, child of `parent`, holding one
// label (light yellow, 1-pixel border, Arial 9, padding 6 / 4). Returns the window;
// stores its label in `label`.
QWidget* create_tooltip_window(QWidget* parent, QLabel*& label);

}  // namespace quorvel
