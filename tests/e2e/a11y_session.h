#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "x_session.h"

namespace quorvel::e2e {

// A private session D-Bus with the AT-SPI accessibility bus started on it, as a
// desktop with a screen reader has. Everything it starts goes when it goes: the
// accessibility bus and its registry end with the session bus.
class AccessibilityBus {
  public:
    explicit AccessibilityBus(const XServer& x);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // What a program on the bus needs, Qt's switch that makes it always talk to
    // screen readers included.
    Environment environment() const;

  private:
    std::string display_;
    test_support::TempDir runtime_dir_;  // the buses' sockets, apart from any other session's
    pid_t daemon_ = -1;
    std::string address_;
};

// Runs a program to its end with the extra environment; its standard output, or
// none when it failed.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv,
                                          const Environment& environment);

}  // namespace quorvel::e2e
