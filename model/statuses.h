#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "model/annotation.h"

namespace quorvel {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// In the order of the control panel's choices.
inline const std::vector<std::string> TOOTH_STATUSES = {
    "permanent", "milk", "wisdom", "empty", "not_yet_erupted", "fake_tooth"};
inline const std::vector<std::string> SPACE_STATUSES = {"fulfilled", "tooth", "empty"};

// Fill colours (X11 names given as RGB); "unmarked" is a colour key only.
inline const std::map<std::string, Rgb> STATUS_COLORS = {
    {"permanent", {255, 255, 255}},        // white
    {"milk", {135, 206, 235}},             // skyblue
    {"wisdom", {255, 187, 255}},           // plum1
    {"empty", {255, 99, 71}},              // tomato
    {"not_yet_erupted", {255, 246, 143}},  // khaki1
    {"fake_tooth", {255, 165, 0}},         // orange
    {"fulfilled", {144, 238, 144}},        // lightgreen
    {"tooth", {224, 255, 255}},            // lightcyan
    {"unmarked", {217, 217, 217}},         // gray85
};

bool is_tooth_status(const std::string& status);
bool is_space_status(const std::string& status);

// STATUS_COLORS of the status; gray85 for one not in the table.
Rgb status_color(const std::string& status);
// Fill of an item: its status colour when marked (non-null), "unmarked" otherwise.
Rgb item_fill_color(const Annotation* annotation);

// "not_yet_erupted" gives "Not Yet Erupted"; the case rule holds for any script.
std::string status_display_name(const std::string& status);
// "P", "NYE", ...; for another status its first character in upper case.
std::string get_short_status_text(const std::string& status);

// The four conditions of a tooth, always taken in this order.
struct ConditionFlag {
    bool Annotation::*member;
    const char* check_box_text;
    const char* marker;        // on the chart
    const char* tooltip_line;  // in the tooltip
    const char* change_word;   // in change descriptions
};

inline const std::array<ConditionFlag, 4> CONDITION_FLAGS = {{
    {&Annotation::wobbly, "Wobbly tooth", "W", "Wobbly", "Wobbly"},
    {&Annotation::filled, "Filled", "F", "Filled", "Filled"},
    {&Annotation::cavity, "Cavity", "C", "Cavity", "Cavity"},
    {&Annotation::painful, "Painful / Sensitive", "PoS", "Painful / Sensitive",
     "Painful/Sensitive"},
}};

}  // namespace quorvel
