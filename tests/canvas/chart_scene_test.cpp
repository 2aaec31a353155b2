/*
 * Draws the chart into a graphics scene and checks what the scene then holds: five captions at the
 * bottom, followed by a shape and a text for each of 64 items, 133 elements in all. Shape and text
 * of an item carry its key as item data, which is how the tests find them again. draw_chart
 * replaces the contents of a scene, while ChartScene keeps its elements and changes them, and one
 * test holds the two against each other draw by draw. The rest covers the tooltip window and the
 * view, whose scene coordinates equal its pixels until it is told to fit the chart. Most expected
 * numbers and colours are written out here instead of being read from the program's tables.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "canvas/chart_scene.h"
#include "canvas/item_text.h"
#include "canvas/layout.h"
#include "records.h"

namespace quorvel {
namespace {

// The fill of an unmarked item, and of a broken tooth as well, so this colour alone does not tell
// the two apart.
const QColor GRAY85(217, 217, 217);
// Marks the outline of the hovered item; the other outlines are black.
const QColor GOLD(255, 215, 0);

// Builds a record with just its type and status set; the flags and the note keep the defaults of
// Annotation.
Annotation marked(const char* item_type, const char* status) {
    Annotation a;
    a.item_type = item_type;
    a.status = status;
    return a;
}

QRectF box_of(const ItemGeometry& g) {
    return QRectF(QPointF(g.x1, g.y1), QPointF(g.x2, g.y2));
}

// An item's text the simple way: a text item whose document holds the lines,
// without margin or wrapping, each centred in the width of the widest, the block
// centred on `centre`.
QGraphicsTextItem* add_reference_text(QGraphicsScene& scene, const QString& text, QPointF centre) {
    auto* item = new QGraphicsTextItem();
    item->setFont(ItemText::font());
    item->setDefaultTextColor(ItemText::color());
    QTextDocument* doc = item->document();
    // A text document has a margin by default, which would make the box larger than the text and
    // spoil the comparison of bounds.
    doc->setDocumentMargin(0);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::NoWrap);
    doc->setDefaultTextOption(option);
    item->setPlainText(text);
    // Centring needs a width to centre in. The ideal width depends on the font, the wrapping and
    // the text, so it can be taken only after all three are set.
    item->setTextWidth(doc->idealWidth());
    const QRectF box = item->boundingRect();
    // An item is placed by its top left corner, so half the size is taken off the centre.
    item->setPos(centre.x() - box.width() / 2, centre.y() - box.height() / 2);
    // The scene takes ownership here; the pointer returned is for looking and must not be deleted.
    scene.addItem(item);
    return item;
}

// The part of the scene in `area`, painted antialiased on white.
QImage painted(QGraphicsScene& scene, const QRectF& area) {
    // Grows the area outward to whole pixels. Source and target of the rendering then have the
    // same size, so the scene is painted one to one without scaling.
    const QRect pixels = area.toAlignedRect();
    QImage image(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    // A new image has undefined contents, and pixels the scene does not touch would differ at
    // random between two images.
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&painter, QRectF(QPointF(0, 0), pixels.size()), pixels);
    return image;
}

// Holds one scene and the means to find elements in it. The lookups go through the item data, so
// they work after any draw without remembering pointers from an earlier one.
class ChartSceneTest : public ::testing::Test {
  protected:
    // Bottom to top.
    std::vector<QGraphicsItem*> stack() const {
        const QList<QGraphicsItem*> items = scene.items(Qt::AscendingOrder);
        return {items.begin(), items.end()};
    }

    // The text of an item has the same key as its shape, so the key alone is not enough. Testing
    // the type as well picks the shape and makes the static cast valid; null means that no shape
    // has the key.
    QAbstractGraphicsShapeItem* shape_of(const std::string& key) const {
        for (QGraphicsItem* item : stack()) {
            if (item->data(ITEM_KEY_DATA).toString().toStdString() == key &&
                (item->type() == QGraphicsRectItem::Type ||
                 item->type() == QGraphicsEllipseItem::Type)) {
                return static_cast<QAbstractGraphicsShapeItem*>(item);
            }
        }
        return nullptr;
    }

    // The counterpart of shape_of for the text drawn on top of the shape, null if there is none
    // for the key.
    ItemText* text_of(const std::string& key) const {
        for (QGraphicsItem* item : stack()) {
            if (item->data(ITEM_KEY_DATA).toString().toStdString() == key &&
                item->type() == ItemText::Type) {
                return static_cast<ItemText*>(item);
            }
        }
        return nullptr;
    }

    // The place counted from the bottom, 0 being the lowest. An item that is not in the scene
    // gives the number of items, one past the last place.
    int stack_index(const QGraphicsItem* item) const {
        const auto items = stack();
        return static_cast<int>(std::find(items.begin(), items.end(), item) - items.begin());
    }

    QGraphicsScene scene;
};

TEST_F(ChartSceneTest, CaptionsThenEachShapeAndItsTextInDrawingOrder) {
    const ItemGeometryMap geometry = draw_chart(scene, {}, std::nullopt);
    const auto items = stack();
    // 5 captions and 2 elements for each of 64 items: 5 + 128 = 133.
    ASSERT_EQ(items.size(), 133u);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(items[n]->type(), QGraphicsSimpleTextItem::Type) << n;
    }

    const auto records = build_item_geometry();
    ASSERT_EQ(geometry.size(), records.size());
    for (std::size_t n = 0; n < records.size(); ++n) {
        const auto& [key, g] = records[n];
        ASSERT_EQ(geometry.count(key), 1u) << key;
        // Behind the five captions the elements come in pairs: record 0 has its shape at 5 and its
        // text at 6, record 63 at 131 and 132.
        QGraphicsItem* shape = items[5 + 2 * n];
        QGraphicsItem* text = items[6 + 2 * n];
        EXPECT_EQ(shape->data(ITEM_KEY_DATA).toString().toStdString(), key);
        EXPECT_EQ(text->data(ITEM_KEY_DATA).toString().toStdString(), key);

        if (g.item_type == "space") {
            ASSERT_EQ(shape->type(), QGraphicsRectItem::Type) << key;
            EXPECT_EQ(static_cast<QGraphicsRectItem*>(shape)->rect(), box_of(g)) << key;
        } else {
            ASSERT_EQ(shape->type(), QGraphicsEllipseItem::Type) << key;
            EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(shape)->rect(), box_of(g)) << key;
        }
        // The shapes stay at the origin and carry their place in the rectangle. That is why the
        // rectangle could be compared with the geometry in scene coordinates.
        EXPECT_EQ(shape->pos(), QPointF(0, 0)) << key;
        const auto* s = static_cast<QAbstractGraphicsShapeItem*>(shape);
        EXPECT_EQ(s->brush().color(), GRAY85) << key;
        EXPECT_EQ(s->pen().color(), QColor(0, 0, 0)) << key;
        EXPECT_EQ(s->pen().widthF(), 2.0) << key;

        ASSERT_EQ(text->type(), ItemText::Type) << key;
        // Nothing is marked in this chart, so the text is the bare label without a status line.
        EXPECT_EQ(static_cast<ItemText*>(text)->text().toStdString(), g.label);
        const QPointF centre = text->sceneBoundingRect().center();
        EXPECT_NEAR(centre.x(), box_of(g).center().x(), 1e-6) << key;
        EXPECT_NEAR(centre.y(), box_of(g).center().y(), 1e-6) << key;
    }
}

TEST_F(ChartSceneTest, CaptionTextsPlacesColoursAndFonts) {
    draw_chart(scene, {}, std::nullopt);
    // The captions are spelled out instead of being taken from the shared table, so a change to
    // the table does not pass unnoticed.
    const struct {
        const char* text;
        double x, y;
        QColor colour;
        int point_size;
        bool bold;
    } captions[] = {
        {"Left", 120, 430, QColor(255, 255, 255), 14, true},
        {"Right", 1120, 430, QColor(255, 255, 255), 14, true},
        {"Upper jaw", 80, 40, QColor(255, 255, 255), 16, true},
        {"Lower jaw", 80, 515, QColor(255, 255, 255), 16, true},
        {"Rectangles = gum spaces, Ovals = teeth", 80, 72, QColor(204, 204, 204), 10, false},
    };
    const auto items = stack();
    for (std::size_t n = 0; n < std::size(captions); ++n) {
        const auto& c = captions[n];
        ASSERT_EQ(items[n]->type(), QGraphicsSimpleTextItem::Type);
        const auto* item = static_cast<QGraphicsSimpleTextItem*>(items[n]);
        EXPECT_EQ(item->text(), QString(c.text));
        // The x of a caption is the left edge of its box and the y is its vertical middle, so
        // texts of different size line up on y.
        const QRectF r = item->sceneBoundingRect();
        EXPECT_NEAR(r.left(), c.x, 1e-6) << c.text;
        EXPECT_NEAR(r.center().y(), c.y, 1e-6) << c.text;
        EXPECT_EQ(item->brush().color(), c.colour) << c.text;
        EXPECT_EQ(item->font().family(), QString("Arial")) << c.text;
        EXPECT_EQ(item->font().pointSize(), c.point_size) << c.text;
        EXPECT_EQ(item->font().bold(), c.bold) << c.text;
    }
}

// The positions stay as they are in the standard view and the two words trade places; the other
// three captions keep both text and place.
TEST_F(ChartSceneTest, TheDentistsViewSwapsOnlyTheSideCaptions) {
    draw_chart(scene, {}, std::nullopt, ChartView::dentist);
    const struct {
        const char* text;
        double x, y;
    } captions[] = {
        {"Right", 120, 430},
        {"Left", 1120, 430},
        {"Upper jaw", 80, 40},
        {"Lower jaw", 80, 515},
        {"Rectangles = gum spaces, Ovals = teeth", 80, 72},
    };
    const auto items = stack();
    for (std::size_t n = 0; n < std::size(captions); ++n) {
        const auto& c = captions[n];
        ASSERT_EQ(items[n]->type(), QGraphicsSimpleTextItem::Type);
        const auto* item = static_cast<QGraphicsSimpleTextItem*>(items[n]);
        EXPECT_EQ(item->text(), QString(c.text));
        EXPECT_NEAR(item->sceneBoundingRect().left(), c.x, 1e-6) << c.text;
        EXPECT_NEAR(item->sceneBoundingRect().center().y(), c.y, 1e-6) << c.text;
    }
    // Lower tooth 1 at the left end, drawn and placed where the geometry has it.
    const QRectF box = static_cast<QGraphicsEllipseItem*>(shape_of("lower_tooth_1"))->rect();
    // The expected centre is written with two decimals, so the tolerance is half a unit of the
    // last one.
    EXPECT_NEAR(box.center().x(), 150.15, 0.005);
    EXPECT_NEAR(text_of("lower_tooth_1")->sceneBoundingRect().center().x(), 150.15, 0.005);
}

TEST_F(ChartSceneTest, MarkedItemsGetStatusFillAndCentredUnwrappedText) {
    AnnotationMap annotations;
    annotations.put("upper_space_5", marked("space", "tooth"));
    Annotation nye = marked("tooth", "not_yet_erupted");
    // All four flags together give the longest marker line, W/F/C/PoS, which has to reach past the
    // edge of the oval.
    nye.wobbly = nye.filled = nye.cavity = nye.painful = true;
    annotations.put("lower_tooth_7", nye);
    Annotation u3 = marked("tooth", "permanent");
    u3.filled = u3.cavity = true;
    annotations.put("upper_tooth_3", u3);
    annotations.put("lower_space_2", marked("space", "empty"));
    annotations.put("upper_tooth_8", marked("tooth", "broken"));
    const ItemGeometryMap geometry = draw_chart(scene, annotations, std::nullopt);

    // A text is the label, then on a second line the code of the status, then a plus and the flags
    // joined by slashes: U3, permanent, filled and with a cavity, reads P + F/C. U9 is not marked
    // and has a single line.
    const struct {
        const char* key;
        QColor fill;
        const char* text;
    } cases[] = {
        {"upper_space_5", QColor(224, 255, 255), "UG5\nT"},
        {"lower_tooth_7", QColor(255, 246, 143), "L7\nNYE + W/F/C/PoS"},
        {"upper_tooth_3", QColor(255, 255, 255), "U3\nP + F/C"},
        {"lower_space_2", QColor(255, 99, 71), "LG2\nE"},
        {"upper_tooth_8", GRAY85, "U8\nB"},
        {"upper_tooth_9", GRAY85, "U9"},
    };
    for (const auto& c : cases) {
        const auto* shape = shape_of(c.key);
        ASSERT_NE(shape, nullptr) << c.key;
        EXPECT_EQ(shape->brush().color(), c.fill) << c.key;
        // A brush can hold the right colour and still paint nothing if its style is not solid, so
        // the style is checked too.
        EXPECT_EQ(shape->brush().style(), Qt::SolidPattern) << c.key;

        auto* text = text_of(c.key);
        ASSERT_NE(text, nullptr) << c.key;
        EXPECT_EQ(text->text(), QString(c.text)) << c.key;
        EXPECT_EQ(ItemText::color(), QColor(0, 0, 0)) << c.key;
        EXPECT_EQ(ItemText::font().family(), QString("Arial")) << c.key;
        EXPECT_EQ(ItemText::font().pointSize(), 9) << c.key;
        EXPECT_TRUE(ItemText::font().bold()) << c.key;

        // Drawn exactly as a text document of its lines would be: one block per
        // line, never wrapped, each centred on the block.
        QGraphicsScene reference_scene;
        const QGraphicsTextItem* reference =
            add_reference_text(reference_scene, c.text, box_of(geometry.at(c.key)).center());
        const QTextDocument* doc = reference->document();
        // One block for each line, so a text with one line break has two blocks and U9 has one.
        EXPECT_EQ(doc->blockCount(), QString(c.text).count('\n') + 1) << c.key;
        const double block_mid = reference->boundingRect().center().x();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            ASSERT_EQ(b.layout()->lineCount(), 1)
                << c.key << " wrapped: " << b.text().toStdString();
            const QRectF line = b.layout()->lineAt(0).naturalTextRect();
            EXPECT_NEAR(line.center().x(), block_mid, 0.5) << c.key;
        }
        // The item's own text rectangle must agree exactly with the bounds of the reference,
        // without a tolerance. Both were centred on the same point, so size and place are tested
        // together.
        EXPECT_EQ(text->mapRectToScene(text->text_rect()), reference->sceneBoundingRect()) << c.key;
        // Painted alone, pixel for pixel as the document paints within its
        // bounds (where it stops, a glyph's overhang goes on: nothing is clipped).
        QGraphicsScene alone;
        // The text is built again in an empty scene, because in the chart it lies on a coloured
        // shape whose pixels would differ from the white behind the reference.
        auto* copy = new ItemText();
        copy->set_text(text->text(), box_of(geometry.at(c.key)).center());
        alone.addItem(copy);
        const QRectF bounds = reference->sceneBoundingRect();
        // Rounding inward keeps whole pixels inside the bounds: edges at 10.3 and 50.7 become 11
        // and 50. Pixels beyond them are left out because the document cuts its glyphs there and
        // the item does not.
        const QRectF inside(QPointF(std::ceil(bounds.left()), std::ceil(bounds.top())),
                            QPointF(std::floor(bounds.right()), std::floor(bounds.bottom())));
        EXPECT_TRUE(painted(alone, inside) == painted(reference_scene, inside)) << c.key;
        const QPointF centre = text->sceneBoundingRect().center();
        const QRectF box = box_of(geometry.at(c.key));
        EXPECT_NEAR(centre.x(), box.center().x(), 1e-6) << c.key;
        EXPECT_NEAR(centre.y(), box.center().y(), 1e-6) << c.key;
    }
    // The long marker line is wider than its tooth and left to overhang it.
    EXPECT_GT(text_of("lower_tooth_7")->sceneBoundingRect().width(),
              box_of(geometry.at("lower_tooth_7")).width());
}

TEST_F(ChartSceneTest, HoveredItemOutlinedGoldInPlace) {
    draw_chart(scene, {}, std::string("upper_space_16"));
    // A second redraw replaces everything, the old highlight included.
    draw_chart(scene, {}, std::string("upper_tooth_1"));
    // Still 133 after two draws into the same scene, so the second one removed the elements of the
    // first instead of adding to them.
    ASSERT_EQ(scene.items().size(), 133);

    std::vector<std::string> gold;
    for (QGraphicsItem* item : stack()) {
        if (item->type() == QGraphicsRectItem::Type || item->type() == QGraphicsEllipseItem::Type) {
            const auto* s = static_cast<QAbstractGraphicsShapeItem*>(item);
            // Sorts the shapes by the colour of their outline. The width has to go with the
            // colour, 4 for gold and 2 for black, so a shape with half of the highlight fails
            // either way.
            if (s->pen().color() == GOLD) {
                EXPECT_EQ(s->pen().widthF(), 4.0);
                gold.push_back(item->data(ITEM_KEY_DATA).toString().toStdString());
            } else {
                EXPECT_EQ(s->pen().color(), QColor(0, 0, 0));
                EXPECT_EQ(s->pen().widthF(), 2.0);
            }
        }
    }
    // Exactly one key is expected, so a highlight left behind on upper_space_16 would fail here.
    EXPECT_EQ(gold, std::vector<std::string>{"upper_tooth_1"});

    // Not raised: the shapes drawn after it still cover its outline.
    const auto* hovered = shape_of("upper_tooth_1");
    const auto* space_1 = shape_of("upper_space_1");
    const auto* tooth_2 = shape_of("upper_tooth_2");
    // The lookups give null for a missing shape, and the z value is read through these pointers
    // below.
    ASSERT_TRUE(hovered && space_1 && tooth_2);
    EXPECT_LT(stack_index(hovered), stack_index(space_1));
    EXPECT_LT(stack_index(space_1), stack_index(tooth_2));
    // With equal z values the order of insertion decides what covers what, so the highlighted
    // shape keeps its place in the stack.
    EXPECT_EQ(hovered->zValue(), space_1->zValue());
    // The hovered tooth is the first item drawn, directly above the five captions at 0 to 4.
    EXPECT_EQ(stack_index(hovered), 5);
}

TEST_F(ChartSceneTest, NoHighlightWithoutAMatchingKey) {
    // Nothing hovered, and a key that looks valid but names no item because an arch ends at 16.
    // Both have to leave all outlines at the normal width.
    for (const std::optional<std::string>& hovered :
         {std::optional<std::string>(), std::optional<std::string>("upper_tooth_17")}) {
        draw_chart(scene, {}, hovered);
        for (QGraphicsItem* item : stack()) {
            if (item->type() == QGraphicsRectItem::Type ||
                item->type() == QGraphicsEllipseItem::Type) {
                EXPECT_EQ(static_cast<QAbstractGraphicsShapeItem*>(item)->pen().widthF(), 2.0);
            }
        }
    }
}

// Everything a scene element shows, in stacking order, as text: two scenes that
// read the same here look the same.
std::vector<std::string> element_looks(QGraphicsScene& scene) {
    std::vector<std::string> out;
    const auto rect_text = [](const QRectF& r) {
        return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    for (QGraphicsItem* item : scene.items(Qt::AscendingOrder)) {
        // These parts exist for any element: its type, the key (empty for a caption), its box in
        // scene coordinates and its z value.
        QString look = QString::number(item->type()) + " " + item->data(ITEM_KEY_DATA).toString() +
                       " " + rect_text(item->sceneBoundingRect()) +
                       QString(" z%1").arg(item->zValue());
        // Captions are shape items too, so their text colour is recorded here as the fill, and the
        // branch below adds their text and font.
        if (auto* shape = dynamic_cast<QAbstractGraphicsShapeItem*>(item)) {
            look += " pen " + shape->pen().color().name() + QString::number(shape->pen().widthF()) +
                    " fill " + shape->brush().color().name();
        }
        if (item->type() == ItemText::Type) {
            look += " text " + static_cast<ItemText*>(item)->text();
        }
        if (auto* caption = dynamic_cast<QGraphicsSimpleTextItem*>(item)) {
            look += " caption " + caption->text() + " " + caption->font().toString();
        }
        out.push_back(look.toStdString());
    }
    return out;
}

// Takes the picture from the viewport rather than from the scene, so the background and the
// transform of the view are part of what is compared. The view need not be on the screen for this.
QImage painted(CanvasView& view) {
    QImage image(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    view.viewport()->render(&image);
    return image;
}

// The scene kept for the window's lifetime and changed in place must, after every
// draw, hold the same 133 elements and look exactly like a scene drawn afresh.
TEST(ChartSceneInPlace, EveryDrawLooksLikeAFreshDrawingWithTheSameElements) {
    using test_support::space;
    using test_support::tooth;
    // One view keeps its elements through all draws, the other has its scene rebuilt each time and
    // serves as the model.
    CanvasView kept;
    CanvasView fresh;
    for (CanvasView* view : {&kept, &fresh}) {
        // Both views need the same size, since images of different size are never equal.
        view->resize(1280, 960);
    }
    ChartScene chart(*kept.scene());
    // Taken before the first draw: the elements exist as soon as the ChartScene is built. The list
    // of pointers is the standard for all later draws.
    const QList<QGraphicsItem*> elements = kept.scene()->items(Qt::AscendingOrder);
    ASSERT_EQ(elements.size(), 133);

    const AnnotationMap marked = test_support::make_map({
        {"upper_tooth_1", tooth("permanent", std::array<bool, 4>{true, false, true, false})},
        {"upper_space_1", space("tooth")},
        {"upper_tooth_2",
         tooth("not_yet_erupted", std::array<bool, 4>{true, true, true, true}, "note")},
        {"lower_space_16", space("empty")},
        {"lower_tooth_8", tooth("milk")},
    });
    // Compared with the first map, this one takes flags away (upper tooth 1), changes a status
    // (upper teeth 2 and lower tooth 8), drops two gum spaces and adds one. Anything not reset
    // from the draw before would stay visible.
    const AnnotationMap changed = test_support::make_map({
        {"upper_tooth_1", tooth("permanent")},
        {"upper_tooth_2", tooth("wisdom", std::array<bool, 4>{false, true, false, false})},
        {"lower_tooth_8", tooth("someday")},  // not a status of the program
        {"lower_space_9", space("fulfilled")},
    });
    // The order of the draws matters, as each starts from what the last one left. The steps change
    // the hovered item alone, the map alone, and then the view, and they hover a key that matches
    // nothing. A null map stands for an empty chart.
    const struct {
        const AnnotationMap* map;
        std::optional<std::string> hovered;
        ChartView view = ChartView::standard;
    } draws[] = {
        {&marked, std::nullopt},
        {&marked, std::string("upper_tooth_1")},
        {&marked, std::string("upper_space_1")},
        {&changed, std::string("upper_space_1")},
        {&changed, std::string("no_such_item")},
        {&marked, std::string("lower_space_16")},
        // Into the dentist's view and back: items and side captions move, texts
        // and looks go with them.
        {&marked, std::string("lower_space_16"), ChartView::dentist},
        {&changed, std::string("lower_tooth_8"), ChartView::dentist},
        {&marked, std::nullopt, ChartView::dentist},
        {&changed, std::nullopt},
        {nullptr, std::nullopt, ChartView::dentist},
        {nullptr, std::string("lower_tooth_8")},
    };
    const AnnotationMap none;
    for (std::size_t n = 0; n < std::size(draws); ++n) {
        SCOPED_TRACE(n);
        const AnnotationMap& map = draws[n].map ? *draws[n].map : none;
        const ItemGeometryMap geometry = chart.draw(map, draws[n].hovered, {}, draws[n].view);
        // The model is drawn from nothing with the same map, hovered key and view, so it cannot
        // carry anything over from an earlier step.
        const ItemGeometryMap expected =
            draw_chart(*fresh.scene(), map, draws[n].hovered, draws[n].view);
        // With equal sizes, finding each expected key below proves that the two maps have the same
        // keys.
        ASSERT_EQ(geometry.size(), expected.size());
        for (const auto& [key, g] : expected) {
            const ItemGeometry& got = geometry.at(key);
            EXPECT_TRUE(got.x1 == g.x1 && got.y1 == g.y1 && got.x2 == g.x2 && got.y2 == g.y2 &&
                        got.item_type == g.item_type && got.label == g.label)
                << key;
        }
        // Compares pointers, not looks: the same objects in the same stacking order. An element
        // that was deleted and made again would fail even if it looked right.
        EXPECT_EQ(kept.scene()->items(Qt::AscendingOrder), elements);
        // The text form names the element that differs, which a comparison of images cannot do.
        // The images in turn catch differences that the text form does not describe.
        EXPECT_EQ(element_looks(*kept.scene()), element_looks(*fresh.scene()));
        EXPECT_TRUE(painted(kept) == painted(fresh));
    }
    // The images compared are the chart's: the last draw left upper tooth 1 unmarked.
    const Point c = item_center(*parse_item_key("upper_tooth_1"));
    // Guards against two pictures that agree because both are blank. The point lies 20 pixels
    // below the centre of the tooth, clear of its label, and scene coordinates can be used as
    // pixels because this view is not scaled.
    EXPECT_EQ(painted(kept).pixelColor(int(c.x), int(c.y) + 20), GRAY85);
}

// The window belongs to its parent and the label to the window, so deleting the parent has to take
// both along. The parent is on the heap so that the test can delete it while the guarded pointer
// watches.
TEST(TooltipWindow, FramelessOnTopChildHoldingOneStyledLabel) {
    auto* parent = new QWidget;
    QLabel* label = nullptr;
    // The label comes back through the second argument, and the QPointer turns null by itself when
    // the window is destroyed.
    QPointer<QWidget> tip = create_tooltip_window(parent, label);
    ASSERT_TRUE(tip);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(tip->parentWidget(), parent);
    EXPECT_EQ(tip->windowType(), Qt::ToolTip);
    EXPECT_TRUE(tip->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(tip->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Showing the tooltip must not take the focus away from the window being used.
    EXPECT_TRUE(tip->testAttribute(Qt::WA_ShowWithoutActivating));

    EXPECT_EQ(label->parentWidget(), tip.data());
    EXPECT_EQ(tip->findChildren<QLabel*>().size(), 1);
    ASSERT_NE(tip->layout(), nullptr);
    EXPECT_EQ(tip->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_TRUE(label->alignment().testFlag(Qt::AlignLeft));
    EXPECT_EQ(label->font().family(), QString("Arial"));
    EXPECT_EQ(label->font().pointSize(), 9);
    EXPECT_FALSE(label->font().bold());

    label->setText("UG2\nStatus: Unmarked\nGum space above permanent tooth 17");
    tip->move(114, 214);
    tip->show();
    // Lets the window system and the layout do their part before the position and the size of the
    // label are read.
    QApplication::processEvents();
    EXPECT_EQ(tip->pos(), QPoint(114, 214));
    EXPECT_TRUE(tip->isVisible());

    // 1-pixel border, then 4 / 6 pixels of padding around the text.
    EXPECT_EQ(label->contentsRect(), label->rect().adjusted(7, 5, -7, -5));
    const QImage image = label->grab().toImage();
    // On a screen with a higher pixel ratio the grabbed image is larger than the label. Positions
    // are scaled to match, so (3, 3) is read at (6, 6) when the ratio is 2.
    const double dpr = image.devicePixelRatio();
    const auto pixel = [&](int x, int y) {
        // The mask removes the alpha byte, which leaves a plain RRGGBB value to compare with.
        return QColor(image.pixel(int(x * dpr), int(y * dpr))).rgb() & 0xFFFFFF;
    };
    // The corner and the middle of the right edge lie on the border.
    EXPECT_EQ(pixel(0, 0), 0x000000u);
    EXPECT_EQ(pixel(label->width() - 1, label->height() / 2), 0x000000u);
    // Point (3, 3) is inside the 1-pixel border but before the text, which starts at 7 across and
    // 5 down, so it shows the bare background. The same holds for the point near the opposite
    // corner.
    EXPECT_EQ(pixel(3, 3), 0xFFFFE0u);
    EXPECT_EQ(pixel(label->width() - 4, label->height() - 3), 0xFFFFE0u);

    // Deletes the window as a child of the parent; the guarded pointer must then read null.
    delete parent;
    EXPECT_TRUE(tip.isNull());
}

// Shows a real view with an unmarked chart in it. Its tests rely on the size of 900 x 700, in the
// expected rectangles as well as in the points near the far corner.
class CanvasViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Narrower than the chart, so a view that could scroll would show it.
        view.resize(900, 700);
        view.show();
        // The view has to be on the screen before its viewport has its final size and receives
        // mouse events as it would in use.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        draw_chart(*view.scene(), {}, std::nullopt);
    }

    CanvasView view;
};

TEST_F(CanvasViewTest, ConfiguredAsAPlainPixelCanvas) {
    EXPECT_EQ(view.frameShape(), QFrame::NoFrame);
    EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view.alignment(), Qt::AlignLeft | Qt::AlignTop);
    EXPECT_TRUE(view.transform().isIdentity());
    EXPECT_TRUE(view.hasMouseTracking());
    EXPECT_TRUE(view.viewport()->hasMouseTracking());
    // 51 of 255 is 20 percent, the dark gray behind the chart.
    EXPECT_EQ(view.backgroundBrush().color(), QColor(51, 51, 51));
    EXPECT_EQ(view.viewport()->size(), QSize(900, 700));
    // The scene rectangle is the viewport's own size from the origin, so one scene unit is one
    // pixel and a mouse position can be used as a scene position.
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 900, 700));

    // The rectangle has to follow the size of the view. Were it to stay at 900 x 700, scene and
    // viewport would no longer match.
    view.resize(1300, 950);
    QApplication::processEvents();
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 1300, 950));
}

TEST_F(CanvasViewTest, FittingTheChartScalesTheSceneOnlyWhereTheChartDoesNotFit) {
    view.set_fits_chart(true);
    // The smaller of the two ratios decides, so that the whole chart fits; here that is the one of
    // the widths. The same factor goes to both axes and the chart keeps its proportions.
    const double scale = 900.0 / CHART_EXTENT_W;  // 900 x 700: the width is shorter
    EXPECT_EQ(view.chart_scale(), scale);
    EXPECT_EQ(view.transform(), QTransform::fromScale(scale, scale));
    EXPECT_NEAR(view.sceneRect().width(), CHART_EXTENT_W, 1e-9);
    // The width is just filled by the chart, while the height covers all 700 pixels in scene
    // units, so the scene rectangle reaches below the chart.
    EXPECT_NEAR(view.sceneRect().height(), 700 / scale, 1e-9);
    // At whole pixels the view's own to_scene must give exactly what Qt's mapToScene gives.
    for (const QPoint p : {QPoint(0, 0), QPoint(150, 225), QPoint(899, 699)}) {
        EXPECT_EQ(view.mapToScene(p), view.to_scene(p));
    }
    // Mouse events can have fractional positions, which mapToScene does not take. to_scene divides
    // by the scale without rounding, and to_viewport has to lead back to the start.
    for (const QPointF p : {QPointF(0, 0), QPointF(150.5, 225.25), QPointF(899, 699)}) {
        const QPointF scene = view.to_scene(p);
        EXPECT_NEAR(scene.x(), p.x() / scale, 1e-9);
        EXPECT_NEAR(scene.y(), p.y() / scale, 1e-9);
        EXPECT_NEAR(view.to_viewport(scene).x(), p.x(), 1e-9);
    }

    // With room for the whole chart the scale stops at exactly 1; the chart is not enlarged to
    // fill the window.
    view.resize(1300, 950);
    QApplication::processEvents();
    EXPECT_EQ(view.chart_scale(), 1.0);
    EXPECT_TRUE(view.transform().isIdentity());
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 1300, 950));
    EXPECT_EQ(view.to_scene(QPointF(150.5, 225.25)), QPointF(150.5, 225.25));
}

TEST_F(CanvasViewTest, PressesReachTheirCallbacksAtScenePositions) {
    std::vector<QPointF> left, right;
    // The handlers note the event's position in the viewport. Without scaling it is the scene
    // position too, as the comparison with mapToScene below confirms.
    view.on_left_press = [&](QMouseEvent* e) { left.push_back(e->position()); };
    view.on_right_press = [&](QMouseEvent* e) { right.push_back(e->position()); };

    // A point on an item, one at the near corner, the last pixel of the 900 x 700 view and one
    // between the arches.
    const QPoint points[] = {{150, 225}, {1, 1}, {899, 699}, {620, 430}};
    for (const QPoint& p : points) {
        // Each press is released before the next one, so that it arrives as a press of its own
        // with no other button held.
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, p);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, p);
        QTest::mousePress(view.viewport(), Qt::RightButton, {}, p);
        QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, p);
    }
    // Equal counts show that neither button reached the other's handler and that no press was
    // reported twice.
    ASSERT_EQ(left.size(), std::size(points));
    ASSERT_EQ(right.size(), std::size(points));
    for (std::size_t n = 0; n < std::size(points); ++n) {
        EXPECT_EQ(left[n], QPointF(points[n]));
        EXPECT_EQ(right[n], QPointF(points[n]));
        EXPECT_EQ(view.mapToScene(points[n]), QPointF(points[n]));
    }
    // Presses neither select nor scroll.
    EXPECT_TRUE(view.scene()->selectedItems().isEmpty());
    // The origin of the viewport still shows the origin of the scene, although the chart is wider
    // than the view and some presses were at its edge.
    EXPECT_EQ(view.mapToScene(QPoint(0, 0)), QPointF(0, 0));
}

// No handler is set in this test, so the left and right presses have nothing to call and must
// simply pass, as must the middle button. The mapping of the origin shows that the view did not
// move.
TEST_F(CanvasViewTest, PressesWithoutCallbacksAreIgnored) {
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mousePress(view.viewport(), Qt::RightButton, {}, QPoint(10, 10));
    QTest::mousePress(view.viewport(), Qt::MiddleButton, {}, QPoint(10, 10));
    EXPECT_EQ(view.mapToScene(QPoint(0, 0)), QPointF(0, 0));
}

TEST_F(CanvasViewTest, MotionAndLeavingReachTheirCallbacks) {
    std::vector<QPointF> moves;
    int leaves = 0;
    view.on_move = [&](QMouseEvent* e) { moves.push_back(e->position()); };
    view.on_leave = [&] { ++leaves; };

    // The event is made by hand and sent straight to the viewport, so the result does not depend
    // on where the real pointer is.
    QMouseEvent move(QEvent::MouseMove, QPointF(184, 212),
                     view.viewport()->mapToGlobal(QPointF(184, 212)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    // sendEvent returns after the event has been handled, so the result can be checked at once
    // without running the event loop.
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], QPointF(184, 212));

    QEvent leave(QEvent::Leave);
    // Leaving is sent to the view itself, whereas the motion went to its viewport, so this covers
    // a different receiver.
    QApplication::sendEvent(&view, &leave);
    EXPECT_EQ(leaves, 1);
}

}  // namespace
}  // namespace quorvel
