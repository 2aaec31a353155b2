/*
 * Proposes a periodontal diagnosis from one exam, the inputs entered with it and earlier exams,
 * and records a line of reason for each finding that decides it. propose() first settles whether
 * there is periodontitis; if not, it grades the bleeding and returns without a stage, extent or
 * grade. Otherwise the stage starts from interdental CAL and later steps can only raise it, so
 * their order matters. The extent then depends on the final stage, and the grade comes from
 * earlier exams or from bone loss and age before risk factors raise it. The helpers above it
 * collect losses per tooth, compare exam times and format the lines.
 */
#include "model/perio_proposal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace quorvel::perio {

namespace {

// A tooth that counts as a tooth in the classification's steps.
bool is_natural(const Tooth& tooth) {
    return !tooth.missing && !tooth.implant;
}

// The reason lines name teeth by their FDI codes, since no other numbering is passed in here.
std::string place(int fdi, Site site) {
    return std::to_string(fdi) + " " + site_label(site, fdi);
}

// At most `places` decimals, trailing zeros dropped: "40", "33.5", "6.95".
std::string number(double value, int places) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    std::string result = text;
    // Zeros are stripped only behind a decimal point; otherwise "40" printed with no decimals
    // would become "4". With two decimals, "40.00" shrinks to "40." and then loses the point.
    if (result.find('.') != std::string::npos) {
        result.erase(result.find_last_not_of('0') + 1);
        if (result.back() == '.')
            result.pop_back();
    }
    return result;
}

// A computed rate shown against its bands is cut, not rounded, so that 1.999
// under a band of 2 does not read as 2.
std::string cut(double value, int places, bool trim) {
    const double scale = std::pow(10.0, places);
    // 1.999 at two places becomes 199 / 100, so 1.99. The 1e-9 keeps a product such as 0.29 * 100,
    // which lands just under 29 in binary, from being cut to 28.
    const double down = std::floor(value * scale + 1e-9) / scale;
    if (trim)
        return number(down, places);
    char text[40];
    std::snprintf(text, sizeof text, "%.*f", places, down);
    return text;
}

// "16 DB", "16 DB and 26 MB", "16 DB, 26 MB, 36 DL and 2 more": a line names a
// few places, not the 40 sites of a generalised case.
std::string place_list(const std::vector<std::string>& places) {
    constexpr std::size_t SHOWN = 3;
    std::string text;
    // Four places are all named, since "and 1 more" would save nothing. Five become three names
    // and "and 2 more".
    const std::size_t shown = places.size() > SHOWN + 1 ? SHOWN : places.size();
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += i + 1 == shown && shown == places.size() ? " and " : ", ";
        text += places[i];
    }
    if (shown < places.size())
        text += " and " + std::to_string(places.size() - shown) + " more";
    return text;
}

std::string tooth_list(const std::vector<int>& teeth) {
    std::string text;
    for (const int fdi : teeth) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(fdi);
    }
    return text;
}

// Stages count from 1, so `stage` must be 1 to 4; grades below index their table from 0.
const char* stage_name(int stage) {
    static const char* const names[] = {"I", "II", "III", "IV"};
    return names[stage - 1];
}

const char* grade_name(int grade) {
    static const char* const names[] = {"A", "B", "C"};
    return names[grade];
}

// The values rise with severity, which lets std::max pick the worse grade, and they index the
// table in grade_name().
enum { GRADE_A = 0, GRADE_B = 1, GRADE_C = 2 };

// The least interdental CAL of a tooth that carries each stage's severity.
int severity_cal(int stage) {
    // Stages III and IV share the 5 mm threshold; CAL alone never tells them apart.
    return stage == 1 ? 1 : stage == 2 ? 3 : 5;
}

// A tooth's greatest interdental CAL and every site where it is reached.
struct ToothLoss {
    int tooth = 0;
    int cal = 0;
    std::vector<Site> sites;
};

