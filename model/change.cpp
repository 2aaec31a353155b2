/*
 * Builds one line of text from two record pointers: a null new record ends it at once, a null old
 * one gives the new status and its set flags, and two records give both statuses, then the flags
 * and notes that differ.
 */
#include "model/change.h"

#include "model/statuses.h"
#include "model/text.h"

namespace quorvel {

std::string describe_change(const std::string& label, const Annotation* old_ann,
                            const Annotation* new_ann) {
    std::string out = label + ": ";
    if (!new_ann) {
        return out + "removed";
    }
    if (!old_ann) {
        out += "added (" + status_display_name(new_ann->status) + ")";
        for (const ConditionFlag& flag : CONDITION_FLAGS) {
            if (new_ann->*flag.member) {
                out += std::string(" (+") + flag.change_word + ")";
            }
        }
        return out;
    }
    // Both statuses are written even when equal, so a change of flags alone still shows the arrow.
    out += status_display_name(old_ann->status) + " \u2192 " + status_display_name(new_ann->status);
    for (const ConditionFlag& flag : CONDITION_FLAGS) {
        const bool before = old_ann->*flag.member;
        const bool after = new_ann->*flag.member;
        if (before != after) {
            out += std::string(after ? " (+" : " (-") + flag.change_word + ")";
        }
    }
    // Trimming first makes a note of white space alone count as none.
    const std::string old_note = trim(old_ann->note);
    const std::string new_note = trim(new_ann->note);
    if (old_note != new_note) {
        if (!old_note.empty() && !new_note.empty()) {
            out += " (note changed)";
        } else if (!new_note.empty()) {
            // The notes differ here, so at most one is empty.
            out += " (note added)";
        } else {
            out += " (note removed)";
        }
    }
    return out;
}

}  // namespace quorvel
