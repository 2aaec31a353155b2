// Finding a chart by name: the chooser's search field, and the completion of
// names in the main window's chart-name entry.
#include <QCompleter>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QStringList>
#include <QStringListModel>
#include <functional>
#include <string>
#include <vector>

#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "model/search_text.h"

namespace quorvel {

namespace {

// Narrows the chooser's list to the names that contain the field's text, and
// lets the field's keys act on the list: arrows move its selection, Enter loads.
// The list then holds only the names left, in their order.
class ChooserSearch : public QObject {
  public:
    ChooserSearch(QLineEdit* field, QListWidget* list, std::function<void()> enter)
        : QObject(field), list_(list), enter_(std::move(enter)) {
        for (int row = 0; row < list->count(); ++row) {
            names_.push_back(list->item(row)->text());
            folded_.push_back(search_folded(names_.back().toStdString()));
        }
        shown_.assign(names_.size(), true);
        field->installEventFilter(this);
        QObject::connect(field, &QLineEdit::textChanged, this,
                         [this](const QString& text) { narrow(text); });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return QObject::eventFilter(watched, event);
        }
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_PageUp:
            case Qt::Key_PageDown: {
                QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text());
                QCoreApplication::sendEvent(list_, &copy);
                return true;
            }
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // Taken here, so that the dialog does not press a button of its own.
                if (list_->count() == 1) {
                    list_->setCurrentRow(0);
                }
                enter_();
                return true;
            default:
                return QObject::eventFilter(watched, event);
        }
    }

  private:
    void narrow(const QString& text) {
        const std::string query = search_folded(text.toStdString());
        std::vector<bool> shown(names_.size());
        for (std::size_t n = 0; n < names_.size(); ++n) {
            shown[n] = search_matches(folded_[n], query);
        }
        if (shown == shown_) {
            return;
        }
        shown_ = std::move(shown);
        const QListWidgetItem* current = list_->currentItem();
        const bool keep = current != nullptr && current->isSelected();
        const QString kept = keep ? current->text() : QString();
        QStringList left;
        int kept_row = -1;
        for (std::size_t n = 0; n < names_.size(); ++n) {
            if (shown_[n]) {
                if (keep && kept_row < 0 && names_[n] == kept) {
                    kept_row = static_cast<int>(left.size());
                }
                left.append(names_[n]);
            }
        }
        list_->setUpdatesEnabled(false);
        list_->clear();
        list_->addItems(left);
        // A selected name still listed stays selected; otherwise nothing is.
        list_->setCurrentIndex(QModelIndex());
        list_->clearSelection();
        if (kept_row >= 0) {
            list_->setCurrentRow(kept_row);
        }
        list_->setUpdatesEnabled(true);
    }

    QListWidget* list_;
    std::function<void()> enter_;
    std::vector<QString> names_;
    std::vector<std::string> folded_;
    std::vector<bool> shown_;
};

// Tells that the entry took the keyboard: the stored names may have changed
// since they were last read.
class FocusWatch : public QObject {
  public:
    FocusWatch(QObject* parent, std::function<void()> on_focus)
        : QObject(parent), on_focus_(std::move(on_focus)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            on_focus_();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> on_focus_;
};

}  // namespace

QLineEdit* QuorvelApp::_add_chooser_search(QDialog* chooser, QListWidget* names) {
    auto* field = new QLineEdit(chooser);
    field->setClearButtonEnabled(true);
    field->setAccessibleName(QStringLiteral("Search charts"));
    new ChooserSearch(field, names,
                      [this, chooser, names] { guarded([&] { load_selected(chooser, names); }); });
    return field;
}

void QuorvelApp::_build_name_completer() {
    name_completer = new QCompleter(session_name_entry);
    name_completer->setModel(new QStringListModel(name_completer));
    name_completer->setCaseSensitivity(Qt::CaseInsensitive);
    session_name_entry->setCompleter(name_completer);
    // The names are read when typing starts, not while the window is built; the
    // completer offers them from the same keystroke on.
    session_name_entry->installEventFilter(
        new FocusWatch(name_completer, [this] { completer_names_stale = true; }));
    QObject::connect(session_name_entry, &QLineEdit::textEdited, name_completer, [this] {
        if (!completer_names_stale) {
            return;
        }
        guarded([&] {
            QStringList names;
            for (const std::string& name : db->list_sessions()) {
                names.append(q(name));
            }
            static_cast<QStringListModel*>(name_completer->model())->setStringList(names);
            completer_names_stale = false;
        });
    });
}

}  // namespace quorvel