// Gives one entry per natural tooth with at least one known interdental CAL, in TOOTH_CODES order.
// A tooth whose greatest CAL is 0 is listed too, so callers must apply their own threshold.
std::vector<ToothLoss> interdental_losses(const Exam& exam) {
    std::vector<ToothLoss> losses;
    for (const int fdi : TOOTH_CODES) {
        const Tooth& tooth = exam.tooth(fdi);
        if (!is_natural(tooth))
            continue;
        ToothLoss loss{fdi, 0, {}};
        for (const Site site : ALL_SITES) {
            const std::optional<int> value = cal(tooth.sites[site_index(site)]);
            if (!is_interdental(site) || !value)
                continue;
            // The test for an empty list takes the first known value whatever it is, even 0, which
            // would not beat the starting 0. A greater value restarts the list of sites, an equal
            // one joins it.
            if (loss.sites.empty() || *value > loss.cal) {
                loss.cal = *value;
                loss.sites = {site};
            } else if (*value == loss.cal) {
                loss.sites.push_back(site);
            }
        }
        if (!loss.sites.empty())
            losses.push_back(std::move(loss));
    }
    return losses;
}

// The sites, over the natural teeth, where a value is at its greatest.
struct Greatest {
    // Empty until the first offer, so a greatest value of 0 or less differs from nothing measured.
    // Offers of 4, 5 and 5 leave 5 with the two places that had it.
    std::optional<int> value;
    std::vector<std::string> places;
    void offer(int candidate, const std::string& at) {
        if (!value || candidate > *value) {
            value = candidate;
            places = {at};
        } else if (candidate == *value) {
            places.push_back(at);
        }
    }
};

// A buccal or oral site with CAL 3 mm or more under a pocket deeper than 3 mm:
// per tooth the greatest such CAL.
std::vector<ToothLoss> facial_oral_losses(const Exam& exam) {
    std::vector<ToothLoss> losses;
    for (const int fdi : TOOTH_CODES) {
        const Tooth& tooth = exam.tooth(fdi);
        if (!is_natural(tooth))
            continue;
        ToothLoss loss{fdi, 0, {}};
        for (const Site site : {Site::B, Site::L}) {
            const SiteValues& values = tooth.sites[site_index(site)];
            const std::optional<int> value = cal(values);
            // The depth is read without a check of its own because a CAL needs both depth and
            // margin. CAL 3 with PD 3 does not count, CAL 3 with PD 4 does.
            if (!value || *value < 3 || *values.pd <= 3)
                continue;
            if (loss.sites.empty() || *value > loss.cal)
                loss = ToothLoss{fdi, *value, {site}};
        }
        if (!loss.sites.empty())
            losses.push_back(std::move(loss));
    }
    return losses;
}

// Greatest first, then in the order the teeth are drawn.
void by_loss(std::vector<ToothLoss>& losses) {
    // The stable sort is what keeps teeth with equal loss in the order they were collected.
    std::stable_sort(losses.begin(), losses.end(),
                     [](const ToothLoss& a, const ToothLoss& b) { return a.cal > b.cal; });
}

std::string loss_at(const ToothLoss& loss) {
    return std::to_string(loss.cal) + " mm at " + place(loss.tooth, loss.sites.front());
}

struct Time {
    int year = 0;
    long long seconds = 0;  // since 1970-01-01 00:00:00
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no other month.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // The days before each month come from the 153 / 5 formula: March is month 0 and gives 0,
    // April is month 1 and gives 155 / 5 = 31.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves day 0 from 1 March of year 0 to
    // 1970-01-01, which therefore gives 0.
    return static_cast<long long>(era) * 146097 + doe - 719468;
}

std::optional<Time> parse_time(std::string_view text) {
    // Takes only "YYYY-MM-DD HH:MM:SS". The length is tested first, so the fixed positions read
    // here and below lie inside the text.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto field = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
               mi = field(14, 2), s = field(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
        *mi > 59 || *s > 59)
        return std::nullopt;
    const long long days = days_from_civil(*y, *mo, *d);
    return Time{*y, days * 86400 + *h * 3600 + *mi * 60 + *s};
}

// The same moment `years` calendar years earlier, as text, so that an exam
// taken on the same date five years ago counts as five years before although
// 1826 days are 4.999 years of 365.25 days. 29 February stays 29 February,
// which orders as the day after the 28th.
std::string years_earlier(std::string_view taken_at, int year, int years) {
    // The year is padded to four digits because the result is compared as text with other exam
    // times, and that order matches time only at a fixed width.
    char text[16];
    std::snprintf(text, sizeof text, "%04d", year - years);
    return std::string(text) + std::string(taken_at.substr(4));
}

// Step 1: which of the two case definitions holds, with the line saying why.
struct CaseFinding {
    bool periodontitis = false;
    std::string line;
};

