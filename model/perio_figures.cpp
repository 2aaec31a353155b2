/*
 * Turns one exam into its summary counts, means and percentages, then into the text lines shown
 * for them. figures() walks the teeth once, adding up depths, CAL, bleeding and plaque, and
 * divides only at the end. figure_lines() takes that result, never the exam, and formats it
 * through the small rounding helpers. A mean or percentage with nothing to divide by stays empty
 * and is written as "-".
 */
#include "model/perio_figures.h"

#include <cmath>

namespace quorvel::perio {

namespace {

// Halves round away from zero, whatever the binary fraction of a quotient
// such as 9 / 4 makes of them.
long rounded(double value) {
    // The 1e-9 lifts a half that binary arithmetic left just short: 2.25 as tenths is 22.5, which
    // gives 23 and prints as "2.3".
    const double magnitude = std::floor(std::fabs(value) + 0.5 + 1e-9);
    return static_cast<long>(value < 0 ? -magnitude : magnitude);
}

// The sign is written apart from the digits, since -0.5 has a whole part of 0 that would lose it.
// It comes from the rounded tenths, so -0.04 reads "0.0".
std::string tenths_text(double value) {
    const long tenths = rounded(value * 10);
    const long whole = std::labs(tenths) / 10, tenth = std::labs(tenths) % 10;
    return std::string(tenths < 0 ? "-" : "") + std::to_string(whole) + "." + std::to_string(tenth);
}

std::string or_dash(const std::optional<double>& value, std::string (*text)(double)) {
    return value ? text(*value) : "-";
}

}  // namespace

bool Figures::operator==(const Figures& other) const {
    return teeth_present == other.teeth_present && implants_present == other.implants_present &&
           sites_probed == other.sites_probed && mean_pd == other.mean_pd &&
           mean_cal == other.mean_cal && bleeding_pct == other.bleeding_pct &&
           plaque_pct == other.plaque_pct && sites_pd4 == other.sites_pd4 &&
           sites_pd5 == other.sites_pd5 && sites_pd6 == other.sites_pd6 &&
           teeth_pd5 == other.teeth_pd5;
}

Figures figures(const Exam& exam) {
    Figures out;
    long pd_sum = 0, cal_sum = 0;
    int cal_sites = 0, bleeding = 0, plaque = 0;
    // The position in exam.teeth also picks the FDI code from TOOTH_CODES below, so both must keep
    // the same order.
    for (std::size_t t = 0; t < exam.teeth.size(); ++t) {
        const Tooth& tooth = exam.teeth[t];
        if (tooth.missing)
            continue;
        ++(tooth.implant ? out.implants_present : out.teeth_present);
        bool deep = false;
        for (const SiteValues& site : tooth.sites) {
            // A site without a depth is left out entirely, even if marked as bleeding or with
            // plaque, which keeps both percentages at or below 100.
            if (!site.pd)
                continue;
            ++out.sites_probed;
            pd_sum += *site.pd;
            if (const std::optional<int> attachment = cal(site)) {
                cal_sum += *attachment;
                ++cal_sites;
            }
            bleeding += site.bop ? 1 : 0;
            plaque += site.plq ? 1 : 0;
            // The three counts overlap: a depth of 6 adds one to each of them.
            out.sites_pd4 += *site.pd >= 4 ? 1 : 0;
            out.sites_pd5 += *site.pd >= 5 ? 1 : 0;
            out.sites_pd6 += *site.pd >= 6 ? 1 : 0;
            deep = deep || *site.pd >= 5;
        }
        if (deep)
            out.teeth_pd5.push_back(TOOTH_CODES[t]);
    }
    if (out.sites_probed > 0) {
        const double probed = out.sites_probed;
        out.mean_pd = static_cast<double>(pd_sum) / probed;
        out.bleeding_pct = 100.0 * bleeding / probed;
        out.plaque_pct = 100.0 * plaque / probed;
    }
    // CAL has its own divisor because a probed site may have no CAL.
    if (cal_sites > 0)
        out.mean_cal = static_cast<double>(cal_sum) / cal_sites;
    return out;
}

std::vector<std::string> figure_lines(const Figures& figures, ToothNumbering numbering) {
    const auto percent = [](double value) { return std::to_string(rounded(value)) + " %"; };
    const auto mm = [](double value) { return tenths_text(value) + " mm"; };
    std::string deep_teeth;
    for (const int fdi : figures.teeth_pd5)
        deep_teeth += (deep_teeth.empty() ? "" : ", ") + permanent_code_text(fdi, numbering);
    return {
        "Teeth present: " + std::to_string(figures.teeth_present),
        "Implants: " + std::to_string(figures.implants_present),
        "Sites probed: " + std::to_string(figures.sites_probed),
        "Mean PD: " + or_dash(figures.mean_pd, mm),
        "Mean CAL: " + or_dash(figures.mean_cal, mm),
        "Bleeding on probing: " + or_dash(figures.bleeding_pct, percent),
        "Plaque: " + or_dash(figures.plaque_pct, percent),
        "Sites PD >= 4 mm: " + std::to_string(figures.sites_pd4),
        "Sites PD >= 5 mm: " + std::to_string(figures.sites_pd5),
        "Sites PD >= 6 mm: " + std::to_string(figures.sites_pd6),
        "Teeth with PD >= 5 mm: " + (deep_teeth.empty() ? std::string("-") : deep_teeth),
    };
}

}  // namespace quorvel::perio
