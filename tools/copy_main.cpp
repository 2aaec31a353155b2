// quorvel-copy: a verified copy of charts with their whole history between
// chart database files and servers.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <pqxx/except>

#include "storage/copy.h"
#include "storage/server/server_store.h"
#include "tools/password_prompt.h"

namespace {

using quorvel::first_line;
using quorvel::quoted;

// Printed by --help on standard output and by usage_error on standard error, so both show the same
// synopsis.
const char* const USAGE = "Usage: quorvel-copy FROM TO [--chart NAME]...\n";

// The exit statuses listed at the end are a contract with scripts and must match what main
// returns: 0 or 3 after a verified copy, 1 from the clash, difference and exception paths, 2
// through usage_error.
const char* const HELP =
    "Copies charts with their markings and whole history, and their periodontal\n"
    "exams with every change, from FROM to TO, then reads TO back and compares it\n"
    "with what was read.\n"
    "\n"
    "FROM and TO are each a chart database file or a PostgreSQL connection string\n"
    "(one that begins with postgresql:// or postgres://, or holds a '=').\n"
    "A TO file that does not exist is made; an existing TO must hold none of the\n"
    "copied charts' names.\n"
    "\n"
    "The records of who saved each change go with the history, and the chain of\n"
    "FROM's records is checked: a chart in which a change was altered or removed\n"
    "outside the program is copied as it is and named; so is an exam whose\n"
    "changes were. To a server, only the role that owns its records can carry\n"
    "them.\n"
    "\n"
    "  --chart NAME  copy this chart only (may be given more than once)\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Exit status: 0 when the copy is made and verified, 1 when it fails, 2 for a\n"
    "usage error, 3 when the copy is made and verified but the history of a chart\n"
    "or the changes of an exam are not intact.\n";

// The password a server place asks for, typed on the terminal when none was
// given (a wrong one is asked for again, three tries in all); empty when it
// asks for none or standard input is no terminal, and the copy then says why it
// cannot connect. Any other failure to connect ends the program here.
std::string typed_password(const std::string& place, const char* role) {
    // Starts empty, so the first attempt finds out whether the server wants a password at all
    // before anyone is asked to type one.
    std::string password;
    if (!quorvel::is_connection_string(place) || !::isatty(STDIN_FILENO)) {
        return password;
    }
    for (int tries = 1;; ++tries) {
        quorvel::ServerLogin login;
        try {
            // The store is opened only to test the login and is closed again on return;
            // copy_charts later gets the same place with the password that worked here.
            const quorvel::ServerStore store(place, password, false);
            return password;
        } catch (const quorvel::PasswordNeeded& e) {
            login = e.login;
        } catch (const quorvel::PasswordRefused& e) {
            // The attempt with the empty password is number 1, so typed passwords are tested as
            // attempts 2, 3 and 4. A refusal on attempt 4 therefore comes after the third typed
            // one and ends the asking.
            if (tries > 3) {
                throw quorvel::CopyError(
                    std::string(role) +
                    ": the server refused the connection: " + first_line(e.what()));
            }
            std::cerr << "quorvel-copy: " << role << ": the password was not accepted\n";
            login = e.login;
        } catch (const pqxx::broken_connection& e) {
            throw quorvel::CopyError(
                std::string(role) + ": the server refused the connection: " + first_line(e.what()));
        }
        const std::optional<std::string> typed = quorvel::read_password(
            STDIN_FILENO, STDERR_FILENO,
            "Password for " + std::string(role) + " (role " + quorvel::quoted(login.role) + " on " +
                login.server + ", database " + quorvel::quoted(login.dbname) + "): ");
        // End of input at the prompt is not an error here: the caller goes on with an empty
        // password. An empty line is different, since it comes back as a typed password and is
        // tried.
        if (!typed) {
            return {};
        }
        password = *typed;
    }
}

// Returns the status rather than exiting, so main can write `return usage_error(...)` and leave in
// the ordinary way.
int usage_error(const std::string& message) {
    std::cerr << "quorvel-copy: " << message << "\n"
              << USAGE << "Try 'quorvel-copy --help' for more information.\n";
    return 2;
}

// One line on a terminal, redrawn at most five times a second.
class ProgressLine {
  public:
    void show(const quorvel::CopyProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        // The first call always draws, because last_ has no meaningful time until then. The call
        // with rows_done equal to rows_total also skips the 200 ms limit, or the line could stop
        // short of 100%.
        if (shown_ && now - last_ < std::chrono::milliseconds(200) && p.rows_done != p.rows_total) {
            return;
        }
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(p.bytes_done) / seconds : 0;
        char left[32] = "--:--";
        // Until a row is done there is no pace to project from, and the division below would be by
        // zero, so the placeholder stays.
        if (p.rows_done > 0 && p.rows_total >= p.rows_done && seconds > 0) {
            // Assumes the remaining rows take as long as the average row so far: 250 of 1000 rows
            // in 10 seconds gives 10 * 750 / 250 = 30, shown as 0:30. Minutes are not folded into
            // hours, so 3725 seconds reads 62:05.
            const double remaining = seconds * static_cast<double>(p.rows_total - p.rows_done) /
                                     static_cast<double>(p.rows_done);
            const long s = static_cast<long>(remaining + 0.5);
            std::snprintf(left, sizeof left, "%ld:%02ld", s / 60, s % 60);
        }
        // With no rows to copy the division is skipped and the line shows 100%. Otherwise the cast
        // cuts the fraction off, so 999 of 1000 rows shows 99%, and 100% appears only when every
        // row is done.
        const int percent =
            p.rows_total > 0 ? static_cast<int>(100.0 * p.rows_done / p.rows_total) : 100;
        // The carriage return and the erase sequence wipe the previous text first, so a shorter
        // line leaves no tail of a longer one.
        std::fprintf(stderr, "\r\033[K%3d%%  %llu/%llu rows  %.1f MB  %.1f MB/s  %s left", percent,
                     static_cast<unsigned long long>(p.rows_done),
                     static_cast<unsigned long long>(p.rows_total), p.bytes_done / 1e6, rate / 1e6,
                     left);
        std::fflush(stderr);
    }
    // Called before main prints a result or an error, so that the message does not land on the end
    // of the progress line. Does nothing if the line was never drawn, which keeps escape codes out
    // of a redirected standard error.
    void clear() {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }

