// The entry of the loadable server store: its one exported name.
#include "storage/server/server_link_table.h"

extern "C" __attribute__((visibility("default"))) const quorvel::ServerLink* quorvel_server_link() {
    return &quorvel::server_link_table();
}
