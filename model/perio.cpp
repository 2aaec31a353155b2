/*
 * Turns an exam into keyed text values and back, so that saving, comparing, merging and replaying
 * can work on one value at a time. A key is checked first, then value_text reads the exam or
 * apply_value checks the text and writes it; both rely on the same narrow text forms, so one value
 * has one text. all_keys fixes the walk that differing_keys follows, and exam_after rebuilds a
 * past state by applying changes in order. Decisions travel as JSON text that is accepted only if
 * writing it again gives the same bytes. The tooth, site and field helpers supply the codes and
 * limits these steps depend on.
 */
#include "model/perio.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>

#include "model/perio_proposal.h"

namespace quorvel::perio {

namespace {

// The last digit is the tooth's place counted from the midline: 46 gives 6. It does not check the
// code, so callers test tooth_index first; otherwise 19 would give 9 and pass for a molar.
int unit_of(int fdi) {
    return fdi % 10;
}

// The strict decimal form value_text writes: an optional "-", no leading
// zeros, no blanks. Anything else would sign one value under two texts.
std::optional<int> parse_number(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        at = 1;
    }
    // A lone "-" leaves no digits and is refused below. The limit of three digits keeps the result
    // within -999..999, so the sum in the loop cannot overflow.
    const std::string_view digits = text.substr(at);
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    // A single "0" passes, while "07" is refused, because 7 already has the text "7".
    if (digits.size() > 1 && digits[0] == '0')
        return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // "-0" would be a second text for 0.
    if (negative && value == 0)
        return std::nullopt;
    return negative ? -value : value;
}

// None counts as out of range, as does text parse_number refuses. A caller whose key may be empty
// has to accept none before it asks here.
bool in_range(const std::optional<std::string>& value, int low, int high) {
    if (!value)
        return false;
    const std::optional<int> number = parse_number(*value);
    return number && *number >= low && *number <= high;
}

bool is_flag(const std::optional<std::string>& value) {
    return value && (*value == "0" || *value == "1");
}

std::string flag_text(bool flag) {
    return flag ? "1" : "0";
}

std::optional<std::string> number_text(const std::optional<int>& value) {
    if (!value)
        return std::nullopt;
    return std::to_string(*value);
}

// hba1c in tenths of a %: "6.5" or "7", never "7.0", "06.5" or ".5".
std::optional<int> parse_tenths(std::string_view text) {
    // Without a dot, find gives npos and substr takes the whole text.
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    // A minus sign is refused here because the decimal is added to the units: "-1.5" would come
    // out as -10 + 5 = -5.
    if (whole.empty() || whole[0] == '-')
        return std::nullopt;
    const std::optional<int> units = parse_number(whole);
    if (!units)
        return std::nullopt;
    if (dot == std::string_view::npos)
        return *units * 10;
    const std::string_view decimal = text.substr(dot + 1);
    // Exactly one digit from 1 to 9 may follow the dot. "7.0" fails on the 0, "6.55" on its length
    // and "6." on having no digit.
    if (decimal.size() != 1 || decimal[0] < '1' || decimal[0] > '9')
        return std::nullopt;
    return *units * 10 + (decimal[0] - '0');
}

// The inverse of parse_tenths for values that are not negative: 65 gives "6.5", and 70 gives "7"
// because a zero tenth is left off.
std::string tenths_text(long tenths) {
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0)
        text += "." + std::to_string(tenths % 10);
    return text;
}

// The upper limits start from 0 in is_valid_value. The hba1c limits are in tenths, to match
// parse_tenths: 30 is 3.0 and 200 is 20.0.
constexpr int AGE_MAX = 130, BONE_LOSS_MAX = 100, HBA1C_MIN_TENTHS = 30, HBA1C_MAX_TENTHS = 200;

bool is_marked_lost(const Inputs& inputs, int fdi) {
    return std::find(inputs.teeth_lost_marked.begin(), inputs.teeth_lost_marked.end(), fdi) !=
           inputs.teeth_lost_marked.end();
}

