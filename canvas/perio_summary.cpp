/*
 * Turns a gum exam into a handout in two steps: plain data becomes sentences, then the sentences
 * and a picture become a PDF. The sections are built first, as text with no drawing, and the PDF
 * step prints them in the order given, moving one running height down the page. One test decides
 * what counts as deep for both the sentences and the red dots, so the count and the picture agree.
 * Nothing starts a second page, so added text has to fit on the one there is. Nothing is kept
 * between calls, and saving to disk works from the finished bytes.
 */
#include "canvas/perio_summary.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPen>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cmath>

#include "canvas/chart_look.h"
#include "canvas/perio_layout.h"
#include "canvas/perio_scene.h"
#include "model/perio_figures.h"

namespace quorvel {

using perio::Site;

namespace {

constexpr double MARGIN_MM = 18;
constexpr double TITLE_PT = 18;
// Font sizes, gaps and the picture's height are in points, 72 to the inch; gaps and picture are
// multiplied by the painter's dots per point before use.
constexpr double HEADING_PT = 12.5;
constexpr double TEXT_PT = 11;
constexpr double SMALL_PT = 9;
constexpr double PARAGRAPH_GAP = 6;
constexpr double SECTION_GAP = 14;
constexpr double PICTURE_H = 150;

// The share is rounded to a whole percent, halves upwards: 1 of 8 is 12.5 and gives 13. With
// nothing probed it is 0, which avoids a division by zero but also looks like no bleeding, so
// callers test probed first.
struct Bleeding {
    int probed = 0, bleeding = 0;
    int percent() const {
        return probed > 0 ? static_cast<int>(std::lround(100.0 * bleeding / probed)) : 0;
    }
};

// Over the places probed, teeth and implants alike, as the exam's figures count.
Bleeding bleeding_of(const perio::Exam& exam) {
    Bleeding b;
    for (const perio::Tooth& tooth : exam.teeth) {
        // Values still held by a missing tooth do not count.
        if (tooth.missing) {
            continue;
        }
        for (const perio::SiteValues& site : tooth.sites) {
            // Bleeding counts only at a site with a depth, so bleeding cannot exceed probed and
            // the percent stays within 0 to 100.
            if (site.pd) {
                ++b.probed;
                b.bleeding += site.bop ? 1 : 0;
            }
        }
    }
    return b;
}

std::string places(int n) {
    return std::to_string(n) + (n == 1 ? " place" : " places");
}

// The first ten characters, which are the date when taken_at starts as YYYY-MM-DD; a shorter
// string comes back whole.
std::string day_of(const std::string& taken_at) {
    return taken_at.substr(0, 10);
}

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t n = 0; n < items.size(); ++n) {
        // The separator goes before each item. The first item is tested before the last, so a
        // single item gets no "and"; two items give "a and b".
        out += (n == 0 ? "" : n + 1 == items.size() ? " and " : ", ") + items[n];
    }
    return out;
}

// The depth is checked for presence before it is read. The limit itself counts: 5 mm is deep, 4 mm
// is not.
bool is_deep(const perio::Tooth& tooth, const perio::SiteValues& site) {
    return !tooth.missing && site.pd && *site.pd >= SUMMARY_DEEP_MM;
}

std::vector<std::string> bleeding_paragraphs(const PatientSummary& summary) {
    const Bleeding now = bleeding_of(summary.exam);
    // Without a depth in this exam there is nothing to compare, so the earlier exam is left out
    // too.
    if (now.probed == 0) {
        return {"Your gums were not measured at this visit."};
    }
    std::vector<std::string> out;
    out.push_back(now.bleeding == 0 ? "Your gums did not bleed at any of the " +
                                          std::to_string(now.probed) + " places we measured."
                                    : "Your gums bled at " + std::to_string(now.bleeding) +
                                          " of the " + places(now.probed) + " we measured (" +
                                          std::to_string(now.percent()) + " %).");
    if (summary.earlier) {
        const Bleeding before = bleeding_of(*summary.earlier);
        // An earlier exam with no depths gives no trend, as its 0 percent would not be a
        // measurement.
        if (before.probed > 0) {
            // The rounded percents are compared, so the words match the printed numbers: 10 of 96
            // and 11 of 108 both print as 10 %, and the trend reads "as much as before".
            const int change = now.percent() - before.percent();
            const char* trend = change < 0   ? "so they bleed less than before"
                                : change > 0 ? "so they bleed more than before"
                                             : "so they bleed as much as before";
            out.push_back("At your check on " + day_of(summary.earlier->taken_at) +
                          " they bled at " + std::to_string(before.bleeding) + " of " +
                          places(before.probed) + " (" + std::to_string(before.percent()) +
                          " %), " + trend + ".");
        }
    }
    out.push_back("Healthy gums do not bleed: bleeding is a sign that they are inflamed.");
    return out;
}

