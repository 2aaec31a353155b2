// Comparing a saved state with the chart as it is now: the list of differences in
// a window of its own, and the outlines on the canvas while it is shown.
#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/history_list.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "model/compare.h"

namespace quorvel {

namespace {

QStringList compare_lines(const std::vector<ItemDifference>& differences) {
    QStringList lines;
    for (const ItemDifference& d : differences) {
        lines.append(q(d.line));
    }
    if (lines.isEmpty()) {
        lines.append(QString::fromUtf8(NO_DIFFERENCES_TEXT));
    }
    return lines;
}

QStringList shown_lines(const QListWidget& list) {
    QStringList lines;
    for (int row = 0; row < list.count(); ++row) {
        lines.append(list.item(row)->text());
    }
    return lines;
}

}  // namespace

QWidget* QuorvelApp::compare_selected(const QAbstractItemView* list,
                                      const HistoryListModel& history) {
    const QModelIndexList selected = list->selectionModel()->selectedIndexes();
    const int row = selected.isEmpty() ? -1 : selected.front().row();
    const std::optional<std::int64_t> history_id = history.history_id(row);
    if (!history_id) {
        return nullptr;
    }
    // Read before anything is shown: a failed read leaves the last compare as it was.
    AnnotationMap saved = db->load_history_snapshot(*history_id);
    const std::string since = history.edited_at(row).value_or(std::string());

    // One compare at a time: a new one takes the place of the last.
    if (shown_compare) {
        QWidget* old = shown_compare->window;
        shown_compare.reset();
        old->close();
    }

    auto* window = new QWidget(root, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    const QString title = q("Changes since " + since);
    window->setWindowTitle(title);
    window->resize(420, 360);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 12);
    layout->setSpacing(10);
    auto* heading = new QLabel(title, window);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(heading_font());
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    auto* lines = new QListWidget(window);
    lines->setSelectionMode(QAbstractItemView::NoSelection);
    lines->setUniformItemSizes(true);
    layout->addWidget(lines, 1);
    auto* close = new QPushButton("Close", window);
    close->setFixedWidth(chars_wide(close, 12) + 12);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    connect_command(close, [window] { window->close(); });

    shown_compare = ShownCompare{current_session_id, since, std::move(saved), window, lines, {}};
    // The outlines go with the window, however it is closed.
    QObject::connect(window, &QObject::destroyed, context_.get(), [this, window] {
        if (shown_compare && shown_compare->window == window) {
            shown_compare.reset();
            guarded([this] { _draw_chart(); });
        }
    });
    // Only the canvas's outlines change: the chart, its history and the status
    // line stay as they are.
    _draw_chart();
    window->show();
    return window;
}

void QuorvelApp::_refresh_compare() {
    if (!shown_compare) {
        return;
    }
    if (shown_compare->session_id != current_session_id) {
        // The saved state belongs to another chart.
        QWidget* window = shown_compare->window;
        shown_compare.reset();
        window->close();
        return;
    }
    const std::vector<ItemDifference> differences =
        compare_charts(shown_compare->saved, annotations);
    shown_compare->changed_keys.clear();
    for (const ItemDifference& d : differences) {
        shown_compare->changed_keys.insert(d.key);
    }
    const QStringList lines = compare_lines(differences);
    if (lines != shown_lines(*shown_compare->lines)) {
        shown_compare->lines->clear();
        shown_compare->lines->addItems(lines);
    }
}

std::optional<ChangesSince> QuorvelApp::shown_changes() const {
    if (!shown_compare) {
        return std::nullopt;
    }
    ChangesSince changes;
    changes.since = shown_compare->since;
    for (const QString& line : compare_lines(compare_charts(shown_compare->saved, annotations))) {
        changes.lines.push_back(line.toStdString());
    }
    return changes;
}

}  // namespace quorvel