// Kept in TOOTH_CODES order, so that equal marks compare equal.
void set_marked_lost(Inputs& inputs, int fdi, bool lost) {
    // The list is built anew by walking TOOTH_CODES: the given tooth takes the new mark and the
    // others keep theirs. It needs its own vector, since is_marked_lost still reads the old one
    // during the loop. Marking a tooth twice leaves one entry.
    std::vector<int> marks;
    for (const int code : TOOTH_CODES)
        if (code == fdi ? lost : is_marked_lost(inputs, code))
            marks.push_back(code);
    inputs.teeth_lost_marked = std::move(marks);
}

// Compares as integers instead of casting part to an Entrance, so a negative or too large part
// simply finds no match.
bool has_entrance(int fdi, int part) {
    for (const Entrance e : furcation_entrances(fdi))
        if (static_cast<int>(e) == part)
            return true;
    return false;
}

}  // namespace

// Upper teeth get 0 to 15 and lower teeth 16 to 31: 18 gives 0, 21 gives 8 and 48 gives 16. Other
// functions also use this as the test for a permanent tooth.
std::optional<int> tooth_index(int fdi) {
    const auto found = std::find(TOOTH_CODES.begin(), TOOTH_CODES.end(), fdi);
    if (found == TOOTH_CODES.end())
        return std::nullopt;
    return static_cast<int>(found - TOOTH_CODES.begin());
}

// The tooth_index test is needed beside the quadrant test: 5 / 10 is 0, which would otherwise
// count as upper. A code that is no permanent tooth gives false, which does not mean that it is
// lower.
bool is_upper(int fdi) {
    return tooth_index(fdi) && fdi / 10 <= 2;
}

bool is_molar(int fdi) {
    return tooth_index(fdi) && unit_of(fdi) >= 6;
}

bool is_first_molar(int fdi) {
    return tooth_index(fdi) && unit_of(fdi) == 6;
}

bool is_incisor(int fdi) {
    return tooth_index(fdi) && unit_of(fdi) <= 2;
}

// Neighbours have indexes one apart, as 11 (7) and 21 (8) do. The arch test comes first because 28
// (15) and 48 (16) also differ by one but stand at opposite ends of the two arches. A tooth is not
// adjacent to itself.
bool are_adjacent(int fdi_a, int fdi_b) {
    const std::optional<int> a = tooth_index(fdi_a), b = tooth_index(fdi_b);
    if (!a || !b || is_upper(fdi_a) != is_upper(fdi_b))
        return false;
    return *a - *b == 1 || *b - *a == 1;
}

std::string_view site_code(Site site) {
    switch (site) {
        case Site::DB:
            return "DB";
        case Site::B:
            return "B";
        case Site::MB:
            return "MB";
        case Site::DL:
            return "DL";
        case Site::L:
            return "L";
        case Site::ML:
            return "ML";
    }
    // Reached only by a value outside the enumerators, such as one cast from a bad integer.
    return "";
}

// Searches through site_code instead of keeping a second table, so reading and writing cannot
// drift apart. The match is exact, including case, and an empty text matches no site.
std::optional<Site> site_from_code(std::string_view code) {
    for (const Site site : ALL_SITES)
        if (site_code(site) == code)
            return site;
    return std::nullopt;
}

std::string site_label(Site site, int fdi) {
    // Facial sites and teeth that are not upper keep the stored code. A code that is no permanent
    // tooth takes this path too, since is_upper is false for it.
    if (is_facial(site) || !is_upper(fdi))
        return std::string(site_code(site));
    switch (site) {
        case Site::DL:
            return "DP";
        case Site::L:
            return "P";
        // Only ML is left here, as the facial sites have already returned.
        default:
            return "MP";
    }
}

std::string site_words(Site site, int fdi) {
    // The side word is chosen once and the prefix is joined to it: DL on 16 gives "disto" +
    // "palatal", and on 46 "disto" + "lingual".
    const std::string side = is_facial(site) ? "buccal" : is_upper(fdi) ? "palatal" : "lingual";
    switch (site) {
        case Site::DB:
        case Site::DL:
            return "disto" + side;
        case Site::MB:
        case Site::ML:
            return "mesio" + side;
        default:
            return side;
    }
}

bool is_facial(Site site) {
    return site == Site::DB || site == Site::B || site == Site::MB;
}

bool is_interdental(Site site) {
    return site != Site::B && site != Site::L;
}

