// The menu bar and its commands: the chart as a PDF file or on paper, a backup, quitting,
// and the help boxes.
#include <QAction>
#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QPrinter>
#include <algorithm>
#include <vector>

#include "app/backup.h"
#include "app/keyboard_help.h"
#include "app/perio_window.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/chart_document.h"
#include "exchange/chart_file.h"
#include "storage/app_dir.h"

namespace quorvel {

// Builds one "keys: action" line per table entry, in table order. The newline goes in before every
// entry but the first, so the text neither starts nor ends with a blank line, and an empty table
// gives an empty string.
std::string keyboard_help_text() {
    std::string text;
    for (const KeyHelp& key : KEYBOARD_HELP) {
        if (!text.empty()) {
            text += '\n';
        }
        text += std::string(key.keys) + ": " + key.action;
    }
    return text;
}

namespace {
const char* const VERIFY_TITLE = "Verify History";

// Turns an optional into the pointer-or-null form that the painting calls take. The pointer looks
// into the optional itself, so pass a named local that outlives the call; one taken from a
// temporary would dangle once the full expression ends.
template <typename T>
const T* pointer_to(const std::optional<T>& value) {
    return value ? &*value : nullptr;
}
}  // namespace

// Asks the store, not the canvas, so a change that is shown but not yet saved does not count. A
// chart without an audit record gives nullopt, which reaches the document as a null pointer.
std::optional<LastChange> QuorvelApp::last_change() {
    const std::optional<AuditRecord> record = db->last_change(current_session_id);
    if (!record) {
        return std::nullopt;
    }
    return LastChange{record->recorded_at, record->signer.person};
}

// Listens to triggered rather than toggled, so that setChecked() calls made by the program, as in
// set_tooth_numbering, do not run the command again. With context_ as the receiver, the connection
// ends when that object is destroyed. Every command runs inside guarded, so it may throw.
void QuorvelApp::connect_command(QAction* action, std::function<void()> command) {
    QObject::connect(action, &QAction::triggered, context_.get(),
                     [this, command = std::move(command)] { guarded(command); });
}

void QuorvelApp::_build_menu() {
    QMenuBar* bar = root->menuBar();
    const auto add = [this](QMenu* menu, const QString& text, const char* keys,
                            std::function<void()> command) {
        QAction* action = menu->addAction(text);
        if (keys != nullptr) {
            action->setShortcut(QKeySequence(QString::fromUtf8(keys)));
        }
        connect_command(action, std::move(command));
    };

    QMenu* file = bar->addMenu("&File");
    add(file, QString::fromUtf8("Export PDF\u2026"), EXPORT_PDF_KEYS, [this] { export_pdf(); });
    add(file, QString::fromUtf8("Print\u2026"), PRINT_KEYS, [this] { print_chart(); });
    add(file, QString::fromUtf8("Back Up\u2026"), nullptr,
        // From the store the program works on.
        [this] { back_up_charts(*this, db->copy_source()); });
    file->addSeparator();
    // Through close(), so that whatever watches the window's close event sees it.
    add(file, "Quit", QUIT_KEYS, [this] { root->close(); });

    _build_view_menu(bar);
    // Takes the bar's last menu to be the one _build_view_menu has just added. A menu added
    // between these two calls would receive the periodontal entry instead.
    QMenu* view = bar->actions().back()->menu();
    view->addSeparator();
    add(view, QString::fromUtf8("Periodontal Chart\u2026"), PERIO_KEYS,
        [this] { show_perio_window(); });

    QMenu* help = bar->addMenu("&Help");
    add(help, "Keyboard", nullptr, [this] { show_keyboard_help(); });
    add(help, QString::fromUtf8("Verify History\u2026"), nullptr, [this] { verify_history(); });
    add(help, "About Quorvel", nullptr, [this] { show_about(); });
}

void QuorvelApp::export_pdf() {
    const std::optional<std::string> path = dialogs.ask_save_file(
        root, "Export chart as PDF", "pdf", "PDF files", "*.pdf",
        offered_file_name(trimmed_session_name(), QDate::currentDate(), "pdf"));
    // A dismissed dialog and an empty file name both end the export silently.
    if (!path || path->empty()) {
        return;
    }
    // Read after the dialog has closed, so the document carries the name and changes as they stand
    // now, not as they were when the file name was offered.
    const std::string name = trimmed_session_name();
    const std::optional<ChangesSince> changes = shown_changes();
    const std::optional<LastChange> last = last_change();
    QByteArray pdf;
    {
        // Declared in this order so that the writer goes before the buffer it writes to, and both
        // are gone before the bytes are used below.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setTitle(q(name));
        writer.setCreator(APP_NAME);
        // A result of 0 means that nothing was made; returning here leaves an existing target file
        // untouched.
        if (paint_chart_document(writer, name, annotations, QDateTime::currentDateTime(),
                                 tooth_numbering, pointer_to(changes), pointer_to(last),
                                 chart_view) == 0) {
            dialogs.show_error(root, "Export failed", "The PDF document could not be made.");
            return;
        }
    }
    // Made in memory, then written as the chart file is, so that the target is
    // replaced whole or not at all.
    if (const std::optional<std::string> error = write_chart_file(*path, pdf.toStdString())) {
        dialogs.show_error(root, "Export failed", *error);
        return;
    }
    set_status("Exported PDF to " + isolated(*path) + ".");
}

void QuorvelApp::print_chart() {
    const std::string name = trimmed_session_name();
    const std::optional<ChangesSince> changes = shown_changes();
    const std::optional<LastChange> last = last_change();
    QPrinter printer(QPrinter::HighResolution);
    // What the document will set anyway, so that the dialog shows it.
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Landscape);
    printer.setDocName(q(name));
    printer.setCreator(APP_NAME);
    // The dialog works on the same printer object that is painted on below, so what is chosen
    // there applies to the printout. Declining it ends the command without a message.
    if (!dialogs.ask_print(root, printer)) {
        return;
    }
    // Draws through the same function as export_pdf, so a change to the document's content affects
    // both.
    if (paint_chart_document(printer, name, annotations, QDateTime::currentDateTime(),
                             tooth_numbering, pointer_to(changes), pointer_to(last),
                             chart_view) == 0) {
        dialogs.show_error(root, "Print failed", "The chart could not be printed.");
        return;
    }
    set_status("Printed the chart.");
}

