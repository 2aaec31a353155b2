/*
 * Puts saved exam changes into words and rebuilds an exam as it stood after one of them. A
 * change's line joins the wording of its key with that of its old and new values, and the key's
 * field decides how both are read, so the same stored text can read differently under two fields.
 * Stored decisions are parsed and then worded by the shared diagnosis helpers. Nothing here keeps
 * state between calls.
 */
#include "app/perio_changes.h"

#include "app/perio_meaning.h"
#include "canvas/perio_compare_scene.h"
#include "model/perio_proposal.h"

namespace quorvel {

namespace {

std::string field_words(perio::Field field) {
    switch (field) {
        case perio::Field::pd:
            return "depth";
        case perio::Field::rec:
            return "margin";
        case perio::Field::bop:
            return "bleeding";
        case perio::Field::sup:
            return "suppuration";
        case perio::Field::plq:
            return "plaque";
        case perio::Field::missing:
            return "missing";
        case perio::Field::implant:
            return "implant";
        case perio::Field::mobility:
            return "mobility";
        case perio::Field::furcation:
            return "furcation";
        case perio::Field::note:
            return "note";
        case perio::Field::finished:
            return "finished";
        case perio::Field::age:
            return "age";
        case perio::Field::bone_loss_pct:
            return "bone loss %";
        case perio::Field::teeth_lost:
            return "teeth lost to periodontitis";
        case perio::Field::smoking:
            return "smoking";
        case perio::Field::diabetes:
            return "diabetes";
        case perio::Field::hba1c:
            return "HbA1c %";
        case perio::Field::lost_to_perio:
            return "lost to periodontitis";
        case perio::Field::decision:
            return "diagnosis";
        case perio::Field::imported_decision:
            return "imported diagnosis";
    }
    // Reached only by a value the switch does not name. Without a default case, a compiler can
    // warn when a new field has no words yet.
    return "value";
}

// A flag missing from this list would show its stored "1" as it is instead of "yes".
bool is_flag(perio::Field field) {
    switch (field) {
        case perio::Field::bop:
        case perio::Field::sup:
        case perio::Field::plq:
        case perio::Field::missing:
        case perio::Field::implant:
        case perio::Field::finished:
        case perio::Field::diabetes:
        case perio::Field::lost_to_perio:
            return true;
        default:
            return false;
    }
}

// The stored text as a reader takes it: flags as yes and no, the note quoted
// so that an empty one still shows.
std::string value_words(perio::Field field, const std::optional<std::string>& value) {
    if (!value) {
        return "empty";
    }
    if (field == perio::Field::note) {
        return "\"" + *value + "\"";
    }
    if (is_flag(field)) {
        // Any text other than "1" reads as "no".
        return *value == "1" ? "yes" : "no";
    }
    if (field == perio::Field::smoking) {
        // A code that does not parse falls through to the end, where the stored text is shown
        // unchanged.
        if (const std::optional<perio::Smoking> smoking = perio::smoking_from_code(*value)) {
            return smoking_words(*smoking);
        }
    }
    // The two kinds of decision have separate parsers. Text that neither branch can read leaves
    // this empty and is shown raw below.
    std::optional<perio::Decision> decision;
    if (field == perio::Field::decision) {
        decision = perio::decision_from_text(*value);
    } else if (field == perio::Field::imported_decision) {
        decision = perio::imported_decision_from_text(*value);
    }
    if (decision) {
        // The diagnosis line is worded from a Proposal, which has no place for the decision's own
        // reason, so that is appended in quotes.
        return perio_diagnosis_line(decided_diagnosis(*decision)) + " (\"" + decision->reason +
               "\")";
    }
    return *value;
}

}  // namespace

std::string smoking_words(perio::Smoking smoking) {
    switch (smoking) {
        case perio::Smoking::none:
            return "none";
        case perio::Smoking::under_10:
            return "under 10 a day";
        case perio::Smoking::ten_or_more:
            return "10 or more a day";
    }
    return "none";
}

std::string change_key_words(const perio::ValueKey& key, ToothNumbering numbering) {
    // Tooth 0 means the value belongs to the whole exam, so no tooth code is written.
    if (key.tooth == 0) {
        return field_words(key.field);
    }
    std::string words = permanent_code_text(key.tooth, numbering) + " ";
    // What `part` means depends on the field: a site here, a furcation entrance further down. Each
    // cast is made only after the field is known.
    if (perio::is_site_field(key.field)) {
        words += perio::site_words(static_cast<perio::Site>(key.part), key.tooth) + " ";
    }
    words += field_words(key.field);
    if (key.field == perio::Field::furcation) {
        words += " " + std::string(perio::entrance_code(static_cast<perio::Entrance>(key.part)));
    }
    return words;
}

std::string exam_change_text(const perio::ExamChange& change, ToothNumbering numbering) {
    std::string text = change.changed_at + ", " +
                       (change.person.empty() ? "unknown person" : change.person) + ": " +
                       change_key_words(change.key, numbering) + ", " +
                       value_words(change.key.field, change.old_value) + " -> " +
                       value_words(change.key.field, change.new_value);
    if (change.to_finished) {
        text += ", after finishing";
    }
    return text;
}

perio::Exam exam_as_of(const perio::Exam& now, const std::vector<perio::ExamChange>& changes,
                       std::size_t index) {
    // Only id, time and examiner are taken from `now`. Copying its values too would let later
    // changes show through.
    perio::Exam shell;
    shell.id = now.id;
    shell.taken_at = now.taken_at;
    shell.examiner = now.examiner;
    // The count includes the change at `index` itself: index 0 asks for the exam after one change.
    return perio::exam_after(shell, changes, index + 1);
}

}  // namespace quorvel
