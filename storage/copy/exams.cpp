/*
 * Boils one exam down to its own row and two counted, chained digests, and puts into words what
 * sets two of its changes apart.
 */
#include "storage/copy/exams.h"

namespace quorvel::copying {

ExamDigest digest(const Exam& exam, const ExamRows& rows) {
    // holds keeps its default of true here: the check runs apart from this, and copy_exams sets
    // its outcome afterwards.
    ExamDigest d;
    d.from_id = exam.id;
    d.taken_at = exam.taken_at;
    d.examiner = exam.examiner;
    for (const ExamValue& v : rows.values) {
        d.values.add(digest(v));
    }
    for (const ExamChange& c : rows.changes) {
        d.changes.add(digest(c));
    }
    return d;
}

// seq is left out since verify_exams pairs the changes by it. Changes unlike in tooth and hash
// give "place, hash".
std::string what_differs(const ExamChange& d, const ExamChange& e) {
    std::string what;
    const auto add = [&what](const char* part) {
        what += what.empty() ? part : std::string(", ") + part;
    };
    if (d.tooth != e.tooth || d.field != e.field || d.part != e.part) {
        add("place");
    }
    if (d.old_value != e.old_value || d.new_value != e.new_value) {
        add("value");
    }
    if (d.changed_at != e.changed_at) {
        add("time");
    }
    if (d.to_finished != e.to_finished) {
        add("finished");
    }
    if (d.signer.person != e.signer.person || d.signer.workstation != e.signer.workstation ||
        d.signer.client_address != e.signer.client_address) {
        add("signer");
    }
    if (d.hash != e.hash) {
        add("hash");
    }
    return what;
}

}  // namespace quorvel::copying
