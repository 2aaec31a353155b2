/*
 * Stands in for SQLite's file layer and keeps each file in memory twice, as programs read it and
 * as the disk holds it. Opening a name finds or makes a shared inode; writes and truncates change
 * its current content at once and queue up as unsynced, and a sync replays the queue onto the
 * durable content. When the armed write or sync call comes, a snapshot of the disk is taken and
 * later writes and syncs fail. All of this is one unguarded global state: install() comes first,
 * then load() and arm(), and write_disk() before the next of these clears the snapshot.
 */
#include "power_loss_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace quorvel::test_support {

namespace {

namespace fs = std::filesystem;

// A write or, with `truncate`, a change of size, not yet synced.
struct Change {
    bool truncate = false;
    sqlite3_int64 offset = 0;
    std::string data;
};

// Serves both views of a file, so a change does the same to the durable content as to the current
// one. A write past the end fills the gap with zeros: "xy" at offset 5 of a 3-byte file makes it 7
// bytes long, with zeros at 3 and 4.
void apply_change(std::string& content, const Change& change) {
    const auto offset = static_cast<std::size_t>(change.offset);
    if (change.truncate) {
        content.resize(offset);
        return;
    }
    if (content.size() < offset + change.data.size()) {
        content.resize(offset + change.data.size(), '\0');
    }
    std::memcpy(content.data() + offset, change.data.data(), change.data.size());
}

// Kept apart from its names, so that a deleted file lives on while an open handle or the durable
// directory still holds it. Replaying `unsynced` in full onto `durable` gives `current`.
struct Inode {
    std::string current;
    std::string durable;
    std::vector<Change> unsynced;
};

using Directory = std::map<std::string, std::shared_ptr<Inode>>;

struct State {
    Directory names;          // as programs see them
    Directory durable_names;  // as the disk holds them
    int calls = 0;
    int lose_at = 0;  // 0: never
    bool keep_some = false;
    std::mt19937 random;
    bool lost = false;
    bool lost_at_sync = false;
    std::map<std::string, std::string> disk;
};

State state;
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs mem_vfs;
sqlite3_io_methods mem_methods;

struct OpenFile {
    std::shared_ptr<Inode> inode;
    std::string name;  // empty for a nameless temporary file
    bool delete_on_close = false;
    bool sync_directory = false;
};

// SQLite allocates szOsFile raw bytes for this and runs no constructor, so whatever needs one sits
// behind `open`. `base` must stay first, as the cast in open_of relies on it.
struct MemFile {
    sqlite3_file base;
    OpenFile* open;
};

OpenFile& open_of(sqlite3_file* f) {
    return *reinterpret_cast<MemFile*>(f)->open;
}

// The disk at the moment the power goes.
void lose_power(bool at_sync) {
    state.lost = true;
    state.lost_at_sync = at_sync;
    std::bernoulli_distribution coin(0.5);
    // One coin decides for the whole directory: its unsynced creations and deletions reached the
    // disk together or not at all. Later draws follow in name order, so the same calls with the
    // same seed give the same disk.
    const Directory& names =
        state.keep_some && coin(state.random) ? state.names : state.durable_names;
    state.disk.clear();
    for (const auto& [name, inode] : names) {
        std::string content = inode->durable;
        if (state.keep_some) {
            // Kept changes are applied in the order they were made, so where two overlap the later
            // one wins. A lost write leaves the older bytes in its place.
            for (const Change& change : inode->unsynced) {
                if (coin(state.random)) {
                    apply_change(content, change);
                }
            }
        }
        state.disk.emplace(name, std::move(content));
    }
}

// Counts a write or sync call; true when the power is gone (now or before).
bool power_gone(bool is_sync) {
    if (state.lost) {
        return true;
    }
    // Counted before the test, so with `lose_at` 3 two calls go through and the third fails.
    // Nothing is counted once the power is gone, which leaves calls() at 3.
    ++state.calls;
    if (state.lose_at != 0 && state.calls == state.lose_at) {
        lose_power(is_sync);
        return true;
    }
    return false;
}

int mem_close(sqlite3_file* f) {
    OpenFile* open = &open_of(f);
    if (open->delete_on_close && !open->name.empty()) {
        state.names.erase(open->name);
    }
    delete open;
    return SQLITE_OK;
}

int mem_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    const std::string& content = open_of(f).inode->current;
    const auto start = static_cast<std::size_t>(offset);
    const std::size_t have =
        start < content.size() ? std::min(content.size() - start, std::size_t(amount)) : 0;
    if (have > 0) {
        std::memcpy(buffer, content.data() + start, have);
    }
    // SQLite requires the rest of a short read to be zeroed. Reading 16 bytes at offset 92 of a
    // 100-byte file copies 8, clears 8 and reports a short read.
    if (have < static_cast<std::size_t>(amount)) {
        std::memset(static_cast<char*>(buffer) + have, 0, static_cast<std::size_t>(amount) - have);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int mem_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    // Asked before anything is changed, so the write at which the power goes leaves no trace, not
    // even as an unsynced change.
    if (power_gone(false)) {
        return SQLITE_IOERR_WRITE;
    }
    Inode& inode = *open_of(f).inode;
    Change change{false, offset,
                  std::string(static_cast<const char*>(buffer), std::size_t(amount))};
    apply_change(inode.current, change);
    inode.unsynced.push_back(std::move(change));
    return SQLITE_OK;
}

int mem_truncate(sqlite3_file* f, sqlite3_int64 size) {
    // Truncates fail after the loss but are not counted, so the power never goes at one. One not
    // yet synced can still be lost or kept like a write.
    if (state.lost) {
        return SQLITE_IOERR_TRUNCATE;
    }
    Inode& inode = *open_of(f).inode;
    Change change{true, size, {}};
    apply_change(inode.current, change);
    inode.unsynced.push_back(std::move(change));
    return SQLITE_OK;
}

int mem_sync(sqlite3_file* f, int) {
    if (power_gone(true)) {
        return SQLITE_IOERR_FSYNC;
    }
    OpenFile& open = open_of(f);
    // The changes alone: a whole copy of a long history at every sync is slow.
    for (const Change& change : open.inode->unsynced) {
        apply_change(open.inode->durable, change);
    }
    open.inode->unsynced.clear();
    if (open.sync_directory) {
        // Copies the whole directory, so creations and deletions of other files become durable
        // too. Clearing the flag limits this to the first sync after an open.
        state.durable_names = state.names;
        open.sync_directory = false;
    }
    return SQLITE_OK;
}

int mem_file_size(sqlite3_file* f, sqlite3_int64* size) {
    *size = static_cast<sqlite3_int64>(open_of(f).inode->current.size());
    return SQLITE_OK;
}

// One connection: locks always succeed.
int mem_lock(sqlite3_file*, int) {
    return SQLITE_OK;
}
int mem_unlock(sqlite3_file*, int) {
    return SQLITE_OK;
}
int mem_check_reserved(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int mem_file_control(sqlite3_file*, int, void*) {
    return SQLITE_NOTFOUND;
}
// As SQLite's own VFS on a local disk.
int mem_sector_size(sqlite3_file*) {
    return 4096;
}
int mem_device_characteristics(sqlite3_file*) {
    // A write lost or kept leaves the bytes beside it alone.
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

int mem_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* mem = reinterpret_cast<MemFile*>(file);
    // SQLite calls xClose even after a failed open unless pMethods is null, so it is set only once
    // `open` has been handed over.
    mem->base.pMethods = nullptr;
    auto open = std::make_unique<OpenFile>();
    open->delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
    if (name == nullptr) {
        open->inode = std::make_shared<Inode>();
    } else {
        open->name = name;
        const auto found = state.names.find(open->name);
        if (found != state.names.end()) {
            open->inode = found->second;
        } else if ((flags & SQLITE_OPEN_CREATE) != 0) {
            open->inode = std::make_shared<Inode>();
            state.names.emplace(open->name, open->inode);
        } else {
            return SQLITE_CANTOPEN;
        }
        // As SQLite's own VFS: a journal opened to be created syncs its directory
        // with its first sync.
        const int type =
            flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL);
        open->sync_directory = (flags & SQLITE_OPEN_CREATE) != 0 && type != 0;
    }
    if (out_flags != nullptr) {
        *out_flags = flags;
    }
    mem->open = open.release();
    mem->base.pMethods = &mem_methods;
    return SQLITE_OK;
}

int mem_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (state.lost) {
        return SQLITE_IOERR_DELETE;
    }
    if (state.names.erase(name) == 0) {
        return SQLITE_IOERR_DELETE_NOENT;
    }
    // Without this the durable directory still holds the name and its inode, so the file can come
    // back after a power loss.
    if (sync_dir != 0) {
        state.durable_names = state.names;
    }
    return SQLITE_OK;
}

