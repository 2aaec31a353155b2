#include "app/guard.h"

#include <exception>
#include <iostream>

namespace quorvel {

namespace {

// Runs the handler; on failure reports it on standard error, keeps its
// description and gives false.
bool run_reporting(const std::function<void()>& handler, std::string& description) noexcept {
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
        description = "unknown failure";
    }
    try {
        std::cerr << "Quorvel: error: " << description << std::endl;
    } catch (...) {
    }
    return false;
}

}  // namespace

void run_guarded(const std::function<void()>& handler,
                 const std::function<void(const std::string& description)>& on_failure) noexcept {
    std::string description;
    if (run_reporting(handler, description) || !on_failure) {
        return;
    }
    std::string ignored;
    run_reporting([&] { on_failure(description); }, ignored);
}

}  // namespace quorvel
