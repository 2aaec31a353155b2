#include "canvas/chart_scene.h"

#include <QBrush>
#include <QColor>
#include <QFocusEvent>
#include <QFont>
#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPen>
#include <QResizeEvent>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "canvas/chart_look.h"
#include "canvas/item_text.h"
#include "model/statuses.h"

namespace quorvel {

namespace {

QFont arial(int point_size, bool bold) {
    QFont font(CHART_FONT_FAMILY, point_size);
    font.setBold(bold);
    return font;
}

QColor to_qcolor(const Rgb& rgb) {
    return QColor(rgb.r, rgb.g, rgb.b);
}

// The elements slow to paint (captions, the ellipses of teeth) paint once into a
// pixmap of their own and are then blitted until they change, so a hover change
// repaints two outlines, not the whole chart. Item texts paint from their laid-out
// lines and gum-space rectangles are quick to fill; pixmaps of their own would
// cost more memory than time saved.
void keep_painted(QGraphicsItem* item) {
    item->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

// Placed by the left end of the text, centred vertically on y.
void show_caption(QGraphicsSimpleTextItem* item, const ChartCaption& caption) {
    item->setText(QString::fromUtf8(caption.text));
    item->setFont(arial(caption.point_size, caption.bold));
    item->setBrush(to_qcolor(caption.screen_color));
    item->setPos(caption.x, caption.y - item->boundingRect().height() / 2);
}

QGraphicsSimpleTextItem* add_caption(QGraphicsScene& scene, const ChartCaption& caption) {
    auto* item = new QGraphicsSimpleTextItem();
    show_caption(item, caption);
    keep_painted(item);
    scene.addItem(item);
    return item;
}

ItemText* add_item_text(QGraphicsScene& scene) {
    auto* item = new ItemText();
    scene.addItem(item);
    return item;
}

enum Outline { NORMAL_OUTLINE, HOVER_OUTLINE, CHANGED_OUTLINE };

const QPen& outline(int which) {
    static const QPen normal_pen(to_qcolor(ITEM_OUTLINE_COLOR), ITEM_OUTLINE_WIDTH);
    static const QPen hover_pen(to_qcolor(HOVER_OUTLINE_COLOR), HOVER_OUTLINE_WIDTH);
    static const QPen changed_pen(to_qcolor(CHANGED_OUTLINE_COLOR), CHANGED_OUTLINE_WIDTH);
    switch (which) {
        case HOVER_OUTLINE:
            return hover_pen;
        case CHANGED_OUTLINE:
            return changed_pen;
        default:
            return normal_pen;
    }
}

// The same table as the printed page's, so screen and paper cannot drift apart.
std::vector<QGraphicsSimpleTextItem*> add_captions(QGraphicsScene& scene, ChartView view) {
    std::vector<QGraphicsSimpleTextItem*> items;
    for (const ChartCaption& caption : chart_captions(view)) {
        items.push_back(add_caption(scene, caption));
    }
    return items;
}

// How one item is drawn for a map, a hovered key and the keys outlined as changed.
struct ItemLook {
    Rgb fill;
    int outline = NORMAL_OUTLINE;
    std::string text;
};

ItemLook look_of(const std::string& key, const ItemGeometry& g, const AnnotationMap& annotations,
                 const std::optional<std::string>& hovered_key,
                 const std::set<std::string>& changed_keys = {}) {
    const Annotation* annotation = annotations.find(key);
    const int which = hovered_key && *hovered_key == key ? HOVER_OUTLINE
                      : changed_keys.count(key) != 0     ? CHANGED_OUTLINE
                                                         : NORMAL_OUTLINE;
    return {item_fill_color(annotation), which, item_text(g.label, annotation)};
}

QPointF centre_of(const ItemGeometry& g) {
    return QRectF(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2)).center();
}

// The item's shape, then its text, added on top of everything in the scene.
std::pair<QAbstractGraphicsShapeItem*, ItemText*> add_item(QGraphicsScene& scene,
                                                           const std::string& key,
                                                           const ItemGeometry& g,
                                                           const ItemLook& look) {
    const QRectF box(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2));
    const QBrush brush(to_qcolor(look.fill));
    QAbstractGraphicsShapeItem* shape = nullptr;
    if (g.item_type == SPACE) {
        shape = scene.addRect(box, outline(look.outline), brush);
    } else {
        shape = scene.addEllipse(box, outline(look.outline), brush);
        keep_painted(shape);
    }
    ItemText* text = add_item_text(scene);
    text->set_text(QString::fromStdString(look.text), box.center());

    const QString data_key = QString::fromStdString(key);
    shape->setData(ITEM_KEY_DATA, data_key);
    text->setData(ITEM_KEY_DATA, data_key);
    return {shape, text};
}

}  // namespace

ChartScene::ChartScene(QGraphicsScene& scene)
    : captions_(add_captions(scene, ChartView::standard)) {
    // Items are added in drawing order and never restacked, so a later item covers
    // an earlier one, the hovered item included.
    for (const auto& [key, g] : build_item_geometry()) {
        const ItemLook look = look_of(key, g, AnnotationMap(), std::nullopt);
        const auto [shape, text] = add_item(scene, key, g, look);
        elements_.push_back({shape, text, centre_of(g), look.fill, look.outline, look.text});
    }
}

