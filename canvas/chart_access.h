#pragma once

#include <functional>
#include <optional>
#include <string>

#include "canvas/layout.h"
#include "model/annotation.h"
#include "model/numbering.h"

namespace quorvel {

class CanvasView;

// What a screen reader says of an item: its label and marking, such as
// "U3, Permanent, Filled, Cavity" or "UG4, not marked".
std::string item_reader_name(const std::string& label, const Annotation* annotation);
// Its longer description: the tooltip's text, codes in the numbering system.
std::string item_reader_description(const std::string& item_key, const AnnotationMap& annotations,
                                    ToothNumbering numbering = ToothNumbering::fdi);

// What the chart's accessibility interfaces read from the view's owner. Unset
// members read as an empty chart without a keyboard item, run directly.
struct ChartReaderSource {
    std::function<const AnnotationMap&()> annotations;
    // The accessible focus while the view has the keyboard focus.
    std::function<std::optional<std::string>()> keyboard_item;
    // The system the descriptions give tooth codes in; FDI when unset.
    std::function<ToothNumbering()> numbering;
    // Where the items lie on the view; the standard view when unset.
    std::function<ChartView()> view;
    // Runs every answer to a screen reader, so that no failure escapes to Qt.
    std::function<void(const std::function<void()>&)> guard;
};

// Makes every CanvasView show screen readers one accessible child per item, in
// drawing order (which in every view runs along the upper arch and then along the
// lower), each with its box on the screen where the view draws it. Calling it
// again does nothing.
void install_chart_accessibility();

// Tells screen readers what changed on the view since they were last told: the
// accessible focus, the names and descriptions of items whose marking changed,
// and the places of all items when they moved. Cheap when nothing changed: it runs after every
// redraw.
void announce_chart(CanvasView& view);

}  // namespace quorvel
