// The chart's items for screen readers, through Qt's accessibility interfaces:
// the view answers for its 64 items, each of which is an interface of its own.
#include "canvas/chart_access.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <QWindow>
#include <optional>
#include <utility>
#include <vector>

#include "canvas/chart_scene.h"
#include "canvas/layout.h"
#include "model/statuses.h"

namespace quorvel {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The layout is fixed for each view, so every item's box and label are known
// without a redraw. Keys, labels and the order are the same in every view.
const std::vector<std::pair<std::string, ItemGeometry>>& items_in_drawing_order(
    ChartView view = ChartView::standard) {
    // Both tables are built once, on their first use, and live until the program ends, so
    // references into them stay good. Since the order is shared, an index taken from one view's
    // table names the same item in the other's.
    static const auto standard = build_item_geometry(ChartView::standard);
    static const auto dentist = build_item_geometry(ChartView::dentist);
    return view == ChartView::dentist ? dentist : standard;
}

const ItemGeometryMap& fixed_geometry(ChartView view = ChartView::standard) {
    static const ItemGeometryMap standard(items_in_drawing_order(ChartView::standard).begin(),
                                          items_in_drawing_order(ChartView::standard).end());
    static const ItemGeometryMap dentist(items_in_drawing_order(ChartView::dentist).begin(),
                                         items_in_drawing_order(ChartView::dentist).end());
    return view == ChartView::dentist ? dentist : standard;
}

// Gives the place of an item in drawing order, which is also its child index for screen readers.
// An unknown key gives -1, which child() turns into null.
int index_of_key(const std::string& key) {
    const auto& items = items_in_drawing_order();
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        if (items[i].first == key) {
            return i;
        }
    }
    return -1;
}

const AnnotationMap& shown_annotations(const CanvasView& view) {
    // The fallback must be static, because a reference to it is returned. Both arms of the choice
    // are references, so the owner's map is not copied here.
    static const AnnotationMap empty;
    return view.readers.annotations ? view.readers.annotations() : empty;
}

// The item index of the accessible focus; -1 for none.
int focus_index(const CanvasView& view) {
    if (!view.hasFocus() || !view.readers.keyboard_item) {
        return -1;
    }
    // The key is looked up even if the owner names an item the chart does not have; index_of_key
    // then gives -1, the same answer as for no item.
    const std::optional<std::string> key = view.readers.keyboard_item();
    return key ? index_of_key(*key) : -1;
}

// Callers set a harmless default before the call and let the function passed in overwrite it. If
// the guard swallows a failure, the reader gets that default: an empty text, an empty box or no
// child.
void guarded(const CanvasView& view, const std::function<void()>& read) {
    if (view.readers.guard) {
        view.readers.guard(read);
    } else {
        read();
    }
}

struct ItemText {
    QString name;
    QString description;
};

ToothNumbering numbering_of(const CanvasView& view) {
    return view.readers.numbering ? view.readers.numbering() : ToothNumbering::fdi;
}

ChartView chart_view_of(const CanvasView& view) {
    return view.readers.view ? view.readers.view() : ChartView::standard;
}

ItemText item_text_of(const CanvasView& view, int index) {
    // The index is not checked here, so it must be a child index, from 0 up to the number of items
    // less one. The standard view's table serves for both views, since only the label and key are
    // used.
    const auto& [key, g] = items_in_drawing_order()[index];
    const AnnotationMap& annotations = shown_annotations(view);
    return {q(item_reader_name(g.label, annotations.find(key))),
            q(item_reader_description(key, annotations, numbering_of(view)))};
}

// Null stands for an unmarked item. The pointer leads into the owner's map, so code that has to
// compare later keeps a copy of the record instead.
const Annotation* record_of(const CanvasView& view, int index) {
    return shown_annotations(view).find(items_in_drawing_order()[index].first);
}

// Two unmarked states count as equal, and two records are compared by value. Marking or unmarking
// an item makes one side empty, which counts as a change.
bool same_record(const std::optional<Annotation>& said, const Annotation* now) {
    return now != nullptr ? said && *said == *now : !said;
}

// A leaf that stores just its view and its index and works out text, box and state at each
// question. It therefore follows changes of marking, numbering and view without being told. A
// reader may still hold it after the view is gone, hence the QPointer and the tests of it.
class ChartItemAccessible : public QAccessibleInterface {
  public:
    ChartItemAccessible(CanvasView* view, int index) : view_(view), index_(index) {}

