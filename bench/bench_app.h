#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/quorvel_app.h"
#include "bench_qt.h"
#include "bench_support.h"

namespace quorvel::bench {

// The application on a data directory, its window shown at the program's size on
// the offscreen platform. With `server` (a connection string), its charts are on
// that server instead, as QUORVEL_DATABASE makes them, and the data directory is
// an empty one of its own.
struct BenchApp {
    explicit BenchApp(const std::filesystem::path& data_dir, const std::string& server = {}) {
        if (server.empty()) {
            setenv("LOCALAPPDATA", data_dir.c_str(), 1);
        } else {
            unused_data_ = std::make_unique<TempDir>();
            setenv("LOCALAPPDATA", unused_data_->path().c_str(), 1);
            setenv("QUORVEL_DATABASE", server.c_str(), 1);
        }
        // Read at start-up only: the next application of the run is on its file
        // again unless it asks.
        struct Unset {
            ~Unset() { unsetenv("QUORVEL_DATABASE"); }
        } unset;
        root = std::make_unique<QMainWindow>();
        app = std::make_unique<QuorvelApp>(root.get());
        root->show();
        while (root->windowHandle() == nullptr || !root->windowHandle()->isExposed()) {
            QApplication::processEvents();
        }
        QApplication::processEvents();
    }

    std::unique_ptr<TempDir> unused_data_;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<QuorvelApp> app;
};

}  // namespace quorvel::bench
