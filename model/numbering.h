#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The tooth-numbering systems a practice may read codes in. The chart's item
// labels (U1, LG16) are its own and never change with it.
enum class ToothNumbering { fdi, universal, palmer };

inline constexpr ToothNumbering ALL_NUMBERINGS[] = {ToothNumbering::fdi, ToothNumbering::universal,
                                                    ToothNumbering::palmer};

// "FDI", "Universal", "Palmer": the name in menus, in code lines and in settings.
std::string numbering_name(ToothNumbering numbering);
// The system of a name numbering_name gives; none for any other text.
std::optional<ToothNumbering> numbering_from_name(const std::string& name);

// A permanent tooth's FDI code (11 to 48) in the system: 45 gives "45", "29" or
// "LR5". Empty for a code that names no permanent tooth.
std::string permanent_code_text(int fdi_code, ToothNumbering numbering);
// A primary tooth's FDI code (51 to 85) in the system: 85 gives "85", "T" or "LRE".
// Empty for a code that names no primary tooth.
std::string primary_code_text(int fdi_code, ToothNumbering numbering);

}  // namespace quorvel
