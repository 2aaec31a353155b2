/*
 * Gives the exchange tests one shared include and a short way to read a chart from a string.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "exchange/chart_file.h"
#include "model/items.h"
#include "records.h"
#include "temp_dir.h"

namespace quorvel {

namespace test_support {

inline ImportResult read_text(const std::string& text) {
    // Built on the first call and then reused, since the table tests call this once per case.
    static const std::set<std::string> tooth_keys = make_valid_tooth_keys();
    static const std::set<std::string> space_keys = make_valid_space_keys();
    return read_chart_text(text, tooth_keys, space_keys);
}

}  // namespace test_support
}  // namespace quorvel
