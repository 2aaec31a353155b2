#pragma once

// The failures a store tells its callers of, the same whichever store it is.
// Each is thrown with the store's own exception nested (std::throw_with_nested),
// for code that needs it; what() is the store's own message.
#include <stdexcept>
#include <string>

#include "storage/server_login.h"

namespace quorvel {

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file is damaged, or is not a chart database.
class DamagedFile : public StoreError {
  public:
    using StoreError::StoreError;
};

// Another program held what the operation needed for longer than it waits.
class StoreBusy : public StoreError {
  public:
    using StoreError::StoreError;
};

// The connection to the store was lost, or could not be made.
class ConnectionLost : public StoreError {
  public:
    using StoreError::StoreError;
};

// The server asks for a password that was not given, or refused the one given
// (`refused`). Ask the user and open the store again with the answer.
class StorePasswordNeeded : public ConnectionLost {
  public:
    StorePasswordNeeded(const std::string& message, ServerLogin login, bool refused)
        : ConnectionLost(message), login(std::move(login)), refused(refused) {}
    ServerLogin login;  // whose password, where
    bool refused;
};

// The store refused the operation to whoever the program logged in as.
class NotPermitted : public StoreError {
  public:
    NotPermitted(const std::string& message, std::string role)
        : StoreError(message), role(std::move(role)) {}
    std::string role;
};

}  // namespace quorvel
