/*
 * Lines up several exams of one chart as a table. The exams are sorted by time through pointers,
 * so the input is neither copied nor reordered, and each tooth and site then gets a row with one
 * cell per exam. A row's changes come from its first and last cells alone; exams in between are
 * kept for display and affect neither a change nor a flag.
 */
#include "model/perio_compare.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace quorvel::perio {

bool ComparedSite::operator==(const ComparedSite& other) const {
    return std::tie(values, cal, missing, implant) ==
           std::tie(other.values, other.cal, other.missing, other.implant);
}

Comparison compare_exams(const std::vector<Exam>& exams) {
    if (exams.size() < static_cast<std::size_t>(COMPARED_MIN) ||
        exams.size() > static_cast<std::size_t>(COMPARED_MAX))
        throw std::invalid_argument("two to six exams are compared, not " +
                                    std::to_string(exams.size()));
    std::vector<const Exam*> ordered;
    for (const Exam& exam : exams)
        ordered.push_back(&exam);
    // The rest of the function reads ordered, not exams: a row's front and back are the oldest and
    // newest exam only because of this sort.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Exam* a, const Exam* b) { return a->taken_at < b->taken_at; });

    Comparison comparison;
    for (const Exam* exam : ordered) {
        comparison.exam_ids.push_back(exam->id);
        comparison.taken_at.push_back(exam->taken_at);
        comparison.figures.push_back(figures(*exam));
    }
    comparison.sites.reserve(TEETH * SITES_PER_TOOTH);
    for (const int fdi : TOOTH_CODES) {
        for (const Site site : ALL_SITES) {
            SiteComparison row;
            row.tooth = fdi;
            row.site = site;
            for (const Exam* exam : ordered) {
                const Tooth& tooth = exam->tooth(fdi);
                ComparedSite cell;
                cell.missing = tooth.missing;
                cell.implant = tooth.implant;
                // A missing tooth's values are what was typed before it was
                // marked so, not measures of this exam.
                if (!tooth.missing) {
                    cell.values = tooth.sites[site_index(site)];
                    cell.cal = cal(cell.values);
                }
                row.exams.push_back(cell);
            }
            const ComparedSite& first = row.exams.front();
            const ComparedSite& last = row.exams.back();
            // A tooth's attachment and an implant's in its place are not one
            // measure over time.
            if (first.implant == last.implant) {
                // A measure absent at either end leaves the change empty, not 0, so a tooth
                // missing in the first or last exam never shows as unchanged.
                if (first.values.pd && last.values.pd)
                    row.pd_change = *last.values.pd - *first.values.pd;
                if (first.cal && last.cal)
                    row.cal_change = *last.cal - *first.cal;
            }
            // With CAL 3 then 5 the change is 2 and is flagged; 3 then 4 gives 1 and 5 then 3
            // gives -2, and neither is.
            row.cal_rise_flagged = row.cal_change && *row.cal_change >= CAL_RISE_FLAGGED;
            // The row is not in sites yet, so the present size is the index it is about to get.
            // Pushing the row first would make the index one too high.
            if (row.cal_rise_flagged)
                comparison.flagged.push_back(comparison.sites.size());
            comparison.sites.push_back(std::move(row));
        }
    }
    return comparison;
}

}  // namespace quorvel::perio
