/*
 * Converts chart items between their struct, their stored key and their short label, and lists
 * them all. The list is built from arch_count, and the key sets are filtered from that list
 * through item_key. parse_item_key reads the same key form from left to right, so a change to the
 * form must be made in both functions.
 */
#include "model/items.h"

namespace quorvel {

int arch_count(Arch arch) {
    return arch == Arch::upper ? UPPER_TOOTH_COUNT : LOWER_TOOTH_COUNT;
}

const char* item_type_name(ItemKind kind) {
    return kind == ItemKind::tooth ? TOOTH : SPACE;
}

std::string item_key(const ItemRef& item) {
    std::string key = item.arch == Arch::upper ? "upper_" : "lower_";
    key += item_type_name(item.kind);
    key += '_';
    key += std::to_string(item.position);
    return key;
}

std::string item_label(const ItemRef& item) {
    std::string label = item.arch == Arch::upper ? "U" : "L";
    if (item.kind == ItemKind::space) {
        label += 'G';
    }
    label += std::to_string(item.position);
    return label;
}

std::optional<ItemRef> parse_item_key(std::string_view key) {
    ItemRef item;
    // Cuts the prefix off only when it matches, so a failed try leaves the text whole for the next
    // one.
    auto take = [&key](std::string_view prefix) {
        if (key.substr(0, prefix.size()) != prefix) {
            return false;
        }
        key.remove_prefix(prefix.size());
        return true;
    };
    if (take("upper_")) {
        item.arch = Arch::upper;
    } else if (take("lower_")) {
        item.arch = Arch::lower;
    } else {
        return std::nullopt;
    }
    if (take("tooth_")) {
        item.kind = ItemKind::tooth;
    } else if (take("space_")) {
        item.kind = ItemKind::space;
    } else {
        return std::nullopt;
    }
    // Refusing a leading zero leaves one spelling per position: "upper_tooth_03" is no key. Two
    // characters at most keep the value within 99.
    if (key.empty() || key.size() > 2 || key[0] == '0') {
        return std::nullopt;
    }
    int position = 0;
    for (char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        position = position * 10 + (c - '0');
    }
    // Two digits can still exceed the arch, as in "upper_tooth_17".
    if (position < 1 || position > arch_count(item.arch)) {
        return std::nullopt;
    }
    item.position = position;
    return item;
}

const std::vector<ItemRef>& all_items() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid between calls.
    static const std::vector<ItemRef> items = [] {
        std::vector<ItemRef> out;
        for (Arch arch : {Arch::upper, Arch::lower}) {
            for (int pos = 1; pos <= arch_count(arch); ++pos) {
                out.push_back({arch, ItemKind::tooth, pos});
                out.push_back({arch, ItemKind::space, pos});
            }
        }
        return out;
    }();
    return items;
}

namespace {
std::set<std::string> keys_of_kind(ItemKind kind) {
    // The set sorts keys as text, unlike all_items: "upper_tooth_10" comes before "upper_tooth_2",
    // and the lower arch before the upper.
    std::set<std::string> keys;
    for (const ItemRef& item : all_items()) {
        if (item.kind == kind) {
            keys.insert(item_key(item));
        }
    }
    return keys;
}
}  // namespace

std::set<std::string> make_valid_tooth_keys() {
    return keys_of_kind(ItemKind::tooth);
}
std::set<std::string> make_valid_space_keys() {
    return keys_of_kind(ItemKind::space);
}

}  // namespace quorvel