std::vector<std::string> deep_paragraphs(const perio::Exam& exam) {
    int deep = 0;
    std::vector<std::string> where;
    for (const int fdi : perio::TOOTH_CODES) {
        const perio::Tooth& tooth = exam.tooth(fdi);
        const auto count =
            std::count_if(tooth.sites.begin(), tooth.sites.end(),
                          [&](const perio::SiteValues& s) { return is_deep(tooth, s); });
        if (count > 0) {
            // Sites are counted but teeth are named: three deep sites on one tooth add 3 to the
            // number and one entry to the list.
            deep += static_cast<int>(count);
            where.push_back((tooth.implant ? "the implant in place of your " : "your ") +
                            tooth_words(fdi));
        }
    }
    const std::string what = "places where the gum has come away from the tooth by " +
                             std::to_string(SUMMARY_DEEP_MM) + " mm or more";
    if (deep == 0) {
        return {"We found no deep pockets (" + what + ")."};
    }
    // The second sentence speaks of the picture, so the section holding these paragraphs must keep
    // its picture flag set.
    return {"We found " + std::to_string(deep) +
                (deep == 1 ? " deep pocket (" : " deep pockets (") + what + "), around " +
                listed(where) + ".",
            "The picture shows your teeth as we see them facing you; each red dot is a deep "
            "pocket."};
}

std::vector<std::string> meaning_paragraphs(const perio::Proposal& diagnosis) {
    if (diagnosis.case_text == perio::CASE_PERIODONTITIS) {
        std::vector<std::string> out = {
            "You have gum disease that has damaged the gum and bone holding your teeth "
            "(periodontitis)."};
        // A stage or grade without a sentence is left out here, so no blank paragraph takes up
        // room on the page.
        if (diagnosis.stage && !stage_meaning(*diagnosis.stage).empty()) {
            out.push_back(stage_meaning(*diagnosis.stage));
        }
        if (diagnosis.grade && !grade_meaning(*diagnosis.grade).empty()) {
            out.push_back(grade_meaning(*diagnosis.grade));
        }
        return out;
    }
    if (diagnosis.case_text == perio::CASE_HEALTH) {
        return {"Your gums are healthy."};
    }
    // Reached by any case_text other than the two tested above, so a further case needs its own
    // branch before this one.
    return {
        "Your gums are inflamed (gingivitis), but they have not lost their hold on your "
        "teeth. Careful daily cleaning can make them healthy again."};
}

