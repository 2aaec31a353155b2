/*
 * Forwards a copy to the table server_link() returns, options and result unchanged.
 */
#include "storage/copy_road.h"

#include "storage/server_link.h"

namespace quorvel {

CopyReport copy_store(const std::string& from, const std::string& to, const CopyOptions& options) {
    return server_link().copy_charts(from, to, options);
}

}  // namespace quorvel