std::string_view entrance_code(Entrance entrance) {
    switch (entrance) {
        case Entrance::B:
            return "B";
        case Entrance::L:
            return "L";
        case Entrance::M:
            return "M";
        case Entrance::D:
            return "D";
    }
    return "";
}

std::optional<Entrance> entrance_from_code(std::string_view code) {
    for (const Entrance e : {Entrance::B, Entrance::L, Entrance::M, Entrance::D})
        if (entrance_code(e) == code)
            return e;
    return std::nullopt;
}

// An empty list means that the tooth has no furcation keys at all: has_entrance refuses them and
// all_keys leaves them out. Changing a list therefore changes which stored keys are valid.
std::vector<Entrance> furcation_entrances(int fdi) {
    if (!tooth_index(fdi))
        return {};
    if (is_molar(fdi)) {
        if (is_upper(fdi))
            return {Entrance::B, Entrance::M, Entrance::D};
        return {Entrance::B, Entrance::L};
    }
    // Upper teeth with unit 4 are 14 and 24; their lower counterparts 34 and 44 fall through to
    // the empty list.
    if (is_upper(fdi) && unit_of(fdi) == 4)
        return {Entrance::M, Entrance::D};
    return {};
}

bool SiteValues::operator==(const SiteValues& other) const {
    return pd == other.pd && rec == other.rec && bop == other.bop && sup == other.sup &&
           plq == other.plq;
}

// A missing half is not taken as 0, so a site with only one measurement has no level. A negative
// rec lowers the sum: pd 5 with rec -2 gives 3.
std::optional<int> cal(const SiteValues& site) {
    if (!site.pd || !site.rec)
        return std::nullopt;
    return *site.pd + *site.rec;
}

bool Tooth::operator==(const Tooth& other) const {
    return missing == other.missing && implant == other.implant && mobility == other.mobility &&
           furcation == other.furcation && sites == other.sites;
}

Tooth& Exam::tooth(int fdi) {
    const std::optional<int> index = tooth_index(fdi);
    if (!index)
        throw std::out_of_range("no permanent tooth " + std::to_string(fdi));
    // The reference points into this exam's own array, so it must not outlive the exam.
    return teeth[static_cast<std::size_t>(*index)];
}

const Tooth& Exam::tooth(int fdi) const {
    // Casting const away is allowed here because the other overload only looks the tooth up and
    // writes nothing, and the result is returned as const again.
    return const_cast<Exam&>(*this).tooth(fdi);
}

std::string_view smoking_code(Smoking smoking) {
    switch (smoking) {
        case Smoking::none:
            return "none";
        case Smoking::under_10:
            return "under_10";
        case Smoking::ten_or_more:
            return "10_or_more";
    }
    return "";
}

std::optional<Smoking> smoking_from_code(std::string_view code) {
    for (const Smoking smoking : {Smoking::none, Smoking::under_10, Smoking::ten_or_more})
        if (smoking_code(smoking) == code)
            return smoking;
    return std::nullopt;
}

bool Inputs::operator==(const Inputs& other) const {
    return std::tie(age, bone_loss_pct, teeth_lost, teeth_lost_marked, smoking, diabetes, hba1c) ==
           std::tie(other.age, other.bone_loss_pct, other.teeth_lost, other.teeth_lost_marked,
                    other.smoking, other.diabetes, other.hba1c);
}

namespace {
// field_from_code searches this list only, so a field left out of it could be written by
// field_code but never read back.
constexpr Field ALL_FIELDS[] = {Field::pd,
                                Field::rec,
                                Field::bop,
                                Field::sup,
                                Field::plq,
                                Field::missing,
                                Field::implant,
                                Field::mobility,
                                Field::furcation,
                                Field::note,
                                Field::finished,
                                Field::age,
                                Field::bone_loss_pct,
                                Field::teeth_lost,
                                Field::smoking,
                                Field::diabetes,
                                Field::hba1c,
                                Field::lost_to_perio,
                                Field::decision,
                                Field::imported_decision};
// The inputs keyed once per exam, shared by all_keys and merge. The marks of lost teeth are not
// here, as they are keyed per tooth under lost_to_perio.
constexpr Field INPUT_FIELDS[] = {Field::age,     Field::bone_loss_pct, Field::teeth_lost,
                                  Field::smoking, Field::diabetes,      Field::hba1c};
}  // namespace