ItemGeometryMap ChartScene::draw(const AnnotationMap& annotations,
                                 const std::optional<std::string>& hovered_key,
                                 const std::set<std::string>& changed_keys, ChartView view) {
    ItemGeometryMap geometry;
    const auto records = build_item_geometry(view);
    if (view != view_) {
        place(view, records);
    }
    for (std::size_t n = 0; n < records.size(); ++n) {
        const auto& [key, g] = records[n];
        geometry.emplace(key, g);
        Element& e = elements_[n];
        ItemLook look = look_of(key, g, annotations, hovered_key, changed_keys);
        if (!(look.fill == e.fill)) {
            e.shape->setBrush(QBrush(to_qcolor(look.fill)));
            e.fill = look.fill;
        }
        if (look.outline != e.outline) {
            e.shape->setPen(outline(look.outline));
            e.outline = look.outline;
        }
        if (look.text != e.shown_text) {
            e.text->set_text(QString::fromStdString(look.text), e.centre);
            e.shown_text = std::move(look.text);
        }
    }
    return geometry;
}

void ChartScene::place(ChartView view,
                       const std::vector<std::pair<std::string, ItemGeometry>>& records) {
    view_ = view;
    const auto& captions = chart_captions(view);
    for (std::size_t n = 0; n < captions_.size(); ++n) {
        show_caption(captions_[n], captions[n]);
    }
    for (std::size_t n = 0; n < records.size(); ++n) {
        const ItemGeometry& g = records[n].second;
        Element& e = elements_[n];
        const QRectF box(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2));
        if (g.item_type == SPACE) {
            static_cast<QGraphicsRectItem*>(e.shape)->setRect(box);
        } else {
            static_cast<QGraphicsEllipseItem*>(e.shape)->setRect(box);
        }
        e.centre = box.center();
        e.text->set_text(QString::fromStdString(e.shown_text), e.centre);
    }
}

ItemGeometryMap draw_chart(QGraphicsScene& scene, const AnnotationMap& annotations,
                           const std::optional<std::string>& hovered_key, ChartView view) {
    scene.clear();
    add_captions(scene, view);
    ItemGeometryMap geometry;
    for (const auto& [key, g] : build_item_geometry(view)) {
        geometry.emplace(key, g);
        add_item(scene, key, g, look_of(key, g, annotations, hovered_key));
    }
    return geometry;
}

CanvasView::CanvasView(QWidget* parent) : QGraphicsView(parent) {
    setScene(new QGraphicsScene(this));
    // 133 items that never move: a search index would cost more than it saves.
    scene()->setItemIndexMethod(QGraphicsScene::NoIndex);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTransform(QTransform());
    setBackgroundBrush(to_qcolor(CHART_BACKGROUND));
    setRenderHint(QPainter::Antialiasing);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setSceneRect(0, 0, viewport()->width(), viewport()->height());
    setFocusPolicy(Qt::StrongFocus);
    install_chart_accessibility();
}

void CanvasView::mousePressEvent(QMouseEvent* event) {
    // The base handler is left out on purpose: it would start selections or
    // drags on the scene items, and the chart has none.
    if (event->button() == Qt::LeftButton) {
        if (on_left_press) {
            on_left_press(event);
        }
    } else if (event->button() == Qt::RightButton) {
        if (on_right_press) {
            on_right_press(event);
        }
    }
    event->accept();
}

void CanvasView::mouseMoveEvent(QMouseEvent* event) {
    if (on_move) {
        on_move(event);
    }
    event->accept();
}

void CanvasView::leaveEvent(QEvent* event) {
    QGraphicsView::leaveEvent(event);
    if (on_leave) {
        on_leave();
    }
}

void CanvasView::keyPressEvent(QKeyEvent* event) {
    if (on_key && on_key(event)) {
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void CanvasView::focusInEvent(QFocusEvent* event) {
    QGraphicsView::focusInEvent(event);
    if (on_focus) {
        on_focus(true, event->reason());
    }
}

void CanvasView::focusOutEvent(QFocusEvent* event) {
    QGraphicsView::focusOutEvent(event);
    if (on_focus) {
        on_focus(false, event->reason());
    }
}

void CanvasView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    apply_scale();
}

void CanvasView::set_fits_chart(bool fits) {
    fits_chart_ = fits;
    apply_scale();
}

void CanvasView::apply_scale() {
    // Scene coordinates stay equal to viewport pixels wherever the chart fits; on a
    // smaller viewport the scene is scaled down to fit it, and still fills it.
    const double width = viewport()->width();
    const double height = viewport()->height();
    scale_ = fits_chart_ ? quorvel::chart_scale(width, height) : 1;
    setTransform(scale_ == 1 ? QTransform() : QTransform::fromScale(scale_, scale_));
    setSceneRect(0, 0, width / scale_, height / scale_);
}

QPointF CanvasView::to_scene(QPointF viewport_pos) const {
    return viewportTransform().inverted().map(viewport_pos);
}

QPointF CanvasView::to_viewport(QPointF scene_pos) const {
    return viewportTransform().map(scene_pos);
}

QWidget* create_tooltip_window(QWidget* parent, QLabel*& label) {
    auto* window =
        new QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    label = new QLabel(window);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    label->setFont(QFont("Arial", 9));
    label->setStyleSheet(
        "QLabel { background-color: rgb(255, 255, 224); color: black;"
        " border: 1px solid black; padding: 4px 6px; }");
    layout->addWidget(label);
    return window;
}

}  // namespace quorvel