CaseFinding find_case(const std::vector<ToothLoss>& interdental,
                      const std::vector<ToothLoss>& facial_oral) {
    std::vector<ToothLoss> losses;
    for (const ToothLoss& loss : interdental)
        if (loss.cal >= 1)
            losses.push_back(loss);
    by_loss(losses);
    // The losses are sorted greatest first, so the pair named includes high values. With 5 mm at
    // 16, 4 mm at 17 and 2 mm at 11, the neighbours 16 and 17 are passed over and 16 with 11 makes
    // the case.
    for (std::size_t i = 0; i < losses.size(); ++i)
        for (std::size_t j = i + 1; j < losses.size(); ++j)
            if (!are_adjacent(losses[i].tooth, losses[j].tooth))
                return {true,
                        "Periodontitis: interdental CAL 1 mm or more at non-adjacent teeth, " +
                            loss_at(losses[i]) + " and " + loss_at(losses[j])};
    // Each tooth has at most one entry here, so the size counts teeth. Unlike the interdental
    // rule, this one accepts two neighbours.
    if (facial_oral.size() >= 2) {
        std::vector<ToothLoss> sorted = facial_oral;
        by_loss(sorted);
        return {true,
                "Periodontitis: buccal or oral CAL 3 mm or more with PD over 3 mm at two or "
                "more teeth, " +
                    loss_at(sorted[0]) + " and " + loss_at(sorted[1])};
    }
    return {false,
            "No periodontitis: interdental CAL 1 mm or more at no two non-adjacent teeth, buccal "
            "or oral CAL 3 mm or more with PD over 3 mm at fewer than two teeth"};
}

// What the grade's first step reads from the newest exam five years or more
// before. None when there is no such exam or no interdental site has a CAL in
// both: then the rate is not known from it.
struct Progression {
    int grade = GRADE_B;
    std::string line;
};

std::optional<Progression> progression(const Exam& exam,
                                       const std::vector<std::pair<Exam, Inputs>>& earlier) {
    const std::optional<Time> now = parse_time(exam.taken_at);
    if (!now)
        return std::nullopt;
    const std::string bound = years_earlier(exam.taken_at, now->year, 5);
    const Exam* reference = nullptr;
    for (const auto& entry : earlier) {
        const Exam& candidate = entry.first;
        // Comparing the times as text is sound only once parse_time() has accepted the format. An
        // exam taken exactly at the bound still counts, and the newest one that qualifies becomes
        // the reference.
        if (!parse_time(candidate.taken_at) || candidate.taken_at > bound)
            continue;
        if (!reference || candidate.taken_at > reference->taken_at)
            reference = &candidate;
    }
    if (!reference)
        return std::nullopt;
    Greatest rise;
    for (const int fdi : TOOTH_CODES) {
        const Tooth& then = reference->tooth(fdi);
        const Tooth& later = exam.tooth(fdi);
        // A tooth must be natural in both exams; one lost or replaced by an implant in between
        // says nothing about the rate.
        if (!is_natural(then) || !is_natural(later))
            continue;
        for (const Site site : ALL_SITES) {
            const std::optional<int> before = cal(then.sites[site_index(site)]);
            const std::optional<int> after = cal(later.sites[site_index(site)]);
            if (is_interdental(site) && before && after)
                rise.offer(*after - *before, place(fdi, site));
        }
    }
    if (!rise.value)
        return std::nullopt;
    // Both times have parsed by now, so the result has a value, and with the reference about five
    // years back or more the division below never meets zero.
    const double years = *years_between(reference->taken_at, exam.taken_at);
    const std::string since = reference->taken_at.substr(0, 10);
    if (*rise.value <= 0)
        return Progression{GRADE_A, "Grade A: no interdental CAL rose since " + since + " (" +
                                        number(years, 1) + " years)"};
    // Brings the rise to a span of five years: 2 mm in 6 years is about 1.67 and grade B, 3 mm in
    // 6 years is 2.5 and grade C.
    const double scaled = *rise.value * 5 / years;
    const int grade = scaled < 2 ? GRADE_B : GRADE_C;
    return Progression{grade, std::string("Grade ") + grade_name(grade) +
                                  ": interdental CAL rose " + std::to_string(*rise.value) +
                                  " mm at " + place_list(rise.places) + " since " + since + " (" +
                                  number(years, 1) + " years), " + cut(scaled, 2, true) +
                                  " mm in five years"};
}

}  // namespace

bool Proposal::operator==(const Proposal& other) const {
    return std::tie(case_text, stage, extent, grade, reasons) ==
           std::tie(other.case_text, other.stage, other.extent, other.grade, other.reasons);
}

