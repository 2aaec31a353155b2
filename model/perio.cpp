#include "model/perio.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace quorvel::perio {

namespace {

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
    const std::string_view digits = text.substr(at);
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0')
        return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative && value == 0)
        return std::nullopt;
    return negative ? -value : value;
}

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

bool has_entrance(int fdi, int part) {
    for (const Entrance e : furcation_entrances(fdi))
        if (static_cast<int>(e) == part)
            return true;
    return false;
}

}  // namespace

std::optional<int> tooth_index(int fdi) {
    const auto found = std::find(TOOTH_CODES.begin(), TOOTH_CODES.end(), fdi);
    if (found == TOOTH_CODES.end())
        return std::nullopt;
    return static_cast<int>(found - TOOTH_CODES.begin());
}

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
    return "";
}

std::optional<Site> site_from_code(std::string_view code) {
    for (const Site site : ALL_SITES)
        if (site_code(site) == code)
            return site;
    return std::nullopt;
}

std::string site_label(Site site, int fdi) {
    if (is_facial(site) || !is_upper(fdi))
        return std::string(site_code(site));
    switch (site) {
        case Site::DL:
            return "DP";
        case Site::L:
            return "P";
        default:
            return "MP";
    }
}

std::string site_words(Site site, int fdi) {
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

std::vector<Entrance> furcation_entrances(int fdi) {
    if (!tooth_index(fdi))
        return {};
    if (is_molar(fdi)) {
        if (is_upper(fdi))
            return {Entrance::B, Entrance::M, Entrance::D};
        return {Entrance::B, Entrance::L};
    }
    if (is_upper(fdi) && unit_of(fdi) == 4)
        return {Entrance::M, Entrance::D};
    return {};
}

bool SiteValues::operator==(const SiteValues& other) const {
    return pd == other.pd && rec == other.rec && bop == other.bop && sup == other.sup &&
           plq == other.plq;
}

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
    return teeth[static_cast<std::size_t>(*index)];
}

const Tooth& Exam::tooth(int fdi) const {
    return const_cast<Exam&>(*this).tooth(fdi);
}

namespace {
constexpr Field ALL_FIELDS[] = {Field::pd,        Field::rec,     Field::bop,     Field::sup,
                                Field::plq,       Field::missing, Field::implant, Field::mobility,
                                Field::furcation, Field::note,    Field::finished};
}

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

bool ValueKey::operator==(const ValueKey& other) const {
    return tooth == other.tooth && field == other.field && part == other.part;
}

bool ValueKey::operator<(const ValueKey& other) const {
    return std::make_tuple(tooth, static_cast<int>(field), part) <
           std::make_tuple(other.tooth, static_cast<int>(other.field), other.part);
}

ValueKey site_key(int fdi, Site site, Field field) {
    return ValueKey{fdi, field, site_index(site)};
}

bool is_valid_key(const ValueKey& key) {
    if (key.field == Field::note || key.field == Field::finished)
        return key.tooth == 0 && key.part == 0;
    if (!tooth_index(key.tooth))
        return false;
    if (is_site_field(key.field))
        return key.part >= 0 && key.part < SITES_PER_TOOTH;
    if (key.field == Field::furcation)
        return has_entrance(key.tooth, key.part);
    return key.part == 0;
}

std::string key_text(const ValueKey& key) {
    const std::string field(field_code(key.field));
    if (key.tooth == 0 && (key.field == Field::note || key.field == Field::finished))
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
    if (!is_valid_key(key))
        throw std::invalid_argument("no exam value at " + key_text(key));
    switch (key.field) {
        case Field::note:
            return exam.note;
        case Field::finished:
            return flag_text(exam.finished);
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

bool is_valid_value(const ValueKey& key, const std::optional<std::string>& value) {
    if (!is_valid_key(key))
        return false;
    switch (key.field) {
        case Field::pd:
            return !value || in_range(value, PD_MIN, PD_MAX);
        case Field::rec:
            return !value || in_range(value, REC_MIN, REC_MAX);
        case Field::mobility:
            return in_range(value, 0, MOBILITY_MAX);
        case Field::furcation:
            return in_range(value, 0, FURCATION_MAX);
        case Field::note:
            return value.has_value();
        default:
            return is_flag(value);
    }
}

void apply_value(Exam& exam, const ValueKey& key, const std::optional<std::string>& value) {
    if (!is_valid_value(key, value))
        throw std::invalid_argument("not a value for " + key_text(key) + ": " +
                                    (value ? "\"" + *value + "\"" : std::string("none")));
    const auto number = [&] { return value ? parse_number(*value) : std::nullopt; };
    const bool flag = value && *value == "1";
    switch (key.field) {
        case Field::note:
            exam.note = *value;
            return;
        case Field::finished:
            exam.finished = flag;
            return;
        default:
            break;
    }
    Tooth& tooth = exam.tooth(key.tooth);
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
    return keys;
}

std::vector<ValueKey> differing_keys(const Exam& a, const Exam& b) {
    std::vector<ValueKey> keys;
    for (const ValueKey& key : all_keys())
        if (value_text(a, key) != value_text(b, key))
            keys.push_back(key);
    return keys;
}

Exam exam_after(const Exam& shell, const std::vector<ExamChange>& changes, std::size_t count) {
    Exam exam = shell;
    const std::size_t end = std::min(count, changes.size());
    for (std::size_t i = 0; i < end; ++i)
        apply_value(exam, changes[i].key, changes[i].new_value);
    return exam;
}

namespace {
bool same_own_values(const Tooth& a, const Tooth& b) {
    return a.missing == b.missing && a.implant == b.implant && a.mobility == b.mobility &&
           a.furcation == b.furcation;
}
}  // namespace

Exam merge(const Exam& base, const Exam& mine, const Exam& theirs) {
    Exam merged = theirs;
    if (mine.note != base.note)
        merged.note = mine.note;
    if (mine.finished != base.finished)
        merged.finished = mine.finished;
    for (std::size_t t = 0; t < merged.teeth.size(); ++t) {
        const Tooth &b = base.teeth[t], &m = mine.teeth[t];
        Tooth& out = merged.teeth[t];
        if (!same_own_values(m, b)) {
            out.missing = m.missing;
            out.implant = m.implant;
            out.mobility = m.mobility;
            out.furcation = m.furcation;
        }
        for (std::size_t s = 0; s < out.sites.size(); ++s)
            if (m.sites[s] != b.sites[s])
                out.sites[s] = m.sites[s];
    }
    return merged;
}

}  // namespace quorvel::perio