std::string_view field_code(Field field) {
    switch (field) {
        case Field::pd:
            return "pd";
        case Field::rec:
            return "rec";
        case Field::bop:
            return "bop";
        case Field::sup:
            return "sup";
        case Field::plq:
            return "plq";
        case Field::missing:
            return "missing";
        case Field::implant:
            return "implant";
        case Field::mobility:
            return "mobility";
        case Field::furcation:
            return "furcation";
        case Field::note:
            return "note";
        case Field::finished:
            return "finished";
        case Field::age:
            return "age";
        case Field::bone_loss_pct:
            return "bone_loss_pct";
        case Field::teeth_lost:
            return "teeth_lost";
        case Field::smoking:
            return "smoking";
        case Field::diabetes:
            return "diabetes";
        case Field::hba1c:
            return "hba1c";
        case Field::lost_to_perio:
            return "lost_to_perio";
        case Field::decision:
            return "decision";
        case Field::imported_decision:
            return "imported_decision";
    }
    return "";
}

std::optional<Field> field_from_code(std::string_view code) {
    for (const Field field : ALL_FIELDS)
        if (field_code(field) == code)
            return field;
    return std::nullopt;
}

bool is_site_field(Field field) {
    return field == Field::pd || field == Field::rec || field == Field::bop ||
           field == Field::sup || field == Field::plq;
}

// lost_to_perio falls to the default although its marks are held in the exam's inputs: its key
// names a tooth, not tooth 0.
bool is_exam_field(Field field) {
    switch (field) {
        case Field::note:
        case Field::finished:
        case Field::age:
        case Field::bone_loss_pct:
        case Field::teeth_lost:
        case Field::smoking:
        case Field::diabetes:
        case Field::hba1c:
        case Field::decision:
        case Field::imported_decision:
            return true;
        default:
            return false;
    }
}

bool ValueKey::operator==(const ValueKey& other) const {
    return tooth == other.tooth && field == other.field && part == other.part;
}

// Orders by tooth number, then by the field's place in the enum, then by part. This is not the
// order of all_keys, which follows TOOTH_CODES and puts 18 before 11.
bool ValueKey::operator<(const ValueKey& other) const {
    return std::make_tuple(tooth, static_cast<int>(field), part) <
           std::make_tuple(other.tooth, static_cast<int>(other.field), other.part);
}

ValueKey site_key(int fdi, Site site, Field field) {
    return ValueKey{fdi, field, site_index(site)};
}

bool is_valid_key(const ValueKey& key) {
    // The exam's own fields have to be settled first, since their tooth 0 would fail the tooth
    // test below.
    if (is_exam_field(key.field))
        return key.tooth == 0 && key.part == 0;
    if (!tooth_index(key.tooth))
        return false;
    if (is_site_field(key.field))
        return key.part >= 0 && key.part < SITES_PER_TOOTH;
    // The range of part alone is not enough: entrance M is valid on 16 but not on 46, which has
    // only B and L.
    if (key.field == Field::furcation)
        return has_entrance(key.tooth, key.part);
    return key.part == 0;
}

// Must cope with invalid keys, because value_text and apply_value name the refused key in their
// exceptions. Parts are therefore checked before they index or are cast: part 9 of pd on 16 reads
// "16 site 9 pd".
std::string key_text(const ValueKey& key) {
    const std::string field(field_code(key.field));
    if (key.tooth == 0 && is_exam_field(key.field))
        return field;
    const std::string tooth = std::to_string(key.tooth);
    if (is_site_field(key.field)) {
        const std::string site = key.part >= 0 && key.part < SITES_PER_TOOTH
                                     ? std::string(site_code(ALL_SITES[key.part]))
                                     : "site " + std::to_string(key.part);
        return tooth + " " + site + " " + field;
    }
    if (key.field == Field::furcation) {
        const std::string entrance =
            key.part >= 0 && key.part < ENTRANCES
                ? std::string(entrance_code(static_cast<Entrance>(key.part)))
                : std::to_string(key.part);
        return tooth + " furcation " + entrance;
    }
    return tooth + " " + field;
}

