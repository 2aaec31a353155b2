#pragma once

#include <functional>
#include <string>

namespace quorvel {

// Runs one event handler or command. Qt does not let exceptions cross its event
// loop, so anything thrown ends only this handler: it is reported as one line on
// standard error, then passed to `on_failure` (when given) with its description,
// and the window goes on. A failure inside `on_failure` is reported the same way.
void run_guarded(
    const std::function<void()>& handler,
    const std::function<void(const std::string& description)>& on_failure = nullptr) noexcept;

}  // namespace quorvel
