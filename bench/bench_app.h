#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/quorvel_app.h"
#include "bench_qt.h"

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

}  // namespace quorvel::bench
