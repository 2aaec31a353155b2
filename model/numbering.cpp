#include "model/numbering.h"

namespace quorvel {

namespace {

// Palmer's quadrants in FDI order: 1 and 5 upper right, 2 and 6 upper left,
// 3 and 7 lower left, 4 and 8 lower right.
const char* const PALMER_QUADRANTS[] = {"UR", "UL", "LL", "LR"};

// Universal counts along the upper arch from the patient's right, then back
// along the lower arch: the ordinal (0-based) of a tooth among `per_quadrant`.
int universal_ordinal(int quadrant_in_arch_order, int number, int per_quadrant) {
    switch (quadrant_in_arch_order) {
        case 1:  // upper right: from the back towards the midline
            return per_quadrant - number;
        case 2:  // upper left: from the midline outwards
            return per_quadrant + number - 1;
        case 3:  // lower left: from the back towards the midline
            return 3 * per_quadrant - number;
        default:  // lower right: from the midline outwards
            return 3 * per_quadrant + number - 1;
    }
}

}  // namespace

std::string numbering_name(ToothNumbering numbering) {
    switch (numbering) {
        case ToothNumbering::universal:
            return "Universal";
        case ToothNumbering::palmer:
            return "Palmer";
        case ToothNumbering::fdi:
            break;
    }
    return "FDI";
}

std::optional<ToothNumbering> numbering_from_name(const std::string& name) {
    for (ToothNumbering numbering : ALL_NUMBERINGS) {
        if (numbering_name(numbering) == name) {
            return numbering;
        }
    }
    return std::nullopt;
}

std::string permanent_code_text(int fdi_code, ToothNumbering numbering) {
    const int quadrant = fdi_code / 10;
    const int number = fdi_code % 10;
    if (quadrant < 1 || quadrant > 4 || number < 1 || number > 8) {
        return {};
    }
    switch (numbering) {
        case ToothNumbering::universal:
            return std::to_string(universal_ordinal(quadrant, number, 8) + 1);
        case ToothNumbering::palmer:
            return PALMER_QUADRANTS[quadrant - 1] + std::to_string(number);
        case ToothNumbering::fdi:
            break;
    }
    return std::to_string(fdi_code);
}

std::string primary_code_text(int fdi_code, ToothNumbering numbering) {
    const int quadrant = fdi_code / 10;
    const int number = fdi_code % 10;
    if (quadrant < 5 || quadrant > 8 || number < 1 || number > 5) {
        return {};
    }
    switch (numbering) {
        case ToothNumbering::universal:
            return std::string(1,
                               static_cast<char>('A' + universal_ordinal(quadrant - 4, number, 5)));
        case ToothNumbering::palmer:
            return PALMER_QUADRANTS[quadrant - 5] +
                   std::string(1, static_cast<char>('A' + number - 1));
        case ToothNumbering::fdi:
            break;
    }
    return std::to_string(fdi_code);
}

}  // namespace quorvel
