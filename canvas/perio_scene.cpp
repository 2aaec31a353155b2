/*
 * Draws one exam on a QGraphicsScene and keeps the picture in step with it. The constructor adds
 * the fixed frame and a lasting set of items for each tooth, site and row; later calls only change
 * the text, font, visibility or path of those items. The draw methods read the members, so a
 * public method stores its new value first and then redraws what it touches: show the whole chart,
 * update_values just the listed keys. The QGraphicsScene owns the items while PerioScene keeps
 * bare pointers, so clearing or destroying that scene ends the use of this object.
 */
#include "canvas/perio_scene.h"

#include <QBrush>
#include <QColor>
#include <QGraphicsLineItem>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QPainterPath>
#include <QPen>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "canvas/chart_look.h"

namespace quorvel {

QColor qcolor(const Rgb& rgb) {
    return QColor(rgb.r, rgb.g, rgb.b);
}

// The bridge from the layout, which uses no Qt types, to the rectangles the scene's items take.
QRectF qrect(const PerioRect& r) {
    return QRectF(r.x, r.y, r.w, r.h);
}

QFont pixel_font(int px, bool bold) {
    QFont font(CHART_FONT_FAMILY);
    font.setPixelSize(px);
    font.setBold(bold);
    return font;
}

using perio::Field;
using perio::Site;

namespace {

// Fonts are sized in pixels, not points, so that the page, which paints the
// scene at its own resolution, scales them with everything else.
constexpr int NUMBER_PX = 11;
constexpr int CODE_PX = 12;
constexpr int SMALL_PX = 10;
// The three marks of a site stand 7 px apart, so a radius of 3.2 keeps them from touching, and the
// outer ones end 7 + 3.2 = 10.2 px from the centre, inside the 11.5 px half cell.
constexpr double DOT_R = 3.2;
constexpr double TRACE_WIDTH = 1.6;

// Stacking, bottom to top.
constexpr double Z_FILL = 1, Z_FRAME = 2, Z_TRACE = 3, Z_TEXT = 4, Z_CROSS = 5, Z_MARKS = 6,
                 Z_CURSOR = 7;

// The tooth's index in teeth_. An unknown code throws before it can be used as an index, so items
// and the accessors built on it throw std::out_of_range too.
int tooth_slot(int fdi) {
    const std::optional<int> index = perio::tooth_index(fdi);
    if (!index) {
        throw std::out_of_range("no permanent tooth " + std::to_string(fdi));
    }
    return *index;
}

bool is_upper_code(int fdi) {
    return fdi / 10 == 1 || fdi / 10 == 2;
}

// Sets the text and centres it on the rectangle.
void put_text(QGraphicsSimpleTextItem& item, const QString& text, const QRectF& in) {
    if (item.text() != text) {
        item.setText(text);
    }
    // The box is measured with the item's present font, so a caller sets the font before calling.
    // The position is worked out even when the text is the same, because a change to bold or
    // italic alters the width.
    const QRectF box = item.boundingRect();
    item.setPos(in.center().x() - box.width() / 2, in.center().y() - box.height() / 2);
}

// The item starts empty; the caller or a later draw method gives it text and a place.
QGraphicsSimpleTextItem* add_text(QGraphicsScene& scene, const QFont& font, double z) {
    auto* item = scene.addSimpleText(QString(), font);
    item->setBrush(qcolor(PERIO_TEXT_COLOR));
    item->setZValue(z);
    return item;
}

// A value that was not recorded gives an empty text, while a recorded 0 is shown as "0".
QString number_text(const std::optional<int>& value) {
    return value ? QString::number(*value) : QString();
}

// The band's four lines: furcations of the side toward the upper row, the
// code, the grades, furcations of the side toward the lower row.
QRectF band_line(int fdi, int line) {
    const PerioRect band = perio_tooth_band(fdi);
    const double h = band.h / 4;
    return QRectF(band.x, band.y + line * h, band.w, h);
}

int furcation_line(int fdi, bool facial) {
    // The upper arch has its facial row above its band, the lower its oral row.
    return facial == is_upper_code(fdi) ? 0 : 3;
}

QString furcation_text(const perio::Tooth& tooth, int fdi, bool facial) {
    QStringList parts;
    for (const perio::Entrance e : perio::furcation_entrances(fdi)) {
        // B is the one facial entrance; whatever else the tooth has is listed on the oral side.
        const bool facial_entrance = e == perio::Entrance::B;
        const int grade = tooth.furcation[static_cast<std::size_t>(e)];
        // Grade 0 is left out, so a tooth with no graded entrance on this side gives an empty
        // text.
        if (facial_entrance == facial && grade > 0) {
            parts << QString::fromUtf8(perio::entrance_code(e).data(),
                                       static_cast<int>(perio::entrance_code(e).size())) +
                         QString::number(grade);
        }
    }
    return parts.join(QLatin1Char(' '));
}

}  // namespace

PerioScene::PerioScene(QGraphicsScene& scene)
    : scene_(scene),
      number_font_(pixel_font(NUMBER_PX, false)),
      code_font_(pixel_font(CODE_PX, true)),
      small_font_(pixel_font(SMALL_PX, false)) {
    scene_.setSceneRect(0, 0, PERIO_CHART_W, PERIO_CHART_H);
    // The frame needs the fonts, which the initialiser list has already made.
    build_frame();
    for (const int fdi : perio::TOOTH_CODES) {
        ToothItems& t = items(fdi);
        const QRectF column = qrect(perio_tooth_column(fdi));
        t.missing_fill = scene_.addRect(column, Qt::NoPen, qcolor(PERIO_MISSING_FILL));
        t.missing_fill->setZValue(Z_FILL);
        // The fill and the cross are made for each tooth and kept hidden, so marking a tooth
        // missing is only a change of visibility in draw_tooth.
        t.missing_fill->setVisible(false);
        QPainterPath cross;
        cross.moveTo(column.topLeft());
        cross.lineTo(column.bottomRight());
        cross.moveTo(column.topRight());
        cross.lineTo(column.bottomLeft());
        t.cross = scene_.addPath(cross, QPen(qcolor(PERIO_MISSING_CROSS), 2));
        t.cross->setZValue(Z_CROSS);
        t.cross->setVisible(false);
        t.code = add_text(scene_, code_font_, Z_TEXT);
        t.grades = add_text(scene_, small_font_, Z_TEXT);
        t.furcation[0] = add_text(scene_, small_font_, Z_TEXT);
        t.furcation[1] = add_text(scene_, small_font_, Z_TEXT);
        for (const Site site : perio::ALL_SITES) {
            SiteItems& s = t.sites[static_cast<std::size_t>(perio::site_index(site))];
            // The fill covers the depth cell alone; draw_site shows it when the depth is very
            // deep.
            s.fill = scene_.addRect(qrect(perio_cell(fdi, site, PerioLine::pd)), Qt::NoPen,
                                    qcolor(PERIO_VERY_DEEP_FILL));
            s.fill->setZValue(Z_FILL);
            s.fill->setVisible(false);
            for (std::size_t line = 0; line < s.texts.size(); ++line) {
                s.texts[line] = add_text(scene_, number_font_, Z_TEXT);
            }
        }
    }
    for (const PerioRow row : ALL_PERIO_ROWS) {
        auto& traces = traces_[static_cast<std::size_t>(perio_row_index(row))];
        // Margin, floor, bleeding, suppuration, plaque: the pens, the brushes and the paths in
        // draw_row share this order, and trace uses a PerioTrace value as the same index. A new
        // trace has to be added at the same place in each.
        const std::array<QPen, 5> pens = {
            QPen(qcolor(PERIO_MARGIN_COLOR), TRACE_WIDTH),
            QPen(qcolor(PERIO_FLOOR_COLOR), TRACE_WIDTH), QPen(Qt::NoPen),
            QPen(qcolor(PERIO_SUPPURATION_COLOR).darker(150), 0.8), QPen(Qt::NoPen)};
        const std::array<QBrush, 5> brushes = {
            QBrush(Qt::NoBrush), QBrush(Qt::NoBrush), QBrush(qcolor(PERIO_BLEEDING_COLOR)),
            QBrush(qcolor(PERIO_SUPPURATION_COLOR)), QBrush(qcolor(PERIO_PLAQUE_COLOR))};
        for (std::size_t k = 0; k < traces.size(); ++k) {
            traces[k] = scene_.addPath(QPainterPath(), pens[k], brushes[k]);
            traces[k]->setZValue(Z_TRACE);
        }
    }
    QPen dotted(qcolor(PERIO_TEXT_COLOR), 1, Qt::DotLine);
    unsaved_marks_ = scene_.addPath(QPainterPath(), dotted);
    unsaved_marks_->setZValue(Z_MARKS);
    QPen gold(qcolor(HOVER_OUTLINE_COLOR), HOVER_OUTLINE_WIDTH);
    // Square corners; the default join of a QPen would bevel them.
    gold.setJoinStyle(Qt::MiterJoin);
    cursor_ = scene_.addRect(QRectF(), gold, Qt::NoBrush);
    cursor_->setZValue(Z_CURSOR);
    cursor_->setVisible(false);
    // Fills the new items from the default exam, so codes and empty cells are in place before a
    // caller gives a real one.
    show(exam_);
}

// Adds what does not depend on the exam. No pointers to these items are kept, so nothing here can
// be changed later.
void PerioScene::build_frame() {
    // This stands at 0, below Z_FILL, so that the fills of deep cells and missing teeth show on
    // top of it.
    scene_.addRect(QRectF(0, 0, PERIO_CHART_W, PERIO_CHART_H), Qt::NoPen, qcolor(PERIO_BACKGROUND))
        ->setZValue(0);
    const auto label = [&](const QString& text, const QRectF& in, const QFont& font) {
        QGraphicsSimpleTextItem* item = add_text(scene_, font, Z_TEXT);
        item->setText(text);
        // The text must be set before it is measured. Labels are centred in height but start at
        // the left edge, 2 px in.
        const QRectF box = item->boundingRect();
        item->setPos(in.left() + 2, in.center().y() - box.height() / 2);
    };
    label(QString::fromUtf8(PERIO_REC_NOTE), QRectF(PERIO_MARGIN, 0, PERIO_CHART_W, 24),
          small_font_);

    const QPen rule(QColor(200, 200, 200), 0.6);
    const QPen column_rule(QColor(170, 170, 170), 0.8);
    const QPen midline(QColor(80, 80, 80), 1.6);
    QPainterPath rules, columns, middle;
    for (const PerioRow row : ALL_PERIO_ROWS) {
        for (const PerioLine line : ALL_PERIO_LINES) {
            const PerioRect band = perio_line_band(row, line);
            label(QString::fromUtf8(perio_line_label(line)),
                  QRectF(band.x, band.y, PERIO_LABEL_W, band.h), small_font_);
            rules.moveTo(band.x, band.bottom());
            rules.lineTo(band.right(), band.bottom());
            // Each line draws its lower rule and PD its upper one as well, so three lines get four
            // rules and none is drawn twice.
            if (line == PerioLine::pd) {
                rules.moveTo(band.x, band.y);
                rules.lineTo(band.right(), band.y);
            }
        }
        const PerioRect graph = perio_graph(row);
        label(QString::fromUtf8(perio_row_label(row)),
              QRectF(PERIO_MARGIN, graph.y, PERIO_LABEL_W, graph.h), code_font_);
        QPen junction(qcolor(PERIO_JUNCTION_COLOR), 1, Qt::DashLine);
        scene_
            .addLine(graph.x, perio_junction_y(row), graph.right(), perio_junction_y(row), junction)
            ->setZValue(Z_FRAME);
        // Millimetre marks every 5 mm toward the root, faint.
        for (int mm = 5; mm <= 15; mm += 5) {
            rules.moveTo(graph.x, perio_graph_y(row, mm));
            rules.lineTo(graph.right(), perio_graph_y(row, mm));
        }
    }
    for (const bool upper : {true, false}) {
        const PerioRect band = perio_band(upper);
        label(QString::fromUtf8(upper ? "Upper" : "Lower"),
              QRectF(PERIO_MARGIN, band.y, PERIO_LABEL_W, band.h), code_font_);
        // 18 and 48 are the leftmost teeth, so their column gives the left end and the height of
        // each arch.
        const PerioRect column = perio_tooth_column(upper ? 18 : 48);
        // Sixteen teeth have seventeen edges. Edge 8, at 70 + 8 * 75 = 670, is the midline between
        // the quadrants and goes into its own path for the heavier pen.
        for (int c = 0; c <= 16; ++c) {
            const double x = column.x + c * PERIO_TOOTH_W;
            (c == 8 ? middle : columns).moveTo(x, column.y);
            (c == 8 ? middle : columns).lineTo(x, column.bottom());
        }
    }
    scene_.addPath(rules, rule)->setZValue(Z_FRAME);
    scene_.addPath(columns, column_rule)->setZValue(Z_FRAME);
    scene_.addPath(middle, midline)->setZValue(Z_FRAME);
}

PerioScene::ToothItems& PerioScene::items(int fdi) {
    return teeth_[static_cast<std::size_t>(tooth_slot(fdi))];
}

const PerioScene::ToothItems& PerioScene::items(int fdi) const {
    return teeth_[static_cast<std::size_t>(tooth_slot(fdi))];
}

void PerioScene::show(const perio::Exam& exam) {
    // The draw methods read exam_ and not the argument, so the copy comes first.
    exam_ = exam;
    for (const int fdi : perio::TOOTH_CODES) {
        draw_tooth(fdi);
    }
    for (const PerioRow row : ALL_PERIO_ROWS) {
        draw_row(row);
    }
    draw_cursor();
}

// Takes the whole new exam but redraws only what the keys name. A value that differs and is not
// listed keeps its old picture until something else redraws it.
void PerioScene::update_values(const perio::Exam& exam,
                               const std::vector<perio::ValueKey>& changed) {
    exam_ = exam;
    // Rows are noted here and drawn after the loop, so three changed depths on the facial side of
    // one tooth rebuild that row's traces once and not three times.
    std::array<bool, 4> rows{};
    bool cursor = false;
    for (const perio::ValueKey& key : changed) {
        if (key.field == Field::note) {
            continue;
        }
        // Finishing an exam changes nothing on the chart except that the cursor is hidden, or
        // shown again when it is reopened.
        if (key.field == Field::finished) {
            cursor = true;
            continue;
        }
        // The exam's own inputs and decision are drawn nowhere on the chart.
        if (!perio::is_valid_key(key) || perio::is_exam_field(key.field)) {
            continue;
        }
        if (perio::is_site_field(key.field)) {
            // The part is used as an index without a further check, which is why invalid keys must
            // be dropped above.
            const Site site = perio::ALL_SITES[static_cast<std::size_t>(key.part)];
            draw_site(key.tooth, site);
            rows[static_cast<std::size_t>(perio_row_index(perio_row_of(key.tooth, site)))] = true;
        } else {
            draw_tooth(key.tooth);
            // A tooth made missing or present breaks or joins both its rows' traces.
            for (const Site site : {Site::B, Site::L}) {
                rows[static_cast<std::size_t>(perio_row_index(perio_row_of(key.tooth, site)))] =
                    true;
            }
        }
    }
    for (const PerioRow row : ALL_PERIO_ROWS) {
        if (rows[static_cast<std::size_t>(perio_row_index(row))]) {
            draw_row(row);
        }
    }
    if (cursor) {
        draw_cursor();
    }
}

// The part of a site's key is its site_index; a key stored with another numbering would not be
// found.
bool PerioScene::unsaved(int fdi, Field field, int part) const {
    return unsaved_.count(perio::ValueKey{fdi, field, part}) > 0;
}

// Redraws the three numbers and the fill of one site. The traces and dots belong to draw_row, so a
// changed depth needs both calls.
void PerioScene::draw_site(int fdi, Site site) {
    const perio::Tooth& tooth = exam_.tooth(fdi);
    const perio::SiteValues& values =
        tooth.sites[static_cast<std::size_t>(perio::site_index(site))];
    SiteItems& s = items(fdi).sites[static_cast<std::size_t>(perio::site_index(site))];
    // A missing tooth keeps its values in the exam, but its cells are emptied and its fill hidden.
    const bool shown = !tooth.missing;
    // In the order of PerioLine, whose value picks both the number and its text item below.
    const std::array<std::optional<int>, 3> numbers = {values.pd, values.rec, perio::cal(values)};
    for (const PerioLine line : ALL_PERIO_LINES) {
        const auto n = static_cast<std::size_t>(line);
        QGraphicsSimpleTextItem& item = *s.texts[n];
        Rgb colour = PERIO_TEXT_COLOR;
        bool bold = false;
        if (shown && line == PerioLine::pd && values.pd && *values.pd >= PERIO_DEEP_MM) {
            bold = true;
            // Very deep is tested inside deep, so the very deep limit must not be the lower of the
            // two, or depths between them would stay plain.
            colour = *values.pd >= PERIO_VERY_DEEP_MM ? PERIO_VERY_DEEP_COLOR : PERIO_DEEP_COLOR;
        }
        // CAL is computed, never stored, so never unsaved itself.
        const bool italic =
            line != PerioLine::cal &&
            unsaved(fdi, line == PerioLine::pd ? Field::pd : Field::rec, perio::site_index(site));
        QFont font = number_font_;
        font.setBold(bold);
        font.setItalic(italic);
        // The font is settled before put_text measures the text; the other way round, a number
        // turned bold would sit off centre.
        if (item.font() != font) {
            item.setFont(font);
        }
        if (item.brush().color() != qcolor(colour)) {
            item.setBrush(qcolor(colour));
        }
        put_text(item, shown ? number_text(numbers[n]) : QString(),
                 qrect(perio_cell(fdi, site, line)));
    }
    s.fill->setVisible(shown && values.pd && *values.pd >= PERIO_VERY_DEEP_MM);
}

void PerioScene::draw_code(int fdi) {
    ToothItems& t = items(fdi);
    t.code->setBrush(qcolor(exam_.tooth(fdi).missing ? PERIO_MISSING_TEXT : PERIO_TEXT_COLOR));
    QFont font = code_font_;
    // Missing, implant, mobility and furcation have no number cell to slant, so one unsaved value
    // among a tooth's own slants its code. Unsaved site values do not count here.
    font.setItalic(std::any_of(unsaved_.begin(), unsaved_.end(), [fdi](const perio::ValueKey& k) {
        return k.tooth == fdi && !perio::is_site_field(k.field);
    }));
    if (t.code->font() != font) {
        t.code->setFont(font);
    }
    put_text(*t.code, QString::fromStdString(permanent_code_text(fdi, numbering_)),
             band_line(fdi, 1));
}

// Redraws the tooth's marks, code, grades and sites, but not the traces. When the tooth becomes
// missing or present, the caller must also run draw_row for both its rows, as show and
// update_values do.
void PerioScene::draw_tooth(int fdi) {
    const perio::Tooth& tooth = exam_.tooth(fdi);
    ToothItems& t = items(fdi);
    t.missing_fill->setVisible(tooth.missing);
    t.cross->setVisible(tooth.missing);
    draw_code(fdi);
    QStringList grades;
    if (tooth.implant) {
        grades << QString::fromUtf8(PERIO_IMPLANT_TEXT);
    }
    if (tooth.mobility > 0) {
        grades << QStringLiteral("Mob %1").arg(tooth.mobility);
    }
    put_text(*t.grades, tooth.missing ? QString() : grades.join(QLatin1Char(' ')),
             band_line(fdi, 2));
    // Entry 0 of furcation is the facial side and 1 the oral side, as furcation_item expects;
    // which of the two stands above the other depends on the arch.
    for (const bool facial : {true, false}) {
        put_text(*t.furcation[facial ? 0 : 1],
                 tooth.missing ? QString() : furcation_text(tooth, fdi, facial),
                 band_line(fdi, furcation_line(fdi, facial)));
    }
    for (const Site site : perio::ALL_SITES) {
        draw_site(fdi, site);
    }
}

void PerioScene::draw_row(PerioRow row) {
    QPainterPath margin, floor, bleeding, suppuration, plaque;
    // These flags live outside the loop over teeth, so a trace runs on from one tooth to the next
    // and across the midline, and breaks only at a missing tooth or an unrecorded value.
    bool margin_open = false, floor_open = false;
    for (const int fdi : perio_row_teeth(row)) {
        const perio::Tooth& tooth = exam_.tooth(fdi);
        for (const Site site : perio_row_sites(fdi, row)) {
            const perio::SiteValues& v =
                tooth.sites[static_cast<std::size_t>(perio::site_index(site))];
            const double x = perio_site_x(fdi, site);
            if (tooth.missing) {
                // Both traces are closed, so the next present tooth starts a new piece and no line
                // crosses the gap. The dots of the missing tooth are skipped as well.
                margin_open = floor_open = false;
                continue;
            }
            // Each trace runs over the sites next to each other that have it.
            const auto extend = [x](QPainterPath& path, bool& open, double y) {
                // The path's current point is the previous recorded site, so lineTo joins the two.
                if (open) {
                    path.lineTo(x, y);
                } else {
                    path.moveTo(x, y);
                    // A lone point still shows, as a short tick.
                    path.lineTo(x + 0.01, y);
                    open = true;
                }
            };
            if (v.rec) {
                // A margin of 2 in the upper facial row is drawn at 150 - 2 * 4 = 142, and one of
                // -1 on the crown side at 154.
                extend(margin, margin_open, perio_graph_y(row, *v.rec));
            } else {
                margin_open = false;
            }
            // The floor lies a depth beyond the margin; a site whose margin was
            // not recorded has its floor drawn from the junction, its depth
            // being all that is known.
            if (v.pd) {
                // With depth 4 and margin 2 the floor is at 6 mm, 150 - 24 = 126; with no margin
                // recorded it is at 4 mm, 134. A sum beyond 16 mm is drawn at the graph's edge.
                extend(floor, floor_open, perio_graph_y(row, *v.pd + v.rec.value_or(0)));
            } else {
                floor_open = false;
            }
            const PerioRect dots = perio_dot_cell(fdi, site);
            const double cy = dots.centre_y();
            if (v.bop) {
                bleeding.addEllipse(QPointF(dots.centre_x() - 7, cy), DOT_R, DOT_R);
            }
            if (v.sup) {
                suppuration.addEllipse(QPointF(dots.centre_x(), cy), DOT_R, DOT_R);
            }
            if (v.plq) {
                // A square, so that plaque differs from the two round marks in shape as well as
                // colour.
                plaque.addRect(dots.centre_x() + 7 - DOT_R, cy - DOT_R, 2 * DOT_R, 2 * DOT_R);
            }
        }
    }
    auto& traces = traces_[static_cast<std::size_t>(perio_row_index(row))];
    const std::array<QPainterPath*, 5> paths = {&margin, &floor, &bleeding, &suppuration, &plaque};
    for (std::size_t k = 0; k < traces.size(); ++k) {
        if (traces[k]->path() != *paths[k]) {
            traces[k]->setPath(*paths[k]);
        }
    }
}

bool PerioScene::cursor_shown() const {
    return cursor_->isVisible();
}

void PerioScene::draw_cursor() {
    // The stop is tested first because the last condition reads it. That condition keeps out an
    // unknown tooth, for which perio_cell would throw.
    const bool shown = cursor_stop_ && !read_only_ && !exam_.finished &&
                       perio::tooth_index(cursor_stop_->tooth).has_value();
    if (shown) {
        // A stop on a field other than REC is shown on the depth cell.
        const PerioLine line = cursor_stop_->field == Field::rec ? PerioLine::rec : PerioLine::pd;
        // One pixel larger on each side, so the outline surrounds the number: the PD cell of 18
        // DB, 23 by 16, gets a rectangle of 25 by 18.
        cursor_->setRect(qrect(perio_cell(cursor_stop_->tooth, cursor_stop_->site, line))
                             .adjusted(-1, -1, 1, 1));
    }
    cursor_->setVisible(shown);
}

// The stop is kept even while the cursor may not be shown, so it reappears at the same place once
// the exam is neither read-only nor finished.
void PerioScene::set_cursor(std::optional<perio::Stop> stop) {
    cursor_stop_ = stop;
    draw_cursor();
}

void PerioScene::set_read_only(bool read_only) {
    read_only_ = read_only;
    draw_cursor();
}

// Replaces the whole set, so an empty list clears the marks.
void PerioScene::set_unsaved(const std::vector<perio::ValueKey>& keys) {
    // Starts from the old keys because a value that has just been saved must lose its italics.
    // With 16 B unsaved before and 16 MB now, both sites are redrawn.
    std::set<perio::ValueKey> touched = unsaved_;
    // This must happen before the redrawing below, since draw_site and draw_code look in unsaved_
    // to choose italics.
    unsaved_ = std::set<perio::ValueKey>(keys.begin(), keys.end());
    touched.insert(unsaved_.begin(), unsaved_.end());
    // The underlines form one path built anew from the current set, so marks of saved values
    // vanish without being looked for.
    QPainterPath marks;
    const auto underline = [&marks](const PerioRect& r) {
        marks.moveTo(r.x + 3, r.bottom() - 1.5);
        marks.lineTo(r.right() - 3, r.bottom() - 1.5);
    };
    for (const perio::ValueKey& key : unsaved_) {
        // The note and finished have no tooth; a key of no value has no place.
        if (key.tooth == 0 || !perio::is_valid_key(key)) {
            continue;
        }
        if (perio::is_site_field(key.field)) {
            const Site site = perio::ALL_SITES[static_cast<std::size_t>(key.part)];
            if (key.field == Field::pd || key.field == Field::rec) {
                underline(perio_cell(key.tooth, site,
                                     key.field == Field::pd ? PerioLine::pd : PerioLine::rec));
            } else {
                // The other site fields share the strip of dots, so two of them unsaved at one
                // site mark the same spot.
                underline(perio_dot_cell(key.tooth, site));
            }
        } else {
            const QRectF code = band_line(key.tooth, 1);
            // The 75 px line is cut to 35 and then by 3 at each end, which leaves 29 px centred
            // under the code.
            underline({code.x() + 20, code.y(), code.width() - 40, code.height()});
        }
    }
    unsaved_marks_->setPath(marks);
    for (const perio::ValueKey& key : touched) {
        // The note and finished have no tooth; a key of no value has no place.
        if (key.tooth == 0 || !perio::is_valid_key(key)) {
            continue;
        }
        if (perio::is_site_field(key.field)) {
            draw_site(key.tooth, perio::ALL_SITES[static_cast<std::size_t>(key.part)]);
        } else {
            // Only the code shows that a tooth's own value is unsaved, so the grades and
            // furcations need no redrawing.
            draw_code(key.tooth);
        }
    }
}

// Changes only the printed codes. Teeth are looked up by their FDI code whatever the numbering, so
// cells, cursor and unsaved keys stay as they are.
void PerioScene::set_numbering(ToothNumbering numbering) {
    numbering_ = numbering;
    for (const int fdi : perio::TOOTH_CODES) {
        draw_code(fdi);
    }
}

// A const method can return an item that may be changed, because the constness covers the stored
// pointer and not what it points to. Changes made through it last only until the next redraw of
// that site.
QGraphicsSimpleTextItem& PerioScene::value_item(int fdi, Site site, PerioLine line) const {
    return *items(fdi)
                .sites[static_cast<std::size_t>(perio::site_index(site))]
                .texts[static_cast<std::size_t>(line)];
}

QGraphicsRectItem& PerioScene::value_fill(int fdi, Site site) const {
    return *items(fdi).sites[static_cast<std::size_t>(perio::site_index(site))].fill;
}

QGraphicsSimpleTextItem& PerioScene::code_item(int fdi) const {
    return *items(fdi).code;
}

QGraphicsSimpleTextItem& PerioScene::grade_item(int fdi) const {
    return *items(fdi).grades;
}

QGraphicsSimpleTextItem& PerioScene::furcation_item(int fdi, bool facial) const {
    return *items(fdi).furcation[facial ? 0 : 1];
}

QGraphicsPathItem& PerioScene::missing_cross(int fdi) const {
    return *items(fdi).cross;
}

QGraphicsRectItem& PerioScene::missing_fill(int fdi) const {
    return *items(fdi).missing_fill;
}

// The first index is the row in drawing order, the second the place in the order of pens and
// brushes set in the constructor.
QGraphicsPathItem& PerioScene::trace(PerioRow row, PerioTrace which) const {
    return *traces_[static_cast<std::size_t>(perio_row_index(row))]
                   [static_cast<std::size_t>(which)];
}

}  // namespace quorvel
