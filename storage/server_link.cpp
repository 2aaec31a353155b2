/*
 * Fills a constant table of plain function pointers with the server side's operations, so that a
 * caller holding the table needs no definition of ServerStore. Most entries are lambdas that hand
 * their arguments to a method of the store they are given; the first two create and delete that
 * store. A few others sort exceptions by type, and the last copies charts.
 */
#include "storage/server_link_table.h"

#include "storage/copy.h"
#include "storage/server/copy_charts.h"
#include "storage/server_store.h"

namespace quorvel {

namespace {

// Throws the held exception again and sees which handler takes it. Classes derived from Failure
// match too: a PasswordNeeded is also a pqxx::broken_connection. The pointer must not be null, as
// std::rethrow_exception requires.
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

// Entries fill the fields of ServerLink by position, so an entry's place matters as much as its
// code. The lambdas capture nothing, which lets them convert to function pointers.
const ServerLink TABLE{
    [](const std::string& conninfo, const std::string& password, bool set_up_schema) {
        // The caller owns this store and ends it through the next entry, which keeps new and
        // delete on the same side.
        return new ServerStore(conninfo, password, set_up_schema);
    },
    [](ServerStore* store) { delete store; },
    [](ServerStore& s) { s._create_tables(); },
    [](ServerStore& s) { return s.has_schema(); },
    [](ServerStore& s, const std::string& name) { return s.get_or_create_session(name); },
    [](ServerStore& s, const std::string& name) { return s.find_session(name); },
    [](ServerStore& s, std::int64_t id, const AnnotationMap& a) { s.save_annotations(id, a); },
    [](ServerStore& s, std::int64_t id, const AnnotationMap& base, const AnnotationMap& mine,
       const std::string& label, std::exception_ptr* history_failure) {
        return s.save_merged(id, base, mine, label, history_failure);
    },
    [](ServerStore& s, std::int64_t id) { return s.load_annotations(id); },
    [](ServerStore& s) { return s.list_sessions(); },
    [](ServerStore& s, std::int64_t id, const AnnotationMap& a, const std::string& label) {
        s.add_history_entry(id, a, label);
    },
    [](ServerStore& s, std::int64_t id) { return s.get_history_entries(id); },
    [](ServerStore& s, std::int64_t id) { return s.get_history_lines(id); },
    [](ServerStore& s, std::int64_t id, std::int64_t after) {
        return s.get_history_lines_after(id, after);
    },
    [](ServerStore& s, std::int64_t id) { return s.history_member_count(id); },
    [](ServerStore& s, std::int64_t id) { return s.load_history_snapshot(id); },
    [](ServerStore& s) { return s.location(); },
    [](const ServerStore& s) -> const std::string& { return s.password(); },
    [](ServerStore& s, std::int64_t id) { return s.get_history_audit(id); },
    [](ServerStore& s, std::int64_t id) { return s.verify_history(id); },
    [](ServerStore& s) { return s.verify_all_histories(); },
    [](ServerStore& s, std::int64_t id) { return s.last_change(id); },
    [](ServerStore& s) { s.listen(); },
    [](const ServerStore& s) { return s.socket(); },
    [](ServerStore& s) { return s.take_changes(); },
    [](const ServerStore& s) { return s.connections_made(); },
    is<PasswordNeeded>,
    is<pqxx::broken_connection>,
    [](std::exception_ptr error, bool& refused) -> std::optional<ServerLogin> {
        // The login is returned as a copy, so it outlives the exception. For other failures the
        // result is empty and refused keeps the caller's value.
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
    },
    is<pqxx::insufficient_privilege>,
    [](const ServerStore& s) { return s.save_in_doubt(); },
    [](const ServerStore& s) { return s.server_answers(); },
    [](const ServerStore& s) -> const std::string& { return s.role(); },
    [](const ServerStore& s) { return s.given_up_after(); },
    copy_charts_with_server,
};

}  // namespace

const ServerLink& server_link_table() {
    return TABLE;
}

}  // namespace quorvel
