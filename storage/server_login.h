#pragma once

#include <string>

namespace quorvel {

// Whose password a server asks for, and where.
struct ServerLogin {
    std::string role;
    std::string server;  // host:port
    std::string dbname;
};

}  // namespace quorvel