std::optional<std::string> value_text(const Exam& exam, const ValueKey& key) {
    // Everything below relies on this check: the array indexes from key.part are in range and
    // exam.tooth finds its tooth.
    if (!is_valid_key(key))
        throw std::invalid_argument("no exam value at " + key_text(key));
    switch (key.field) {
        case Field::note:
            // A note is never none; an empty one is the empty text.
            return exam.note;
        case Field::finished:
            return flag_text(exam.finished);
        case Field::age:
            return number_text(exam.inputs.age);
        case Field::bone_loss_pct:
            if (!exam.inputs.bone_loss_pct)
                return std::nullopt;
            // Rounds to the nearest whole percent, halves away from zero: 33.4 gives "33" and 32.5
            // gives "33".
            return std::to_string(std::lround(*exam.inputs.bone_loss_pct));
        case Field::teeth_lost:
            return number_text(exam.inputs.teeth_lost);
        case Field::smoking:
            if (!exam.inputs.smoking)
                return std::nullopt;
            return std::string(smoking_code(*exam.inputs.smoking));
        case Field::diabetes:
            if (!exam.inputs.diabetes)
                return std::nullopt;
            return flag_text(*exam.inputs.diabetes);
        case Field::hba1c:
            if (!exam.inputs.hba1c)
                return std::nullopt;
            // Rounding after the multiplication absorbs the small error of a double: 6.7 is held
            // inexactly but still gives 67 and then "6.7".
            return tenths_text(std::lround(*exam.inputs.hba1c * 10));
        case Field::lost_to_perio:
            return flag_text(is_marked_lost(exam.inputs, key.tooth));
        case Field::decision:
            return exam.decision;
        case Field::imported_decision:
            return exam.imported_decision;
        // The fields left over belong to a tooth record, so the lookup waits until here, where the
        // key's tooth cannot be 0.
        default:
            break;
    }
    const Tooth& tooth = exam.tooth(key.tooth);
    if (is_site_field(key.field)) {
        const SiteValues& site = tooth.sites[static_cast<std::size_t>(key.part)];
        switch (key.field) {
            case Field::pd:
                return number_text(site.pd);
            case Field::rec:
                return number_text(site.rec);
            case Field::bop:
                return flag_text(site.bop);
            case Field::sup:
                return flag_text(site.sup);
            default:
                return flag_text(site.plq);
        }
    }
    switch (key.field) {
        case Field::missing:
            return flag_text(tooth.missing);
        case Field::implant:
            return flag_text(tooth.implant);
        case Field::mobility:
            return std::to_string(tooth.mobility);
        default:
            return std::to_string(tooth.furcation[static_cast<std::size_t>(key.part)]);
    }
}

// Decides both the form and the range of a text, and whether none is allowed. A bad key gives
// false instead of an exception, so callers can test untrusted pairs here before apply_value.
bool is_valid_value(const ValueKey& key, const std::optional<std::string>& value) {
    if (!is_valid_key(key))
        return false;
    switch (key.field) {
        case Field::pd:
            return !value || in_range(value, PD_MIN, PD_MAX);
        case Field::rec:
            return !value || in_range(value, REC_MIN, REC_MAX);
        case Field::mobility:
            // None is refused for mobility and furcation, which start at 0 and have no empty state
            // in Tooth.
            return in_range(value, 0, MOBILITY_MAX);
        case Field::furcation:
            return in_range(value, 0, FURCATION_MAX);
        case Field::note:
            return value.has_value();
        case Field::age:
            return !value || in_range(value, 0, AGE_MAX);
        case Field::bone_loss_pct:
            return !value || in_range(value, 0, BONE_LOSS_MAX);
        case Field::teeth_lost:
            return !value || in_range(value, 0, TEETH);
        case Field::smoking:
            return !value || smoking_from_code(*value).has_value();
        case Field::diabetes:
            return !value || is_flag(value);
        case Field::hba1c: {
            if (!value)
                return true;
            const std::optional<int> tenths = parse_tenths(*value);
            return tenths && *tenths >= HBA1C_MIN_TENTHS && *tenths <= HBA1C_MAX_TENTHS;
        }
        case Field::decision:
            // The parser also demands the writer's exact form, so JSON with the same content but
            // other spacing is not a valid value.
            return !value || decision_from_text(*value).has_value();
        case Field::imported_decision:
            return !value || imported_decision_from_text(*value).has_value();
        // The remaining fields are plain flags, among them finished and lost_to_perio. They must
        // be "0" or "1"; none is refused.
        default:
            return is_flag(value);
    }
}

