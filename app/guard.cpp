#include "app/guard.h"

#include <exception>
#include <iostream>

namespace quorvel {

void run_guarded(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (const std::exception& e) {
        std::cerr << "Quorvel: error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Quorvel: error: unknown failure" << std::endl;
    }
}

}  // namespace quorvel
