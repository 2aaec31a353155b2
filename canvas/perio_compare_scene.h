#pragma once

// Two to six exams of one chart drawn side by side on a QGraphicsScene, at
// perio_compare_layout's places: every site's depth and CAL in each exam, the
// change between the first and the last, the sites whose CAL rose flagged, and
// a row per exam of its figures and its diagnosis.

#include <QFont>
#include <optional>
#include <string>
#include <vector>

#include "canvas/perio_compare_layout.h"
#include "model/numbering.h"
#include "model/perio.h"
#include "model/perio_compare.h"
#include "model/perio_proposal.h"
#include "model/statuses.h"

class QGraphicsRectItem;
class QGraphicsScene;
class QGraphicsSimpleTextItem;

namespace quorvel {

// A site whose CAL rose by perio::CAL_RISE_FLAGGED mm or more, wherever it is
// drawn (the comparison, the exam's second page): teal, which neither the chart
// nor the exam uses for anything else.
inline constexpr Rgb PERIO_CAL_RISE_COLOR = {0, 128, 128};

// "Periodontitis, stage III, generalised, grade B"; the case alone without
// periodontitis.
std::string perio_diagnosis_line(const perio::Proposal& diagnosis);

// One exam to compare, with the diagnosis to show beside it (the clinician's
// when decided, else the proposal), none when there is none to show.
struct ComparedExam {
    perio::Exam exam;
    std::optional<perio::Proposal> diagnosis;
};

// "16 distobuccal: depth 3, 4, 6; CAL 3, 5, 7; CAL up 4 mm": a site's values
// across the exams, for a screen reader. A value not entered reads "none", a
// missing tooth's "missing"; the change is left out when there is none.
std::string perio_compare_site_text(const perio::SiteComparison& site, ToothNumbering numbering);

// Builds the drawing once per comparison; the scene must hold nothing else.
class PerioCompareScene {
  public:
    // Draws the exams in time order (perio::compare_exams's order). Throws
    // std::invalid_argument for fewer than two or more than six.
    PerioCompareScene(QGraphicsScene& scene, std::vector<ComparedExam> exams,
                      ToothNumbering numbering = ToothNumbering::fdi);
    PerioCompareScene(const PerioCompareScene&) = delete;
    PerioCompareScene& operator=(const PerioCompareScene&) = delete;

    const perio::Comparison& comparison() const { return comparison_; }
    // The exams in the order drawn.
    const std::vector<ComparedExam>& exams() const { return exams_; }
    int exam_count() const { return static_cast<int>(exams_.size()); }

    // The row of perio::Comparison::sites for a site, and its text.
    const perio::SiteComparison& site(int fdi, perio::Site site) const;
    std::string site_text(int fdi, perio::Site site) const;

    QGraphicsSimpleTextItem& value_item(int fdi, perio::Site site, CompareLine line) const;
    // Round a flagged site's column; hidden for any other site.
    QGraphicsRectItem& flag_item(int fdi, perio::Site site) const;
    // The lines of an exam's row: its day and figures, then its diagnosis.
    QGraphicsSimpleTextItem& figures_item(int exam) const;
    QGraphicsSimpleTextItem& diagnosis_item(int exam) const;

  private:
    struct SiteItems {
        std::vector<QGraphicsSimpleTextItem*> values;  // by compare_line_index
        QGraphicsRectItem* flag = nullptr;
    };
    std::size_t site_row(int fdi, perio::Site site) const;
    void build_frame();
    void build_site(std::size_t row);
    void build_exam_rows();

    QGraphicsScene& scene_;
    std::vector<ComparedExam> exams_;
    ToothNumbering numbering_;
    perio::Comparison comparison_;
    std::vector<SiteItems> sites_;  // as comparison_.sites
    std::vector<QGraphicsSimpleTextItem*> figures_, diagnoses_;
    QFont number_font_, bold_font_, label_font_;
};

}  // namespace quorvel
