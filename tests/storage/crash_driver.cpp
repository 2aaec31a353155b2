// Saves the crash run's states from the first index given up to the last, as the
// program's autosave does (the chart, then its history row), and reports each save
// on standard output once it has returned. The crash test kills it at any moment.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "crash_states.h"
#include "storage/database.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: crash_driver DB FIRST END\n";
        return 2;
    }
    try {
        quorvel::Database db(argv[1]);
        const std::int64_t chart = db.get_or_create_session(quorvel::test_support::CRASH_CHART);
        const long long end = std::atoll(argv[3]);
        for (long long i = std::atoll(argv[2]); i < end; ++i) {
            const quorvel::AnnotationMap map = quorvel::test_support::crash_state(i);
            db.save_annotations(chart, map);
            db.add_history_entry(chart, map, "save " + std::to_string(i));
            const std::string report = std::to_string(i) + "\n";
            if (::write(STDOUT_FILENO, report.data(), report.size()) !=
                static_cast<ssize_t>(report.size())) {
                return 3;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "crash_driver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
