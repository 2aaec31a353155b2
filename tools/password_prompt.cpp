/*
 * Asks for one line on a terminal without showing what is typed, and leaves the terminal as it was
 * found. read_password saves the settings where the signal handler can reach them, installs that
 * handler, and only then turns echo off; afterwards it undoes both. If a signal comes in between,
 * the handler restores the settings and raises the signal again with its default action. Input
 * that is not a terminal is read the same way, without touching settings or signals.
 */
#include "tools/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

namespace {

// The terminal as it was, for a signal that ends the program mid-prompt.
int echo_fd = -1;
termios echo_settings{};
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void put_echo_back(int signal_number) {
    ::tcsetattr(echo_fd, TCSANOW, &echo_settings);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Continues after a partial write or an interrupted one, and gives up silently on any other
// failure.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<std::string> read_password(int in, int out, const std::string& prompt) {
    termios before{};
    const bool terminal = ::tcgetattr(in, &before) == 0;
    struct sigaction previous[sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]] = {};
    if (terminal) {
        // Filled in before the handler is installed, since it reads both.
        echo_fd = in;
        echo_settings = before;
        struct sigaction put_back {};
        put_back.sa_handler = put_echo_back;
        sigemptyset(&put_back.sa_mask);
        for (std::size_t n = 0; n < std::size(ENDING_SIGNALS); ++n) {
            ::sigaction(ENDING_SIGNALS[n], &put_back, &previous[n]);
        }
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(in, TCSAFLUSH, &quiet);
    }
    write_all(out, prompt);
    std::string line;
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(in, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ended = true;
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (terminal) {
        ::tcsetattr(in, TCSANOW, &before);
        for (std::size_t n = 0; n < std::size(ENDING_SIGNALS); ++n) {
            ::sigaction(ENDING_SIGNALS[n], &previous[n], nullptr);
        }
        write_all(out, "\n");  // the Enter typed was not echoed
    }
    // Input that ends after some characters still returns them; just pressing Enter returns an
    // empty string, not nullopt.
    if (ended && line.empty()) {
        return std::nullopt;
    }
    return line;
}

}  // namespace quorvel
