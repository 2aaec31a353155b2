#include "storage/server/server_link_table.h"

#include <pqxx/except>

#include "storage/copy.h"
#include "storage/server/copy_charts.h"
#include "storage/server/server_store.h"
#include "storage/store_errors.h"

namespace quorvel {

namespace {

// What `run` gives, its failures thrown as the store errors they are (see
// store_errors.h), the server's own exception nested; any other as it is.
template <typename Run>
decltype(auto) translated(const ServerStore* store, Run&& run) {
    try {
        return run();
    } catch (const PasswordNeeded& e) {
        std::throw_with_nested(StorePasswordNeeded(e.what(), e.login, false));
    } catch (const PasswordRefused& e) {
        std::throw_with_nested(StorePasswordNeeded(e.what(), e.login, true));
    } catch (const pqxx::broken_connection& e) {
        std::throw_with_nested(ConnectionLost(e.what()));
    } catch (const pqxx::insufficient_privilege& e) {
        std::throw_with_nested(NotPermitted(e.what(), store != nullptr ? store->role() : ""));
    } catch (const pqxx::sql_error& e) {
        // A lock held elsewhere past the lock or statement time-out.
        if (e.sqlstate() == "55P03" || e.sqlstate() == "57014") {
            std::throw_with_nested(StoreBusy(e.what()));
        }
        throw;
    }
}

// The table's entry for a ServerStore operation: the store's member function
// called on the store the entry is given.
template <auto Member>
struct Call;
template <typename R, typename... A, R (ServerStore::*Member)(A...)>
struct Call<Member> {
    static R run(ServerStore& store, A... a) {
        return translated(&store, [&]() -> R { return (store.*Member)(std::forward<A>(a)...); });
    }
};
template <typename R, typename... A, R (ServerStore::*Member)(A...) const>
struct Call<Member> {
    static R run(const ServerStore& store, A... a) {
        return translated(&store, [&]() -> R { return (store.*Member)(std::forward<A>(a)...); });
    }
};

ServerStore* open_server_store(const std::string& conninfo, const std::string& password,
                               bool set_up_schema) {
    return translated(nullptr, [&] { return new ServerStore(conninfo, password, set_up_schema); });
}

void close_server_store(ServerStore* store) {
    delete store;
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
