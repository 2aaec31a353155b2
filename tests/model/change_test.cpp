/*
 * Checks the one-line text that describe_change gives for a tooth or gum space that was marked,
 * unmarked or marked anew. Tables of Rec values are turned into annotations by describe, which
 * passes a null pointer for a missing side. One test covers status, flags and their order, the
 * other the rules by which a note counts as added, changed or removed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/change.h"

namespace quorvel {
namespace {

// The tables fill this by position: status, then wobbly, filled, cavity, painful and the note.
// Changing the order of the fields would silently change the meaning of the rows, as the four
// flags have the same type.
struct Rec {
    const char* status;
    bool wobbly = false;
    bool filled = false;
    bool cavity = false;
    bool painful = false;
    const char* note = "";

    Annotation make() const {
        Annotation a;
        // The type is "tooth" even in rows with a gum label such as UG4; the label reaches
        // describe_change as a separate argument.
        a.item_type = "tooth";
        a.status = status;
        a.wobbly = wobbly;
        a.filled = filled;
        a.cavity = cavity;
        a.painful = painful;
        a.note = note;
        return a;
    }
};

std::string describe(const char* label, const std::optional<Rec>& old_rec,
                     const std::optional<Rec>& new_rec) {
    // The annotations are kept in locals because describe_change gets pointers to them, which must
    // stay valid for the whole call.
    const std::optional<Annotation> old_ann =
        old_rec ? std::optional<Annotation>(old_rec->make()) : std::nullopt;
    const std::optional<Annotation> new_ann =
        new_rec ? std::optional<Annotation>(new_rec->make()) : std::nullopt;
    return describe_change(label, old_ann ? &*old_ann : nullptr, new_ann ? &*new_ann : nullptr);
}

TEST(DescribeChange, Descriptions) {
    // A missing old_rec means newly marked, a missing new_rec unmarked. When both are there, only
    // flags that differ are named: for U2, wobbly and cavity go from true to false and filled and
    // painful from false to true, giving (-Wobbly) (+Filled) (-Cavity) (+Painful/Sensitive) in
    // field order, not grouped by sign.
    const struct {
        const char* label;
        std::optional<Rec> old_rec;
        std::optional<Rec> new_rec;
        const char* expected;
    } cases[] = {
        // Newly marked: flags in their order, the note never mentioned.
        {"U3", std::nullopt, Rec{"permanent"}, "U3: added (Permanent)"},
        {"U3", std::nullopt, Rec{"permanent", false, true, true, false, "note"},
         "U3: added (Permanent) (+Filled) (+Cavity)"},
        {"L16", std::nullopt, Rec{"not_yet_erupted", true, true, true, true},
         "L16: added (Not Yet Erupted) (+Wobbly) (+Filled) (+Cavity) (+Painful/Sensitive)"},
        {"UG4", std::nullopt, Rec{"fulfilled"}, "UG4: added (Fulfilled)"},
        {"U1", std::nullopt, Rec{"broken"}, "U1: added (Broken)"},
        // Unmarked.
        {"UG4", Rec{"tooth", false, false, false, false, "x"}, std::nullopt, "UG4: removed"},
        // Re-marked: the arrow even when nothing changed.
        {"U3", Rec{"permanent"}, Rec{"permanent"}, "U3: Permanent \u2192 Permanent"},
        {"U3", Rec{"permanent", true, true, true, true, "n"},
         Rec{"permanent", true, true, true, true, "n"}, "U3: Permanent \u2192 Permanent"},
        {"L5", Rec{"permanent", false, false, true}, Rec{"milk", false, false, false, false, "x"},
         "L5: Permanent \u2192 Milk (-Cavity) (note added)"},
        {"U2", Rec{"milk", true, false, true, false}, Rec{"fake_tooth", false, true, false, true},
         "U2: Milk \u2192 Fake Tooth (-Wobbly) (+Filled) (-Cavity) (+Painful/Sensitive)"},
        {"U2", Rec{"milk", false, true, false, true}, Rec{"milk", true, true, false, false},
         "U2: Milk \u2192 Milk (+Wobbly) (-Painful/Sensitive)"},
        {"LG1", Rec{"broken"}, Rec{"empty"}, "LG1: Broken \u2192 Empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.label, c.old_rec, c.new_rec), c.expected);
    }
}

// Notes are compared trimmed, so white space alone neither adds nor changes one.
TEST(DescribeChange, NotesComparedTrimmed) {
    // Only the ends are trimmed: "a" and " a " are the same note, while "a b" and "a  b" differ by
    // an inner space. Trimming covers Unicode spaces such as U+3000 and U+00A0, and letter case
    // counts.
    const struct {
        const char* old_note;
        const char* new_note;
        const char* suffix;
    } cases[] = {
        {"", "x", " (note added)"},
        {"   ", "x", " (note added)"},
        {"x", "y", " (note changed)"},
        {"a", "A", " (note changed)"},
        {"a b", "a  b", " (note changed)"},
        {"x", "", " (note removed)"},
        {"x", " \t\u3000", " (note removed)"},
        {"a", " a ", ""},
        {"\u00A0a\n", "a", ""},
        {"", "  ", ""},
        {"", "", ""},
        {"\u200B", "", " (note removed)"},  // the zero-width space is a note
    };
    for (const auto& c : cases) {
        // Both records have the same status and no flags, so whatever follows "Milk" the second
        // time comes from the notes alone.
        const Rec before{"milk", false, false, false, false, c.old_note};
        const Rec after{"milk", false, false, false, false, c.new_note};
        EXPECT_EQ(describe("U3", before, after), std::string("U3: Milk \u2192 Milk") + c.suffix)
            << '"' << c.old_note << "\" to \"" << c.new_note << '"';
    }
}

}  // namespace
}  // namespace quorvel
