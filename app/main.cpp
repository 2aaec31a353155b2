#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/quorvel_app.h"

namespace {

// Starts the work on a thread of its own. Its future, like any of std::async's,
// waits for the work when it goes, so no thread runs on into exit. Without a
// thread the future is empty, and the caller does the work where it needs it.
template <typename Work>
auto start_beside(Work work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return {};
    }
}

// Compiled in, so that a window started from the build tree shows it as well.
std::vector<QImage> read_window_icons() {
    std::vector<QImage> images;
    for (const char* file : {":/icons/quorvel-48.png", ":/icons/quorvel-256.png"}) {
        QImage image(QString::fromLatin1(file));
        if (!image.isNull()) {
            images.push_back(std::move(image));
        }
    }
    return images;
}

}  // namespace

int main(int argc, char** argv) {
    // Work that needs no window runs beside the window system's start-up, which
    // takes as long as both: fontconfig's reading of its configuration (Qt asks
    // for it with the first text), and the database with the chart to show.
    std::future<FcBool> fonts = start_beside([] { return FcInit(); });
    // Damage found once the window is up ends the program as a failed start does;
    // nothing has been written, as every write waits for the check.
    quorvel::StartingChartTask database(
        quorvel::Database::DEFAULT_BUSY_TIMEOUT_MS, [](const std::string& reason) {
            std::cerr << "Quorvel could not start: " << reason << std::endl;
            std::_Exit(1);
        });
    std::future<quorvel::StartingChart> starting = database.chart();
    std::future<void> database_work = start_beside([&database] { database.run(); });
    // Before the future above waits for the work: at exit a check under way ends.
    struct StopAtExit {
        quorvel::StartingChartTask& task;
        ~StopAtExit() { task.stop(); }
    } stop_at_exit{database};

    // The program takes no options, so Qt is shown none either (-stylesheet,
    // -reverse, -platform ...); the platform comes from QT_QPA_PLATFORM alone.
    // QApplication keeps references to both for its lifetime.
    static char fallback_name[] = "quorvel";
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    // Only now may the data folder and file be made: without a window system Qt
    // has ended the program above.
    database.window_system_up();
    // Before the first text, or Qt would read the configuration a second time.
    if (fonts.valid()) {
        fonts.wait();
    }
    // Decoded on another thread while the window is built, which waits on fonts
    // meanwhile; images, unlike pixmaps, may be made off the window's thread.
    std::future<std::vector<QImage>> icon_images = start_beside(read_window_icons);
    // Lets a desktop match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QUORVEL_APP_ID);
    QMainWindow root;
    std::unique_ptr<quorvel::QuorvelApp> app;
    try {
        quorvel::AppOptions options;
        if (database_work.valid()) {
            options.starting_chart = [&starting] { return starting.get(); };
        }
        app = std::make_unique<quorvel::QuorvelApp>(&root, std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "Quorvel could not start: " << e.what() << std::endl;
        // On a server the user also sees why: the practice's records are not here.
        if (quorvel::server_conninfo()) {
            quorvel::qt_dialogs().show_error(nullptr, "Quorvel could not start", e.what());
        }
        return 1;
    }
    QIcon icon;
    for (QImage& image : icon_images.valid() ? icon_images.get() : read_window_icons()) {
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    QApplication::setWindowIcon(icon);
    const auto fit_to_screen = [&root, &app] {
        if (const QScreen* screen = root.screen()) {
            app->fit_to_screen(screen->availableGeometry());
        }
    };
    fit_to_screen();
    root.show();
    // Again once shown, with the frame the window manager gave the window if it
    // has by then.
    QTimer::singleShot(0, fit_to_screen);
    // Once the event loop has mapped the window, the file's check may take the
    // processor.
    QTimer::singleShot(0, [&database] { database.window_shown(); });
    return application.exec();
}
