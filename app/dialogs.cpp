/*
 * Fills a Dialogs table with functions that open Qt dialogs and turn the outcome into plain
 * values, with an empty optional or false for a cancel. Text comes in as std::string, goes through
 * q() to Qt and returns through toStdString(). Most functions build their dialog on the stack, run
 * it to its end and read the answer before it is destroyed. The progress dialog is the exception:
 * it lives on the heap, is shared by the update function handed back, and goes when the last copy
 * of that function does.
 */
#include "app/dialogs.h"

#include "app/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QString>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// Builds Qt's form of a name filter: "Chart files" and "*.json" become "Chart files (*.json)".
QString filter_text(const std::string& name, const std::string& pattern) {
    return q(name + " (" + pattern + ")");
}

// Shared end of the open and save dialogs. Only the first path is returned, which is enough
// because neither caller allows several files to be chosen.
std::optional<std::string> run_file_dialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

// Texts quote chart names and file contents: shown as typed, never as markup.
QMessageBox::StandardButton run_message_box(
    QWidget* parent, QMessageBox::Icon icon, const std::string& title, const std::string& text,
    QMessageBox::StandardButtons buttons,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    QMessageBox box(icon, q(title), q(text), buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // Without a default button given, the choice is left to Qt.
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// A combo of `texts` starting at `current` (the first when it is none of them).
QComboBox* choice_box(QWidget* parent, std::initializer_list<std::string_view> texts,
                      const std::optional<std::string>& current) {
    // The parent owns the box, so callers keep plain pointers that are good for as long as the
    // dialog lives.
    auto* box = new QComboBox(parent);
    for (const std::string_view text : texts) {
        // The first text added to an empty combo becomes its current one, which gives the fallback
        // when `current` is empty or unknown.
        box->addItem(q(std::string(text)));
        if (current && *current == text) {
            // The matching text was just added at the end. For "B" in A, B, C the count is 2 at
            // that point, so index 1 is chosen.
            box->setCurrentIndex(box->count() - 1);
        }
    }
    return box;
}

// Shows the proposal as starting values and returns what the clinician settled on. The widgets are
// children of a dialog on the stack, so everything is read from them before the function returns.
std::optional<perio::Decision> run_diagnosis_dialog(QWidget* parent,
                                                    const perio::Proposal& proposal) {
    QDialog dialog(parent);
    dialog.setWindowTitle("Set Diagnosis");
    auto* form = new QFormLayout(&dialog);
    QComboBox* case_box = choice_box(&dialog,
                                     {perio::CASE_PERIODONTITIS, perio::CASE_GINGIVITIS_LOCALISED,
                                      perio::CASE_GINGIVITIS_GENERALISED, perio::CASE_HEALTH},
                                     proposal.case_text);
    QComboBox* stage_box = choice_box(&dialog, {"I", "II", "III", "IV"}, proposal.stage);
    QComboBox* extent_box =
        choice_box(&dialog, {"localised", "generalised", "molar/incisor pattern"}, proposal.extent);
    // A missing grade starts at B, whereas a missing stage or extent starts at the first entry of
    // its list.
    QComboBox* grade_box = choice_box(&dialog, {"A", "B", "C"}, proposal.grade.value_or("B"));
    auto* reason = new QLineEdit(&dialog);
    // The ampersand marks the letter that, with Alt, moves to the field in that row.
    const std::pair<const char*, QWidget*> rows[] = {{"&Case", case_box},
                                                     {"&Stage", stage_box},
                                                     {"&Extent", extent_box},
                                                     {"&Grade", grade_box},
                                                     {"&Reason", reason}};
    for (const auto& [label, widget] : rows) {
        form->addRow(label, widget);
        // Screen readers get the label without its marker: "&Stage" becomes "Stage".
        widget->setAccessibleName(QString(label).remove('&'));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Used both to enable the boxes and to build the result, so the two cannot disagree on what
    // counts as periodontitis.
    const auto is_periodontitis = [case_box] {
        return case_box->currentText().toStdString() == perio::CASE_PERIODONTITIS;
    };
    // Stage, extent and grade belong to periodontitis alone; a decision says why.
    const auto refresh = [&] {
        for (QWidget* w : {static_cast<QWidget*>(stage_box), static_cast<QWidget*>(extent_box),
                           static_cast<QWidget*>(grade_box)}) {
            w->setEnabled(is_periodontitis());
        }
        // A reason made only of blanks counts as empty. While OK is disabled, Enter does not
        // accept the dialog either.
        buttons->button(QDialogButtonBox::Ok)->setEnabled(!reason->text().trimmed().isEmpty());
    };
    // refresh refers to this function's locals, which is sound because the dialog it is connected
    // through ends with the same call.
    QObject::connect(case_box, &QComboBox::currentIndexChanged, &dialog, refresh);
    QObject::connect(reason, &QLineEdit::textChanged, &dialog, refresh);
    // The boxes were filled before the signals were connected, so the first state is set by hand.
    // The reason starts empty, and OK therefore starts disabled.
    refresh();
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    perio::Decision decision;
    decision.case_text = case_box->currentText().toStdString();
    // Disabled boxes still have a current text. Without this test a gingivitis decision would
    // carry a stage such as "I".
    if (is_periodontitis()) {
        decision.stage = stage_box->currentText().toStdString();
        decision.extent = extent_box->currentText().toStdString();
        decision.grade = grade_box->currentText().toStdString();
    }
    decision.reason = reason->text().trimmed().toStdString();
    return decision;
}

}  // namespace

// The functions stored here capture nothing, so copies of the table behave alike. Each progress
// dialog has its state in the update function returned for it.
Dialogs qt_dialogs() {
    Dialogs d;
    d.ask_text = [](QWidget* parent, const std::string& title, const std::string& prompt,
                    const std::string& initial) -> std::optional<std::string> {
        // Tells a cancel from an empty answer: OK on an empty line returns an empty string, not
        // none.
        bool ok = false;
        const QString answer =
            QInputDialog::getText(parent, q(title), q(prompt), QLineEdit::Normal, q(initial), &ok);
        if (!ok) {
            return std::nullopt;
        }
        return answer.toStdString();
    };
    d.ask_password = [](QWidget* parent, const std::string& title,
                        const std::string& prompt) -> std::optional<std::string> {
        // As with ask_text, an empty password that was confirmed is still an answer.
        bool ok = false;
        const QString answer =
            QInputDialog::getText(parent, q(title), q(prompt), QLineEdit::Password, {}, &ok);
        if (!ok) {
            return std::nullopt;
        }
        return answer.toStdString();
    };
    d.ask_yes_no = [](QWidget* parent, const std::string& title, const std::string& text,
                      DefaultAnswer default_answer) {
        // Any result other than Yes counts as no, including closing the box.
        return run_message_box(
                   parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                   default_answer == DefaultAnswer::no ? QMessageBox::No : QMessageBox::Yes) ==
               QMessageBox::Yes;
    };
    // Builds its own message box, since run_message_box has no place for a check box. An unchecked
    // box gives false and a cancel gives none, so callers must test the optional before its value.
    d.ask_with_choice = [](QWidget* parent, const std::string& title, const std::string& text,
                           const std::string& choice) -> std::optional<bool> {
        QMessageBox box(QMessageBox::Question, q(title), q(text),
                        QMessageBox::Ok | QMessageBox::Cancel, parent);
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::Ok);
        auto* check = new QCheckBox(q(choice), &box);
        box.setCheckBox(check);
        if (box.exec() != QMessageBox::Ok) {
            return std::nullopt;
        }
        return check->isChecked();
    };
    d.show_warning = [](QWidget* parent, const std::string& title, const std::string& text) {
        run_message_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
    };
    d.show_info = [](QWidget* parent, const std::string& title, const std::string& text) {
        run_message_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
    };
    d.show_error = [](QWidget* parent, const std::string& title, const std::string& text) {
        run_message_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
    };
    d.ask_save_file = [](QWidget* parent, const std::string& title,
                         const std::string& default_suffix, const std::string& filter_name,
                         const std::string& pattern, const std::string& default_name) {
        QFileDialog dialog(parent, q(title));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // The name chosen may be that of a file that does not exist yet.
        dialog.setFileMode(QFileDialog::AnyFile);
        // Qt adds this suffix when the name typed has none.
        dialog.setDefaultSuffix(q(default_suffix));
        dialog.setNameFilter(filter_text(filter_name, pattern));
        if (!default_name.empty()) {
            dialog.selectFile(q(default_name));
        }
        return run_file_dialog(dialog);
    };
    d.ask_open_file = [](QWidget* parent, const std::string& title, const std::string& filter_name,
                         const std::string& pattern) {
        QFileDialog dialog(parent, q(title));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // Limits the choice to one file that exists.
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter(filter_text(filter_name, pattern));
        return run_file_dialog(dialog);
    };
    d.ask_diagnosis = run_diagnosis_dialog;
    d.ask_print = [](QWidget* parent, QPrinter& printer) {
        // The dialog works on the caller's printer directly, so the settings accepted here are
        // what the caller prints with.
        QPrintDialog dialog(&printer, parent);
        // The document is printed whole.
        dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
        return dialog.exec() == QDialog::Accepted;
    };
    d.show_progress = [](QWidget* parent, const std::string& title,
                         const std::string& text) -> Dialogs::ProgressUpdate {
        // The progress bar counts in int while a task counts in 64 bits, so progress is scaled to
        // a fixed 1000 steps.
        constexpr int STEPS = 1000;
        // The parent may go first; the dialog then went with it.
        auto dialog = std::make_shared<QPointer<QProgressDialog>>(
            new QProgressDialog(q(text), QStringLiteral("Cancel"), 0, STEPS, parent));
        (*dialog)->setWindowTitle(q(title));
        // Application-modal: while the task pumps events, no other command can start.
        (*dialog)->setWindowModality(Qt::ApplicationModal);
        (*dialog)->setMinimumDuration(400);
        (*dialog)->setAutoReset(false);
        (*dialog)->setAutoClose(false);
        // Shared, because the update function may be copied and the copies must keep one common
        // time of the last redraw.
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        // Holds no object; its deleter runs when the last copy of the update is dropped, and that
        // closes the dialog. If the parent has already deleted the dialog, the pointer is null and
        // the delete does nothing.
        std::shared_ptr<void> closer(nullptr, [dialog](void*) { delete dialog->data(); });
        return [dialog, since, closer](std::uint64_t done, std::uint64_t total) {
            QProgressDialog* shown = dialog->data();
            // With the dialog gone, the task is told to stop, just as after a cancel.
            if (shown == nullptr) {
                return false;
            }
            // Pumping events for every row would cost more than the row.
            if (since->elapsed() >= 25 || done == 0 || done == total) {
                // Redraws are at least 25 ms apart, except that the first and last counts are
                // shown at once.
                since->restart();
                // 300 of 1200 gives 250 steps. Dividing by the larger count keeps 1300 of 1200 at
                // 1000, and a total of 0 is caught before the division.
                const int value =
                    total == 0 ? 0 : static_cast<int>(done * STEPS / std::max(total, done));
                // A modal dialog handles the pending input here.
                shown->setValue(value);
            }
            // Checked on calls that skip the redraw too, so a task sees a cancel at its next
            // update.
            return !shown->wasCanceled();
        };
    };
    return d;
}

}  // namespace quorvel
