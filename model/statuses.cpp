/*
 * Answers questions about status strings from the tables in the header and the short codes here:
 * which group a status belongs to, its colour and its texts. A status the tables lack still gets
 * the "unmarked" colour and texts built from its own characters. Those texts are made from whole
 * code points, so a character outside the basic plane is not cut into surrogates.
 */
#include "model/statuses.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <algorithm>

namespace quorvel {

namespace {

const std::map<std::string, std::string> SHORT_CODES = {
    {"permanent", "P"},         {"milk", "M"},        {"wisdom", "W"},    {"empty", "E"},
    {"not_yet_erupted", "NYE"}, {"fake_tooth", "FT"}, {"fulfilled", "F"}, {"tooth", "T"},
};

bool has_case(char32_t c) {
    const auto cat = QChar::category(c);
    return cat == QChar::Letter_Uppercase || cat == QChar::Letter_Lowercase ||
           cat == QChar::Letter_Titlecase;
}

QString one_char(char32_t c) {
    return QString::fromUcs4(&c, 1);
}

}  // namespace

bool is_tooth_status(const std::string& status) {
    return std::find(TOOTH_STATUSES.begin(), TOOTH_STATUSES.end(), status) != TOOTH_STATUSES.end();
}

bool is_space_status(const std::string& status) {
    return std::find(SPACE_STATUSES.begin(), SPACE_STATUSES.end(), status) != SPACE_STATUSES.end();
}

Rgb status_color(const std::string& status) {
    auto found = STATUS_COLORS.find(status);
    return found == STATUS_COLORS.end() ? STATUS_COLORS.at("unmarked") : found->second;
}

Rgb item_fill_color(const Annotation* annotation) {
    return annotation ? status_color(annotation->status) : STATUS_COLORS.at("unmarked");
}

std::string status_display_name(const std::string& status) {
    std::string spaced = status;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    const QList<uint> chars = QString::fromStdString(spaced).toUcs4();
    QString out;
    // A letter is lowered only right after a cased one: in "fake_tooth" the space resets the flag,
    // so "t" becomes "T" and the "o" after it stays lower case. Digits and letters without case
    // reset it too.
    bool previous_cased = false;
    for (uint u : chars) {
        const char32_t c = u;
        const QString ch = one_char(c);
        // Full case mappings: one character may become several ("ß" to "SS").
        out += previous_cased ? ch.toLower() : ch.toUpper();
        previous_cased = has_case(c);
    }
    return out.toStdString();
}

std::string get_short_status_text(const std::string& status) {
    auto found = SHORT_CODES.find(status);
    if (found != SHORT_CODES.end()) {
        return found->second;
    }
    const QList<uint> chars = QString::fromStdString(status).toUcs4();
    // An empty status has no first character, and front() needs one.
    if (chars.isEmpty()) {
        return {};
    }
    return one_char(chars.front()).toUpper().toStdString();
}

}  // namespace quorvel
