// One of several programs editing one chart at once, of a file or on a server: makes random
// markings and unmarkings of a few items through the program's own save (the
// merged autosave), looks for the others' changes now and then as the window
// does, and reports each save on standard output once it has returned, by its
// label. A marking's note names the save, so the file tells whose change it holds.
#include <unistd.h>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "storage/copy.h"
#include "storage/database.h"
#include "storage/merge.h"
#include "tests/support/store_failure.h"

namespace {

const char* const KEYS[] = {"upper_tooth_1", "upper_tooth_2", "upper_tooth_3", "upper_tooth_4",
                            "lower_tooth_1", "lower_tooth_2", "upper_space_1", "lower_space_1"};
const char* const STATUSES[] = {"permanent", "milk", "wisdom", "implant"};

// A write that found the file locked for the whole busy wait failed as a user
// would see it fail, storing nothing; it is tried again, as a user would, since
// four programs saving as fast as they can may keep one waiting that long (under
// the sanitizers on two cores above all, and for the chart's opening write as
// much as for a save). One refused sooner is a fault and ends the program.
template <typename Write>
auto waiting_for_the_lock(const std::string& label, Write write) {
    for (int attempt = 1;; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        try {
            return write();
        } catch (const quorvel::StoreBusy& e) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if ((quorvel::test_support::nested_sqlite_code(e) & 0xff) != SQLITE_BUSY ||
                attempt == 10 ||
                waited < std::chrono::milliseconds(quorvel::Database::DEFAULT_BUSY_TIMEOUT_MS)) {
                throw;
            }
            std::cerr << "concurrent_driver: " << label << ": locked for the whole wait, again\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: concurrent_driver FILE|CONNINFO CHART NAME EDITS\n";
        return 2;
    }
    try {
        const std::string name = argv[3];
        const bool on_server = quorvel::is_connection_string(argv[1]);
        std::unique_ptr<quorvel::Database> store =
            on_server
                ? std::make_unique<quorvel::Database>(quorvel::Database::OnServer{argv[1], {}})
                : std::make_unique<quorvel::Database>(argv[1]);
        quorvel::Database& db = *store;
        const std::int64_t chart = waiting_for_the_lock(
            name + " opening", [&] { return db.get_or_create_session(argv[2]); });
        std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(name)));
        std::uniform_int_distribution<std::size_t> pick_key(0, std::size(KEYS) - 1);
        std::uniform_int_distribution<std::size_t> pick_status(0, std::size(STATUSES) - 1);
        std::bernoulli_distribution unmark(0.4);
        // A window hears of the file's changes only between its user's acts, and
        // not before every one: most edits start from a chart read a while ago.
        std::bernoulli_distribution look(0.25);

        std::int64_t version = on_server ? 0 : db.data_version();
        quorvel::AnnotationMap base = db.load_annotations(chart);
        quorvel::AnnotationMap shown = base;
        const long edits = std::atol(argv[4]);
        for (long i = 0; i < edits; ++i) {
            // A server announces its changes instead; a window hears them as often.
            if (const std::int64_t now = on_server ? 0 : db.data_version();
                look(random) && (on_server || now != version)) {
                version = now;
                const quorvel::AnnotationMap stored = db.load_annotations(chart);
                shown = quorvel::merge(base, shown, stored);
                base = stored;
            }
            const std::string key = KEYS[pick_key(random)];
            const std::string save = name + " " + std::to_string(i);
            std::string label;
            if (shown.contains(key) && unmark(random)) {
                shown.erase(key);
                label = save + " unmark " + key;
            } else {
                quorvel::Annotation a;
                a.item_type = key.find("tooth") != std::string::npos ? "tooth" : "space";
                // A marking changes the status as well as the note, so that each
                // save sets the whole item: the merge keeps the fields a save left
                // as they were from whoever stored them, which the test cannot tell.
                const quorvel::Annotation* before = shown.find(key);
                do {
                    a.status = STATUSES[pick_status(random)];
                } while (before != nullptr && before->status == a.status);
                a.note = save;
                shown.put(key, a);
                label = save + " mark " + key + " " + a.status;
            }
            quorvel::MergedSave saved = waiting_for_the_lock(
                label, [&] { return db.save_merged(chart, base, shown, label); });
            if (saved.history_failure) {
                std::rethrow_exception(saved.history_failure);
            }
            shown = std::move(saved.stored);
            base = shown;
            const std::string report = label + "\n";
            if (::write(STDOUT_FILENO, report.data(), report.size()) !=
                static_cast<ssize_t>(report.size())) {
                return 3;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "concurrent_driver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
