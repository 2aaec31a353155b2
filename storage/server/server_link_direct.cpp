// The server store linked in: what every binary but the program uses.
#include "storage/server/server_link_table.h"

namespace quorvel {

const ServerLink& server_link() {
    return server_link_table();
}

}  // namespace quorvel
