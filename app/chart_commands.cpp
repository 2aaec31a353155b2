// Whole-chart commands: switching and reloading charts, clearing, the history
// window, and the JSON files.
#include <QDialog>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "app/history_list.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "exchange/chart_file.h"
#include "model/text.h"

namespace quorvel {

namespace {

// The layout of a secondary window: top to bottom, spacing only where asked for.
QVBoxLayout* plain_column_layout(QWidget* window) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

void add_centred_heading(const std::string& text, QWidget* window, QVBoxLayout* layout,
                         Column& column) {
    auto* label = new QLabel(q(text), window);
    // Headings quote chart names, which must never be taken for markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(heading_font());
    column.add(label, 10, 10);
    layout->itemAt(layout->count() - 1)->setAlignment(Qt::AlignHCenter);
}

// A single-selection list with 10 pixels of padding on every side, taking the
// window's extra space.
void add_padded_list(QAbstractItemView* list, QVBoxLayout* layout, Column& column) {
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* box = new QVBoxLayout;
    box->setContentsMargins(10, 10, 10, 10);
    box->addWidget(list);
    column.add_layout(box, 0, 0);
    layout->setStretch(layout->count() - 1, 1);
}

// Lines are added to a list with nothing selected, and stay so until the user picks one.
void select_nothing(QAbstractItemView* list) {
    list->setCurrentIndex(QModelIndex());
    list->clearSelection();
}

// The row of the selected line, or -1 when nothing is selected.
int selected_row(const QAbstractItemView* list) {
    const QModelIndexList selected = list->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.front().row();
}

}  // namespace

void fit_history_lines(QAbstractItemView* list, HistoryListModel* model) {
    // Every item as wide as the widest line could be, so none is cut short; the
    // first line gives the height and the style's margins around the text.
    model->set_line_size(QSize());
    const QSize natural = list->sizeHintForIndex(model->index(0));
    const int margins =
        natural.width() -
        static_cast<int>(QFontMetricsF(list->font()).horizontalAdvance(model->line(0)));
    model->set_line_size(
        QSize(static_cast<int>(std::ceil(model->widest_line(list->font()))) + margins + 2,
              natural.height()));
}

void QuorvelApp::use_chart() {
    const std::string name = trimmed_session_name();
    if (name.empty()) {
        dialogs.show_warning(root, "Chart name required", "Enter a chart name first.");
        return;
    }
    if (!may_discard_unsaved()) {
        return;
    }
    // Read before switching: a failed read must leave the current chart as it was.
    const std::int64_t session_id = db->get_or_create_session(name);
    make_current(session_id, name, db->load_annotations(session_id), true);
    _draw_chart();
    set_status("Using chart: " + isolated(name) + ". Auto-save is ON.");
}

QDialog* QuorvelApp::choose_chart() {
    const std::vector<std::string> names = db->list_sessions();

    auto* chooser = new QDialog(root);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowTitle("Choose chart");
    chooser->resize(320, 320);
    chooser->setModal(true);

    QVBoxLayout* layout = plain_column_layout(chooser);
    Column column(layout);
    add_centred_heading("Select a saved chart", chooser, layout, column);

    auto* list = new QListWidget(chooser);
    // One line of every name takes the same height, so the view lays out only
    // what it shows, however many charts there are.
    list->setUniformItemSizes(true);
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(names.size()));
    for (const std::string& name : names) {
        lines.append(q(name));
    }
    list->addItems(lines);
    QLineEdit* search = _add_chooser_search(chooser, list);
    auto* search_box = new QHBoxLayout;
    search_box->setContentsMargins(10, 0, 10, 0);
    search_box->addWidget(search);
    column.add_layout(search_box, 0, 0);
    add_padded_list(list, layout, column);
    select_nothing(list);

    auto* load = new QPushButton("Load", chooser);
    connect_command(load, [this, chooser, list] { load_selected(chooser, list); });
    column.add(load, 10, 10);
    layout->itemAt(layout->count() - 1)->setAlignment(Qt::AlignHCenter);
    column.finish();