// Sized in points, unlike pixel_font, so the text keeps its printed size whatever the writer's
// resolution.
QFont paper_font(double points, bool bold) {
    QFont font(CHART_FONT_FAMILY);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// Both arches as the dentist faces them, a box a tooth, a dot a deep site on
// the side where it was probed; a missing tooth is a dashed outline.
void paint_arches(QPainter& painter, const perio::Exam& exam, const QRectF& area, double dots) {
    const QFont small = paper_font(SMALL_PT, false);
    painter.setFont(small);
    const double side_w = 60 * dots;
    const QRectF teeth(area.left() + side_w, area.top(), area.width() - 2 * side_w, area.height());
    const double tooth_w = teeth.width() / 16;
    const double tooth_h = teeth.height() * 0.3;
    // On A4 with 18 mm margins the area is about 493 points wide; less 60 at each side, 16 teeth
    // share 373, about 23 each. The radius is then a tenth of that, 2.3 points, under the cap of
    // 3.2.
    const double dot_r = std::min(tooth_w / 10, 3.2 * dots);
    // The patient is seen from the front, so their right is on the page's left. This relies on
    // TOOTH_CODES listing the 16 upper teeth and then the 16 lower ones, each from the patient's
    // right to left.
    painter.drawText(QRectF(area.left(), area.top(), side_w, area.height()), Qt::AlignCenter,
                     QStringLiteral("Your\nright"));
    painter.drawText(QRectF(teeth.right(), area.top(), side_w, area.height()), Qt::AlignCenter,
                     QStringLiteral("Your\nleft"));
    for (const bool upper : {true, false}) {
        // With a height of 150 points the upper boxes span 18 to 63 and the lower ones 87 to 132,
        // which leaves the outer 12 points free for each arch's label.
        const double top = upper ? teeth.top() + teeth.height() * 0.12
                                 : teeth.bottom() - teeth.height() * 0.12 - tooth_h;
        // Set again for each arch: the dots of the first leave no pen, and text drawn without a
        // pen does not show.
        painter.setPen(Qt::black);
        painter.drawText(QRectF(teeth.left(), upper ? teeth.top() : teeth.bottom() - 12 * dots,
                                teeth.width(), 12 * dots),
                         Qt::AlignCenter,
                         upper ? QStringLiteral("Upper teeth") : QStringLiteral("Lower teeth"));
        for (int column = 0; column < 16; ++column) {
            const int fdi = perio::TOOTH_CODES[static_cast<std::size_t>((upper ? 0 : 16) + column)];
            const perio::Tooth& tooth = exam.tooth(fdi);
            const QRectF box(teeth.left() + column * tooth_w + tooth_w * 0.1, top, tooth_w * 0.8,
                             tooth_h);
            QPen outline(QColor(90, 90, 90), 0.8 * dots);
            if (tooth.missing) {
                outline.setStyle(Qt::DashLine);
            }
            // Pen and brush are set anew for each tooth, since the dots of the one before changed
            // both.
            painter.setPen(outline);
            painter.setBrush(tooth.missing ? Qt::NoBrush : QBrush(QColor(250, 250, 245)));
            painter.drawRoundedRect(box, tooth_w * 0.2, tooth_w * 0.2);
            painter.setPen(Qt::NoPen);
            painter.setBrush(
                QColor(PERIO_VERY_DEEP_COLOR.r, PERIO_VERY_DEEP_COLOR.g, PERIO_VERY_DEEP_COLOR.b));
            for (const PerioRow row : ALL_PERIO_ROWS) {
                if (perio_row_is_upper(row) != upper) {
                    continue;
                }
                // The cheek side is away from the other arch.
                const bool facial = row == PerioRow::upper_facial || row == PerioRow::lower_facial;
                // True for upper facial and lower oral, which go at the top of the box; upper oral
                // and lower facial go at the bottom.
                const double y =
                    (facial == upper) ? box.top() + dot_r * 1.8 : box.bottom() - dot_r * 1.8;
                const std::array<Site, 3> sites = perio_row_sites(fdi, row);
                for (std::size_t n = 0; n < sites.size(); ++n) {
                    if (is_deep(
                            tooth,
                            tooth.sites[static_cast<std::size_t>(perio::site_index(sites[n]))])) {
                        // The row's three sites sit at 0.2, 0.5 and 0.8 of the box's width, in the
                        // order perio_row_sites gives them, which must run left to right as drawn.
                        const double x =
                            box.left() + box.width() * (0.2 + 0.3 * static_cast<double>(n));
                        painter.drawEllipse(QPointF(x, y), dot_r, dot_r);
                    }
                }
            }
        }
    }
    // The caller goes on printing text with this painter, which needs a pen again.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(Qt::black);
}

}  // namespace

std::string tooth_words(int fdi) {
    static const char* const sides[] = {"upper right", "upper left", "lower left", "lower right"};
    static const char* const names[] = {"central incisor", "lateral incisor", "canine",
                                        "first premolar",  "second premolar", "first molar",
                                        "second molar",    "wisdom tooth"};
    // The tens digit picks the quarter of the mouth and the units digit the place counted from the
    // midline: 16 gives "upper right first molar".
    const int quadrant = fdi / 10, place = fdi % 10;
    // Keeps both array indexes in range; a code such as 19 or 0 becomes "tooth 19" or "tooth 0".
    if (quadrant < 1 || quadrant > 4 || place < 1 || place > 8) {
        return "tooth " + std::to_string(fdi);
    }
    return std::string(sides[quadrant - 1]) + " " + names[place - 1];
}

// The match is exact, so "III" finds its sentence while "iii" or "3" gives an empty string.
std::string stage_meaning(const std::string& stage) {
    if (stage == "I") {
        return "Stage I (early): the gum and bone have only just begun to come away from some "
               "teeth.";
    }
    if (stage == "II") {
        return "Stage II (moderate): some of the bone that holds your teeth has been lost, but "
               "the teeth are not yet at risk.";
    }
    if (stage == "III") {
        return "Stage III (severe): much of the bone holding some teeth has been lost, and "
               "those teeth may be lost without treatment.";
    }
    if (stage == "IV") {
        return "Stage IV (very severe): so much support has been lost that many teeth, and "
               "your chewing, are at risk.";
    }
    return {};
}

