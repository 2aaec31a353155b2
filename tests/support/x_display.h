#pragma once

// An X server and a session bus of our own, and the window manager's close
// request: shared by the real-window tests and the start-up benchmark.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::x_display {

// What a child writes on a pipe up to its first line break; closes the pipe.
inline std::string read_first_line(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(fd);
    return line;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts a server that writes one line on a pipe once it is ready (its display
// number, its address), with the pipe's descriptor put in its arguments by
// `arguments`, `environment` set and its output discarded. Gives its pid and
// that line; throws when it does not come up.
template <typename Arguments>
std::pair<pid_t, std::string> start_announcing(const char* program, Arguments arguments,
                                               const Environment& environment = {}) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Made before the fork: the child only sets up its descriptors and runs it.
    std::vector<std::string> argv = arguments(std::to_string(fds[1]));
    argv.insert(argv.begin(), program);
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execvp(program, args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string line = read_first_line(fds[0]);
    if (line.empty()) {
        throw std::runtime_error(std::string(program) + " did not start");
    }
    return {pid, std::move(line)};
}

struct StartedServer {
    pid_t pid = -1;
    std::string display;  // ":N"
};

// Xvfb on a free display that it chooses itself (-displayfd).
inline StartedServer start_xvfb() {
    auto [pid, number] = start_announcing("Xvfb", [](const std::string& fd) {
        return std::vector<std::string>{"-displayfd",   fd,          "-screen", "0",
                                        "1920x1080x24", "-nolisten", "tcp",     "-noreset"};
    });
    return {pid, ":" + number};
}

struct StartedBus {
    pid_t pid = -1;
    std::string address;  // for DBUS_SESSION_BUS_ADDRESS
};

// A session's message bus (dbus-daemon --session), as every desktop session has;
// its warnings and those of the services it starts are no failure of ours.
// `environment` is set in the daemon, which hands it on to those services.
inline StartedBus start_session_bus(const Environment& environment = {}) {
    auto [pid, address] = start_announcing(
        "dbus-daemon",
        [](const std::string& fd) {
            return std::vector<std::string>{"--session", "--nofork", "--print-address=" + fd};
        },
        environment);
    return {pid, address};
}

// Asks the window to close, as a window manager's close button does.
inline void send_close_request(Display* display, Window window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace quorvel::x_display