    // The keyboard is in the search field when the chooser opens.
    search->setFocus(Qt::OtherFocusReason);
    chooser->show();
    // Asked for, not left to the window system: without it the keys would go on
    // to the main window.
    chooser->activateWindow();
    return chooser;
}

void QuorvelApp::load_selected(QDialog* chooser, QListWidget* names) {
    const int row = selected_row(names);
    if (row < 0) {
        return;
    }
    if (!may_discard_unsaved()) {
        return;
    }
    const QString name = names->item(row)->text();
    const std::int64_t session_id = db->get_or_create_session(name.toStdString());
    AnnotationMap stored = db->load_annotations(session_id);
    session_name_entry->setText(name);
    make_current(session_id, name.toStdString(), std::move(stored), true);
    _draw_chart();
    set_status("Loaded chart: " + isolated(name.toStdString()) + ". Auto-save is ON.");
    chooser->close();
}

void QuorvelApp::load_annotations() {
    if (!may_discard_unsaved()) {
        return;
    }
    make_current(current_session_id, current_chart_name, db->load_annotations(current_session_id),
                 true);
    _draw_chart();
    set_status("Loaded " + std::to_string(annotations.size()) + " marked item(s).");
}

void QuorvelApp::clear_annotations() {
    if (!dialogs.ask_yes_no(root, "Clear current chart",
                            "Remove all markings from the current chart?", DefaultAnswer::yes)) {
        return;
    }
    annotations.clear();
    autosave("Cleared current chart");
    _draw_chart();
    set_status("Cleared current chart. Auto-saved.");
}

// ---- History ------------------------------------------------------------------