  private:
    // Fixed when the object is made, so the rate and the time left are averages since then, not
    // the speed of the moment.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
};

// What a stopping signal removes before the program goes: the copy's files
// under temporary names, then the folders it made, in fixed buffers that the
// handler reads without allocating. Two sets: a new list is written into the
// one the handler is not told of, then published.
struct Leftover {
    // Chooses the call in the handler: rmdir for a folder, unlink for a file.
    bool folder;
    char path[4096];
};
struct LeftoverSet {
    Leftover items[8];
    int count = 0;
};
LeftoverSet leftover_sets[2];
std::atomic<int> published_set{-1};  // -1: nothing to remove
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void keep_leftovers(const std::vector<std::string>& files,
                    const std::vector<std::string>& folders) {
    // Picks the set that is not published: 1 while 0 is in use, otherwise 0, which also covers the
    // start, when nothing is published.
    const int at = published_set == 0 ? 1 : 0;
    LeftoverSet& set = leftover_sets[at];
    set.count = 0;
    // Files go in before folders because the handler works through the items in order, and rmdir
    // removes only an empty folder.
    for (const std::vector<std::string>* list : {&files, &folders}) {
        for (const std::string& path : *list) {
            // A path that would not fit with its terminating zero, or one past the eighth entry,
            // is left out rather than cut short: a truncated path could name something else, which
            // the handler would then delete.
            if (set.count == static_cast<int>(std::size(set.items)) ||
                path.size() >= sizeof set.items[0].path) {
                continue;
            }
            Leftover& item = set.items[set.count++];
            item.folder = list == &folders;
            std::memcpy(item.path, path.c_str(), path.size() + 1);
        }
    }
    // Stored last, once the set is completely filled, so a signal arriving earlier still finds the
    // previous list whole. With both lists empty this becomes -1 and a signal removes nothing.
    published_set = set.count > 0 ? at : -1;
}

// Only what is async-signal-safe: unlink, rmdir, signal, raise. Whichever
// thread runs it, the signal's default action then ends the whole program
// with the status the signal gives.
extern "C" void remove_leftovers_and_stop(int signal_number) {
    // Read once, so the whole loop works on one set even if another is published meanwhile.
    const int at = published_set;
    if (at >= 0) {
        const LeftoverSet& set = leftover_sets[at];
        for (int n = 0; n < set.count; ++n) {
            if (set.items[n].folder) {
                ::rmdir(set.items[n].path);
            } else {
                ::unlink(set.items[n].path);
            }
        }
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered once the handler returns
}

// A signal already ignored (nohup, a shell's background job) stays ignored.
void stop_cleanly_on_signals() {
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction action {};
    action.sa_handler = remove_leftovers_and_stop;
    sigemptyset(&action.sa_mask);
    for (const int s : signals) {
        // Blocks all three signals while the handler runs, so a second one, such as Ctrl-C pressed
        // again, cannot interrupt the removal halfway.
        sigaddset(&action.sa_mask, s);
    }
    for (const int s : signals) {
        struct sigaction old {};
        // The call with a null action only reads the current setting, which is how an ignored
        // signal is recognised before anything is changed.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            ::sigaction(s, &action, nullptr);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> places;
    quorvel::CopyOptions options;
    bool options_end = false;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (!options_end && arg == "--help") {
            std::cout << USAGE << "\n" << HELP;
            return 0;
        }
        if (!options_end && arg == "--version") {
            std::cout << "quorvel-copy " QUORVEL_VERSION "\n";
            return 0;
        }
        if (!options_end && arg == "--chart") {
            if (n + 1 >= argc) {
                return usage_error("--chart needs a chart name");
            }
            // Takes the next argument whatever it looks like, so a chart whose name begins with a
            // dash can be given: `--chart --help` selects a chart called --help.
            options.charts.push_back(argv[++n]);
        } else if (!options_end && arg.rfind("--chart=", 0) == 0) {
            options.charts.push_back(arg.substr(8));
        } else if (!options_end && arg == "--") {
            options_end = true;
        } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to count as an option and is taken as a place. After "--"
            // every argument is a place, which allows file names that begin with a dash.
            return usage_error("unknown option " + quoted(arg));
        } else {
            places.push_back(arg);
        }
    }
    if (places.size() != 2) {
        return usage_error(places.size() < 2 ? "FROM and TO are needed" : "too many arguments");
    }
    if (places[0].empty() || places[1].empty()) {
        return usage_error("FROM and TO must not be empty");
    }

    // Installed before copy_charts can report any leftovers, and before the password prompts,
    // which put their own handlers in place for a while and then restore these.
    stop_cleanly_on_signals();
    options.leftovers = keep_leftovers;
    // Declared outside the try block because the callback holds a reference to it and the catch
    // blocks clear it.
    ProgressLine progress;
    if (::isatty(STDERR_FILENO)) {
        options.progress = [&progress](const quorvel::CopyProgress& p) { progress.show(p); };
    }
    try {
        // Both passwords are settled before the copy begins, so it does not stop midway to ask for
        // one.
        options.from_password = typed_password(places[0], "FROM");
        options.to_password = typed_password(places[1], "TO");
        const quorvel::CopyReport report = quorvel::copy_charts(places[0], places[1], options);
        progress.clear();
        if (!report.clashes.empty()) {
            std::string names;
            for (const std::string& name : report.clashes) {
                names += (names.empty() ? "" : ", ") + quoted(name);
            }
            std::cerr << "quorvel-copy: TO already holds " << report.clashes.size()
                      << (report.clashes.size() == 1 ? " chart" : " charts")
                      << " of the same name, so nothing was written: " << names << "\n";
            return 1;
        }
        if (!report.differences.empty()) {
            std::cerr << "quorvel-copy: the copy read back from TO differs from FROM:\n";
            for (const std::string& difference : report.differences) {
                std::cerr << "  " << difference << "\n";
            }
            return 1;
        }
        if (report.from_old_layout) {
            std::cerr << "quorvel-copy: FROM has an earlier layout; it is left as it is and the "
                         "copy has the current one\n";
        }
        if (report.from_unrecorded) {
            std::cerr << "quorvel-copy: FROM keeps no records of who saved its changes; the "
                         "copy's history is sealed as it stands\n";
        }
        // Changes without a record are reported but leave the exit status alone; only entries in
        // report.broken turn it into 3.
        for (const quorvel::ChainCheck& check : report.unrecorded) {
            std::cerr << "quorvel-copy: " << quorvel::describe_checks({check})
                      << " The copy keeps such changes as they are, without a record.\n";
        }
        for (const quorvel::ChainCheck& check : report.broken) {
            std::cerr << "quorvel-copy: FROM: " << quorvel::describe_checks({check})
                      << " The copy keeps it as it is.\n";
        }
        std::cout << "Copied " << report.charts << " charts with " << report.history_rows
                  << " history rows";
        if (report.exams > 0) {
            std::cout << " and " << report.exams << " exams with " << report.exam_changes
                      << " exam changes";
        }
        std::cout << "; verified.\n";
        return report.broken.empty() ? 0 : 3;
    } catch (const quorvel::CopyError& e) {
        progress.clear();
        std::cerr << "quorvel-copy: " << first_line(e.what()) << "\n";
    } catch (const pqxx::broken_connection& e) {
        progress.clear();
        std::cerr << "quorvel-copy: the connection to the server was lost: " << first_line(e.what())
                  << "\n";
    } catch (const SQLite::Exception& e) {
        progress.clear();
        std::cerr << "quorvel-copy: " << first_line(e.what()) << "\n";
    } catch (const std::exception& e) {
        progress.clear();
        std::cerr << "quorvel-copy: " << first_line(e.what()) << "\n";
    }
    return 1;
}