std::string grade_meaning(const std::string& grade) {
    if (grade == "A") {
        return "Grade A (slow): the disease has been getting worse slowly.";
    }
    if (grade == "B") {
        return "Grade B (moderate): the disease has been getting worse at the usual rate.";
    }
    if (grade == "C") {
        return "Grade C (fast): the disease is getting worse quickly, or is likely to, so it "
               "needs close care.";
    }
    return {};
}

// The diagnosis section appears only when there is a diagnosis; the rest are present for every
// exam.
std::vector<SummarySection> summary_sections(const PatientSummary& summary) {
    std::vector<SummarySection> out;
    out.push_back({"Bleeding gums", bleeding_paragraphs(summary), false});
    out.push_back({"Deep pockets", deep_paragraphs(summary.exam), true});
    if (summary.diagnosis) {
        out.push_back({"What this means", meaning_paragraphs(*summary.diagnosis), false});
    }
    // An empty heading makes the PDF step print the paragraph with no heading line above it.
    out.push_back({"", {"Please ask us about anything in this summary."}, false});
    return out;
}

QByteArray perio_summary_pdf(const PatientSummary& summary) {
    QByteArray pdf;
    // The buffer writes straight into pdf, which is declared first so that it outlives the buffer.
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    bool painted = false;
    {
        // The block destroys the painter and then the writer before pdf is returned, so nothing is
        // still writing to it.
        QPdfWriter writer(&buffer);
        writer.setTitle(QStringLiteral("Your gum examination"));
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM),
                                         QPageLayout::Millimeter));
        QPainter painter;
        if (painter.begin(&writer)) {
            // Device dots per point: at 1200 dpi, 1200 / 72 is about 16.7. The painter's origin is
            // the corner inside the margins, so y starts at 0.
            const double dots = writer.logicalDpiX() / 72.0;
            const QSizeF size = writer.pageLayout().paintRect(QPageLayout::Point).size();
            const double width = size.width() * dots;
            double y = 0;
            // Word-wrapped, and moved down by the height it took.
            const auto paragraph = [&](const QString& text, const QFont& font, double gap) {
                painter.setFont(font);
                const QRectF room(0, y, width, size.height() * dots - y);
                QRectF used;
                painter.drawText(room, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text,
                                 &used);
                y += used.height() + gap * dots;
            };
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::black);
            paragraph(QStringLiteral("Your gum examination"), paper_font(TITLE_PT, true),
                      PARAGRAPH_GAP);
            std::string who =
                summary.patient_name.empty() ? std::string() : "For " + summary.patient_name + ", ";
            who += (who.empty() ? "Examined on " : "examined on ") + day_of(summary.exam.taken_at);
            // Line breaks and repeated spaces in the name are collapsed, so they cannot break up
            // the line.
            paragraph(QString::fromStdString(who).simplified(), paper_font(TEXT_PT, false),
                      SECTION_GAP);
            for (const SummarySection& section : summary_sections(summary)) {
                if (!section.heading.empty()) {
                    paragraph(QString::fromStdString(section.heading), paper_font(HEADING_PT, true),
                              PARAGRAPH_GAP / 2);
                }
                for (const std::string& text : section.paragraphs) {
                    paragraph(QString::fromStdString(text), paper_font(TEXT_PT, false),
                              PARAGRAPH_GAP);
                }
                if (section.picture) {
                    paint_arches(painter, summary.exam, QRectF(0, y, width, PICTURE_H * dots),
                                 dots);
                    // paint_arches does not move y, so the picture's height is added here.
                    y += PICTURE_H * dots;
                }
                // The last paragraph already added its own gap of 6 points, so 8 more make up the
                // section gap of 14.
                y += (SECTION_GAP - PARAGRAPH_GAP) * dots;
            }
            painted = painter.end();
        }
    }
    // A document that was not begun or not finished properly is dropped, rather than returned in
    // part.
    return painted ? pdf : QByteArray();
}

bool write_perio_summary_pdf(const std::string& path, const PatientSummary& summary) {
    const QByteArray pdf = perio_summary_pdf(summary);
    // Checked before the file is opened, so a failed PDF leaves an existing file as it was.
    if (pdf.isEmpty()) {
        return false;
    }
    QSaveFile file(QString::fromStdString(path));
    // QSaveFile writes to a temporary file and replaces the target at commit. The chain stops at
    // the first failure, and a short write counts as one, so commit is reached only with the bytes
    // complete.
    return file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size() && file.commit();
}

}  // namespace quorvel
