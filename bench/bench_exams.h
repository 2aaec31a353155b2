#pragma once

#include <string>

#include "model/perio.h"

namespace quorvel {

// Every site of every tooth probed, with values spread so that pockets,
// bleeding and rises of CAL all occur; `worse` moves them from exam to exam.
inline perio::Exam full_perio_exam(const std::string& taken_at, int worse) {
    perio::Exam exam;
    exam.taken_at = taken_at;
    exam.examiner = "Bench Examiner";
    int n = 0;
    for (perio::Tooth& tooth : exam.teeth) {
        for (perio::SiteValues& site : tooth.sites) {
            site.pd = 1 + (n * 7 + worse) % 8;
            site.rec = -2 + (n * 5 + worse) % 5;
            site.bop = (n + worse) % 3 == 0;
            site.sup = (n + worse) % 11 == 0;
            site.plq = n % 4 == 0;
            ++n;
        }
    }
    return exam;
}

// The same with two teeth missing and an implant, as most mouths have.
inline perio::Exam gapped_perio_exam(const std::string& taken_at, int worse) {
    perio::Exam exam = full_perio_exam(taken_at, worse);
    exam.tooth(18).missing = true;
    exam.tooth(38).missing = true;
    exam.tooth(26).implant = true;
    return exam;
}

}  // namespace quorvel
