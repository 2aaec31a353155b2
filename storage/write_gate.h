#pragma once

#include <future>

namespace quorvel {

// What every writing operation waits for first, and throws when it holds a
// failure; an empty gate lets writes through.
class WriteGate {
  public:
    void set(std::shared_future<void> gate) { gate_ = std::move(gate); }
    void pass() const {
        if (gate_.valid()) {
            gate_.get();
        }
    }

  private:
    std::shared_future<void> gate_;
};

}  // namespace quorvel
