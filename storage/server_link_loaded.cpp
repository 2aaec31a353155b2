// The program's server store, loaded from its module the first time a server is
// used, so that a start on a file maps none of the PostgreSQL client's
// libraries (nor pays for their start-up).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "storage/server_link.h"

namespace quorvel {

namespace {

std::atomic<const ServerLink*> loaded{nullptr};

// Beside the program in the build tree, or in its library folder once installed.
const ServerLink* load() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::filesystem::path dir;
    if (length > 0) {
        dir = std::filesystem::path(std::string(self, static_cast<std::size_t>(length)))
                  .parent_path();
    }
    std::string failure;
    for (const std::filesystem::path& file :
         {dir / QUORVEL_SERVER_MODULE, dir / QUORVEL_SERVER_MODULE_DIR / QUORVEL_SERVER_MODULE}) {
        // Never unloaded: its code runs until exit.
        void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            failure = ::dlerror();
            continue;
        }
        using Entry = const ServerLink* (*)();
        if (auto entry = reinterpret_cast<Entry>(::dlsym(module, "quorvel_server_link"))) {
            return entry();
        }
        failure = ::dlerror();
    }
    throw std::runtime_error("the chart server's client cannot be loaded: " + failure);
}

}  // namespace

const ServerLink& server_link() {
    if (const ServerLink* link = loaded.load()) {
        return *link;
    }
    // Once, whichever thread asks first; a failure is tried again next time.
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const ServerLink* link = loaded.load()) {
        return *link;
    }
    const ServerLink* link = load();
    loaded.store(link);
    return *link;
}

}  // namespace quorvel
