/*
 * Turns an item key into tooth codes and English names. get_fdi_info splits the key, checks its
 * position and takes the codes from the arch's tables. The naming functions then read a code's
 * tens digit as the quadrant and its units digit as the tooth, counted from the midline.
 */
#include "model/fdi.h"

#include <vector>

namespace quorvel {

namespace {

const char* const PERMANENT_NAMES[] = {"central incisor", "lateral incisor", "canine",
                                       "first premolar",  "second premolar", "first molar",
                                       "second molar",    "third molar"};
const char* const PRIMARY_NAMES[] = {"central incisor", "lateral incisor", "canine", "first molar",
                                     "second molar"};

// Starts with one empty part, so the result is never empty: "" gives one part and "a__b" gives
// three, the middle one empty.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == sep) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::optional<int> parse_position(const std::string& text) {
    // Three digits at most keep the value below 1000, so the sum cannot overflow. Leading zeros
    // pass: "003" reads as 3.
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 16) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string permanent_tooth_name(int code) {
    const int quadrant = code / 10;
    const int number = code % 10;
    // Bounds the index into the name table, which starts at 0.
    if (number < 1 || number > 8) {
        return {};
    }
    // Quadrants 1 to 4 run upper right, upper left, lower left, lower right, so 46 becomes "Lower
    // right first molar".
    std::string name = (quadrant == 1 || quadrant == 2) ? "Upper" : "Lower";
    name += (quadrant == 1 || quadrant == 4) ? " right " : " left ";
    return name + PERMANENT_NAMES[number - 1];
}

std::string primary_tooth_name(int code) {
    const int quadrant = code / 10;
    const int number = code % 10;
    if (number < 1 || number > 5) {
        return {};
    }
    // The same round with quadrants 5 to 8: 74 becomes "Lower left primary first molar".
    std::string name = (quadrant == 5 || quadrant == 6) ? "Upper" : "Lower";
    name += (quadrant == 5 || quadrant == 8) ? " right " : " left ";
    return name + "primary " + PRIMARY_NAMES[number - 1];
}

std::optional<FdiInfo> get_fdi_info(const std::string& item_key) {
    const std::vector<std::string> parts = split(item_key, '_');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    const std::optional<int> position = parse_position(parts[2]);
    if (!position) {
        return std::nullopt;
    }
    const bool upper = parts[0] == "upper";
    // Position 4 of the upper arch reads index 3: permanent 15, primary 55.
    const std::size_t index = static_cast<std::size_t>(*position - 1);
    FdiInfo info;
    info.perm_code = (upper ? PERM_UPPER_CODES : PERM_LOWER_CODES)[index];
    info.perm_name = permanent_tooth_name(info.perm_code);
    const int primary = (upper ? PRIMARY_UPPER_CODES : PRIMARY_LOWER_CODES)[index];
    // At 0 both primary fields stay unset, as for positions 1 to 3 and 14 to 16.
    if (primary != 0) {
        info.primary_code = primary;
        info.primary_name = primary_tooth_name(primary);
    }
    info.gum_word = upper ? "above" : "below";
    return info;
}

}  // namespace quorvel