int mem_access(sqlite3_vfs*, const char* name, int, int* out) {
    *out = state.names.count(name) != 0 ? 1 : 0;
    return SQLITE_OK;
}

int mem_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    // Must give the same spelling as load(), since files are found by their exact name: /t/./a.db
    // and /t/a.db both become /t/a.db.
    const std::string full = fs::path(name).lexically_normal().string();
    if (full.size() + 1 > static_cast<std::size_t>(size)) {
        return SQLITE_CANTOPEN;
    }
    std::memcpy(out, full.c_str(), full.size() + 1);
    return SQLITE_OK;
}

void* mem_dl_open(sqlite3_vfs*, const char* name) {
    // This and the forwarding functions below pass real_vfs, not the VFS they were called with,
    // because a VFS may keep data of its own behind that pointer.
    return real_vfs->xDlOpen(real_vfs, name);
}
void mem_dl_error(sqlite3_vfs*, int size, char* out) {
    real_vfs->xDlError(real_vfs, size, out);
}
void (*mem_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void mem_dl_close(sqlite3_vfs*, void* handle) {
    real_vfs->xDlClose(real_vfs, handle);
}
int mem_randomness(sqlite3_vfs*, int size, char* out) {
    return real_vfs->xRandomness(real_vfs, size, out);
}
int mem_sleep(sqlite3_vfs*, int microseconds) {
    return real_vfs->xSleep(real_vfs, microseconds);
}
int mem_current_time(sqlite3_vfs*, double* out) {
    return real_vfs->xCurrentTime(real_vfs, out);
}
int mem_get_last_error(sqlite3_vfs*, int, char*) {
    return 0;
}
int mem_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void PowerLossVfs::install() {
    // Were this VFS already the default, looking it up again would make the forwarding functions
    // call themselves without end.
    if (real_vfs != nullptr) {
        return;
    }
    real_vfs = sqlite3_vfs_find(nullptr);
    // xCurrentTimeInt64, which is forwarded, exists only from version 2 on.
    if (real_vfs == nullptr || real_vfs->iVersion < 2) {
        throw std::runtime_error("no default SQLite VFS to stand beside");
    }
    std::memset(&mem_methods, 0, sizeof mem_methods);
    // Version 1 has no shared-memory methods, so SQLite can use WAL here only in exclusive locking
    // mode.
    mem_methods.iVersion = 1;
    mem_methods.xClose = mem_close;
    mem_methods.xRead = mem_read;
    mem_methods.xWrite = mem_write;
    mem_methods.xTruncate = mem_truncate;
    mem_methods.xSync = mem_sync;
    mem_methods.xFileSize = mem_file_size;
    mem_methods.xLock = mem_lock;
    mem_methods.xUnlock = mem_unlock;
    mem_methods.xCheckReservedLock = mem_check_reserved;
    mem_methods.xFileControl = mem_file_control;
    mem_methods.xSectorSize = mem_sector_size;
    mem_methods.xDeviceCharacteristics = mem_device_characteristics;

    std::memset(&mem_vfs, 0, sizeof mem_vfs);
    mem_vfs.iVersion = 2;
    mem_vfs.szOsFile = static_cast<int>(sizeof(MemFile));
    mem_vfs.mxPathname = real_vfs->mxPathname;
    mem_vfs.zName = "quorvel-power-loss";
    mem_vfs.xOpen = mem_open;
    mem_vfs.xDelete = mem_delete;
    mem_vfs.xAccess = mem_access;
    mem_vfs.xFullPathname = mem_full_pathname;
    mem_vfs.xDlOpen = mem_dl_open;
    mem_vfs.xDlError = mem_dl_error;
    mem_vfs.xDlSym = mem_dl_sym;
    mem_vfs.xDlClose = mem_dl_close;
    mem_vfs.xRandomness = mem_randomness;
    mem_vfs.xSleep = mem_sleep;
    mem_vfs.xCurrentTime = mem_current_time;
    mem_vfs.xGetLastError = mem_get_last_error;
    mem_vfs.xCurrentTimeInt64 = mem_current_time_int64;
    if (sqlite3_vfs_register(&mem_vfs, 0) != SQLITE_OK) {
        throw std::runtime_error("cannot register the power-loss VFS");
    }
}

void PowerLossVfs::use_as_default(bool yes) {
    // Needs install() to have run. Registering a VFS that is already registered just moves the
    // default.
    if (sqlite3_vfs_register(yes ? &mem_vfs : real_vfs, 1) != SQLITE_OK) {
        throw std::runtime_error("cannot change the default SQLite VFS");
    }
}

void PowerLossVfs::load(const fs::path& dir) {
    state.names.clear();
    state.durable_names.clear();
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        auto inode = std::make_shared<Inode>();
        inode->current = read_file(entry.path());
        inode->durable = inode->current;
        const std::string name = entry.path().lexically_normal().string();
        // Both maps get the same inode, so a sync has one place to update and the maps only record
        // which names lead to it.
        state.names.emplace(name, inode);
        state.durable_names.emplace(name, inode);
    }
    disarm();
}

