#pragma once

#include <array>

#include "canvas/layout.h"
#include "model/statuses.h"

namespace quorvel {

// How the chart looks wherever it is drawn: on the canvas and on paper. Sizes are
// canvas pixels, font sizes points.

inline constexpr const char* CHART_FONT_FAMILY = "Arial";

struct ChartCaption {
    const char* text;
    double x;  // left end of the text
    double y;  // vertical centre of the text
    int point_size;
    bool bold;
    Rgb screen_color;  // on the canvas's gray20; captions are black on paper
};

inline constexpr Rgb CHART_BACKGROUND = {51, 51, 51};  // gray20

inline constexpr std::array<ChartCaption, 5> CHART_CAPTIONS = {{
    {"Left", 120, 430, 14, true, {255, 255, 255}},
    {"Right", 1120, 430, 14, true, {255, 255, 255}},
    {"Upper jaw", 80, 40, 16, true, {255, 255, 255}},
    {"Lower jaw", 80, 515, 16, true, {255, 255, 255}},
    {"Rectangles = gum spaces, Ovals = teeth", 80, 72, 10, false, {204, 204, 204}},
}};

// The dentist's view puts the patient's right at the screen's left: the side
// captions change places, each keeping its own text.
inline constexpr std::array<ChartCaption, 5> DENTIST_CAPTIONS = {{
    {"Right", 120, 430, 14, true, {255, 255, 255}},
    {"Left", 1120, 430, 14, true, {255, 255, 255}},
    CHART_CAPTIONS[2],
    CHART_CAPTIONS[3],
    CHART_CAPTIONS[4],
}};

constexpr const std::array<ChartCaption, 5>& chart_captions(ChartView view) {
    return view == ChartView::dentist ? DENTIST_CAPTIONS : CHART_CAPTIONS;
}

inline constexpr Rgb ITEM_OUTLINE_COLOR = {0, 0, 0};
inline constexpr double ITEM_OUTLINE_WIDTH = 2;
// Items that differ from a saved state being compared; a colour the chart uses
// for nothing else. The hover's gold outline shows over it.
inline constexpr Rgb CHANGED_OUTLINE_COLOR = {148, 0, 211};  // darkviolet
inline constexpr double CHANGED_OUTLINE_WIDTH = 4;
// The hovered item's outline, which the keyboard's item and the periodontal
// chart's cursor share.
inline constexpr Rgb HOVER_OUTLINE_COLOR = {255, 215, 0};  // gold
inline constexpr double HOVER_OUTLINE_WIDTH = 4;
inline constexpr Rgb ITEM_TEXT_COLOR = {0, 0, 0};
inline constexpr int ITEM_TEXT_POINT_SIZE = 9;  // bold

}  // namespace quorvel
