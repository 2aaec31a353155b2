#pragma once

#include <array>
#include <cstddef>
#include <functional>

namespace quorvel::test_support {

// The file-system calls a fault can be injected into. `open` is any file's opening
// (the journal's at the start of each transaction), `remove` a file's deletion
// (the journal's at the end of one, which is its commit).
enum class FaultCall : std::size_t { write, sync, truncate, lock, open, remove };
inline constexpr std::array<FaultCall, 6> FAULT_CALLS = {FaultCall::write,    FaultCall::sync,
                                                         FaultCall::truncate, FaultCall::lock,
                                                         FaultCall::open,     FaultCall::remove};
const char* fault_call_name(FaultCall call);

// An SQLite VFS over the default one, registered as the new default, so that
// every connection opened afterwards goes through it. It counts the calls of each
// kind and makes one chosen call fail with a chosen result code (an I/O error, a
// full disk, busy). One thread only, like the program.
class FaultVfs {
  public:
    static void install();

    // Counting starts afresh; the `nth` call of `call` from now on fails with
    // `result` (once), and so does every later one when `sticky`.
    static void arm(FaultCall call, int nth, int result, bool sticky = false);
    // Once the armed fault has fired, the `nth` call of `call` after it fails with
    // `result` too: a fault in what SQLite does about the first (its rollback).
    static void arm_then(FaultCall call, int nth, int result);
    // Counting starts afresh and nothing fails.
    static void disarm();
    static int count(FaultCall call);
    // Whether the armed fault (and the one armed after it) has been given out.
    static bool fired();
    // Called before each counted call is made (or failed), with the count so far
    // of its kind included; empty for none. Counting and arming do not clear it.
    static void observe(std::function<void(FaultCall)> observer);
};

}  // namespace quorvel::test_support