void apply_value(Exam& exam, const ValueKey& key, const std::optional<std::string>& value) {
    // The check comes before any write, so a refused value leaves the exam as it was. It also
    // makes the unchecked dereferences below valid, such as those for the note, hba1c, mobility
    // and furcation.
    if (!is_valid_value(key, value))
        throw std::invalid_argument("not a value for " + key_text(key) + ": " +
                                    (value ? "\"" + *value + "\"" : std::string("none")));
    const auto number = [&] { return value ? parse_number(*value) : std::nullopt; };
    // None also gives false here. Diabetes, the one flag that may be empty, therefore looks at
    // value itself before using this.
    const bool flag = value && *value == "1";
    switch (key.field) {
        case Field::note:
            exam.note = *value;
            return;
        case Field::finished:
            exam.finished = flag;
            return;
        case Field::age:
            exam.inputs.age = number();
            return;
        case Field::bone_loss_pct: {
            const std::optional<int> pct = number();
            exam.inputs.bone_loss_pct = pct ? std::optional<double>(*pct) : std::optional<double>();
            return;
        }
        case Field::teeth_lost:
            exam.inputs.teeth_lost = number();
            return;
        case Field::smoking:
            exam.inputs.smoking = value ? smoking_from_code(*value) : std::nullopt;
            return;
        case Field::diabetes:
            exam.inputs.diabetes = value ? std::optional<bool>(flag) : std::nullopt;
            return;
        case Field::hba1c:
            exam.inputs.hba1c =
                value ? std::optional<double>(*parse_tenths(*value) / 10.0) : std::nullopt;
            return;
        case Field::lost_to_perio:
            set_marked_lost(exam.inputs, key.tooth, flag);
            return;
        case Field::decision:
            exam.decision = value;
            return;
        case Field::imported_decision:
            exam.imported_decision = value;
            return;
        default:
            break;
    }
    Tooth& tooth = exam.tooth(key.tooth);
    // For a tooth's own field this refers to site 0, but no case for such a field uses it.
    SiteValues& site =
        tooth.sites[static_cast<std::size_t>(is_site_field(key.field) ? key.part : 0)];
    switch (key.field) {
        case Field::pd:
            site.pd = number();
            break;
        case Field::rec:
            site.rec = number();
            break;
        case Field::bop:
            site.bop = flag;
            break;
        case Field::sup:
            site.sup = flag;
            break;
        case Field::plq:
            site.plq = flag;
            break;
        case Field::missing:
            tooth.missing = flag;
            break;
        case Field::implant:
            tooth.implant = flag;
            break;
        case Field::mobility:
            tooth.mobility = *number();
            break;
        case Field::furcation:
            tooth.furcation[static_cast<std::size_t>(key.part)] = *number();
            break;
        default:
            break;
    }
}

// 16 gives 36 keys: three of its own, three entrances and five fields at each of six sites. 11 has
// no entrances and gives 33. The whole walk is 1132 keys, and each passes is_valid_key, so
// value_text does not throw for them.
std::vector<ValueKey> all_keys() {
    std::vector<ValueKey> keys;
    keys.push_back({0, Field::note, 0});
    keys.push_back({0, Field::finished, 0});
    for (const int fdi : TOOTH_CODES) {
        keys.push_back({fdi, Field::missing, 0});
        keys.push_back({fdi, Field::implant, 0});
        keys.push_back({fdi, Field::mobility, 0});
        for (const Entrance e : furcation_entrances(fdi))
            keys.push_back({fdi, Field::furcation, static_cast<int>(e)});
        for (const Site site : ALL_SITES)
            for (const Field f : {Field::pd, Field::rec, Field::bop, Field::sup, Field::plq})
                keys.push_back(site_key(fdi, site, f));
    }
    for (const Field f : INPUT_FIELDS)
        keys.push_back({0, f, 0});
    for (const int fdi : TOOTH_CODES)
        keys.push_back({fdi, Field::lost_to_perio, 0});
    keys.push_back({0, Field::decision, 0});
    keys.push_back({0, Field::imported_decision, 0});
    return keys;
}

