#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Shortcuts of the menu commands, in QKeySequence's portable text.
inline constexpr const char* EXPORT_PDF_KEYS = "Ctrl+Shift+E";
inline constexpr const char* PRINT_KEYS = "Ctrl+P";
inline constexpr const char* QUIT_KEYS = "Ctrl+Q";
inline constexpr const char* PERIO_KEYS = "Ctrl+K";
// Shortcuts of the control panel's actions.
inline constexpr const char* TOOTH_MODE_KEYS = "Ctrl+1";
inline constexpr const char* SPACE_MODE_KEYS = "Ctrl+2";
inline constexpr const char* LOAD_KEYS = "Ctrl+L";
inline constexpr const char* HISTORY_KEYS = "Ctrl+H";
inline constexpr const char* IMPORT_JSON_KEYS = "Ctrl+I";
inline constexpr const char* EXPORT_JSON_KEYS = "Ctrl+E";

struct KeyHelp {
    const char* keys;
    const char* action;
};

// Every key the program answers to, in the order the Help > Keyboard box lists
// them. A new shortcut belongs here as well as on its command.
inline const std::vector<KeyHelp> KEYBOARD_HELP = {
    {"Tab, Shift+Tab", "Move between the controls of the panel and the chart"},
    {"Space", "Press the focused button, choice or check box"},
    {"Arrow keys", "On the chart: move to the next item left, right, up or down"},
    {"Home, End", "On the chart: go to the left or right end of the row"},
    {"Enter, Space", "On the chart: mark the item, as a left click does"},
    {"Delete, Backspace", "On the chart: unmark the item, as a right click does"},
    {"Esc", "On the chart: leave the item"},
    {"Enter", "In the chart name: use or create the chart of that name"},
    {TOOTH_MODE_KEYS, "Mark teeth"},
    {SPACE_MODE_KEYS, "Mark gum spaces"},
    {LOAD_KEYS, "Load the chart again from the database"},
    {HISTORY_KEYS, "View the chart's history"},
    {IMPORT_JSON_KEYS, "Import a chart from a JSON file"},
    {EXPORT_JSON_KEYS, "Export the chart to a JSON file"},
    {"Alt+F, Alt+H", "Open the File or the Help menu"},
    {EXPORT_PDF_KEYS, "Export the chart as a PDF file"},
    {PRINT_KEYS, "Print the chart"},
    {PERIO_KEYS, "Open the periodontal chart of the chart shown"},
    {QUIT_KEYS, "Quit, as closing the window does"},
    {"Enter, Esc", "Confirm or cancel a dialog"},
};

// The box's text: one line per entry, "keys: action".
std::string keyboard_help_text();

}  // namespace quorvel
