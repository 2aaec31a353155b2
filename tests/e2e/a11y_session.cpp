/*
 * Starts a private session bus for one X display and runs programs against it. The constructor
 * starts the daemon, then asks for the accessibility bus through run_for_output, which forks, sets
 * the extra environment in the child and gathers its output. environment() hands the same display,
 * address and runtime folder to programs that join later, and the destructor ends the daemon.
 */
#include "a11y_session.h"

#include "x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quorvel::e2e {

namespace {

void put_environment(const Environment& environment) {
    for (const auto& [name, value] : environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

[[noreturn]] void exec(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and the buffered output that
    // fork copied from the parent.
    _exit(127);
}

}  // namespace

AccessibilityBus::AccessibilityBus(const XServer& x) : display_(x.display_name()) {
    const x_display::StartedBus bus = x_display::start_session_bus(
        {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_dir_.path().string()}});
    daemon_ = bus.pid;
    // Must be set before the call below, because environment() passes it on.
    address_ = bus.address;
    // Qt looks for the accessibility bus only once it runs, so it is started now,
    // as a desktop session starts it, by asking for its address.
    if (!run_for_output({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                         "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                        environment())) {
        throw std::runtime_error("the AT-SPI bus did not start");
    }
}

AccessibilityBus::~AccessibilityBus() {
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        // Reaps the daemon. The runtime folder is a member, so it is destroyed only after this
        // wait.
        waitpid(daemon_, nullptr, 0);
    }
}

Environment AccessibilityBus::environment() const {
    return {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", address_},
            {"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
}

std::optional<std::string> run_for_output(const std::vector<std::string>& argv,
                                          const Environment& environment) {
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        put_environment(environment);
        exec(argv);
    }
    // The parent must drop its writing end, or read would never see the end of the output.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading, since a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace quorvel::e2e