    bool isValid() const override { return !view_.isNull(); }
    // No QObject stands behind a single item, so events about it go out under the view's object
    // with the item's child index.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        QString out;
        if (view_ && (t == QAccessible::Name || t == QAccessible::Description)) {
            guarded(*view_, [&] {
                // Built afresh from the present records, not taken from the texts the parent
                // remembers, so the answer is right even before the next announce.
                const ItemText text = item_text_of(*view_, index_);
                out = t == QAccessible::Name ? text.name : text.description;
            });
        }
        return out;
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!view_) {
            return {};
        }
        QRect box;
        guarded(*view_, [&] {
            // The box comes from the view now shown, since places differ between views. Its
            // corners go from scene to viewport to screen, which takes in scrolling and zoom.
            // Rounding is outwards: edges at 10.2 and 20.7 become 10 and 21, so the box does not
            // cut into the item.
            const ItemGeometry& g = items_in_drawing_order(chart_view_of(*view_))[index_].second;
            const QWidget* viewport = view_->viewport();
            box = QRectF(viewport->mapToGlobal(view_->to_viewport(QPointF(g.x1, g.y1))),
                         viewport->mapToGlobal(view_->to_viewport(QPointF(g.x2, g.y2))))
                      .toAlignedRect();
        });
        return box;
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!view_) {
            s.invalid = true;
            return s;
        }
        // Set outside the guarded read, so an item still counts as focusable if finding the focus
        // fails.
        s.focusable = true;
        guarded(*view_, [&] { s.focused = focus_index(*view_) == index_; });
        return s;
    }

  private:
    QPointer<CanvasView> view_;
    int index_;
};

// Holds one child per item and remembers what was last told to readers. The constructor takes the
// first snapshot, and announce then compares the present state with it, sends events for the
// differences and stores the new state.
class ChartViewAccessible : public QAccessibleWidget {
  public:
    explicit ChartViewAccessible(CanvasView* view)
        : QAccessibleWidget(view, QAccessible::List), view_(view) {
        // The children come before the snapshot, which counts them to know how many texts and
        // records to take.
        const int count = static_cast<int>(items_in_drawing_order().size());
        for (int i = 0; i < count; ++i) {
            auto* item = new ChartItemAccessible(view, i);
            // Registering hands the object to Qt's cache, which owns it from then on. The id is
            // kept to have it deleted later; children_ holds plain pointers for lookup.
            child_ids_.push_back(QAccessible::registerAccessibleInterface(item));
            children_.push_back(item);
        }
        // What the reader heard at the start is what it knows.
        guarded(*view, [&] { snapshot(); });
    }

    // Deleting by id also destroys the item objects, so children_ must not be deleted as well.
    ~ChartViewAccessible() override {
        for (QAccessible::Id id : child_ids_) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    int childCount() const override { return static_cast<int>(children_.size()); }
    QAccessibleInterface* child(int index) const override {
        // The range test also serves callers that pass -1 for no item, as childAt and focusChild
        // may do.
        return index >= 0 && index < childCount() ? children_[index] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i) {
            if (children_[i] == child) {
                return i;
            }
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QAccessibleInterface* found = nullptr;
        guarded(*view_, [&] {
            // The reverse of an item's rect: from screen to viewport to scene, then a search among
            // the boxes of the view now shown. A point beside the items leaves the result null.
            const QPointF p = view_->to_scene(view_->viewport()->mapFromGlobal(QPointF(x, y)));
            if (const auto key =
                    find_item_at(fixed_geometry(chart_view_of(*view_)), p.x(), p.y())) {
                found = child(index_of_key(*key));
            }
        });
        return found;
    }
    QAccessibleInterface* focusChild() const override {
        int index = -1;
        guarded(*view_, [&] { index = focus_index(*view_); });
        return child(index);
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name:
                return view_->accessibleName().isEmpty() ? QStringLiteral("Chart")
                                                         : view_->accessibleName();
            case QAccessible::Description:
                return view_->accessibleDescription().isEmpty()
                           ? QStringLiteral(
                                 "Arrow keys, Home and End move between the items; Enter "
                                 "marks the item, Delete unmarks it")
                           : view_->accessibleDescription();
            default:
                return QAccessibleWidget::text(t);
        }
    }

