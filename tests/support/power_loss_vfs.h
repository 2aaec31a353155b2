#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace quorvel::test_support {

// An SQLite VFS that keeps its files in memory the way a disk with a write cache
// holds them, and can lose the power. Each file has what programs read (every
// write so far) and what the disk holds (the content at its last xSync). A
// directory entry is on the disk only once the directory is synced: as SQLite's
// own VFS does, a journal opened to be created syncs its directory with its first
// xSync, and xDelete syncs it when asked; until then a removed journal is still
// on the disk and a created one is not. One thread only, like the program.
class PowerLossVfs {
  public:
    // Registers it; `use_as_default` makes it (or the VFS that was the default
    // before) the one that connections opened afterwards go through.
    static void install();
    static void use_as_default(bool yes);

    // Forgets every file and takes the regular files of `dir` as they are, on the
    // disk and read alike.
    static void load(const std::filesystem::path& dir);

    // The power goes at the `nth` write or sync call from now on, before that call
    // is made; later writes, syncs, truncates and deletes fail with an I/O error.
    // When `keep_some`, the disk also took a random part of the writes made since
    // its files' last syncs (whole writes, in any combination, as a disk may) and,
    // by chance, the directory's unsynced changes; otherwise none of them.
    static void arm(int nth, bool keep_some, std::uint32_t seed);
    // Nothing will fail; counting starts afresh.
    static void disarm();
    // Write and sync calls since the last arm or disarm.
    static int calls();
    static bool lost();
    // Whether the call at which the power went was a sync.
    static bool lost_at_sync();

    // What the disk held when the power went: file name to content.
    static const std::map<std::string, std::string>& disk();
    // Replaces the regular files of `dir` with the disk's files.
    static void write_disk(const std::filesystem::path& dir);
};

}  // namespace quorvel::test_support
