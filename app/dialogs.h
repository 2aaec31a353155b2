#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/perio.h"
#include "model/perio_proposal.h"

class QPrinter;
class QWidget;

namespace quorvel {

// The answer a yes/no question gives on Enter.
enum class DefaultAnswer { yes, no };

// Every standard dialog the program opens. Defaults to Qt's; tests put scripted
// answers in instead. Texts and paths are UTF-8.
struct Dialogs {
    // Single-line prompt; none when cancelled.
    std::function<std::optional<std::string>(QWidget* parent, const std::string& title,
                                             const std::string& prompt, const std::string& initial)>
        ask_text;
    // Single-line prompt whose answer is shown masked; none when cancelled.
    std::function<std::optional<std::string>(QWidget* parent, const std::string& title,
                                             const std::string& prompt)>
        ask_password;
    // True for yes; false for no or when closed without an answer.
    std::function<bool(QWidget* parent, const std::string& title, const std::string& text,
                       DefaultAnswer default_answer)>
        ask_yes_no;
    // A question answered by OK with a check box, `choice`, beside it; none when
    // cancelled, else whether the box was checked.
    std::function<std::optional<bool>(QWidget* parent, const std::string& title,
                                      const std::string& text, const std::string& choice)>
        ask_with_choice;
    std::function<void(QWidget* parent, const std::string& title, const std::string& text)>
        show_warning;
    std::function<void(QWidget* parent, const std::string& title, const std::string& text)>
        show_info;
    std::function<void(QWidget* parent, const std::string& title, const std::string& text)>
        show_error;
    // Save-as dialog; none when cancelled. default_suffix without the dot;
    // default_name, when not empty, is the name the dialog starts with.
    std::function<std::optional<std::string>(
        QWidget* parent, const std::string& title, const std::string& default_suffix,
        const std::string& filter_name, const std::string& pattern,
        const std::string& default_name)>
        ask_save_file;
    std::function<std::optional<std::string>(QWidget* parent, const std::string& title,
                                             const std::string& filter_name,
                                             const std::string& pattern)>
        ask_open_file;
    // The clinician's diagnosis of an exam, starting from the program's
    // proposal: the case, for periodontitis its stage, extent and grade, and a
    // reason that is not empty; none when cancelled. Who and when are left
    // empty: the stored change gives them.
    std::function<std::optional<perio::Decision>(QWidget* parent, const perio::Proposal& proposal)>
        ask_diagnosis;
    // The print dialog, which sets up the printer; false when cancelled.
    std::function<bool(QWidget* parent, QPrinter& printer)> ask_print;
    // Tells how far a long task is, with a way to cancel it.
    using ProgressUpdate = std::function<bool(std::uint64_t done, std::uint64_t total)>;
    // A progress dialog shown until the returned update is dropped. The update
    // gives the user's input its turn and returns false once it was cancelled.
    std::function<ProgressUpdate(QWidget* parent, const std::string& title,
                                 const std::string& text)>
        show_progress;
};

Dialogs qt_dialogs();

}  // namespace quorvel
