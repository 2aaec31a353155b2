#pragma once

#include <functional>

namespace quorvel {

// Runs one event handler or command. Qt does not let exceptions cross its event
// loop, so anything thrown ends only this handler: it is reported as one line on
// standard error and the window goes on.
void run_guarded(const std::function<void()>& handler) noexcept;

}  // namespace quorvel