void QuorvelApp::verify_history() {
    // The answer has three states: empty for a cancelled dialog, false for the current chart
    // alone, true when "All charts" was chosen. Test for empty before dereferencing.
    const std::optional<bool> all_charts = dialogs.ask_with_choice(
        root, VERIFY_TITLE,
        "Check that the saved history of the current chart is the one the program recorded.",
        "All charts");
    if (!all_charts) {
        return;
    }
    // The single check is wrapped in a one-element vector, so both choices share the code below.
    const std::vector<ChainCheck> checks =
        *all_charts ? db->verify_all_histories()
                    : std::vector{db->verify_history(current_session_id)};
    // One fault is enough to turn the whole report into a warning: of three checks with one fault,
    // intact is false. An empty list counts as intact.
    const bool intact = std::none_of(checks.begin(), checks.end(),
                                     [](const ChainCheck& check) { return check.fault; });
    (intact ? dialogs.show_info : dialogs.show_warning)(root, VERIFY_TITLE,
                                                        describe_checks(checks));
}

void QuorvelApp::show_keyboard_help() {
    dialogs.show_info(root, "Keyboard", keyboard_help_text());
}

// The data line is asked of the open store, so it names the place in use.
void QuorvelApp::show_about() {
    dialogs.show_info(root, "About Quorvel",
                      std::string(APP_NAME) + " " + QUORVEL_VERSION +
                          "\n\nRecords dental charts: the status, conditions and notes of "
                          "every tooth and gum space, saved at once with their history.\n\n"
                          "Data: " +
                          db->location());
}

}  // namespace quorvel
