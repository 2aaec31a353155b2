#include "storage/server_handle.h"

#include <stdexcept>

namespace quorvel {

ServerHandle::ServerHandle(const std::string& conninfo, const std::string& password,
                           bool set_up_schema)
    : link_(&server_link()), store_(link_->open_server_store(conninfo, password, set_up_schema)) {}

ServerHandle::~ServerHandle() {
    link_->close_server_store(store_);
}

MergedSave ServerHandle::save_merged(std::int64_t session_id, const AnnotationMap& base,
                                     const AnnotationMap& mine,
                                     const std::string& action_label) const {
    MergedSave result;
    result.stored =
        link_->save_merged(*store_, session_id, base, mine, action_label, &result.history_failure);
    return result;
}

SQLite::Database& ServerHandle::sqlite() const {
    throw std::logic_error("the charts are kept on a server: no file is open");
}

std::int64_t ServerHandle::data_version() const {
    throw std::logic_error("the charts are kept on a server: its changes are announced");
}

}  // namespace quorvel