QWidget* QuorvelApp::show_history_window() {
    const std::string name = trimmed_session_name();
    // Lines are read and the first ones counted before any window exists, so a
    // database failure opens none. A failure counting the rest is shown as a
    // command's would be; the window stays with the lines it has.
    auto lines = std::make_unique<HistoryListModel>(
        *db, current_session_id, db->get_history_lines(current_session_id),
        [this](const std::string& description) { show_failure(description, false); });

    auto* window = new QWidget(root, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(q("History - " + isolated(name)));
    window->resize(900, 480);

    QVBoxLayout* layout = plain_column_layout(window);
    Column column(layout);
    add_centred_heading("Edit history for chart: " + name, window, layout, column);

    // One line of every length takes the same height, so the view lays out and
    // paints only what it shows, however long the history.
    auto* list = new QListView(window);
    list->setUniformItemSizes(true);
    add_padded_list(list, layout, column);
    const QFontMetrics metrics(list->font());
    list->setMinimumSize(std::min(metrics.horizontalAdvance(QLatin1Char('0')) * 120, 860),
                         std::min(metrics.lineSpacing() * 18, 340));
    HistoryListModel* model = lines.release();
    model->setParent(list);
    list->setModel(model);
    fit_history_lines(list, model);
    if (!model->history_id(0)) {
        list->setEnabled(false);
    }
    select_nothing(list);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    buttons->addStretch(1);
    const auto add_button = [&](const char* text, int chars) {
        auto* button = new QPushButton(text, window);
        button->setFixedWidth(chars_wide(button, chars) + 12);
        buttons->addSpacing(6);
        buttons->addWidget(button);
        buttons->addSpacing(6);
        return button;
    };
    QPushButton* preview = add_button("Preview Selected", 18);
    QPushButton* restore = add_button("Restore Selected", 18);
    QPushButton* compare = add_button("Compare Selected", 18);
    QPushButton* close = add_button("Close", 12);
    buttons->addStretch(1);
    column.add_layout(buttons, 0, 12);
    column.finish();

    connect_command(preview, [this, list, model] { preview_selected(list, *model); });
    connect_command(restore, [this, list, model] { restore_selected(list, *model); });
    connect_command(compare, [this, list, model] { compare_selected(list, *model); });
    connect_command(close, [window] { window->close(); });

    model->start_counting_after_paint(list->viewport());
    open_histories_.push_back({list, model, current_session_id});
    window->show();
    return window;
}

void QuorvelApp::preview_selected(const QAbstractItemView* list, const HistoryListModel& history) {
    const std::optional<std::int64_t> history_id = history.history_id(selected_row(list));
    if (!history_id) {
        return;
    }
    if (!may_discard_unsaved()) {
        return;
    }
    // `base` stays the stored chart: an edit then saves, as this program's change,
    // every item the preview shows differently.
    replace_annotations(db->load_history_snapshot(*history_id));
    showing_preview = true;
    preview_time = history.edited_at(selected_row(list)).value_or(std::string());
    // What was unsaved is gone; a preview itself is never saved on closing.
    unsaved_changes = false;
    _draw_chart();
    set_status("Previewed selected history snapshot.");
}

void QuorvelApp::restore_selected(const QAbstractItemView* list, const HistoryListModel& history) {
    const std::optional<std::int64_t> history_id = history.history_id(selected_row(list));
    if (!history_id) {
        return;
    }
    replace_annotations(db->load_history_snapshot(*history_id));
    autosave("Restored from history");
    _draw_chart();
    set_status("Restored selected history snapshot.");
    dialogs.show_info(root, "History restored", "That history version is now the current chart.");
}

// ---- JSON files ---------------------------------------------------------------

void QuorvelApp::export_json() {
    const std::optional<std::string> path =
        dialogs.ask_save_file(root, "Export chart as JSON", "json", "JSON files", "*.json", "");
    if (!path || path->empty()) {
        return;
    }
    const std::string text = chart_file_text(trimmed_session_name(), annotations);
    if (const std::optional<std::string> error = write_chart_file(*path, text)) {
        dialogs.show_error(root, "Export failed", *error);
        return;
    }
    set_status("Exported JSON to " + isolated(*path));
}

void QuorvelApp::import_json() {
    const std::optional<std::string> path =
        dialogs.ask_open_file(root, "Import chart from JSON", "JSON files", "*.json");
    if (!path || path->empty()) {
        return;
    }
    ImportResult result = read_chart_file(*path, valid_tooth_keys, valid_space_keys);
    switch (result.error) {
        case ImportError::unreadable:
            dialogs.show_error(root, "Import failed",
                               "Could not read JSON file.\n\n" + result.description);
            return;
        case ImportError::not_object:
            dialogs.show_error(root, "Import failed", "JSON file format is invalid.");
            return;
        case ImportError::no_annotations:
            dialogs.show_error(root, "Import failed",
                               "JSON does not contain a valid 'annotations' object.");
            return;
        case ImportError::none:
            break;
    }
    const std::string name = trimmed_session_name();
    if (name.empty()) {
        dialogs.show_warning(root, "Chart name required",
                             "Type a chart name in the box first. The imported data will be "
                             "saved into that chart.");
        return;
    }
    if (!may_discard_unsaved()) {
        return;
    }
    const std::int64_t session_id = db->get_or_create_session(name);
    // The file replaces the whole chart as it is stored now.
    AnnotationMap target_stored = db->load_annotations(session_id);
    const std::size_t count = result.annotations.size();
    // The target becomes current only together with its map.
    make_current(session_id, name, std::move(result.annotations), false);
    base = std::move(target_stored);
    autosave("Imported chart from JSON");
    _draw_chart();
    set_status("Imported " + std::to_string(count) + " item(s) into chart '" + isolated(name) +
               "'.");
    // A server's charts are not kept on this computer.
    dialogs.show_info(
        root, "Import complete",
        std::string(db->keeps_charts_locally() ? "Chart imported and saved locally into '"
                                               : "Chart imported and saved into '") +
            name + "'.");
}

}  // namespace quorvel
