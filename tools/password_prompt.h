#pragma once

#include <optional>
#include <string>

namespace quorvel {

// Writes `prompt` to `out` and reads one line from `in`, without its line break.
// When `in` is a terminal its echo is off while the line is typed (and put back
// should a signal end the program meanwhile), and a line break is written after
// it. None at the end of input before any line break.
std::optional<std::string> read_password(int in, int out, const std::string& prompt);

}  // namespace quorvel
