// Marking and unmarking: a press on the canvas finds its item, the panel's
// choices and the note make the new record, and the autosave stores it over
// what other programs stored meanwhile. A failed save leaves the change shown
// and unsaved, and the command's guard (guarded, app/quorvel_app.cpp) tells the
// user why. What this program stored is remembered, so that another program's
// change that replaces it can be told.
#include <QMainWindow>
#include <QMouseEvent>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/guard.h"
#include "app/quorvel_app.h"
#include "canvas/chart_scene.h"
#include "model/change.h"
#include "model/items.h"
#include "model/text.h"
#include "storage/merge.h"

namespace quorvel {

void QuorvelApp::_take_canvas_clicks() {
    // A press is the pointer's own act, so it ends the keyboard's hold on the item.
    canvas->on_left_press = [this](QMouseEvent* event) {
        const QPointF pos = canvas->to_scene(event->position());
        guarded([&] {
            keyboard_hold.release();
            on_left_click(pos.x(), pos.y());
        });
    };
    canvas->on_right_press = [this](QMouseEvent* event) {
        const QPointF pos = canvas->to_scene(event->position());
        guarded([&] {
            keyboard_hold.release();
            on_right_click(pos.x(), pos.y());
        });
    };
}

void QuorvelApp::on_left_click(double x, double y) {
    if (const std::optional<std::string> key = _find_item_at(x, y)) {
        _left_click_item(*key);
    }
}

void QuorvelApp::_left_click_item(const std::string key) {
    // Copied: the prompt below runs an event loop that may redraw the chart.
    const ItemGeometry geometry = item_geometry.at(key);
    if (geometry.item_type != selected_item_type) {
        set_status("That item is a " + geometry.item_type +
                   ". Switch the selection on the left first.");
        return;
    }
    std::optional<Annotation> old_ann;
    if (const Annotation* present = annotations.find(key)) {
        old_ann = *present;
    }
    const std::optional<std::string> answer = dialogs.ask_text(
        root, "Add note", "Enter note for " + geometry.label + " (leave blank for no note):",
        old_ann ? old_ann->note : std::string());

    Annotation record;
    record.item_type = geometry.item_type;
    if (selected_item_type == TOOTH) {
        record.status = selected_tooth_status;
        record.wobbly = wobbly_var;
        record.filled = filled_var;
        record.cavity = cavity_var;
        record.painful = painful_var;
    } else {
        record.status = selected_space_status;
    }
    record.note = trim(answer.value_or(std::string()));

    // The prompt's event loop may have shown another program's change of the item
    // (a new note, say): what this click changed of the item as the prompt showed
    // it goes on top of that, field by field, as a save would put it.
    if (std::optional<Annotation> edited =
            merge_item(old_ann ? &*old_ann : nullptr, &record, annotations.find(key))) {
        annotations.put(key, std::move(*edited));
    }
    const std::string description =
        get_change_description(key, old_ann ? &*old_ann : nullptr, &record);
    autosave(description);
    mark_done(description);
}

void QuorvelApp::on_right_click(double x, double y) {
    if (const std::optional<std::string> key = _find_item_at(x, y)) {
        _right_click_item(*key);
    }
}

void QuorvelApp::_right_click_item(const std::string& key) {
    const Annotation* present = annotations.find(key);
    if (present == nullptr) {
        return;
    }
    const Annotation old_ann = *present;
    const std::string description = get_change_description(key, &old_ann, nullptr);
    annotations.erase(key);
    autosave(description);
    mark_done(description);
}

void QuorvelApp::mark_done(const std::string& description) {
    _draw_chart();
    set_status(description + ". Auto-saved.");
}

void QuorvelApp::autosave(const std::string& action_label) {
    // Whatever comes of it, the user has acted on what a preview showed.
    showing_preview = false;
    _refresh_preview_banner();
    MergedSave saved;
    try {
        saved = db->save_merged(current_session_id, base, annotations, action_label);
    } catch (...) {
        unsaved_changes = true;
        unsaved_label_ = action_label;
        ++failed_autosaves_;
        unsaved_reason_ = unsaved_reason(std::current_exception());
        throw;
    }
    unsaved_changes = false;
    remember_own_changes(base, annotations, saved.stored);
    // Other programs' changes stored meanwhile come to the canvas with this one.
    annotations = std::move(saved.stored);
    base = annotations;
    // Open history windows list this program's own saves as they list others'. A
    // failure to read them is reported but does not undo the save.
    run_guarded([this] { add_outside_history_lines(); });
    // The chart is stored; a failure costs only its history row.
    if (saved.history_failure) {
        std::rethrow_exception(saved.history_failure);
    }
}

std::vector<std::string> QuorvelApp::forget_replaced_changes(const AnnotationMap& stored) {
    std::vector<std::string> replaced;
    for (auto own = own_changes_.begin(); own != own_changes_.end();) {
        const Annotation* now = stored.find(own->first);
        ItemFields lost = 0;
        if (own->second.stored && now != nullptr) {
            lost = changed_fields(&*own->second.stored, now) & own->second.fields;
            own->second.fields &= ~lost;
            own->second.stored = *now;
        }
        const bool gone = own->second.stored ? now == nullptr : now != nullptr;
        if (gone || lost != 0) {
            replaced.push_back(own->first);
        }
        // What is left of this program's change of the item is still its own.
        if (gone || own->second.fields == 0) {
            own = own_changes_.erase(own);
        } else {
            ++own;
        }
    }
    return replaced;
}

void QuorvelApp::remember_own_changes(const AnnotationMap& before, const AnnotationMap& mine,
                                      const AnnotationMap& stored) {
    // Another program's change merged into this save, before it was heard, is
    // on the canvas with the save; it is no longer this program's.
    forget_replaced_changes(stored);
    const auto remember = [&](const std::string& key, const Annotation* was,
                              const Annotation* now) {
        const ItemFields fields = changed_fields(was, now);
        if (fields == 0 && (was == nullptr) == (now == nullptr)) {
            return;
        }
        OwnChange& own = own_changes_[key];
        const Annotation* kept = stored.find(key);
        if (now == nullptr || kept == nullptr) {
            own = OwnChange{};
        } else {
            own.fields = (own.stored ? own.fields : 0) | fields;
            own.stored = *kept;
        }
    };
    for (const auto& [key, annotation] : mine) {
        remember(key, before.find(key), &annotation);
    }
    for (const auto& [key, annotation] : before) {
        if (!mine.contains(key)) {
            remember(key, &annotation, nullptr);
        }
    }
}

std::string QuorvelApp::get_change_description(const std::string& item_key,
                                               const Annotation* old_ann,
                                               const Annotation* new_ann) const {
    std::string label;
    if (auto found = item_geometry.find(item_key); found != item_geometry.end()) {
        label = found->second.label;
    } else if (auto item = parse_item_key(item_key)) {
        label = item_label(*item);
    } else {
        label = item_key;
    }
    return describe_change(label, old_ann, new_ann);
}

}  // namespace quorvel