    // Sends the events for what changed since the last time. Runs on every redraw,
    // so texts are built only for items whose record changed.
    void announce() {
        // Another numbering changes every description, whatever the records.
        const ToothNumbering numbering = numbering_of(*view_);
        // A change of numbering sends every item through the text comparison below, even with its
        // record unchanged. Names do not depend on the numbering, so such a change alone leads to
        // DescriptionChanged events without NameChanged.
        const bool renumbered = numbering != numbering_;
        numbering_ = numbering;
        // In another view every item stands elsewhere.
        const ChartView chart_view = chart_view_of(*view_);
        if (chart_view != chart_view_) {
            chart_view_ = chart_view;
            for (int i = 0; i < childCount(); ++i) {
                send(QAccessible::LocationChanged, i);
            }
        }
        for (int i = 0; i < childCount(); ++i) {
            const Annotation* record = record_of(*view_, i);
            if (!renumbered && same_record(records_[i], record)) {
                continue;
            }
            const ItemText now = item_text_of(*view_, i);
            // A changed record need not change both texts: the name is made from label, status and
            // conditions, so an edited note leaves it as it was.
            if (now.name != said_[i].name) {
                send(QAccessible::NameChanged, i);
            }
            if (now.description != said_[i].description) {
                send(QAccessible::DescriptionChanged, i);
            }
            // Stored after both comparisons, which need the old texts.
            said_[i] = now;
            records_[i] = record != nullptr ? std::optional<Annotation>(*record) : std::nullopt;
        }
        const int focus = focus_index(*view_);
        if (focus != focus_) {
            // Stored even when no event follows. If item 5 has the focus and the keyboard leaves
            // the chart, this becomes -1 in silence; on return to item 5 the values differ again
            // and the focus is announced.
            focus_ = focus;
            // Without an item, the focus is the chart itself while it has the keyboard.
            if (focus >= 0 || view_->hasFocus()) {
                send(QAccessible::Focus, focus);
            }
        }
    }

  private:
    // Fills said_ and records_ in child order, so that entry i of each belongs to child i;
    // announce indexes them on that footing. It sends no events.
    void snapshot() {
        said_.clear();
        records_.clear();
        for (int i = 0; i < childCount(); ++i) {
            said_.push_back(item_text_of(*view_, i));
            const Annotation* record = record_of(*view_, i);
            records_.push_back(record != nullptr ? std::optional<Annotation>(*record)
                                                 : std::nullopt);
        }
        focus_ = focus_index(*view_);
        numbering_ = numbering_of(*view_);
        chart_view_ = chart_view_of(*view_);
    }

    // A child index of -1 means the view itself, which is how the focus on the chart without an
    // item is reported.
    void send(QAccessible::Event type, int child) {
        QAccessibleEvent event(view_, type);
        event.setChild(child);
        QAccessible::updateAccessibility(&event);
    }

    CanvasView* view_;
    std::vector<QAccessible::Id> child_ids_;
    std::vector<QAccessibleInterface*> children_;
    std::vector<ItemText> said_;
    std::vector<std::optional<Annotation>> records_;
    int focus_ = -1;
    ToothNumbering numbering_ = ToothNumbering::fdi;
    ChartView chart_view_ = ChartView::standard;
};

// Qt offers objects of many kinds to a factory. Null for the others lets Qt go on to its other
// factories.
QAccessibleInterface* chart_accessible_factory(const QString&, QObject* object) {
    if (auto* view = dynamic_cast<CanvasView*>(object)) {
        return new ChartViewAccessible(view);
    }
    return nullptr;
}

}  // namespace

std::string item_reader_name(const std::string& label, const Annotation* annotation) {
    if (annotation == nullptr) {
        return label + ", not marked";
    }
    std::string name = label + ", " + status_display_name(annotation->status);
    // Conditions are read out in the order of the table, so equal markings give equal names
    // whatever order they were set in.
    for (const ConditionFlag& flag : CONDITION_FLAGS) {
        if (annotation->*flag.member) {
            name += ", ";
            name += flag.tooltip_line;
        }
    }
    return name;
}

std::string item_reader_description(const std::string& item_key, const AnnotationMap& annotations,
                                    ToothNumbering numbering) {
    // The standard geometry will do for every view, since keys and labels do not differ. An item
    // without a tooltip gives an empty description.
    return tooltip_text(item_key, fixed_geometry(), annotations, numbering).value_or(std::string());
}

void install_chart_accessibility() {
    // Qt keeps a factory only once, however often it is installed.
    QAccessible::installFactory(chart_accessible_factory);
}

void announce_chart(CanvasView& view) {
    // Not left out while no reader is active: a reader can start at any time, and
    // Qt tells the events to an update handler (tests install one) in any case.
    if (auto* chart =
            dynamic_cast<ChartViewAccessible*>(QAccessible::queryAccessibleInterface(&view))) {
        // The query creates the interface if there is none yet, with a snapshot of this very
        // moment, so a first call normally finds nothing to announce.
        chart->announce();
    }
}

}  // namespace quorvel
