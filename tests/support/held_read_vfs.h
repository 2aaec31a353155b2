/*
 * Wraps SQLite's default VFS so that a test can keep one read waiting. install registers a copy of
 * the default whose open puts the real file behind a File and hands out methods_, so that reads
 * arrive in read. hold stores an offset and a condition; the first matching read takes the
 * condition, sets held_ and polls it before doing the real read. This state is static, shared by
 * all connections and guarded by a mutex, because the held read and the test usually run on
 * different threads.
 */
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::test_support {

// An SQLite VFS over the default one, made the new default: a read of one chosen
// offset through a file opened read-only (as the file's checks open it) is held
// until a condition holds, so that a check is under way for as long as a test
// needs. Every other call goes straight through.
class HeldReadVfs {
  public:
    static void install() {
        // Running twice would make the shim wrap itself, and its open would call itself without
        // end.
        if (real_ != nullptr) {
            return;
        }
        real_ = sqlite3_vfs_find(nullptr);
        // Copying the whole structure keeps the real functions and their application data for
        // everything but xOpen, so no forwarding functions are needed for the rest.
        shim_ = *real_;
        shim_.zName = "quorvel-held-read";
        // SQLite allocates this many bytes per file: our File first, the real file's structure
        // right after it.
        shim_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        shim_.xOpen = open;
        methods_ = sqlite3_io_methods{};
        // Another shim may wrap this one and pass every call on.
        methods_.iVersion = 3;
        // Lambdas without captures convert to the plain function pointers that SQLite expects.
        methods_.xClose = [](sqlite3_file* f) {
            const int rc = real_of(f)->pMethods->xClose(real_of(f));
            f->pMethods = nullptr;
            return rc;
        };
        methods_.xRead = read;
        methods_.xWrite = [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
            return real_of(f)->pMethods->xWrite(real_of(f), data, n, at);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return real_of(f)->pMethods->xTruncate(real_of(f), size);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            return real_of(f)->pMethods->xSync(real_of(f), flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return real_of(f)->pMethods->xFileSize(real_of(f), size);
        };
        methods_.xLock = [](sqlite3_file* f, int lock) {
            return real_of(f)->pMethods->xLock(real_of(f), lock);
        };
        methods_.xUnlock = [](sqlite3_file* f, int lock) {
            return real_of(f)->pMethods->xUnlock(real_of(f), lock);
        };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) {
            return real_of(f)->pMethods->xSectorSize(real_of(f));
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
        };
        methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend,
                              void volatile** out) {
            return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) {
            real_of(f)->pMethods->xShmBarrier(real_of(f));
        };
        methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
            return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
        };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
        };
        sqlite3_vfs_register(&shim_, 1);
    }

    // The next read-only read at `offset` waits until `until()`, asked now and then.
    static void hold(std::int64_t offset, std::function<bool()> until) {
        // Offset and condition change under one lock, so a read cannot pair a new offset with an
        // old condition. A condition that no read has taken yet is replaced.
        std::lock_guard<std::mutex> lock(mutex());
        offset_ = offset;
        until_ = std::move(until);
        held_ = false;
    }
    // Whether the read was held.
    static bool held() { return held_; }
    // Drops only a condition that no read has taken. A read already waiting owns its condition and
    // goes on until that returns true.
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        until_ = nullptr;
    }

  private:
    struct File {
        // Must stay first, since SQLite's file pointer is cast to File.
        sqlite3_file base;
        sqlite3_file* real;
        bool read_only;
    };
    static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
        auto* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        // Taken from the flags asked for, not from those the real open reports back.
        file->read_only = (flags & SQLITE_OPEN_READONLY) != 0;
        const int rc = real_->xOpen(real_, name, file->real, flags, out_flags);
        // Null methods tell SQLite that there is nothing to close.
        f->pMethods = file->real->pMethods != nullptr ? &methods_ : nullptr;
        return rc;
    }

    static int read(sqlite3_file* f, void* data, int n, sqlite3_int64 at) {
        if (reinterpret_cast<File*>(f)->read_only) {
            std::function<bool()> until;
            {
                std::lock_guard<std::mutex> lock(mutex());
                // The read must start exactly here: with offset 4096, a read of 8192 bytes from 0
                // is not held although it covers that place.
                if (until_ && at == offset_) {
                    // Moving the condition out lets one read only be held per call of hold. A
                    // moved-from function may still hold something, hence the explicit null.
                    until = std::move(until_);
                    until_ = nullptr;
                    held_ = true;
                }
            }
            // Polled outside the lock, so that other reads, hold and clear are not blocked
            // meanwhile. An empty condition skips the loop, and one that is already true causes no
            // sleep.
            while (until && !until()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return real_of(f)->pMethods->xRead(real_of(f), data, n, at);
    }

    static inline sqlite3_vfs* real_ = nullptr;
    static inline sqlite3_vfs shim_{};
    static inline sqlite3_io_methods methods_{};
    // No read starts at a negative offset.
    static inline std::int64_t offset_ = -1;
    static inline std::function<bool()> until_;
    // Atomic because held() reads it without the mutex.
    static inline std::atomic<bool> held_{false};
};

}  // namespace quorvel::test_support
