// The periodontal window's pages for the record and for the patient.

#include <QByteArray>
#include <QDate>

#include "app/backup.h"
#include "app/perio_window.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/perio_summary.h"
#include "storage/database.h"

namespace quorvel {

namespace {

// The newest exam taken before `exam`; taken_at sorts as it reads.
const perio::Exam* newest_earlier(const perio::Exam& exam, const std::vector<perio::Exam>& chart) {
    const perio::Exam* newest = nullptr;
    for (const perio::Exam& other : chart) {
        if (other.id != exam.id && other.taken_at < exam.taken_at &&
            (newest == nullptr || other.taken_at > newest->taken_at)) {
            newest = &other;
        }
    }
    return newest;
}

// What the pages say of `exam` (as shown, values not yet stored too) beside the
// chart's other exams as stored now; the earlier exam's own diagnosis only
// when it is to be shown.
PerioSecondPage meaning_of(Database& db, std::int64_t session_id, const perio::Exam& exam,
                           bool earlier_diagnosis) {
    PerioSecondPage page;
    const std::vector<perio::Exam> chart = load_chart_exams(db, session_id);
    page.diagnosis = diagnosis_shown(exam, chart, db.exam_changes(exam.id));
    if (const perio::Exam* earlier = newest_earlier(exam, chart)) {
        page.earlier = *earlier;
        if (earlier_diagnosis) {
            page.earlier_diagnosis =
                diagnosis_to_show(diagnosis_shown(*earlier, chart, db.exam_changes(earlier->id)));
        }
    }
    return page;
}

}  // namespace

PerioSecondPage PerioWindow::second_page() const {
    return exam_ ? meaning_of(*app_.db, session_id_, *exam_, true) : PerioSecondPage{};
}

void PerioWindow::export_summary() {
    if (!exam_) {
        return;
    }
    const std::optional<std::string> path = app_.dialogs.ask_save_file(
        this, "Export patient summary as PDF", "pdf", "PDF files", "*.pdf",
        offered_file_name(chart_name_ + " summary", QDate::currentDate(), "pdf"));
    if (!path || path->empty()) {
        return;
    }
    const PerioSecondPage page = meaning_of(*app_.db, session_id_, *exam_, false);
    PatientSummary summary;
    summary.patient_name = chart_name_;
    summary.exam = *exam_;
    summary.earlier = page.earlier;
    if (page.diagnosis) {
        summary.diagnosis = diagnosis_to_show(*page.diagnosis);
    }
    // Through the same writer as Export PDF..., so that a failure names its cause.
    if (write_pdf(*path, perio_summary_pdf(summary))) {
        status_->setText(q("Exported the patient summary to " + isolated(*path) + "."));
    }
}

}  // namespace quorvel
