#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

constexpr int UPPER_TOOTH_COUNT = 16;
constexpr int LOWER_TOOTH_COUNT = 16;

// Item type texts, as stored in records, the database and chart files.
inline constexpr const char* TOOTH = "tooth";
inline constexpr const char* SPACE = "space";

enum class Arch { upper, lower };
enum class ItemKind { tooth, space };

struct ItemRef {
    Arch arch = Arch::upper;
    ItemKind kind = ItemKind::tooth;
    int position = 1;  // 1 to 16 within its arch

    bool operator==(const ItemRef& o) const {
        return arch == o.arch && kind == o.kind && position == o.position;
    }
};

int arch_count(Arch arch);
const char* item_type_name(ItemKind kind);  // "tooth" or "space"

// "upper_tooth_3", "lower_space_16".
std::string item_key(const ItemRef& item);
// "U3", "UG3", "L3", "LG3".
std::string item_label(const ItemRef& item);

// Reads a key back; only the exact form item_key writes is accepted
// (no leading zeros, positions 1 to 16).
std::optional<ItemRef> parse_item_key(std::string_view key);

// All 64 items: for each position the upper tooth then the upper gum space,
// then the same for the lower arch.
const std::vector<ItemRef>& all_items();

std::set<std::string> make_valid_tooth_keys();
std::set<std::string> make_valid_space_keys();

}  // namespace quorvel
