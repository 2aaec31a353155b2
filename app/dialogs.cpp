#include "app/dialogs.h"

#include "app/widgets.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QString>
#include <algorithm>
#include <memory>

namespace quorvel {

namespace {

QString filter_text(const std::string& name, const std::string& pattern) {
    return q(name + " (" + pattern + ")");
}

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
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

Dialogs qt_dialogs() {
    Dialogs d;
    d.ask_text = [](QWidget* parent, const std::string& title, const std::string& prompt,
                    const std::string& initial) -> std::optional<std::string> {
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
        return run_message_box(
                   parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                   default_answer == DefaultAnswer::no ? QMessageBox::No : QMessageBox::Yes) ==
               QMessageBox::Yes;
    };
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
        dialog.setFileMode(QFileDialog::AnyFile);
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
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter(filter_text(filter_name, pattern));
        return run_file_dialog(dialog);
    };
    d.ask_print = [](QWidget* parent, QPrinter& printer) {
        QPrintDialog dialog(&printer, parent);
        // The document is printed whole.
        dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
        return dialog.exec() == QDialog::Accepted;
    };
    d.show_progress = [](QWidget* parent, const std::string& title,
                         const std::string& text) -> Dialogs::ProgressUpdate {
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
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        std::shared_ptr<void> closer(nullptr, [dialog](void*) { delete dialog->data(); });
        return [dialog, since, closer](std::uint64_t done, std::uint64_t total) {
            QProgressDialog* shown = dialog->data();
            if (shown == nullptr) {
                return false;
            }
            // Pumping events for every row would cost more than the row.
            if (since->elapsed() >= 25 || done == 0 || done == total) {
                since->restart();
                const int value =
                    total == 0 ? 0 : static_cast<int>(done * STEPS / std::max(total, done));
                // A modal dialog handles the pending input here.
                shown->setValue(value);
            }
            return !shown->wasCanceled();
        };
    };
    return d;
}

}  // namespace quorvel
