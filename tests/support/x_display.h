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

struct StartedServer {
    pid_t pid = -1;
    std::string display;  // ":N"
};

// Xvfb on a free display that it chooses itself (-displayfd), its output
// discarded. Throws when it does not come up.
inline StartedServer start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    StartedServer server;
    server.pid = fork();
    if (server.pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    const std::string number = read_first_line(fds[0]);
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    server.display = ":" + number;
    return server;
}

struct StartedBus {
    pid_t pid = -1;
    std::string address;  // for DBUS_SESSION_BUS_ADDRESS
};

// A session's message bus (dbus-daemon --session), as every desktop session has,
// its output discarded (its warnings and those of the services it starts are no
// failure of ours). `environment` is set in the daemon, which hands it on to the
// services it starts. Throws when it does not come up.
inline StartedBus start_session_bus(
    const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    StartedBus bus;
    bus.pid = fork();
    if (bus.pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        const std::string print = "--print-address=" + std::to_string(fds[1]);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", print.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    bus.address = read_first_line(fds[0]);
    if (bus.address.empty()) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    return bus;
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
