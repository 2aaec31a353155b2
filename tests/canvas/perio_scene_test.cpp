/*
 * Drives the on-screen periodontal chart through a real QGraphicsScene and inspects the items it
 * leaves there: text, colours, fonts, visibility and paths. The usual course is to show an exam,
 * change it, then pass it again with the keys of the changed values, and the drawn items must
 * follow without being replaced. Cursor, read-only state and unsaved marks are set separately and
 * lie over the same cells. Expected positions are taken from the layout functions, so these tests
 * follow the layout when it moves.
 */
#include <gtest/gtest.h>

#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QImage>
#include <QPen>
#include <string>
#include <vector>

#include "canvas/chart_look.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "model/perio.h"
#include "model/perio_entry.h"

namespace quorvel {
namespace {

using perio::Field;
using perio::Site;
using perio::ValueKey;

// Each separate stretch of a path begins with a move-to element, so counting those gives the
// number of unbroken stretches, and 0 for an empty path.
int subpaths(const QPainterPath& path) {
    int moves = 0;
    for (int i = 0; i < path.elementCount(); ++i) {
        moves += path.elementAt(i).isMoveTo() ? 1 : 0;
    }
    return moves;
}

// Whether a line of the path starts inside the rectangle.
bool starts_in(const QPainterPath& path, const QRectF& rect) {
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        // Only the start of a stretch counts, so a line that merely passes through the rectangle
        // is not a match. Points on the rectangle's edge count as inside.
        if (e.isMoveTo() && rect.contains(QPointF(e.x, e.y))) {
            return true;
        }
    }
    return false;
}

// The reference points into the exam, so the tests can change a value and then have the same exam
// redrawn.
perio::SiteValues& site_of(perio::Exam& exam, int fdi, Site site) {
    return exam.tooth(fdi).sites[static_cast<std::size_t>(perio::site_index(site))];
}

// 16 with a shallow, a deep and a very deep site; 18 missing with values left
// over from before; 26 an implant; 36 loose with a furcation.
perio::Exam fixture_exam() {
    perio::Exam exam;
    exam.taken_at = "2024-05-06 14:30:00";
    // A depth without a margin: the attachment level cannot be worked out and its cell must stay
    // empty.
    site_of(exam, 16, Site::DB) = {4, std::nullopt, true, false, false};
    site_of(exam, 16, Site::B) = {6, 2, false, true, true};
    site_of(exam, 16, Site::MB) = {3, -1, false, false, false};
    site_of(exam, 15, Site::DB) = {2, 1, false, false, false};
    exam.tooth(18).missing = true;
    site_of(exam, 18, Site::B) = {5, 1, true, false, false};
    exam.tooth(26).implant = true;
    exam.tooth(36).mobility = 2;
    // Furcation grades are stored by entrance, so the enum value serves as the index; B is drawn
    // on the facial side and L on the oral side.
    exam.tooth(36).furcation[static_cast<std::size_t>(perio::Entrance::B)] = 2;
    exam.tooth(36).furcation[static_cast<std::size_t>(perio::Entrance::L)] = 1;
    return exam;
}

// Every test gets a fresh scene, drawing and exam, so a test may change the exam freely.
class PerioSceneTest : public ::testing::Test {
  protected:
    std::string text(int fdi, Site site, PerioLine line) const {
        return drawing.value_item(fdi, site, line).text().toStdString();
    }