void PowerLossVfs::arm(int nth, bool keep_some, std::uint32_t seed) {
    disarm();
    state.lose_at = nth;
    state.keep_some = keep_some;
    state.random.seed(seed);
}

void PowerLossVfs::disarm() {
    // Names, contents and unsynced changes stay as they are; only load() starts those afresh.
    state.calls = 0;
    state.lose_at = 0;
    state.keep_some = false;
    state.lost = false;
    state.lost_at_sync = false;
    state.disk.clear();
}

int PowerLossVfs::calls() {
    return state.calls;
}

bool PowerLossVfs::lost() {
    return state.lost;
}

bool PowerLossVfs::lost_at_sync() {
    return state.lost_at_sync;
}

const std::map<std::string, std::string>& PowerLossVfs::disk() {
    return state.disk;
}

void PowerLossVfs::write_disk(const fs::path& dir) {
    // Emptied first, so that a file missing from the snapshot is missing in `dir` too.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            fs::remove(entry.path());
        }
    }
    fs::path base = dir.lexically_normal();
    // A trailing slash leaves an empty last part: "/t/d/" is cut to "/t/d", the form that
    // parent_path() gives below.
    if (base.filename().empty()) {
        base = base.parent_path();
    }
    for (const auto& [name, content] : state.disk) {
        const fs::path file(name);
        if (file.parent_path() != base) {
            throw std::runtime_error("a file outside " + dir.string() + ": " + name);
        }
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + name);
        }
    }
}

}  // namespace quorvel::test_support
