/*
 * Sorts the exams by time, has perio::compare_exams work out the differences, and draws the result
 * as text, lines and rectangles on a QGraphicsScene. The constructor does all the drawing: first
 * the frame and labels, then the values and flag of each site, then the rows of figures and
 * diagnoses. The items belong to the scene; the class keeps bare pointers to those that its
 * accessors hand out, so the scene must outlive it and must not be cleared. Sites are found by one
 * row number, shared by comparison_.sites and sites_. Two free functions put a diagnosis and a
 * site's values into words.
 */
#include "canvas/perio_compare_scene.h"

#include <QBrush>
#include <QColor>
#include <QFontMetricsF>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QPen>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "canvas/chart_look.h"
#include "canvas/perio_scene.h"
#include "model/perio_figures.h"

namespace quorvel {

using perio::Site;

namespace {

constexpr int NUMBER_PX = 10;
constexpr int LABEL_PX = 10;
constexpr double FLAG_WIDTH = 2;
// Stacking order: grid lines lie under the text, and the flag's outline lies over both, so
// neighbouring cells cannot cover it.
constexpr double Z_FRAME = 1, Z_TEXT = 2, Z_FLAG = 3;
const QColor GRID_COLOR(200, 200, 200);

// The scene owns the returned item. Empty text still makes an item, which build_site relies on for
// values that were not entered.
QGraphicsSimpleTextItem* centred_text(QGraphicsScene& scene, const QString& text, const QFont& font,
                                      const QRectF& in, const QColor& colour) {
    auto* item = scene.addSimpleText(text, font);
    item->setBrush(colour);
    item->setZValue(Z_TEXT);
    const QRectF box = item->boundingRect();
    item->setPos(in.center().x() - box.width() / 2, in.center().y() - box.height() / 2);
    return item;
}

QGraphicsSimpleTextItem* left_text(QGraphicsScene& scene, const QString& text, const QFont& font,
                                   const QRectF& in) {
    auto* item = scene.addSimpleText(text, font);
    item->setBrush(qcolor(PERIO_TEXT_COLOR));
    item->setZValue(Z_TEXT);
    item->setPos(in.left() + 2, in.center().y() - item->boundingRect().height() / 2);
    return item;
}

// Only a rise needs a sign added: 2 gives "+2", 0 gives "0", and -1 brings its own minus.
std::string signed_text(int value) {
    return value > 0 ? "+" + std::to_string(value) : std::to_string(value);
}

// Missing is tested first, so a missing tooth reads "missing" even if a value is stored for it.
std::string value_or_none(const perio::ComparedSite& site, const std::optional<int>& value) {
    if (site.missing) {
        return "missing";
    }
    return value ? std::to_string(*value) : "none";
}

}  // namespace

// Each part is added only if it is set, independently of the others. same_diagnosis in
// perio_document.cpp compares these same four fields, so a part added here belongs there too.
std::string perio_diagnosis_line(const perio::Proposal& diagnosis) {
    std::string line = diagnosis.case_text;
    if (diagnosis.stage) {
        line += ", stage " + *diagnosis.stage;
    }
    if (diagnosis.extent) {
        line += ", " + *diagnosis.extent;
    }
    if (diagnosis.grade) {
        line += ", grade " + *diagnosis.grade;
    }
    return line;
}

std::string perio_compare_site_text(const perio::SiteComparison& site, ToothNumbering numbering) {
    std::string depth, cal;
    for (const perio::ComparedSite& exam : site.exams) {
        // An empty string marks the first exam. This works because value_or_none never returns
        // empty text.
        depth += (depth.empty() ? "" : ", ") + value_or_none(exam, exam.values.pd);
        cal += (cal.empty() ? "" : ", ") + value_or_none(exam, exam.cal);
    }
    std::string text = permanent_code_text(site.tooth, numbering) + " " +
                       perio::site_words(site.site, site.tooth) + ": depth " + depth + "; CAL " +
                       cal;
    if (site.cal_change) {
        const int change = *site.cal_change;
        // The direction is given in words and the size without a sign, so a change of -2 reads
        // "CAL down 2 mm".
        text += change == 0 ? std::string("; CAL unchanged")
                            : "; CAL " + std::string(change > 0 ? "up " : "down ") +
                                  std::to_string(std::abs(change)) + " mm";
    }
    return text;
}

PerioCompareScene::PerioCompareScene(QGraphicsScene& scene, std::vector<ComparedExam> exams,
                                     ToothNumbering numbering)
    : scene_(scene),
      exams_(std::move(exams)),
      numbering_(numbering),
      number_font_(pixel_font(NUMBER_PX, false)),
      bold_font_(pixel_font(NUMBER_PX, true)),
      label_font_(pixel_font(LABEL_PX, false)) {
    // The order compare_exams uses, so that its rows and ours agree.
    std::stable_sort(exams_.begin(), exams_.end(),
                     [](const ComparedExam& a, const ComparedExam& b) {
                         // The times are compared as text, which is time order only while they
                         // share one format that starts with the largest unit. The stable sort
                         // leaves exams with equal times in the order they were given.
                         return a.exam.taken_at < b.exam.taken_at;
                     });
    std::vector<perio::Exam> plain;
    plain.reserve(exams_.size());
    for (const ComparedExam& e : exams_) {
        plain.push_back(e.exam);
    }
    // Must follow the sort: from here on, index e means the same exam in exams_, in comparison_
    // and in the drawn rows.
    comparison_ = perio::compare_exams(plain);
    // Built once and never moved: an index would only cost its building.
    scene_.setItemIndexMethod(QGraphicsScene::NoIndex);
    scene_.setSceneRect(0, 0, compare_width(), compare_height(exam_count()));
    scene_.setBackgroundBrush(qcolor(PERIO_BACKGROUND));
    build_frame();
    // Sized before the loop, since build_site writes into sites_[row] through a reference.
    sites_.resize(comparison_.sites.size());
    for (std::size_t row = 0; row < comparison_.sites.size(); ++row) {
        build_site(row);
    }
    build_exam_rows();
}

std::size_t PerioCompareScene::site_row(int fdi, Site site) const {
    const std::optional<int> index = perio::tooth_index(fdi);
    if (!index) {
        throw std::out_of_range("no permanent tooth " + std::to_string(fdi));
    }
    // This formula has to match the order of comparison_.sites: teeth by tooth_index, and within a
    // tooth the sites by site_index. The callers look the row up with at(), so a row past the end
    // throws.
    return static_cast<std::size_t>(*index * perio::SITES_PER_TOOTH + perio::site_index(site));
}

const perio::SiteComparison& PerioCompareScene::site(int fdi, Site site) const {
    return comparison_.sites.at(site_row(fdi, site));
}

std::string PerioCompareScene::site_text(int fdi, Site site) const {
    return perio_compare_site_text(this->site(fdi, site), numbering_);
}

// The pointer is followed without a null test, so build_site must fill the slot of every line,
// including those without a value.
QGraphicsSimpleTextItem& PerioCompareScene::value_item(int fdi, Site site, CompareLine line) const {
    return *sites_.at(site_row(fdi, site))
                .values.at(static_cast<std::size_t>(compare_line_index(exam_count(), line)));
}

QGraphicsRectItem& PerioCompareScene::flag_item(int fdi, Site site) const {
    return *sites_.at(site_row(fdi, site)).flag;
}

QGraphicsSimpleTextItem& PerioCompareScene::figures_item(int exam) const {
    return *figures_.at(static_cast<std::size_t>(exam));
}

QGraphicsSimpleTextItem& PerioCompareScene::diagnosis_item(int exam) const {
    return *diagnoses_.at(static_cast<std::size_t>(exam));
}

void PerioCompareScene::build_frame() {
    const int n = exam_count();
    const QPen grid(GRID_COLOR, 0.5);
    for (const PerioRow row : ALL_PERIO_ROWS) {
        const QRectF block = qrect(compare_block(row, n));
        for (int index = 0; index < compare_line_count(n); ++index) {
            const CompareLine line = compare_line(n, index);
            const PerioRect band = compare_line_band(row, n, line);
            // For the two change lines line.exam is 0, so the lookup in taken_at stays in range,
            // and compare_line_label leaves the date out.
            left_text(scene_,
                      QString::fromStdString(compare_line_label(
                          line, comparison_.taken_at[static_cast<std::size_t>(line.exam)])),
                      label_font_, QRectF(band.x, band.y, COMPARE_LABEL_W, band.h));
            if (index > 0) {
                // The changes apart from the exams' values, and depths from CALs.
                const bool heavy = index == n || index == 2 * n;
                scene_
                    .addLine(block.left(), band.y, block.right(), band.y,
                             heavy ? QPen(Qt::black, 0.8) : grid)
                    ->setZValue(Z_FRAME);
            }
        }
        scene_.addRect(block, QPen(Qt::black, 0.8))->setZValue(Z_FRAME);
        for (const int fdi : perio_row_teeth(row)) {
            // Only the x of the code cell is used: it puts the line at the tooth's left edge,
            // while the block gives the line's height. Codes and grid thus stay aligned.
            const PerioRect code = compare_code_cell(fdi, n);
            scene_.addLine(code.x, block.top(), code.x, block.bottom(), grid)->setZValue(Z_FRAME);
        }
    }
    for (const bool upper : {true, false}) {
        for (int column = 0; column < 16; ++column) {
            // The table is read as 16 upper codes followed by 16 lower ones, so lower column 0 is
            // entry 16. The place on the drawing comes from the code itself, through
            // compare_code_cell.
            const int fdi = perio::TOOTH_CODES[static_cast<std::size_t>((upper ? 0 : 16) + column)];
            centred_text(scene_, QString::fromStdString(permanent_code_text(fdi, numbering_)),
                         bold_font_, qrect(compare_code_cell(fdi, n)), qcolor(PERIO_TEXT_COLOR));
        }
        const PerioRect band = compare_band(upper, n);
        // Which block of the arch is which side.
        const PerioRow above = upper ? PerioRow::upper_facial : PerioRow::lower_oral;
        const PerioRow below = upper ? PerioRow::upper_oral : PerioRow::lower_facial;
        left_text(scene_, QString::fromLatin1(perio_row_label(above)) + QStringLiteral(" above"),
                  bold_font_, QRectF(band.x, band.y, COMPARE_LABEL_W, band.h / 2));
        left_text(scene_, QString::fromLatin1(perio_row_label(below)) + QStringLiteral(" below"),
                  bold_font_, QRectF(band.x, band.y + band.h / 2, COMPARE_LABEL_W, band.h / 2));
    }
}

void PerioCompareScene::build_site(std::size_t row) {
    const perio::SiteComparison& compared = comparison_.sites[row];
    const int n = exam_count();
    SiteItems& items = sites_[row];
    items.values.resize(static_cast<std::size_t>(compare_line_count(n)));
    // Draws one value and files its item under compare_line_index, the same index that value_item
    // uses to find it.
    const auto put = [&](CompareLine line, const std::string& text, bool bold, const Rgb& colour) {
        items.values[static_cast<std::size_t>(compare_line_index(n, line))] = centred_text(
            scene_, QString::fromStdString(text), bold ? bold_font_ : number_font_,
            qrect(compare_cell(compared.tooth, compared.site, n, line)), qcolor(colour));
    };
    for (int e = 0; e < n; ++e) {
        const perio::ComparedSite& site = compared.exams[static_cast<std::size_t>(e)];
        const std::optional<int> pd = site.missing ? std::nullopt : site.values.pd;
        const bool deep = pd && *pd >= PERIO_DEEP_MM;
        // The order of the tests matters: deep is true only when pd holds a value, so *pd is not
        // read from an empty optional.
        const Rgb depth_colour = !deep                       ? PERIO_TEXT_COLOR
                                 : *pd >= PERIO_VERY_DEEP_MM ? PERIO_VERY_DEEP_COLOR
                                                             : PERIO_DEEP_COLOR;
        put({CompareLineKind::pd, e},
            site.missing ? std::string("x")
            : pd         ? std::to_string(*pd)
                         : std::string(),
            deep, site.missing ? PERIO_MISSING_TEXT : depth_colour);
        const std::optional<int> cal = site.missing ? std::nullopt : site.cal;
        put({CompareLineKind::cal, e},
            site.missing ? std::string("x")
            : cal        ? std::to_string(*cal)
                         : std::string(),
            false, site.missing ? PERIO_MISSING_TEXT : PERIO_TEXT_COLOR);
    }
    put({CompareLineKind::pd_change, 0},
        compared.pd_change ? signed_text(*compared.pd_change) : std::string(), false,
        PERIO_TEXT_COLOR);
    put({CompareLineKind::cal_change, 0},
        compared.cal_change ? signed_text(*compared.cal_change) : std::string(),
        compared.cal_rise_flagged,
        compared.cal_rise_flagged ? PERIO_CAL_RISE_COLOR : PERIO_TEXT_COLOR);
    // A flag is made for every site and hidden where there is no flagged rise, so flag_item always
    // has an item to return. The 2 pixel pen is centred on the outline, so moving the outline in
    // by 1 keeps the stroke within the site's column.
    items.flag = scene_.addRect(
        qrect(compare_site_column(compared.tooth, compared.site, n)).adjusted(1, 1, -1, -1),
        QPen(qcolor(PERIO_CAL_RISE_COLOR), FLAG_WIDTH), Qt::NoBrush);
    items.flag->setZValue(Z_FLAG);
    items.flag->setVisible(compared.cal_rise_flagged);
}

void PerioCompareScene::build_exam_rows() {
    const int n = exam_count();
    for (int e = 0; e < n; ++e) {
        const PerioRect row = compare_exam_row(e, n);
        const ComparedExam& exam = exams_[static_cast<std::size_t>(e)];
        std::string figures = exam.exam.taken_at.substr(0, 10);
        if (!exam.exam.examiner.empty()) {
            figures += " (" + exam.exam.examiner + ")";
        }
        for (const std::string& line :
             perio::figure_lines(comparison_.figures[static_cast<std::size_t>(e)], numbering_)) {
            // The dot goes before each figure and not between them, because the day always comes
            // first in the row.
            figures += "  \u00b7  " + line;
        }
        // Kept inside the drawing: a long list of teeth is in the cells above anyway.
        const QString shown =
            QFontMetricsF(bold_font_)
                .elidedText(QString::fromStdString(figures), Qt::ElideRight, row.w - 4);
        figures_.push_back(
            left_text(scene_, shown, bold_font_, QRectF(row.x, row.y, row.w, row.h / 2)));
        const std::string diagnosis = exam.diagnosis
                                          ? "Diagnosis: " + perio_diagnosis_line(*exam.diagnosis)
                                          : std::string("Diagnosis: none given");
        diagnoses_.push_back(left_text(scene_, QString::fromStdString(diagnosis), label_font_,
                                       QRectF(row.x, row.y + row.h / 2, row.w, row.h / 2)));
    }
}

}  // namespace quorvel
