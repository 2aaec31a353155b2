#pragma once

#include <array>
#include <optional>
#include <string>

namespace quorvel {

// FDI two-digit tooth codes by arch position 1 to 16 (index 0 to 15); 0 marks a
// position without a primary tooth.
inline constexpr std::array<int, 16> PERM_UPPER_CODES = {18, 17, 16, 15, 14, 13, 12, 11,
                                                         21, 22, 23, 24, 25, 26, 27, 28};
inline constexpr std::array<int, 16> PERM_LOWER_CODES = {48, 47, 46, 45, 44, 43, 42, 41,
                                                         31, 32, 33, 34, 35, 36, 37, 38};
inline constexpr std::array<int, 16> PRIMARY_UPPER_CODES = {0,  0,  0,  55, 54, 53, 52, 51,
                                                            61, 62, 63, 64, 65, 0,  0,  0};
inline constexpr std::array<int, 16> PRIMARY_LOWER_CODES = {0,  0,  0,  85, 84, 83, 82, 81,
                                                            71, 72, 73, 74, 75, 0,  0,  0};

struct FdiInfo {
    int perm_code = 0;
    std::string perm_name;
    std::optional<int> primary_code;
    std::optional<std::string> primary_name;
    std::string gum_word;  // "above" or "below"
};

// 18 gives "Upper right third molar".
std::string permanent_tooth_name(int code);
// 55 gives "Upper right primary second molar".
std::string primary_tooth_name(int code);

// The codes of the tooth at a key's arch and position (a gum space gives its
// tooth's); none unless the key has three parts and a position of 1 to 16.
std::optional<FdiInfo> get_fdi_info(const std::string& item_key);

}  // namespace quorvel