// Compares texts, not held values, so bone losses of 33.2 and 33.4 do not differ: both read "33".
// The id, time and examiner have no key and are not compared.
std::vector<ValueKey> differing_keys(const Exam& a, const Exam& b) {
    std::vector<ValueKey> keys;
    for (const ValueKey& key : all_keys())
        if (value_text(a, key) != value_text(b, key))
            keys.push_back(key);
    return keys;
}

Exam exam_after(const Exam& shell, const std::vector<ExamChange>& changes, std::size_t count) {
    Exam exam = shell;
    // A count beyond the list means all changes, and 0 gives back the shell.
    const std::size_t end = std::min(count, changes.size());
    for (std::size_t i = 0; i < end; ++i)
        apply_value(exam, changes[i].key, changes[i].new_value);
    return exam;
}

namespace {
// Leaves the sites out on purpose of the rule in merge: a changed site must not carry the tooth's
// own values along with it.
bool same_own_values(const Tooth& a, const Tooth& b) {
    return a.missing == b.missing && a.implant == b.implant && a.mobility == b.mobility &&
           a.furcation == b.furcation;
}
}  // namespace

Exam merge(const Exam& base, const Exam& mine, const Exam& theirs) {
    // Starting from theirs means that only what mine changed since base has to be copied over. The
    // id, time and examiner stay theirs, as nothing below touches them.
    Exam merged = theirs;
    if (mine.note != base.note)
        merged.note = mine.note;
    if (mine.finished != base.finished)
        merged.finished = mine.finished;
    for (std::size_t t = 0; t < merged.teeth.size(); ++t) {
        const Tooth &b = base.teeth[t], &m = mine.teeth[t];
        Tooth& out = merged.teeth[t];
        // These four values move as one group. If mine raises mobility from 0 to 1 while theirs
        // marks the tooth missing, the result has mobility 1 and missing as mine holds it.
        if (!same_own_values(m, b)) {
            out.missing = m.missing;
            out.implant = m.implant;
            out.mobility = m.mobility;
            out.furcation = m.furcation;
        }
        // A site moves whole too. If base has pd 3, mine sets pd 5 and theirs sets rec 2, the
        // result is pd 5 with the rec that mine holds.
        for (std::size_t s = 0; s < out.sites.size(); ++s)
            if (m.sites[s] != b.sites[s])
                out.sites[s] = m.sites[s];
    }
    // Inputs are compared by text, so a difference that rounding hides is no change and theirs
    // stays. A value taken from mine goes through apply_value, so it arrives rounded to its text
    // form and must be within its limits.
    for (const Field f : INPUT_FIELDS) {
        const ValueKey key{0, f, 0};
        const std::optional<std::string> mine_value = value_text(mine, key);
        if (mine_value != value_text(base, key))
            apply_value(merged, key, mine_value);
    }
    // Each mark is settled by itself, so teeth marked on the two sides are both kept. Copying the
    // whole list would drop the marks that only theirs added.
    for (const int fdi : TOOTH_CODES) {
        const bool lost = is_marked_lost(mine.inputs, fdi);
        if (lost != is_marked_lost(base.inputs, fdi))
            set_marked_lost(merged.inputs, fdi, lost);
    }
    // A decision is taken as one text, so the stage of one and the grade of another are never
    // mixed.
    if (mine.decision != base.decision)
        merged.decision = mine.decision;
    if (mine.imported_decision != base.imported_decision)
        merged.imported_decision = mine.imported_decision;
    return merged;
}

Inputs exam_inputs(const Exam& exam) {
    return exam.inputs;
}

bool Decision::operator==(const Decision& other) const {
    return std::tie(case_text, stage, extent, grade, reason, by, at) ==
           std::tie(other.case_text, other.stage, other.extent, other.grade, other.reason, other.by,
                    other.at);
}

