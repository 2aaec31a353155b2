#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Shortcuts of the menu commands, in QKeySequence's portable text.
inline constexpr const char* EXPORT_PDF_KEYS = "Ctrl+Shift+E";
inline constexpr const char* PRINT_KEYS = "Ctrl+P";
inline constexpr const char* QUIT_KEYS = "Ctrl+Q";

struct KeyHelp {
    const char* keys;
    const char* action;
};

// Every key the program answers to, in the order the Help > Keyboard box lists
// them. A new shortcut belongs here as well as on its command.
inline const std::vector<KeyHelp> KEYBOARD_HELP = {
    {"Tab, Shift+Tab", "Move between the controls of the panel"},
    {"Space", "Press the focused button, choice or check box"},
    {"Alt+F, Alt+H", "Open the File or the Help menu"},
    {EXPORT_PDF_KEYS, "Export the chart as a PDF file"},
    {PRINT_KEYS, "Print the chart"},
    {QUIT_KEYS, "Quit, as closing the window does"},
    {"Enter, Esc", "Confirm or cancel a dialog"},
};

// The box's text: one line per entry, "keys: action".
std::string keyboard_help_text();

}  // namespace quorvel