    QGraphicsScene scene;
    // Has to stay below scene: members are built in order of declaration and destroyed in reverse,
    // so the scene exists for as long as the drawing refers to it.
    PerioScene drawing{scene};
    perio::Exam exam = fixture_exam();
};

// The cases cover the three looks of a depth: 3 mm is plain, 4 mm is bold in the deep colour, and
// 6 mm is bold in the very deep colour with a filled cell. CAL is depth plus margin, so 6 and 2
// give 8, while 3 and -1 give 2.
TEST_F(PerioSceneTest, ShowsEachSitesNumbersWithItsDepthSetApart) {
    drawing.show(exam);
    const struct {
        int fdi;
        Site site;
        const char *pd, *rec, *cal;
        Rgb colour;
        bool bold, filled;
    } cases[] = {
        // No margin recorded: no attachment level either.
        {16, Site::DB, "4", "", "", PERIO_DEEP_COLOR, true, false},
        {16, Site::B, "6", "2", "8", PERIO_VERY_DEEP_COLOR, true, true},
        {16, Site::MB, "3", "-1", "2", PERIO_TEXT_COLOR, false, false},
        {16, Site::L, "", "", "", PERIO_TEXT_COLOR, false, false},
        // A missing tooth's cells stay empty whatever it holds.
        {18, Site::B, "", "", "", PERIO_TEXT_COLOR, false, false},
    };
    for (const auto& c : cases) {
        const std::string at =
            std::to_string(c.fdi) + " " + std::to_string(perio::site_index(c.site));
        EXPECT_EQ(text(c.fdi, c.site, PerioLine::pd), c.pd) << at;
        EXPECT_EQ(text(c.fdi, c.site, PerioLine::rec), c.rec) << at;
        EXPECT_EQ(text(c.fdi, c.site, PerioLine::cal), c.cal) << at;
        const QGraphicsSimpleTextItem& pd = drawing.value_item(c.fdi, c.site, PerioLine::pd);
        EXPECT_EQ(pd.brush().color(), qcolor(c.colour)) << at;
        EXPECT_EQ(pd.font().bold(), c.bold) << at;
        // The fill is kept as a hidden item when it does not apply, so its visibility is what is
        // tested, not its existence.
        EXPECT_EQ(drawing.value_fill(c.fdi, c.site).isVisible(), c.filled) << at;
        // The text stands in its cell.
        EXPECT_TRUE(qrect(perio_cell(c.fdi, c.site, PerioLine::pd))
                        .contains(pd.sceneBoundingRect().center()))
            << at;
    }
}

TEST_F(PerioSceneTest, MarksMissingTeethImplantsAndGrades) {
    drawing.show(exam);
    EXPECT_TRUE(drawing.missing_cross(18).isVisible());
    EXPECT_TRUE(drawing.missing_fill(18).isVisible());
    EXPECT_EQ(drawing.code_item(18).brush().color(), qcolor(PERIO_MISSING_TEXT));
    // The neighbour of the missing tooth must stay unmarked, which catches marks put on the wrong
    // tooth.
    EXPECT_FALSE(drawing.missing_cross(17).isVisible());
    EXPECT_FALSE(drawing.missing_fill(17).isVisible());
    // The cross spans the tooth's column over both rows.
    EXPECT_EQ(drawing.missing_cross(18).path().boundingRect().toRect(),
              qrect(perio_tooth_column(18)).toRect());

    const struct {
        int fdi;
        const char *grades, *facial, *oral;
    } cases[] = {
        {26, "IMP", "", ""},
        {36, "Mob 2", "B2", "L1"},
        {16, "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drawing.grade_item(c.fdi).text().toStdString(), c.grades) << c.fdi;
        // The flag chooses the side: true for the furcation text on the facial side, false for the
        // oral side.
        EXPECT_EQ(drawing.furcation_item(c.fdi, true).text().toStdString(), c.facial) << c.fdi;
        EXPECT_EQ(drawing.furcation_item(c.fdi, false).text().toStdString(), c.oral) << c.fdi;
        EXPECT_TRUE(qrect(perio_tooth_band(c.fdi))
                        .contains(drawing.code_item(c.fdi).sceneBoundingRect().center()));
    }
}

// A picture of a mouth, not text: a right-to-left view still has 18 at the left.
TEST_F(PerioSceneTest, RightToLeftViewDoesNotMirrorTheMouth) {
    drawing.show(exam);
    QGraphicsView view(&scene);
    view.setLayoutDirection(Qt::RightToLeft);
    view.setFrameShape(QFrame::NoFrame);
    // The view is as large as the chart and has no frame, so the end teeth at both sides fit in
    // the picture.
    view.resize(static_cast<int>(PERIO_CHART_W), static_cast<int>(PERIO_CHART_H));
    view.show();
    QImage image(view.viewport()->size(), QImage::Format_RGB32);
    view.viewport()->render(&image);
    // An empty spot of each end tooth's band: 18 is missing, 28 is not.
    const auto spot = [&](int fdi) {
        // 8 units in from the left and 4 up from the bottom of the band, a place free of text, so
        // the pixel shows the background alone. The point is mapped through the view, as the view
        // may have shifted the scene.
        const PerioRect band = perio_tooth_band(fdi);
        return image.pixelColor(view.mapFromScene(QPointF(band.x + 8, band.y + band.h - 4)));
    };
    EXPECT_EQ(spot(18), qcolor(PERIO_MISSING_FILL));
    EXPECT_EQ(spot(28), qcolor(PERIO_BACKGROUND));
    // The colours alone would not reveal a mirrored view, because the mapping would follow the
    // mirroring; this compares the actual left-to-right order.
    EXPECT_LT(view.mapFromScene(QPointF(perio_site_x(18, Site::DB), 0)).x(),
              view.mapFromScene(QPointF(perio_site_x(28, Site::DB), 0)).x());
}

TEST_F(PerioSceneTest, ToothCodesFollowTheNumbering) {
    const struct {
        ToothNumbering numbering;
        const char *upper_right_first_molar, *lower_left_third_molar;
    } cases[] = {
        {ToothNumbering::fdi, "16", "38"},
        {ToothNumbering::universal, "3", "17"},
        {ToothNumbering::palmer, "UR6", "LL8"},
    };
    drawing.show(exam);
    for (const auto& c : cases) {
        // The exam is not shown again, so the codes must change at once from this call.
        drawing.set_numbering(c.numbering);
        EXPECT_EQ(drawing.code_item(16).text().toStdString(), c.upper_right_first_molar);
        EXPECT_EQ(drawing.code_item(38).text().toStdString(), c.lower_left_third_molar);
    }
}

TEST_F(PerioSceneTest, UpdatesChangeTheDrawnItemsInPlace) {
    drawing.show(exam);
    // Kept to compare at the end: the same pointers in the same stacking order mean that no update
    // rebuilt an item.
    const QList<QGraphicsItem*> before = scene.items();
    QGraphicsSimpleTextItem* pd = &drawing.value_item(16, Site::DB, PerioLine::pd);

    // Deeper, then emptied, then the tooth made missing.
    site_of(exam, 16, Site::DB).pd = 7;
    site_of(exam, 16, Site::DB).rec = 1;
    // The exam is changed first and then passed with the keys of what changed, since the new
    // values are read from the exam. CAL has no key of its own and must follow from depth and
    // margin: 7 + 1 = 8.
    drawing.update_values(exam, {perio::site_key(16, Site::DB, Field::pd),
                                 perio::site_key(16, Site::DB, Field::rec)});
    EXPECT_EQ(text(16, Site::DB, PerioLine::pd), "7");
    EXPECT_EQ(text(16, Site::DB, PerioLine::cal), "8");
    EXPECT_EQ(pd->brush().color(), qcolor(PERIO_VERY_DEEP_COLOR));
    EXPECT_TRUE(drawing.value_fill(16, Site::DB).isVisible());

    // The margin of 1 is still there, but without a depth the CAL cell must empty too, and colour,
    // bold and fill must return to plain.
    site_of(exam, 16, Site::DB).pd.reset();
    drawing.update_values(exam, {perio::site_key(16, Site::DB, Field::pd)});
    EXPECT_EQ(text(16, Site::DB, PerioLine::pd), "");
    EXPECT_EQ(text(16, Site::DB, PerioLine::cal), "");
    EXPECT_EQ(pd->brush().color(), qcolor(PERIO_TEXT_COLOR));
    EXPECT_FALSE(pd->font().bold());
    EXPECT_FALSE(drawing.value_fill(16, Site::DB).isVisible());

    // One key for the tooth has to clear all its sites. 16 B still holds a depth of 6 in the exam,
    // so its text and fill would remain if only the cross were drawn.
    exam.tooth(16).missing = true;
    drawing.update_values(exam, {ValueKey{16, Field::missing, 0}});
    EXPECT_TRUE(drawing.missing_cross(16).isVisible());
    EXPECT_EQ(text(16, Site::B, PerioLine::pd), "");
    EXPECT_FALSE(drawing.value_fill(16, Site::B).isVisible());

    // The text turns from "IMP" to "Mob 1" only if both changes reach the same grade item.
    exam.tooth(26).implant = false;
    exam.tooth(26).mobility = 1;
    drawing.update_values(exam,
                          {ValueKey{26, Field::implant, 0}, ValueKey{26, Field::mobility, 0}});
    EXPECT_EQ(drawing.grade_item(26).text().toStdString(), "Mob 1");

    // Keys of no value (a code that is no tooth, a seventh site) and the exam's
    // own inputs and decision, which have no place on the chart, are passed over.
    const std::vector<ValueKey> stray = {ValueKey{19, Field::pd, 0}, ValueKey{16, Field::pd, 6},
                                         ValueKey{0, Field::age, 0},
                                         ValueKey{0, Field::decision, 0}};
    EXPECT_NO_THROW(drawing.update_values(exam, stray));
    EXPECT_NO_THROW(drawing.set_unsaved(stray));
    EXPECT_TRUE(drawing.unsaved_marks().path().isEmpty());

    // Nothing made or dropped: the same items, changed.
    EXPECT_EQ(scene.items(), before);
    EXPECT_EQ(pd, &drawing.value_item(16, Site::DB, PerioLine::pd));
}

TEST_F(PerioSceneTest, TracesFollowTheRowsValues) {
    // Starts without values and is filled step by step below.
    perio::Exam empty;
    drawing.show(empty);
    for (const PerioRow row : ALL_PERIO_ROWS) {
        for (const PerioTrace t : {PerioTrace::margin, PerioTrace::floor, PerioTrace::bleeding,
                                   PerioTrace::suppuration, PerioTrace::plaque}) {
            EXPECT_TRUE(drawing.trace(row, t).path().isEmpty());
        }
    }
    // A recession of 2 mm and a depth of 3 mm at two neighbouring sites of 15,
    // bleeding at one, on the upper facial row (root up).
    site_of(empty, 15, Site::DB) = {3, 2, true, false, false};
    site_of(empty, 15, Site::B) = {3, 2, false, false, false};
    drawing.update_values(
        empty, {perio::site_key(15, Site::DB, Field::pd), perio::site_key(15, Site::DB, Field::rec),
                perio::site_key(15, Site::DB, Field::bop), perio::site_key(15, Site::B, Field::pd),
                perio::site_key(15, Site::B, Field::rec)});
    const PerioRow row = PerioRow::upper_facial;
    const QRectF margin = drawing.trace(row, PerioTrace::margin).path().boundingRect();
    // The roots point up on this row, so the top of the path is its deepest point.
    EXPECT_NEAR(margin.top(), perio_graph_y(row, 2), 0.01);
    EXPECT_NEAR(margin.left(), perio_site_x(15, Site::DB), 0.01);
    EXPECT_NEAR(margin.right(), perio_site_x(15, Site::B), 0.02);
    EXPECT_LT(perio_graph_y(row, 2), perio_junction_y(row));
    // The floor lies the depth beyond the margin: CAL 5 mm from the junction.
    EXPECT_NEAR(drawing.trace(row, PerioTrace::floor).path().boundingRect().top(),
                perio_graph_y(row, 5), 0.01);
    const QRectF bleeding = drawing.trace(row, PerioTrace::bleeding).path().boundingRect();
    EXPECT_TRUE(qrect(perio_dot_cell(15, Site::DB)).contains(bleeding.center()));
    EXPECT_TRUE(drawing.trace(row, PerioTrace::suppuration).path().isEmpty());
    // The other rows are untouched.
    EXPECT_TRUE(drawing.trace(PerioRow::upper_oral, PerioTrace::margin).path().isEmpty());

    // The margin runs on over the next teeth that have one, and a tooth made
    // missing breaks it there.
    const std::vector<ValueKey> keys = {
        perio::site_key(15, Site::MB, Field::rec), perio::site_key(14, Site::DB, Field::rec),
        perio::site_key(14, Site::B, Field::rec), perio::site_key(14, Site::MB, Field::rec),
        perio::site_key(13, Site::DB, Field::rec)};
    // The part of a site key is the site's index, which is how the site is found again here.
    // Margins are set without depths, so that the margin trace grows while the floor trace stays
    // as it was.
    for (const ValueKey& key : keys) {
        site_of(empty, key.tooth, perio::ALL_SITES[static_cast<std::size_t>(key.part)]).rec = 1;
    }
    drawing.update_values(empty, keys);
    // The margin now runs through three sites of 15, three of 14 and one of 13 without a gap.
    EXPECT_EQ(subpaths(drawing.trace(row, PerioTrace::margin).path()), 1);
    // Taking out 14 leaves 15 on one side and the single site of 13 on the other, hence two
    // stretches. The floor stays at one, as 15 is the only tooth with depths.
    empty.tooth(14).missing = true;
    drawing.update_values(empty, {ValueKey{14, Field::missing, 0}});
    EXPECT_EQ(subpaths(drawing.trace(row, PerioTrace::margin).path()), 2);
    EXPECT_EQ(subpaths(drawing.trace(row, PerioTrace::floor).path()), 1);
}

// The three stops cover both ends of the chart and both fields that can be entered.
TEST_F(PerioSceneTest, CursorIsTheGoldOutlineOfItsCellUnlessReadOnly) {
    drawing.show(exam);
    EXPECT_FALSE(drawing.cursor_shown());
    const struct {
        perio::Stop stop;
        PerioLine line;
    } stops[] = {
        {{18, Site::DB, Field::pd}, PerioLine::pd},
        {{16, Site::MB, Field::rec}, PerioLine::rec},
        {{38, Site::DL, Field::rec}, PerioLine::rec},
    };
    for (const auto& s : stops) {
        drawing.set_cursor(s.stop);
        ASSERT_TRUE(drawing.cursor_shown()) << s.stop.tooth;
        const QRectF cell = qrect(perio_cell(s.stop.tooth, s.stop.site, s.line));
        const QRectF outline = drawing.cursor_item().rect();
        // The outline surrounds the cell evenly and is less than 4 units wider, so under 2 on each
        // side; it must neither cover the number nor reach far into the neighbours.
        EXPECT_TRUE(outline.contains(cell)) << s.stop.tooth;
        EXPECT_EQ(outline.center(), cell.center()) << s.stop.tooth;
        EXPECT_LT(outline.width(), cell.width() + 4) << s.stop.tooth;
    }
    const QPen pen = drawing.cursor_item().pen();
    EXPECT_EQ(pen.color(), qcolor(HOVER_OUTLINE_COLOR));
    EXPECT_DOUBLE_EQ(pen.widthF(), HOVER_OUTLINE_WIDTH);

    // Read-only hides the cursor without forgetting its place, so it returns when the mode is
    // lifted, with no new call to set it.
    drawing.set_read_only(true);
    EXPECT_FALSE(drawing.cursor_shown());
    drawing.set_read_only(false);
    EXPECT_TRUE(drawing.cursor_shown());
    exam.finished = true;
    // Finishing the exam hides the cursor just as read-only does. The key belongs to the exam as a
    // whole, so its tooth is 0.
    drawing.update_values(exam, {ValueKey{0, Field::finished, 0}});
    EXPECT_FALSE(drawing.cursor_shown());
    exam.finished = false;
    // Showing the exam unfinished again must bring the cursor back at the stop set before.
    drawing.show(exam);
    EXPECT_TRUE(drawing.cursor_shown());
    drawing.set_cursor(std::nullopt);
    EXPECT_FALSE(drawing.cursor_shown());
}

TEST_F(PerioSceneTest, UnsavedValuesAreItalicOverADottedLine) {
    drawing.show(exam);
    const ValueKey pd = perio::site_key(16, Site::B, Field::pd);
    // Bleeding is drawn as a dot, with no text to turn italic, so its place in the dot cell gets
    // the dotted line alone.
    const ValueKey bop = perio::site_key(16, Site::DB, Field::bop);
    const ValueKey furcation{36, Field::furcation, static_cast<int>(perio::Entrance::B)};
    // The three keys cover the kinds of mark: a number in a cell, a dot, and a value of the tooth
    // as a whole.
    drawing.set_unsaved({pd, bop, furcation});
    // A tooth's own value unsaved: its code.
    EXPECT_TRUE(drawing.code_item(36).font().italic());
    EXPECT_FALSE(drawing.code_item(16).font().italic());
    const QGraphicsSimpleTextItem& item = drawing.value_item(16, Site::B, PerioLine::pd);
    EXPECT_TRUE(item.font().italic());
    // Still set apart as deep.
    EXPECT_TRUE(item.font().bold());
    EXPECT_FALSE(drawing.value_item(16, Site::B, PerioLine::rec).font().italic());
    // A copy of the path, which later calls do not change; that is why the marks are fetched
    // afresh at the end.
    const QPainterPath marks = drawing.unsaved_marks().path();
    EXPECT_EQ(drawing.unsaved_marks().pen().style(), Qt::DotLine);
    const QRectF cell = qrect(perio_cell(16, Site::B, PerioLine::pd));
    const QRectF dots = qrect(perio_dot_cell(16, Site::DB));
    EXPECT_TRUE(starts_in(marks, cell));
    EXPECT_TRUE(starts_in(marks, dots));
    EXPECT_FALSE(starts_in(marks, qrect(perio_cell(16, Site::B, PerioLine::rec))));

    // Each call replaces the earlier set, so an empty list clears every mark. The item reference
    // from above is still good, because the drawing changes its items in place.
    drawing.set_unsaved({});
    EXPECT_FALSE(item.font().italic());
    EXPECT_FALSE(drawing.code_item(36).font().italic());
    EXPECT_TRUE(drawing.unsaved_marks().path().isEmpty());
}

}  // namespace
}  // namespace quorvel
