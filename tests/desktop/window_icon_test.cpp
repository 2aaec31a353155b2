// The built program's window carries the program's icon without being installed.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"
#include "x_session.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;

// Equal but for rounding: the toolkit keeps an icon premultiplied by its alpha, so an
// edge pixel comes back with its colour rounded.
bool same_colour(unsigned long shown, unsigned long expected) {
    const auto premultiplied = [](unsigned long argb, int shift) {
        // Shifts 0, 8 and 16 pick blue, green and red. For 0x80FF0000 the alpha is 128, so red
        // gives 255 * 128 / 255 = 128 and the others 0.
        return static_cast<int>(((argb >> shift) & 0xFF) * (argb >> 24) / 255);
    };
    // Premultiplying leaves alpha as it is, so it must match exactly.
    if ((shown >> 24) != (expected >> 24)) {
        return false;
    }
    for (int shift : {0, 8, 16}) {
        // One step either way is allowed. Where alpha is 0 each product is 0, so the colour of an
        // invisible pixel does not count.
        if (std::abs(premultiplied(shown, shift) - premultiplied(expected, shift)) > 1) {
            return false;
        }
    }
    return true;
}

TEST(WindowIconTest, MainWindowShowsTheRenderedIconsPixelForPixel) {
    test_support::TempDir dir;
    XServer x;
    Program program(x, dir.path());
    const auto window = x.wait_for_window("Quorvel - AutoSave", 60s);
    ASSERT_TRUE(window);

    const std::vector<WindowIcon> icons = x.window_icons(*window);
    for (int size : {48, 256}) {
        const auto icon = std::find_if(icons.begin(), icons.end(),
                                       [&](const WindowIcon& i) { return i.width == size; });
        ASSERT_NE(icon, icons.end()) << "no " << size << " pixel icon";
        ASSERT_EQ(icon->height, size);
        // This format is not premultiplied and puts alpha in the top byte, the layout same_colour
        // takes apart.
        const QImage expected =
            QImage(QString::fromStdString(std::string(QUORVEL_ICON_DIR) + "/quorvel-" +
                                          std::to_string(size) + ".png"))
                .convertToFormat(QImage::Format_ARGB32);
        // A file that did not load has width 0 and stops the test here, before pixel() is asked
        // for positions outside the image.
        ASSERT_EQ(expected.width(), size);
        int differing = 0;
        for (int row = 0; row < size; ++row) {
            for (int col = 0; col < size; ++col) {
                // Pixels lie row after row: at size 48, row 2 and column 5 are at index 2 * 48 + 5
                // = 101.
                differing += !same_colour(icon->argb[static_cast<std::size_t>(row) * size + col],
                                          expected.pixel(col, row));
            }
        }
        EXPECT_EQ(differing, 0) << size << " pixel icon";
    }
}

}  // namespace
}  // namespace quorvel::e2e
