// The copy's pairs of ends with a server among them, chosen once here.
#include "storage/server/copy_charts.h"

#include "storage/copy/file_source.h"
#include "storage/copy/file_target.h"
#include "storage/copy/run.h"
#include "storage/server/copy_source.h"
#include "storage/server/copy_target.h"

namespace quorvel {

// Tells by is_connection_string which ends are servers and picks the matching instance of
// copy_between. Two files go to copy_between_files; with that case gone, a `from` that is no
// server means `to` is one, so each later test looks at one end only.
CopyReport copy_with_server(const std::string& from, const std::string& to,
                            const CopyOptions& options) {
    using namespace copying;
    const bool from_server = is_connection_string(from), to_server = is_connection_string(to);
    if (!from_server && !to_server) {
        return copy_between_files(from, to, options);
    }
    if (!from_server) {
        return copy_between<FileSource, ServerTarget>(from, to, options);
    }
    if (!to_server) {
        return copy_between<ServerSource, FileTarget>(from, to, options);
    }
    return copy_between<ServerSource, ServerTarget>(from, to, options);
}

}  // namespace quorvel
