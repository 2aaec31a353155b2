#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "app/quorvel_app.h"

namespace {

// Joins on every way out of main, so that no thread is left running into exit.
class JoinedThread {
  public:
    template <typename F>
    explicit JoinedThread(F work) {
        try {
            thread_ = std::thread(std::move(work));
        } catch (const std::system_error&) {
            // Without a thread the work is done where it is first needed.
        }
    }
    ~JoinedThread() { join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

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
    JoinedThread fonts([] { FcInit(); });
    std::shared_ptr<std::future<quorvel::StartingChart>> starting;
    try {
        starting = std::make_shared<std::future<quorvel::StartingChart>>(
            std::async(std::launch::async, [] {
                return quorvel::open_starting_chart(quorvel::Database::DEFAULT_BUSY_TIMEOUT_MS);
            }));
    } catch (const std::system_error&) {
        starting.reset();
    }

    // The program takes no options, so Qt is shown none either (-stylesheet,
    // -reverse, -platform ...); the platform comes from QT_QPA_PLATFORM alone.
    // QApplication keeps references to both for its lifetime.
    static char fallback_name[] = "quorvel";
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    QApplication application(qt_argc, qt_argv);
    // Before the first text, or Qt would read the configuration a second time.
    fonts.join();
    // Decoded on another thread while the window is built, which waits on fonts
    // meanwhile; images, unlike pixmaps, may be made off the window's thread.
    std::future<std::vector<QImage>> icon_images;
    try {
        icon_images = std::async(std::launch::async, read_window_icons);
    } catch (const std::system_error&) {
        // Read below, on this thread.
    }
    // Lets a desktop match the window to its menu entry.
    QGuiApplication::setDesktopFileName(QUORVEL_APP_ID);
    QMainWindow root;
    std::unique_ptr<quorvel::QuorvelApp> app;
    try {
        quorvel::AppOptions options;
        if (starting) {
            options.starting_chart = [starting] { return starting->get(); };
        }
        app = std::make_unique<quorvel::QuorvelApp>(&root, std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "Quorvel could not start: " << e.what() << std::endl;
        return 1;
    }
    QIcon icon;
    for (QImage& image : icon_images.valid() ? icon_images.get() : read_window_icons()) {
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    QApplication::setWindowIcon(icon);
    root.show();
    return application.exec();
}