namespace {

using ordered_json = nlohmann::ordered_json;

// None is written as null and not left out, so the members are the same for every case.
ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The one writer behind both decision texts. parse_decision compares its input with this output,
// so changing a name, the order or the spacing would make texts already stored unreadable.
std::string decision_form(const Decision& decision, bool with_who) {
    // The ordered object keeps members as inserted; the library's default object would sort them
    // by name.
    ordered_json form = ordered_json::object();
    form["case"] = decision.case_text;
    form["stage"] = text_or_null(decision.stage);
    form["extent"] = text_or_null(decision.extent);
    form["grade"] = text_or_null(decision.grade);
    form["reason"] = decision.reason;
    if (with_who) {
        form["by"] = decision.by;
        form["at"] = decision.at;
    }
    // Bytes that are no UTF-8 come out replaced, so such a text never reads
    // back as its own form and is refused.
    return form.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// None matches nothing, so it also serves as the test that a required text is present.
bool one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> all) {
    return text && std::find(all.begin(), all.end(), *text) != all.end();
}

// Periodontitis needs all of stage, extent and grade from these lists. The other known cases must
// have none of them, and an unknown case text is refused.
bool is_decided_diagnosis(const Decision& d) {
    if (d.case_text == CASE_PERIODONTITIS)
        return one_of(d.stage, {"I", "II", "III", "IV"}) &&
               one_of(d.extent, {"localised", "generalised", "molar/incisor pattern"}) &&
               one_of(d.grade, {"A", "B", "C"});
    const bool known = d.case_text == CASE_GINGIVITIS_LOCALISED ||
                       d.case_text == CASE_GINGIVITIS_GENERALISED || d.case_text == CASE_HEALTH;
    return known && !d.stage && !d.extent && !d.grade;
}

std::optional<Decision> parse_decision(std::string_view text, bool with_who) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which is tested
    // next.
    const nlohmann::json form = nlohmann::json::parse(text, nullptr, false);
    if (form.is_discarded() || !form.is_object())
        return std::nullopt;
    bool ok = true;
    // A missing member or one that is not a string clears ok and gives an empty text, so reading
    // can go on and the result is refused once at the end. An empty string that is present is
    // accepted.
    const auto get_text = [&](const char* name) {
        const auto found = form.find(name);
        if (found == form.end() || !found->is_string()) {
            ok = false;
            return std::string();
        }
        return found->get<std::string>();
    };
    // Only an explicit null counts as none. A member that is absent goes on to get_text, which
    // clears ok.
    const auto get_choice = [&](const char* name) -> std::optional<std::string> {
        const auto found = form.find(name);
        if (found != form.end() && found->is_null())
            return std::nullopt;
        return get_text(name);
    };
    Decision decision;
    decision.case_text = get_text("case");
    decision.stage = get_choice("stage");
    decision.extent = get_choice("extent");
    decision.grade = get_choice("grade");
    decision.reason = get_text("reason");
    if (with_who) {
        decision.by = get_text("by");
        decision.at = get_text("at");
    }
    // Writing the decision again and comparing catches what the lookups miss: extra or repeated
    // members, another order, blanks. It also keeps the two forms apart, since a text with "by"
    // and "at" does not match the form without them.
    if (!ok || !is_decided_diagnosis(decision) || decision_form(decision, with_who) != text)
        return std::nullopt;
    return decision;
}

}  // namespace

std::string decision_text(const Decision& decision) {
    return decision_form(decision, false);
}

std::string imported_decision_text(const Decision& decision) {
    return decision_form(decision, true);
}

std::optional<Decision> decision_from_text(std::string_view text) {
    return parse_decision(text, false);
}

std::optional<Decision> imported_decision_from_text(std::string_view text) {
    return parse_decision(text, true);
}

// The decision's text holds neither person nor time, so both are looked up in the change history.
// A text that cannot be read gives none, as an absent one does.
std::optional<Decision> exam_decision(const Exam& exam, const std::vector<ExamChange>& changes) {
    if (!exam.decision)
        return std::nullopt;
    std::optional<Decision> decision = decision_from_text(*exam.decision);
    if (!decision)
        return std::nullopt;
    const ValueKey key{0, Field::decision, 0};
    // Searches from the newest change back and also compares the text, so changes made after the
    // state this exam shows are passed over. If the same text was set twice, the later change is
    // credited. With no match, by and at stay empty.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change)
        if (change->key == key && change->new_value == exam.decision) {
            decision->by = change->person;
            decision->at = change->changed_at;
            break;
        }
    return decision;
}

}  // namespace quorvel::perio
