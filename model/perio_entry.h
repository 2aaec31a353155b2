#pragma once

// Entry at the chair: the path the cursor takes, and what each key does. Plain
// state, no window: the window draws what this says and stores what it sets.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/numbering.h"
#include "model/perio.h"

namespace quorvel::perio {

// The order of the tooth sides.
enum class PathOrder {
    // Upper facial 18->28, upper oral 28->18, lower oral 48->38, lower facial 38->48.
    s_curve,
    // Upper facial 18->28, lower facial 38->48, lower oral 48->38, upper oral 28->18.
    facial_first,
};
// Which values the cursor stops at, and when.
enum class Passes {
    // Per tooth side: its three depths, then the same three margins.
    depths_then_margins_per_side,
    depths_only,
    // The depths of the whole path, then its margins.
    depths_pass_then_margins_pass,
};
struct PathChoice {
    PathOrder order = PathOrder::s_curve;
    Passes passes = Passes::depths_then_margins_per_side;
    bool operator==(const PathChoice& other) const;
};
// "s_curve", "facial_first"; "depths_then_margins_per_side", "depths_only",
// "depths_pass_then_margins_pass": for settings.
std::string path_order_code(PathOrder order);
std::optional<PathOrder> path_order_from_code(const std::string& code);
std::string passes_code(Passes passes);
std::optional<Passes> passes_from_code(const std::string& code);
// For the window's choices: "Upper facial, upper oral, lower oral, lower facial", ...
std::string path_order_text(PathOrder order);
std::string passes_text(Passes passes);

// Where the cursor stands: a site, and whether the value typed there is its
// depth or its margin.
struct Stop {
    int tooth = 0;  // FDI
    Site site = Site::DB;
    Field field = Field::pd;  // pd or rec
    bool operator==(const Stop& other) const;
    bool operator!=(const Stop& other) const { return !(*this == other); }
};

// The sites in path order (every tooth, missing ones too), without passes.
std::vector<std::pair<int, Site>> path_sites(PathOrder order);
// The stops of the path with its passes, missing teeth skipped.
std::vector<Stop> entry_path(const Exam& exam, const PathChoice& choice);

// A key as entry reads it, whatever the keyboard.
enum class Key {
    digit,
    plus,
    minus,
    bleeding,
    suppuration,
    plaque,
    space,
    backspace,
    left,
    right,
    up,
    down,
    missing,
    implant,
    enter,
    escape
};
struct KeyPress {
    Key key;
    int digit = 0;  // for Key::digit
};

// What a key asked for: the values to set (to be stored in this order), what
// a screen reader says, and whether the tooth's editor opened or closed.
struct KeyOutcome {
    std::vector<std::pair<ValueKey, std::optional<std::string>>> set;
    std::string spoken;
    bool handled = false;
};

// The entry state of one exam shown. Keys are read only while the exam is not
// finished; the cursor starts on the path's first stop.
class Entry {
  public:
    Entry(const Exam& exam, PathChoice choice, ToothNumbering numbering);
    // The exam changed (a value stored, another workstation's heard): the path
    // follows its missing teeth, the cursor stays where it is when it can.
    void exam_changed(const Exam& exam);
    void set_choice(PathChoice choice);
    void set_numbering(ToothNumbering numbering);
    // A click on a site: the cursor goes there (its depth, or its margin when
    // the passes have one there and `margin` asks for it).
    void put_cursor(int fdi, Site site, Field field = Field::pd);

    const Stop& cursor() const { return cursor_; }
    // The site whose value was typed last, which B, S and P switch; none yet.
    const std::optional<std::pair<int, Site>>& last_typed() const { return last_typed_; }
    // "+" or "-" typed, waiting for its digit.
    std::optional<Key> pending_sign() const { return pending_; }
    // The tooth whose editor is open, and the editor's field.
    std::optional<int> editor_tooth() const { return editor_tooth_; }
    std::optional<ValueKey> editor_field() const { return editor_field_; }

    // The entry's own copy of the exam takes what `set` lists at once, so the
    // next key reads it whether or not exam_changed has come in between; a
    // finished exam takes no key (handled false).
    KeyOutcome press(const KeyPress& key);

    // What a screen reader says at a site: "16 distobuccal, depth 5, margin 1,
    // bleeding" (the tooth's code in the numbering).
    std::string site_speech(int fdi, Site site) const;

  private:
    void rebuild_path();
    void settle_cursor(bool was_missing);
    int full_index(const Stop& stop) const;
    std::optional<Stop> next_stop(const Stop& from) const;
    std::optional<Stop> previous_stop(const Stop& from) const;
    std::vector<ValueKey> editor_fields() const;
    std::string editor_speech() const;
    KeyOutcome press_in_editor(const KeyPress& key);
    void apply(KeyOutcome& outcome, const ValueKey& key, const std::optional<std::string>& value);

    Exam exam_;
    PathChoice choice_;
    ToothNumbering numbering_;
    std::vector<Stop> path_;
    std::vector<Stop> full_;  // the path as if no tooth were missing
    Stop cursor_;
    std::optional<std::pair<int, Site>> last_typed_;
    std::optional<Key> pending_;
    std::optional<int> editor_tooth_;
    std::optional<ValueKey> editor_field_;
    bool editor_tooth_was_missing_ = false;
};

}  // namespace quorvel::perio