std::optional<double> years_between(std::string_view from, std::string_view to) {
    const std::optional<Time> a = parse_time(from), b = parse_time(to);
    if (!a || !b)
        return std::nullopt;
    // Uses an average year of 365.25 days, so whole calendar years come out slightly off. The
    // result is negative when `to` is the earlier time.
    return static_cast<double>(b->seconds - a->seconds) / 86400.0 / 365.25;
}

Proposal propose(const Exam& exam, const Inputs& inputs,
                 const std::vector<std::pair<Exam, Inputs>>& earlier) {
    Proposal proposal;
    std::vector<std::string>& lines = proposal.reasons;

    const std::vector<ToothLoss> interdental = interdental_losses(exam);
    const std::vector<ToothLoss> facial_oral = facial_oral_losses(exam);

    // Step 1. The bleeding index counts every probed site, implants too.
    const CaseFinding found = find_case(interdental, facial_oral);
    lines.push_back(found.line);
    if (!found.periodontitis) {
        int probed = 0, bleeding = 0;
        for (const Tooth& tooth : exam.teeth) {
            if (tooth.missing)
                continue;
            for (const SiteValues& site : tooth.sites) {
                probed += site.pd.has_value();
                // Bleeding counts only where a depth was entered, so it cannot exceed the number
                // of probed sites.
                bleeding += site.pd && site.bop;
            }
        }
        if (probed == 0) {
            proposal.case_text = CASE_HEALTH;
            lines.push_back(std::string(CASE_HEALTH) + ": no site probed");
            return proposal;
        }
        const std::string index = "bleeding index " + number(100.0 * bleeding / probed, 1) +
                                  " % (" + std::to_string(bleeding) + " of " +
                                  std::to_string(probed) + " sites)";
        // In whole numbers: 10 % and 30 % exactly fall on their stated sides.
        const char* band = nullptr;
        // With 160 sites probed, 15 bleeding are health, 16 to 48 are localised gingivitis and 49
        // or more are generalised.
        if (bleeding * 10 < probed) {
            proposal.case_text = CASE_HEALTH;
            band = "under 10 %";
        } else if (bleeding * 10 <= probed * 3) {
            proposal.case_text = CASE_GINGIVITIS_LOCALISED;
            band = "10 % to 30 %";
        } else {
            proposal.case_text = CASE_GINGIVITIS_GENERALISED;
            band = "above 30 %";
        }
        lines.push_back(proposal.case_text + ": " + index + ", " + band);
        return proposal;
    }
    proposal.case_text = CASE_PERIODONTITIS;

    // Step 2.
    int stage = 1;
    Greatest worst;
    for (const ToothLoss& loss : interdental)
        for (const Site site : loss.sites)
            worst.offer(loss.cal, place(loss.tooth, site));
    // A case found on buccal and oral sites alone can arrive here with no interdental CAL of 1 mm,
    // and then starts at stage I.
    if (worst.value && *worst.value >= 1) {
        stage = *worst.value >= 5 ? 3 : *worst.value >= 3 ? 2 : 1;
        lines.push_back(std::string("Stage ") + stage_name(stage) + ": interdental CAL " +
                        std::to_string(*worst.value) + " mm at " + place_list(worst.places));
    } else {
        lines.push_back("Stage I: no interdental CAL of 1 mm or more");
    }

    // Step 3.
    if (inputs.bone_loss_pct) {
        const double bone = *inputs.bone_loss_pct;
        // Both 15 and 33 fall in the middle band; 33.5 is already stage III. A line is added only
        // if the bone loss raises the stage.
        const int by_bone = bone < 15 ? 1 : bone <= 33 ? 2 : 3;
        if (by_bone > stage) {
            stage = by_bone;
            lines.push_back(std::string("Stage ") + stage_name(stage) + ": bone loss " +
                            number(bone, 2) + " % (" +
                            (stage == 2 ? "15 % to 33 %" : "more than 33 %") + ")");
        }
    }

    // Step 4.
    int lost = 0;
    std::vector<int> marked;
    // An entered count takes precedence over the marked teeth, even when it is 0, and the line
    // then lists no teeth.
    if (inputs.teeth_lost) {
        lost = *inputs.teeth_lost;
    } else {
        // Walking TOOTH_CODES instead of the marks gives a fixed order and counts a code once. A
        // marked tooth that is still natural in this exam is not lost and is passed over.
        for (const int fdi : TOOTH_CODES)
            if (std::find(inputs.teeth_lost_marked.begin(), inputs.teeth_lost_marked.end(), fdi) !=
                    inputs.teeth_lost_marked.end() &&
                !is_natural(exam.tooth(fdi)))
                marked.push_back(fdi);
        lost = static_cast<int>(marked.size());
    }
    if (lost >= 1) {
        // One to four lost teeth mean stage III, five or more stage IV.
        const int by_loss_count = lost >= 5 ? 4 : 3;
        if (by_loss_count > stage) {
            stage = by_loss_count;
            std::string line = std::string("Stage ") + stage_name(stage) + ": " +
                               std::to_string(lost) + (lost == 1 ? " tooth" : " teeth") +
                               " lost to periodontitis";
            if (!marked.empty())
                line += " (" + tooth_list(marked) + ")";
            lines.push_back(line);
        }
    }

    // Step 5.
    Greatest pd, furcation, mobility;
    // Counts natural teeth only. It serves both the limit of 20 teeth and the percentage behind
    // the extent.
    int present = 0;
    for (const int fdi : TOOTH_CODES) {
        const Tooth& tooth = exam.tooth(fdi);
        if (!is_natural(tooth))
            continue;
        ++present;
        for (const Site site : ALL_SITES)
            if (const std::optional<int> depth = tooth.sites[site_index(site)].pd)
                pd.offer(*depth, place(fdi, site));
        for (const Entrance entrance : furcation_entrances(fdi))
            furcation.offer(tooth.furcation[static_cast<std::size_t>(entrance)],
                            std::to_string(fdi) + " " + std::string(entrance_code(entrance)));
        mobility.offer(tooth.mobility, std::to_string(fdi));
    }
    const bool deep = pd.value && *pd.value >= 6;
    const bool furcated = furcation.value && *furcation.value >= 2;
    if ((deep || furcated) && stage < 3) {
        stage = 3;
        if (deep)
            lines.push_back("Stage III: PD " + std::to_string(*pd.value) + " mm at " +
                            place_list(pd.places));
        if (furcated)
            lines.push_back("Stage III: furcation grade " + std::to_string(*furcation.value) +
                            " at " + place_list(furcation.places));
    } else if (pd.value && *pd.value == 5 && stage < 2) {
        stage = 2;
        lines.push_back("Stage II: PD 5 mm at " + place_list(pd.places));
    }
    // Only a case that has reached stage III is tested for IV: a stage II case with 18 teeth stays
    // at II, and one already at IV from lost teeth gets no further lines.
    if (stage == 3) {
        const bool mobile = mobility.value && *mobility.value >= 2;
        if (mobile)
            lines.push_back("Stage IV: mobility " + std::to_string(*mobility.value) + " at " +
                            place_list(mobility.places));
        if (present < 20)
            lines.push_back("Stage IV: " + std::to_string(present) +
                            " teeth present (fewer than 20)");
        if (mobile || present < 20)
            stage = 4;
    }
    proposal.stage = stage_name(stage);

    // Step 6. When the stage came from bone loss, teeth lost or complexity and
    // no tooth carries its severity, the teeth involved are those with the
    // greatest severity that any tooth does carry (the next band down), and for a
    // case on buccal and oral sites alone, the teeth with those losses: the extent
    // then says how widespread the loss that was measured is.
    std::vector<int> involved;
    std::string measure;
    // Stage IV starts at band 3, having no CAL threshold of its own. If a deep pocket gave stage
    // III but the greatest CAL is 4 mm, band 3 finds no tooth and band 2 takes those with 3 mm or
    // more; `measure` always describes the last band tried.
    for (int band = std::min(stage, 3); band >= 1 && involved.empty(); --band) {
        for (const ToothLoss& loss : interdental)
            if (loss.cal >= severity_cal(band))
                involved.push_back(loss.tooth);
        measure = "interdental CAL " + std::to_string(severity_cal(band)) + " mm or more";
    }
    // Reached only when no tooth has 1 mm of interdental CAL, so the case rested on buccal or oral
    // losses and that list holds at least two teeth.
    if (involved.empty()) {
        for (const ToothLoss& loss : facial_oral)
            involved.push_back(loss.tooth);
        measure = "buccal or oral CAL 3 mm or more with PD over 3 mm";
    }
    const int count = static_cast<int>(involved.size());
    // all_of is true for an empty list, so the pattern relies on `involved` having been filled
    // above.
    const bool pattern = std::all_of(involved.begin(), involved.end(), [](int fdi) {
        return is_first_molar(fdi) || is_incisor(fdi);
    });
    if (pattern) {
        proposal.extent = "molar/incisor pattern";
        lines.push_back("Extent molar/incisor pattern: " + measure +
                        " only at first molars and incisors, " + tooth_list(involved));
    } else {
        // In whole numbers, so that exactly 30 % is generalised. Of 28 teeth, 8 give 80 < 84 and
        // are localised, 9 give 90 and are not.
        const bool localised = count * 10 < present * 3;
        proposal.extent = localised ? "localised" : "generalised";
        lines.push_back("Extent " + *proposal.extent + ": " + measure + " at " +
                        std::to_string(count) + " of " + std::to_string(present) +
                        " teeth present (" + (localised ? "under 30 %" : "30 % or more") + "), " +
                        tooth_list(involved));
    }

    // Step 7.
    int grade = GRADE_B;
    // A measured change in CAL comes before the estimate from bone loss and age, and grade B
    // stands when neither is available.
    if (const std::optional<Progression> found_rate = progression(exam, earlier)) {
        grade = found_rate->grade;
        lines.push_back(found_rate->line);
    } else if (inputs.bone_loss_pct && inputs.age && *inputs.age > 0) {
        // At age 50, bone loss of 10 % gives 40 < 50 and grade A, 20 % gives grade B, and 60 %
        // gives grade C. The age above 0 required for this branch also protects the division in
        // the line.
        const double bone = *inputs.bone_loss_pct;
        const int age = *inputs.age;
        // Compared without dividing, so that 0.25 and 1.0 are exact.
        grade = bone * 4 < age ? GRADE_A : bone <= age ? GRADE_B : GRADE_C;
        lines.push_back(std::string("Grade ") + grade_name(grade) + ": bone loss " +
                        number(bone, 2) + " % at age " + std::to_string(age) + ", " +
                        cut(bone / age, 2, false) + " % a year" +
                        (grade == GRADE_A   ? " (under 0.25)"
                         : grade == GRADE_B ? " (0.25 to 1.0)"
                                            : " (above 1.0)"));
    } else {
        lines.push_back("Grade B (no evidence of the rate of progression)");
    }

    // Risk factors only raise the grade. Diabetes entered without an HbA1c is
    // taken as controlled: a risk, but no evidence of the worse one.
    std::vector<std::pair<int, std::string>> risks;
    if (inputs.smoking == Smoking::under_10)
        risks.emplace_back(GRADE_B, "smoking under 10 a day");
    if (inputs.smoking == Smoking::ten_or_more)
        risks.emplace_back(GRADE_C, "smoking 10 or more a day");
    // Only an explicit no skips this. With the question unanswered, an entered HbA1c still counts:
    // 6.9 supports grade B, 7 grade C.
    if (inputs.diabetes != false) {
        if (inputs.hba1c)
            risks.emplace_back(*inputs.hba1c < 7 ? GRADE_B : GRADE_C,
                               "diabetes, HbA1c " + number(*inputs.hba1c, 2) + " %");
        else if (inputs.diabetes == true)
            risks.emplace_back(GRADE_B, "diabetes, HbA1c not entered");
    }
    // Starting from the grade already found means a risk can never lower it.
    int raised = grade;
    for (const auto& risk : risks)
        raised = std::max(raised, risk.first);
    if (raised > grade) {
        grade = raised;
        // Only risks that reach the new grade are named. From grade A, light smoking with an HbA1c
        // of 8 gives grade C and a line for the diabetes alone.
        for (const auto& [level, what] : risks)
            if (level == grade)
                lines.push_back(std::string("Grade ") + grade_name(grade) + ": " + what);
    }
    proposal.grade = grade_name(grade);
    return proposal;
}

// An entered count is returned as it is, 0 included, while no counted marks give no value rather
// than 0. tooth_index() is asked first so that exam.tooth() is called only with codes it knows.
std::optional<int> teeth_lost_count(const Exam& exam, const Inputs& inputs) {
    if (inputs.teeth_lost)
        return inputs.teeth_lost;
    int marked = 0;
    for (const int fdi : inputs.teeth_lost_marked)
        if (tooth_index(fdi) && !is_natural(exam.tooth(fdi)))
            ++marked;
    if (marked == 0)
        return std::nullopt;
    return marked;
}

}  // namespace quorvel::perio
