/*
 * Turns key presses into changes of a periodontal exam and words to speak, while a cursor moves
 * along a path of tooth sites. path_sites lays out the whole way and entry_path turns it into
 * stops, leaving out missing teeth. Entry holds that path for its exam (path_) and for a default
 * exam (full_), so a cursor on a missing tooth still has a position to move from. press edits
 * Entry's own exam copy and lists each change in its KeyOutcome, while exam_changed takes in an
 * exam from outside. When missing teeth or the passes change, rebuild_path must run before
 * settle_cursor, which searches path_.
 */
#include "model/perio_entry.h"

#include <algorithm>

namespace quorvel::perio {

namespace {

// The teeth of an arch as drawn, left to right: the patient's right first.
constexpr int UPPER_ROW[] = {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28};
constexpr int LOWER_ROW[] = {48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38};

struct Side {
    bool upper;
    bool facial;
    bool left_to_right;
};

// Directions are chosen so that each side starts at the end of the mouth where the one before it
// stopped. In the S curve, upper facial runs 18 to 28, upper oral 28 to 18, lower oral 48 to 38
// and lower facial 38 to 48.
std::vector<Side> sides_of(PathOrder order) {
    const Side upper_facial{true, true, true}, upper_oral{true, false, false},
        lower_oral{false, false, true}, lower_facial{false, true, false};
    if (order == PathOrder::facial_first)
        return {upper_facial, lower_facial, lower_oral, upper_oral};
    return {upper_facial, upper_oral, lower_oral, lower_facial};
}

// The three sites of a tooth side in screen order, left to right: distal at
// the left on the patient's right half, mesial at the left on the other.
std::array<Site, 3> screen_sites(int fdi, bool facial) {
    // The tens digit of an FDI code is the quadrant; 1 and 4 are the patient's right, so 18 and 41
    // count as right half, 21 and 38 do not.
    const bool right_half = fdi / 10 == 1 || fdi / 10 == 4;
    if (facial)
        return right_half ? std::array<Site, 3>{Site::DB, Site::B, Site::MB}
                          : std::array<Site, 3>{Site::MB, Site::B, Site::DB};
    return right_half ? std::array<Site, 3>{Site::DL, Site::L, Site::ML}
                      : std::array<Site, 3>{Site::ML, Site::L, Site::DL};
}

// One tooth side's sites in the order the way meets them.
std::array<Site, 3> side_sites(int fdi, const Side& side) {
    std::array<Site, 3> sites = screen_sites(fdi, side.facial);
    // Teeth and sites must be reversed together. Upper oral runs right to left, so it enters tooth
    // 28 at DL, then L, then ML, and goes on to 27.
    if (!side.left_to_right)
        std::reverse(sites.begin(), sites.end());
    return sites;
}

// Both rows must stay 16 long: the count is written out here and again in the left and right keys
// of press.
std::vector<int> side_teeth(const Side& side) {
    const int* row = side.upper ? UPPER_ROW : LOWER_ROW;
    std::vector<int> teeth(row, row + 16);
    if (!side.left_to_right)
        std::reverse(teeth.begin(), teeth.end());
    return teeth;
}

// Crosses between the facial and the oral side of a tooth, keeping the distal, middle or mesial
// place. Applying it twice gives the first site back.
Site other_row(Site site) {
    switch (site) {
        case Site::DB:
            return Site::DL;
        case Site::B:
            return Site::L;
        case Site::MB:
            return Site::ML;
        case Site::DL:
            return Site::DB;
        case Site::L:
            return Site::B;
        case Site::ML:
            return Site::MB;
    }
    return site;
}

// Meant for the two fields a stop can have: whatever is not a margin is spoken as a depth. No
// value is spoken as "empty".
std::string value_words(Field field, const std::optional<std::string>& value) {
    return std::string(field == Field::rec ? "margin " : "depth ") + (value ? *value : "empty");
}

// Puts the ". " in only between two non-empty parts, so callers can pass "" when there is nothing
// to say first.
std::string join(const std::string& first, const std::string& then) {
    if (first.empty())
        return then;
    if (then.empty())
        return first;
    return first + ". " + then;
}

std::string entrance_words(Entrance entrance) {
    switch (entrance) {
        case Entrance::B:
            return "buccal";
        case Entrance::L:
            return "lingual";
        case Entrance::M:
            return "mesial";
        case Entrance::D:
            return "distal";
    }
    return "";
}

}  // namespace

bool PathChoice::operator==(const PathChoice& other) const {
    return order == other.order && passes == other.passes;
}

bool Stop::operator==(const Stop& other) const {
    return tooth == other.tooth && site == other.site && field == other.field;
}

std::string path_order_code(PathOrder order) {
    return order == PathOrder::facial_first ? "facial_first" : "s_curve";
}

// Reads a code by comparing it with what path_order_code writes, so the two directions cannot
// disagree. An unknown code gives nullopt, leaving the fallback to the caller.
std::optional<PathOrder> path_order_from_code(const std::string& code) {
    for (const PathOrder order : {PathOrder::s_curve, PathOrder::facial_first})
        if (path_order_code(order) == code)
            return order;
    return std::nullopt;
}

std::string passes_code(Passes passes) {
    switch (passes) {
        case Passes::depths_only:
            return "depths_only";
        case Passes::depths_pass_then_margins_pass:
            return "depths_pass_then_margins_pass";
        case Passes::depths_then_margins_per_side:
            break;
    }
    return "depths_then_margins_per_side";
}

std::optional<Passes> passes_from_code(const std::string& code) {
    // A new Passes value has to be added to this list too, or its code could be written but not
    // read back.
    for (const Passes passes : {Passes::depths_then_margins_per_side, Passes::depths_only,
                                Passes::depths_pass_then_margins_pass})
        if (passes_code(passes) == code)
            return passes;
    return std::nullopt;
}

std::string path_order_text(PathOrder order) {
    if (order == PathOrder::facial_first)
        return "Upper facial, lower facial, lower oral, upper oral";
    return "Upper facial, upper oral, lower oral, lower facial";
}

std::string passes_text(Passes passes) {
    switch (passes) {
        case Passes::depths_only:
            return "Depths only";
        case Passes::depths_pass_then_margins_pass:
            return "All depths, then all margins";
        case Passes::depths_then_margins_per_side:
            break;
    }
    return "Three depths, then their margins, per tooth side";
}

// Gives 4 sides of 16 teeth with 3 sites, 192 places. A tooth comes up twice, once for its facial
// and once for its oral side, and each time its three sites are adjacent; entry_path relies on
// that grouping.
std::vector<std::pair<int, Site>> path_sites(PathOrder order) {
    std::vector<std::pair<int, Site>> sites;
    sites.reserve(TEETH * SITES_PER_TOOTH);
    for (const Side& side : sides_of(order))
        for (const int fdi : side_teeth(side))
            for (const Site site : side_sites(fdi, side))
                sites.emplace_back(fdi, site);
    return sites;
}

// Builds the depth stops for the present teeth first, then arranges them by the passes chosen.
// With no tooth missing that is 192 stops for depths only and 384 with margins; with every tooth
// missing the result is empty.
std::vector<Stop> entry_path(const Exam& exam, const PathChoice& choice) {
    const std::vector<std::pair<int, Site>> sites = path_sites(choice.order);
    std::vector<Stop> depths, stops;
    // Each step of 3 is one tooth side, so looking at the first entry's tooth is enough to skip or
    // keep the whole group.
    for (std::size_t i = 0; i < sites.size(); i += 3) {
        const int fdi = sites[i].first;
        if (exam.tooth(fdi).missing)
            continue;
        for (std::size_t k = i; k < i + 3; ++k)
            depths.push_back({fdi, sites[k].second, Field::pd});
        if (choice.passes == Passes::depths_then_margins_per_side) {
            // Takes the three depths just added, at the end of the list. The position in sites
            // would not do, as skipped teeth make depths shorter: with 6 depths so far, k - i of 0
            // to 2 picks indexes 3 to 5.
            for (std::size_t k = i; k < i + 3; ++k)
                stops.push_back(depths[depths.size() - 3 + k - i]);
            for (std::size_t k = i; k < i + 3; ++k)
                stops.push_back({fdi, sites[k].second, Field::rec});
        }
    }
    switch (choice.passes) {
        case Passes::depths_then_margins_per_side:
            return stops;
        case Passes::depths_only:
            return depths;
        case Passes::depths_pass_then_margins_pass:
            break;
    }
    // The second pass walks the same sites in the same order as the first, asking for the margin
    // instead of the depth.
    stops = depths;
    for (Stop stop : depths) {
        stop.field = Field::rec;
        stops.push_back(stop);
    }
    return stops;
}

Entry::Entry(const Exam& exam, PathChoice choice, ToothNumbering numbering)
    : exam_(exam), choice_(choice), numbering_(numbering) {
    rebuild_path();
    // With every tooth missing there is no stop to stand on, so the cursor takes the first place
    // of the full way: tooth 18, DB, depth.
    cursor_ = path_.empty() ? full_.front() : path_.front();
}

// Has to be run after any change to the missing teeth or to choice_. full_ comes from a default
// Exam, so it does not depend on which teeth this exam lacks.
void Entry::rebuild_path() {
    path_ = entry_path(exam_, choice_);
    Exam whole;
    full_ = entry_path(whole, choice_);
}

// Position of a stop on the full way, the common scale for comparing stops that may not be on
// path_. A margin has no place of its own when only depths are entered, so it counts as the depth
// at its site. -1 means the tooth and site are not on the way.
int Entry::full_index(const Stop& stop) const {
    auto found = std::find(full_.begin(), full_.end(), stop);
    if (found == full_.end())
        found = std::find(full_.begin(), full_.end(), Stop{stop.tooth, stop.site, Field::pd});
    return found == full_.end() ? -1 : static_cast<int>(found - full_.begin());
}

// path_ keeps the order of full_, so the first stop with a higher index is the nearest one ahead.
// Take 17 missing, margins per side and the cursor on 17 B depth, index 7: the next stop is 16 DB
// depth at 12, and previous_stop gives 18 MB margin at 5.
std::optional<Stop> Entry::next_stop(const Stop& from) const {
    const int at = full_index(from);
    for (const Stop& stop : path_)
        if (full_index(stop) > at)
            return stop;
    return std::nullopt;
}

std::optional<Stop> Entry::previous_stop(const Stop& from) const {
    const int at = full_index(from);
    for (auto it = path_.rbegin(); it != path_.rend(); ++it)
        if (full_index(*it) < at)
            return *it;
    return std::nullopt;
}

// Keeps the cursor on a stop the passes have, and off a tooth that went
// missing, staying as near to where it stood as the path allows.
void Entry::settle_cursor(bool was_missing) {
    if (choice_.passes == Passes::depths_only)
        cursor_.field = Field::pd;
    // A tooth already missing is one the cursor was put on, to bring it back.
    if (was_missing || !exam_.tooth(cursor_.tooth).missing)
        return;
    if (const std::optional<Stop> next = next_stop(cursor_)) {
        cursor_ = *next;
    } else if (const std::optional<Stop> previous = previous_stop(cursor_)) {
        cursor_ = *previous;
    }
    // Without this a bleeding, suppuration or plaque key would still aim at the tooth that has
    // just gone missing instead of at the cursor's new site.
    if (last_typed_ && exam_.tooth(last_typed_->first).missing)
        last_typed_.reset();
}

void Entry::exam_changed(const Exam& exam) {
    // Read before exam_ is replaced; afterwards the old state of the cursor's tooth is gone.
    const bool was_missing = exam_.tooth(cursor_.tooth).missing;
    exam_ = exam;
    rebuild_path();
    if (editor_tooth_)
        return;  // the cursor settles when the editor closes
    settle_cursor(was_missing);
}

void Entry::set_choice(PathChoice choice) {
    choice_ = choice;
    rebuild_path();
    // Changing the path brings no tooth in or out, so passing true leaves the cursor at its site
    // and at most turns a margin into a depth.
    settle_cursor(true);
}

// Affects only how teeth are named in speech; the path, the cursor and the value keys stay in FDI
// codes.
void Entry::set_numbering(ToothNumbering numbering) {
    numbering_ = numbering;
}

// A tooth code that tooth_index does not accept changes nothing. A missing tooth is allowed, which
// is how it can be reached to bring it back. Whatever was under way at the old place is dropped:
// the pending sign, the last typed site and an open editor.
void Entry::put_cursor(int fdi, Site site, Field field) {
    if (!tooth_index(fdi))
        return;
    // The cursor stands on a depth or a margin only, and on a margin only if the passes include
    // margins.
    if (field != Field::rec || choice_.passes == Passes::depths_only)
        field = Field::pd;
    cursor_ = Stop{fdi, site, field};
    last_typed_.reset();
    pending_.reset();
    editor_tooth_.reset();
    editor_field_.reset();
}

std::string Entry::site_speech(int fdi, Site site) const {
    std::string text = permanent_code_text(fdi, numbering_) + " " + site_words(site, fdi);
    const Tooth& tooth = exam_.tooth(fdi);
    if (tooth.missing)
        return text + ", tooth missing";
    const SiteValues& values = tooth.sites[static_cast<std::size_t>(site_index(site))];
    if (values.pd)
        text += ", depth " + std::to_string(*values.pd);
    if (values.rec)
        text += ", margin " + std::to_string(*values.rec);
    if (values.bop)
        text += ", bleeding";
    if (values.sup)
        text += ", suppuration";
    if (values.plq)
        text += ", plaque";
    return text;
}

// Leaves path_ and the cursor alone, so a caller that changes Field::missing must see to
// rebuild_path and settle_cursor: the missing key does so at once, the editor when it closes.
void Entry::apply(KeyOutcome& outcome, const ValueKey& key,
                  const std::optional<std::string>& value) {
    // Kept in our copy at once, so that the next key reads the same exam
    // whether or not the window has stored this one and told us yet.
    apply_value(exam_, key, value);
    outcome.set.emplace_back(key, value);
}

// The order here is the order the up and down keys step through. Mobility is always first while
// the editor is open, so front() is valid then; with the editor closed the list is empty. The
// number of furcation fields depends on the tooth.
std::vector<ValueKey> Entry::editor_fields() const {
    std::vector<ValueKey> fields;
    if (!editor_tooth_)
        return fields;
    const int fdi = *editor_tooth_;
    fields.push_back({fdi, Field::mobility, 0});
    for (const Entrance e : furcation_entrances(fdi))
        fields.push_back({fdi, Field::furcation, static_cast<int>(e)});
    fields.push_back({fdi, Field::missing, 0});
    fields.push_back({fdi, Field::implant, 0});
    return fields;
}

// Needs an open editor with editor_field_ set, since both it and the value's text are dereferenced
// unchecked.
std::string Entry::editor_speech() const {
    const ValueKey& key = *editor_field_;
    const std::string value = *value_text(exam_, key);
    switch (key.field) {
        case Field::mobility:
            return "mobility " + value;
        case Field::furcation:
            return "furcation " + entrance_words(static_cast<Entrance>(key.part)) + " " + value;
        case Field::missing:
            return value == "1" ? "missing" : "present";
        default:
            return value == "1" ? "implant" : "not an implant";
    }
}

KeyOutcome Entry::press_in_editor(const KeyPress& key) {
    KeyOutcome outcome;
    outcome.handled = true;
    const std::vector<ValueKey> fields = editor_fields();
    const auto at = std::find(fields.begin(), fields.end(), *editor_field_) - fields.begin();
    const auto count = static_cast<long>(fields.size());
    switch (key.key) {
        case Key::up:
        case Key::down:
            // Wraps at both ends. Adding count - 1 instead of subtracting 1 keeps the remainder
            // from going negative: with 3 fields, up from 0 gives 2, and down from 2 gives 0.
            editor_field_ = fields[static_cast<std::size_t>(
                (at + (key.key == Key::down ? 1 : count - 1)) % count)];
            outcome.spoken = editor_speech();
            return outcome;
        case Key::digit: {
            const std::string value = std::to_string(key.digit);
            // A digit out of range changes nothing and speaks the range the field takes.
            if (!is_valid_value(*editor_field_, value)) {
                const bool flag = editor_field_->field == Field::missing ||
                                  editor_field_->field == Field::implant;
                outcome.spoken = flag ? "0 or 1" : "0 to 3";
                return outcome;
            }
            apply(outcome, *editor_field_, value);
            outcome.spoken = editor_speech();
            return outcome;
        }
        case Key::space:
            // Space flips the two yes or no fields; on mobility or furcation it does nothing.
            if (editor_field_->field == Field::missing || editor_field_->field == Field::implant) {
                apply(outcome, *editor_field_,
                      *value_text(exam_, *editor_field_) == "1" ? "0" : "1");
                outcome.spoken = editor_speech();
            }
            return outcome;
        case Key::escape:
        case Key::enter: {
            editor_tooth_.reset();
            editor_field_.reset();
            // Missing may have been changed in the editor, and the path was left as it was until
            // now. The state saved on opening then decides whether the cursor moves: a tooth that
            // was missing from the start keeps it.
            rebuild_path();
            settle_cursor(editor_tooth_was_missing_);
            outcome.spoken = join("Tooth editor closed", site_speech(cursor_.tooth, cursor_.site));
            return outcome;
        }
        // Other keys still count as handled, so they neither act on the chart nor fall through to
        // the caller while the editor is open.
        default:
            return outcome;
    }
}

// Handles one key. A finished exam ignores it, an open editor takes it over, and otherwise it acts
// at the cursor.
KeyOutcome Entry::press(const KeyPress& key) {
    KeyOutcome outcome;
    if (exam_.finished)
        return outcome;
    if (editor_tooth_)
        return press_in_editor(key);
    outcome.handled = true;

    // The sign is taken and cleared whatever the key is, so it counts only for the very next one:
    // plus, an arrow, then 2 enters 2, not 12. It also means the editor never opens with a sign
    // pending.
    const std::optional<Key> sign = pending_;
    pending_.reset();
    const Tooth& tooth = exam_.tooth(cursor_.tooth);
    const std::string tooth_code = permanent_code_text(cursor_.tooth, numbering_);
    const auto reached = [&](const std::string& before) {
        outcome.spoken = join(before, site_speech(cursor_.tooth, cursor_.site));
    };
    // Sets the cursor's value and moves on, staying on the path's last stop.
    const auto set_and_move = [&](const std::optional<std::string>& value) {
        apply(outcome, site_key(cursor_.tooth, cursor_.site, cursor_.field), value);
        last_typed_ = std::make_pair(cursor_.tooth, cursor_.site);
        const std::string said = value_words(cursor_.field, value);
        if (const std::optional<Stop> next = next_stop(cursor_)) {
            cursor_ = *next;
            reached(said);
        } else {
            outcome.spoken = join(said, "End of the path");
        }
    };

    // Keys that enter or clear a value are refused on a missing tooth before any of them acts. The
    // others go on, among them the missing key that brings the tooth back.
    switch (key.key) {
        case Key::digit:
        case Key::plus:
        case Key::minus:
        case Key::space:
            if (tooth.missing) {
                outcome.spoken = "Tooth " + tooth_code + " is missing";
                return outcome;
            }
            break;
        default:
            break;
    }

    switch (key.key) {
        case Key::digit: {
            if (key.digit < 0 || key.digit > 9)
                return outcome;
            // Plus then 2 is 12, minus then 3 is -3, and 2 alone is 2. A value the field does not
            // take is dropped without speech, and the cursor stays.
            const int value = sign == Key::plus    ? 10 + key.digit
                              : sign == Key::minus ? -key.digit
                                                   : key.digit;
            const ValueKey target = site_key(cursor_.tooth, cursor_.site, cursor_.field);
            if (!is_valid_value(target, std::to_string(value)))
                return outcome;
            set_and_move(std::to_string(value));
            return outcome;
        }
        case Key::plus:
            pending_ = Key::plus;
            outcome.spoken = "plus";
            return outcome;
        case Key::minus:
            if (cursor_.field != Field::rec) {
                outcome.spoken = "A depth cannot be negative";
                return outcome;
            }
            pending_ = Key::minus;
            outcome.spoken = "minus";
            return outcome;
        case Key::bleeding:
        case Key::suppuration:
        case Key::plaque: {
            // The last typed site comes first and the cursor's is used when there is none. It is
            // not cleared here, so bleeding and then plaque both go to the same site, and pressing
            // one again takes its mark off.
            const auto [fdi, site] =
                last_typed_.value_or(std::make_pair(cursor_.tooth, cursor_.site));
            // The target can be on a missing tooth: the cursor may have been put there, or the
            // last typed tooth may have been marked since while the cursor stood elsewhere.
            if (exam_.tooth(fdi).missing) {
                outcome.spoken = "Tooth " + permanent_code_text(fdi, numbering_) + " is missing";
                return outcome;
            }
            const Field field = key.key == Key::bleeding      ? Field::bop
                                : key.key == Key::suppuration ? Field::sup
                                                              : Field::plq;
            const ValueKey target = site_key(fdi, site, field);
            const bool now = *value_text(exam_, target) != "1";
            apply(outcome, target, now ? "1" : "0");
            const char* name = field == Field::bop   ? "bleeding"
                               : field == Field::sup ? "suppuration"
                                                     : "plaque";
            outcome.spoken = (now ? std::string(name) : "no " + std::string(name)) + " at " +
                             permanent_code_text(fdi, numbering_) + " " + site_words(site, fdi);
            return outcome;
        }
        case Key::space:
            // Clears the value at the cursor and goes on, as a digit would; the site counts as the
            // last typed one.
            set_and_move(std::nullopt);
            return outcome;
        // Steps back first and then clears the value found there, not the one at the cursor. At
        // the start of the path nothing is cleared.
        case Key::backspace: {
            last_typed_.reset();
            const std::optional<Stop> previous = previous_stop(cursor_);
            if (!previous) {
                outcome.spoken = "Start of the path";
                return outcome;
            }
            cursor_ = *previous;
            apply(outcome, site_key(cursor_.tooth, cursor_.site, cursor_.field), std::nullopt);
            reached(value_words(cursor_.field, std::nullopt));
            return outcome;
        }
        case Key::left:
        // Arrows walk the 48 places of one arch side as drawn, not the entry path, so they also
        // stop on missing teeth. From 11 MB, right leads to 21 MB. The field stays the same, and
        // at either end the cursor does not move.
        case Key::right: {
            last_typed_.reset();
            const bool upper = is_upper(cursor_.tooth);
            const int* row = upper ? UPPER_ROW : LOWER_ROW;
            const bool facial = is_facial(cursor_.site);
            std::vector<std::pair<int, Site>> places;
            for (int i = 0; i < 16; ++i)
                for (const Site site : screen_sites(row[i], facial))
                    places.emplace_back(row[i], site);
            const auto at = std::find(places.begin(), places.end(),
                                      std::make_pair(cursor_.tooth, cursor_.site)) -
                            places.begin();
            const auto to = at + (key.key == Key::right ? 1 : -1);
            if (to < 0 || to >= static_cast<long>(places.size())) {
                reached("End of the row");
                return outcome;
            }
            cursor_.tooth = places[static_cast<std::size_t>(to)].first;
            cursor_.site = places[static_cast<std::size_t>(to)].second;
            reached("");
            return outcome;
        }
        case Key::up:
        case Key::down:
            last_typed_.reset();
            // Up and down do the same: with two sides to a tooth, either key leads to the other
            // one.
            cursor_.site = other_row(cursor_.site);
            reached("");
            return outcome;
        case Key::missing: {
            // Read before apply changes the exam; the tooth's code is kept as well, since
            // settle_cursor may move the cursor to another tooth before the speech is put
            // together.
            const bool now = !tooth.missing;
            const int fdi = cursor_.tooth;
            apply(outcome, ValueKey{fdi, Field::missing, 0}, now ? "1" : "0");
            rebuild_path();
            // Marking a tooth missing passes false, so the cursor leaves it; bringing one back
            // passes true and the cursor stays to enter its values.
            settle_cursor(!now);
            const std::string said = "Tooth " + tooth_code + (now ? " missing" : " present");
            // The new site is spoken only if the cursor moved. It stays when the tooth was brought
            // back or when no present tooth is left.
            if (now && cursor_.tooth != fdi) {
                reached(said);
            } else {
                outcome.spoken = said;
            }
            return outcome;
        }
        case Key::implant: {
            // The path depends on missing teeth but not on implants, so it needs no rebuild here.
            const bool now = !tooth.implant;
            apply(outcome, ValueKey{cursor_.tooth, Field::implant, 0}, now ? "1" : "0");
            outcome.spoken = "Tooth " + tooth_code + (now ? " implant" : " not an implant");
            return outcome;
        }
        case Key::enter:
            // Must be set before editor_fields is called, which returns an empty list without it
            // and would leave front() nothing to return.
            editor_tooth_ = cursor_.tooth;
            editor_tooth_was_missing_ = tooth.missing;
            editor_field_ = editor_fields().front();
            outcome.spoken = "Tooth " + tooth_code + " editor: " + editor_speech();
            return outcome;
        // Outside the editor escape is left to the caller; its only effect here is to drop a
        // pending sign.
        case Key::escape:
            outcome.handled = false;
            return outcome;
    }
    return outcome;
}

}  // namespace quorvel::perio
