#!/usr/bin/python3
"""What a screen reader finds of the running Quorvel chart through AT-SPI.

Prints one line per item of the chart, in the order AT-SPI gives them:
index, name, 1 when the item has the focus (else 0), and its box on the screen
as x y width height, separated by tabs. Exits with 2 while the program or its
chart cannot be found yet.
"""
import sys

import pyatspi

APPLICATION = "quorvel"
CHART = "Chart"


def find_chart(node, depth=0):
    if node is None or depth > 16:
        return None
    if node.getRole() == pyatspi.ROLE_LIST and node.name == CHART:
        return node
    for i in range(node.childCount):
        found = find_chart(node.getChildAtIndex(i), depth + 1)
        if found is not None:
            return found
    return None


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != APPLICATION:
            continue
        chart = find_chart(app)
        if chart is None:
            continue
        for i in range(chart.childCount):
            item = chart.getChildAtIndex(i)
            focused = item.getState().contains(pyatspi.STATE_FOCUSED)
            box = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print(f"{i}\t{item.name}\t{int(focused)}\t{box.x} {box.y} {box.width} {box.height}")
        return 0
    print(f"no {CHART} of {APPLICATION} found", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
