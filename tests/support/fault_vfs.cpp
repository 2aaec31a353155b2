/*
 * Wraps SQLite's default VFS in a shim that becomes the new default and can make a chosen
 * file-system call fail. SQLite calls the shim functions; those for write, truncate, sync, lock,
 * open and delete first ask fault_for, which counts the call and may return an error code that
 * goes back to SQLite in place of the real call. The others go straight to the real VFS or file.
 * What is armed, counted and fired lives in one global state without locking. Only connections
 * opened after install pass through here.
 */
#include "fault_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvel::test_support {

namespace {

// The default values mean that nothing fails; arm and disarm go back to them by replacing the
// whole object.
struct State {
    // Indexed by the numeric value of FaultCall, so the enumerators must run from 0 without gaps
    // and FAULT_CALLS must list each of them.
    std::array<int, FAULT_CALLS.size()> counts{};
    bool armed = false;
    FaultCall call = FaultCall::write;
    // Counts from 1, because fault_for raises the count before it compares.
    int nth = 0;
    int result = SQLITE_OK;
    bool sticky = false;
    bool fired = false;
    // The second fault, once the first has fired.
    bool second_armed = false;
    FaultCall second_call = FaultCall::write;
    int second_nth = 0;
    int second_result = SQLITE_OK;
    // Counts only calls of second_call made after the first fault fired, so it runs apart from
    // counts.
    int second_count = 0;
    bool second_fired = false;
};

State state;
// Null until install has run, which is also how install knows that it has.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shim_vfs;
sqlite3_io_methods shim_methods;

// Our file: the real file's structure follows it in the same allocation.
struct ShimFile {
    // Must stay the first member: SQLite passes a pointer to this base, and real_of casts it back
    // to the whole ShimFile.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<ShimFile*>(file)->real;
}

// Counts the call; gives the injected result when this is the chosen one.
std::function<void(FaultCall)> observer;

// The observer runs after the count is raised and before the outcome is decided, so count() called
// from it includes this call, and a fault armed from it can already apply to this call.
int fault_for(FaultCall call) {
    const int n = ++state.counts[static_cast<std::size_t>(call)];
    if (observer) {
        observer(call);
    }
    // Tested before the first fault, so the call that fires the first is not counted towards the
    // second. With arm(write, 2, ...) and arm_then(write, 1, ...), write 1 passes, write 2 gets
    // the first result, write 3 raises second_count to 1 and gets the second, and write 4 passes.
    // The increment stands last so that it happens only when the other conditions hold.
    if (state.second_armed && state.fired && call == state.second_call &&
        ++state.second_count == state.second_nth) {
        state.second_fired = true;
        return state.second_result;
    }
    // With nth 3, only the third call fails; when sticky, calls 4, 5 and so on fail too.
    if (state.armed && call == state.call && (n == state.nth || (state.sticky && n > state.nth))) {
        state.fired = true;
        return state.result;
    }
    return SQLITE_OK;
}

int shim_close(sqlite3_file* f) {
    return real_of(f)->pMethods->xClose(real_of(f));
}
int shim_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
int shim_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    // SQLITE_OK is 0, so only an injected error enters the branch, and then nothing is written to
    // the real file.
    if (const int rc = fault_for(FaultCall::write)) {
        return rc;
    }
    return real_of(f)->pMethods->xWrite(real_of(f), buffer, amount, offset);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (const int rc = fault_for(FaultCall::truncate)) {
        return rc;
    }
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int shim_sync(sqlite3_file* f, int flags) {
    if (const int rc = fault_for(FaultCall::sync)) {
        return rc;
    }
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int shim_lock(sqlite3_file* f, int level) {
    if (const int rc = fault_for(FaultCall::lock)) {
        return rc;
    }
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int shim_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int shim_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int shim_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int shim_device_characteristics(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
// The shared-memory calls serve WAL only, which the program does not use; they
// are passed on all the same.
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int shim_shm_unmap(sqlite3_file* f, int delete_flag) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}
int shim_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    // SQLite allocates szOsFile bytes for each file, and install made that large enough for the
    // real structure to start right behind this one.
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    // Cleared before the fault check: SQLite calls xClose even after a failed open if the methods
    // are set, and here no real file has been opened.
    shim->base.pMethods = nullptr;
    if (const int rc = fault_for(FaultCall::open)) {
        return rc;
    }
    // The real VFS is passed its own pointer, not the shim's, since it may rely on its own fields.
    const int rc = real_vfs->xOpen(real_vfs, name, shim->real, flags, out_flags);
    // Without real methods there is nothing to close later.
    shim->base.pMethods = shim->real->pMethods != nullptr ? &shim_methods : nullptr;
    return rc;
}

int shim_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (const int rc = fault_for(FaultCall::remove)) {
        return rc;
    }
    return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return real_vfs->xAccess(real_vfs, name, flags, out);
}
int shim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* shim_dl_open(sqlite3_vfs*, const char* name) {
    return real_vfs->xDlOpen(real_vfs, name);
}
void shim_dl_error(sqlite3_vfs*, int size, char* out) {
    real_vfs->xDlError(real_vfs, size, out);
}
void (*shim_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void shim_dl_close(sqlite3_vfs*, void* handle) {
    real_vfs->xDlClose(real_vfs, handle);
}
int shim_randomness(sqlite3_vfs*, int size, char* out) {
    return real_vfs->xRandomness(real_vfs, size, out);
}
int shim_sleep(sqlite3_vfs*, int microseconds) {
    return real_vfs->xSleep(real_vfs, microseconds);
}
int shim_current_time(sqlite3_vfs*, double* out) {
    return real_vfs->xCurrentTime(real_vfs, out);
}
int shim_get_last_error(sqlite3_vfs*, int size, char* out) {
    return real_vfs->xGetLastError(real_vfs, size, out);
}
int shim_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

}  // namespace

const char* fault_call_name(FaultCall call) {
    switch (call) {
        case FaultCall::write:
            return "write";
        case FaultCall::sync:
            return "sync";
        case FaultCall::truncate:
            return "truncate";
        case FaultCall::lock:
            return "lock";
        case FaultCall::open:
            return "open";
        // The text differs from the enumerator because delete is a C++ keyword.
        case FaultCall::remove:
            return "delete";
    }
    return "?";
}

void FaultVfs::install() {
    // A second pass would find the shim as the default VFS, and its calls would then forward to
    // themselves without end.
    if (real_vfs != nullptr) {
        return;
    }
    real_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 brought xCurrentTimeInt64, which the shim forwards.
    if (real_vfs == nullptr || real_vfs->iVersion < 2) {
        throw std::runtime_error("no default SQLite VFS to wrap");
    }
    std::memset(&shim_methods, 0, sizeof shim_methods);
    // SQLite looks at the shared-memory methods from version 2 on and at xFetch and xUnfetch from
    // version 3 on.
    shim_methods.iVersion = 3;
    shim_methods.xClose = shim_close;
    shim_methods.xRead = shim_read;
    shim_methods.xWrite = shim_write;
    shim_methods.xTruncate = shim_truncate;
    shim_methods.xSync = shim_sync;
    shim_methods.xFileSize = shim_file_size;
    shim_methods.xLock = shim_lock;
    shim_methods.xUnlock = shim_unlock;
    shim_methods.xCheckReservedLock = shim_check_reserved;
    shim_methods.xFileControl = shim_file_control;
    shim_methods.xSectorSize = shim_sector_size;
    shim_methods.xDeviceCharacteristics = shim_device_characteristics;
    shim_methods.xShmMap = shim_shm_map;
    shim_methods.xShmLock = shim_shm_lock;
    shim_methods.xShmBarrier = shim_shm_barrier;
    shim_methods.xShmUnmap = shim_shm_unmap;
    shim_methods.xFetch = shim_fetch;
    shim_methods.xUnfetch = shim_unfetch;

    std::memset(&shim_vfs, 0, sizeof shim_vfs);
    shim_vfs.iVersion = 2;
    // Room for both structures: if ShimFile takes 16 bytes and the real file 120, SQLite allocates
    // 136.
    shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real_vfs->szOsFile;
    shim_vfs.mxPathname = real_vfs->mxPathname;
    shim_vfs.zName = "quorvel-fault";
    shim_vfs.xOpen = shim_open;
    shim_vfs.xDelete = shim_delete;
    shim_vfs.xAccess = shim_access;
    shim_vfs.xFullPathname = shim_full_pathname;
    shim_vfs.xDlOpen = shim_dl_open;
    shim_vfs.xDlError = shim_dl_error;
    shim_vfs.xDlSym = shim_dl_sym;
    shim_vfs.xDlClose = shim_dl_close;
    shim_vfs.xRandomness = shim_randomness;
    shim_vfs.xSleep = shim_sleep;
    shim_vfs.xCurrentTime = shim_current_time;
    shim_vfs.xGetLastError = shim_get_last_error;
    shim_vfs.xCurrentTimeInt64 = shim_current_time_int64;
    // The 1 makes the shim the default VFS. SQLite keeps the pointer, so shim_vfs has to be
    // static.
    if (sqlite3_vfs_register(&shim_vfs, 1) != SQLITE_OK) {
        throw std::runtime_error("cannot register the fault VFS");
    }
}

void FaultVfs::arm(FaultCall call, int nth, int result, bool sticky) {
    // Wipes the counts and any second fault, so arm_then has to come after arm.
    state = State{};
    state.armed = true;
    state.call = call;
    state.nth = nth;
    state.result = result;
    state.sticky = sticky;
}

void FaultVfs::disarm() {
    state = State{};
}

int FaultVfs::count(FaultCall call) {
    return state.counts[static_cast<std::size_t>(call)];
}

void FaultVfs::arm_then(FaultCall call, int nth, int result) {
    state.second_armed = true;
    state.second_call = call;
    state.second_nth = nth;
    state.second_result = result;
}

bool FaultVfs::fired() {
    // With a second fault armed, both must have been given out; the first alone is not enough.
    return state.fired && (!state.second_armed || state.second_fired);
}

void FaultVfs::observe(std::function<void(FaultCall)> f) {
    // Kept outside state, which arm and disarm replace as a whole.
    observer = std::move(f);
}

}  // namespace quorvel::test_support
