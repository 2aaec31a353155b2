#include "storage/server/server_link_table.h"

#include <pqxx/except>

#include "storage/copy.h"
#include "storage/server/copy_charts.h"
#include "storage/server/server_store.h"

namespace quorvel {

namespace {

// The table's entry for a ServerStore operation: the store's member function
// called on the store the entry is given.
template <auto Member>
struct Call;
template <typename R, typename... A, R (ServerStore::*Member)(A...)>
struct Call<Member> {
    static R run(ServerStore& store, A... a) { return (store.*Member)(std::forward<A>(a)...); }
};
template <typename R, typename... A, R (ServerStore::*Member)(A...) const>
struct Call<Member> {
    static R run(const ServerStore& store, A... a) {
        return (store.*Member)(std::forward<A>(a)...);
    }
};

template <typename Failure>
bool is(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure&) {
        return true;
    } catch (...) {
        return false;
    }
}

ServerStore* open_server_store(const std::string& conninfo, const std::string& password,
                               bool set_up_schema) {
    return new ServerStore(conninfo, password, set_up_schema);
}

void close_server_store(ServerStore* store) {
    delete store;
}

bool is_password_needed(std::exception_ptr error) {
    return is<PasswordNeeded>(error);
}

bool is_connection_lost(std::exception_ptr error) {
    return is<pqxx::broken_connection>(error);
}

std::optional<ServerLogin> password_login(std::exception_ptr error, bool& refused) {
    try {
        std::rethrow_exception(error);
    } catch (const PasswordNeeded& e) {
        refused = false;
        return e.login;
    } catch (const PasswordRefused& e) {
        refused = true;
        return e.login;
    } catch (...) {
        return std::nullopt;
    }
}

bool is_not_permitted(std::exception_ptr error) {
    return is<pqxx::insufficient_privilege>(error);
}

#define QUORVEL_TABLE_CALL(name, self, signature) &Call<&ServerStore::name>::run,
#define QUORVEL_TABLE_FUNCTION(name, signature) &name,
const ServerLink TABLE{
    QUORVEL_SERVER_LINK(QUORVEL_TABLE_CALL, QUORVEL_TABLE_CALL, QUORVEL_TABLE_FUNCTION)};
#undef QUORVEL_TABLE_CALL
#undef QUORVEL_TABLE_FUNCTION

}  // namespace

const ServerLink& server_link_table() {
    return TABLE;
}

}  // namespace quorvel
