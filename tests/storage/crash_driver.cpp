// Saves the crash run's states from the first index given up to the last, as the
// program's autosave does (the chart, then its history row), and reports each save
// on standard output once it has returned: "saved I CALLS", CALLS being the
// file-system calls made since the first save. Given a call number, it stops
// before making that call, says "stop" and waits to be killed.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "crash_states.h"
#include "fault_vfs.h"
#include "storage/database.h"

namespace {

using quorvel::test_support::FaultCall;

bool say(const std::string& line) {
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

long long calls = 0;
bool counting = false;

// The calls that change what is on the disk: a kill before any of them leaves a
// state of its own.
void before_call(FaultCall call, long long stop_at) {
    if (!counting || call == FaultCall::lock) {
        return;
    }
    if (++calls == stop_at) {
        say("stop\n");
        for (;;) {
            ::pause();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: crash_driver DB FIRST END STOP_AT_CALL (0: never)\n";
        return 2;
    }
    try {
        const long long stop_at = std::atoll(argv[4]);
        quorvel::test_support::FaultVfs::install();
        quorvel::test_support::FaultVfs::observe(
            [stop_at](FaultCall call) { before_call(call, stop_at); });
        quorvel::Database db(argv[1]);
        const std::int64_t chart = db.get_or_create_session(quorvel::test_support::CRASH_CHART);
        const long long end = std::atoll(argv[3]);
        counting = true;
        for (long long i = std::atoll(argv[2]); i < end; ++i) {
            const quorvel::AnnotationMap map = quorvel::test_support::crash_state(i);
            db.save_annotations(chart, map);
            db.add_history_entry(chart, map, "save " + std::to_string(i));
            if (!say("saved " + std::to_string(i) + " " + std::to_string(calls) + "\n")) {
                return 3;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "crash_driver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
