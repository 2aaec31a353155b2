#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/quorvel_app.h"

namespace quorvel::bench {

// The application on a data directory, its window shown at the program's size on
// the offscreen platform.
struct BenchApp {
    explicit BenchApp(const std::filesystem::path& data_dir) {
        setenv("LOCALAPPDATA", data_dir.c_str(), 1);
        root = std::make_unique<QMainWindow>();
        app = std::make_unique<QuorvelApp>(root.get());
        root->show();
        while (root->windowHandle() == nullptr || !root->windowHandle()->isExposed()) {
            QApplication::processEvents();
        }
        QApplication::processEvents();
    }

    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<QuorvelApp> app;
};

// main() of a benchmark program that needs a QApplication.
inline int run_with_qt(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace quorvel::bench
