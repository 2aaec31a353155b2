/*
 * Runs an X server of its own for end-to-end tests, starts the program under test on it, and
 * judges the result from window properties and screen pixels. XServer holds one Xlib connection
 * that the window lookups and image grabs share, so it must outlive the windows being asked about.
 * A test usually starts a Program on the server's display, waits for a window by title until it is
 * painted and still, then drives it with outside tools. Those tools and the program are forked
 * children that get the display through their environment. Both destructors end and reap the
 * process they own.
 */
#include "x_session.h"

#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::e2e {

namespace {

using namespace std::chrono_literals;

// Prefers the UTF-8 title and falls back to the older WM_NAME when that property is absent, which
// leaves data null. The length 1024 counts 32-bit units, so at most 4096 bytes of title are read.
// A window with neither property gives an empty string.
std::string window_title(Display* d, Window w) {
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// Looks only at direct children of the root, so a window that a window manager had reparented into
// a frame would not be found. With several matches the first in the server's bottom-to-top
// stacking order wins. The default other of 0 excludes nothing, since no window has that id.
std::optional<Window> find_window(Display* d, const std::string& title, Window other = 0) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        // A window can vanish between the tree query and this request. The call then returns 0,
        // and the short circuit keeps the unfilled attributes from being read.
        if (XGetWindowAttributes(d, children[i], &attributes) &&
            attributes.map_state == IsViewable && children[i] != other &&
            window_title(d, children[i]) == title) {
            found = children[i];
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// A failed request about a window that just went away is no reason to stop.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

std::string read_first_line(int fd) {
    return x_display::read_first_line(fd);
}

XServer::XServer() {
    const x_display::StartedServer server = x_display::start_xvfb();
    pid_ = server.pid;
    display_ = server.display;
    conn_ = XOpenDisplay(display_.c_str());
    if (conn_ == nullptr) {
        throw std::runtime_error("cannot connect to " + display_);
    }
    // The handler is process-wide, not per connection. Xlib's default one would exit the test
    // process on the first failed request.
    XSetErrorHandler(ignore_x_errors);
}

XServer::~XServer() {
    // The connection is closed while the server still runs: Xlib ends the whole process when it
    // finds the server gone in the middle of a request.
    if (conn_ != nullptr) {
        XCloseDisplay(conn_);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Blocks until the server has ended, so that no zombie is left.
        waitpid(pid_, nullptr, 0);
    }
}

// Polls every 50 ms and looks at least once, even with a zero timeout. Once the window is found,
// painting gets the time left but no less than 5 s: found 8 s into a 10 s timeout, it still gets 5
// s, so the call can outlast its timeout. The result of wait_painted is dropped, so a window that
// stays blank is returned all the same.
std::optional<unsigned long> XServer::wait_for_window(const std::string& title,
                                                      std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto w = find_window(conn_, title)) {
            // Mapped first, painted after.
            wait_painted(*w, std::max<std::chrono::milliseconds>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()),
                                 5s));
            return *w;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

// Tells apart windows with the same title, for example a second one opened while other is still
// up. Timing is as in wait_for_window.
std::optional<unsigned long> XServer::wait_for_window_besides(
    const std::string& title, unsigned long other, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto w = find_window(conn_, title, other)) {
            wait_painted(*w, std::max<std::chrono::milliseconds>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()),
                                 5s));
            return *w;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

bool XServer::window_exists(const std::string& title) const {
    return find_window(conn_, title).has_value();
}

// Translates the window's own (0, 0) into root coordinates, so the result is a screen position
// however deeply the window is nested. It can be negative.
std::pair<int, int> XServer::window_origin(unsigned long window) const {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(conn_, window, DefaultRootWindow(conn_), 0, 0, &x, &y, &child);
    return {x, y};
}

std::pair<int, int> XServer::window_size(unsigned long window) const {
    XWindowAttributes attributes;
    XGetWindowAttributes(conn_, window, &attributes);
    return {attributes.width, attributes.height};
}

Rgb8 XServer::pixel(int x, int y) const {
    return pixels(x, y, 1, 1).front();
}

// Returns the pixels row by row: with width 100, column 3 of row 2 is at index 203. The rectangle
// must lie within the screen, or the grab fails and this throws.
std::vector<Rgb8> XServer::pixels(int x, int y, int width, int height) const {
    XSync(conn_, False);
    XImage* image =
        XGetImage(conn_, DefaultRootWindow(conn_), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        throw std::runtime_error("XGetImage failed");
    }
    std::vector<Rgb8> out;
    out.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // Takes 8 bits per channel with red highest: 0x336699 becomes 51, 102, 153.
            const unsigned long p = XGetPixel(image, col, row);
            out.push_back({static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                           static_cast<int>(p & 0xFF)});
        }
    }
    XDestroyImage(image);
    return out;
}

// True once two grabs 50 ms apart are identical, which shows only that nothing changed between
// them. A zero or negative timeout gives false after a single grab, while a rectangle wholly off
// the screen counts as still at once.
bool XServer::wait_still(int x, int y, int width, int height,
                         std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Within the screen: XGetImage takes no rectangle beyond it.
    const int left = std::max(x, 0), top = std::max(y, 0);
    // The right edge is worked out from the unclipped x: x = -10 with width 100 ends at 90, so
    // with left = 0 the visible width is 90.
    width = std::min(x + width, DisplayWidth(conn_, DefaultScreen(conn_))) - left;
    height = std::min(y + height, DisplayHeight(conn_, DefaultScreen(conn_))) - top;
    if (width <= 0 || height <= 0) {
        return true;
    }
    // The image's bytes as the server gives them: compared, never read as colours.
    const auto look = [&] {
        XSync(conn_, False);
        XImage* image = XGetImage(conn_, DefaultRootWindow(conn_), left, top, width, height,
                                  AllPlanes, ZPixmap);
        if (image == nullptr) {
            throw std::runtime_error("XGetImage failed");
        }
        // The length is passed explicitly because the image data may hold zero bytes. The copy has
        // to be made before XDestroyImage frees the data.
        std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line) * height);
        XDestroyImage(image);
        return bytes;
    };
    std::string last = look();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        std::string now = look();
        if (now == last) {
            return true;
        }
        last = std::move(now);
    }
    return false;
}

// Works in two stages under one deadline: first until the visible part shows more than one colour,
// then until it stops changing. Grabs come from the root window, so whatever covers the window
// counts too. A window that is rightly a single colour uses up the whole timeout and gives false,
// as does one wholly off the screen, unlike in wait_still.
bool XServer::wait_painted(unsigned long window, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    const auto [ox, oy] = window_origin(window);
    const auto [w, h] = window_size(window);
    const int x = std::max(ox, 0), y = std::max(oy, 0);
    const int width = std::min(ox + w, DisplayWidth(conn_, DefaultScreen(conn_))) - x;
    const int height = std::min(oy + h, DisplayHeight(conn_, DefaultScreen(conn_))) - y;
    if (width <= 0 || height <= 0) {
        return false;
    }
    const auto one_colour = [&] {
        const std::vector<Rgb8> image = pixels(x, y, width, height);
        return std::all_of(image.begin(), image.end(),
                           [&](const Rgb8& p) { return p == image.front(); });
    };
    while (one_colour()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return wait_still(x, y, width, height,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now()));
}

// Menus, tooltips and the like set override_redirect to bypass the window manager, so any viewable
// root child with that flag counts, whichever program it belongs to.
bool XServer::popup_shown() const {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(conn_, False);
    if (!XQueryTree(conn_, DefaultRootWindow(conn_), &root_return, &parent, &children, &count)) {
        return false;
    }
    bool shown = false;
    for (unsigned int i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes;
        shown = XGetWindowAttributes(conn_, children[i], &attributes) &&
                attributes.map_state == IsViewable && attributes.override_redirect;
    }
    if (children != nullptr) {
        XFree(children);
    }
    return shown;
}

void XServer::close_window(unsigned long window) const {
    x_display::send_close_request(conn_, window);
}

bool XServer::xdotool(const std::vector<std::string>& args) const {
    return run_on_display("xdotool", args);
}

// Runs the program and waits for it with no time limit; true only for exit status 0, so death by a
// signal gives false. Arguments go straight to the program without a shell, so spaces and quotes
// in them need no escaping.
bool XServer::run_on_display(const char* program, const std::vector<std::string>& args) const {
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the test's own environment keeps its DISPLAY.
        setenv("DISPLAY", display_.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(program, argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool that is not there is the test's failure, not a step that went wrong:
    // thrown, so that the test ends at once rather than waiting on what follows.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        throw std::runtime_error(std::string(program) + " could not be run");
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The property is a run of icons, each a width, a height and then width times height pixels: the
// items 2, 2 and four pixels make one icon and move at from 0 to 6. At most 1048576 items are
// read, so a 1024 by 1024 icon with its two size items does not fit.
std::vector<WindowIcon> XServer::window_icons(unsigned long window) const {
    const Atom net_icon = XInternAtom(conn_, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<WindowIcon> icons;
    if (XGetWindowProperty(conn_, window, net_icon, 0, 1L << 20, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return icons;
    }
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    unsigned long at = 0;
    while (at + 2 <= count) {
        WindowIcon icon;
        icon.width = static_cast<int>(items[at]);
        icon.height = static_cast<int>(items[at + 1]);
        const unsigned long size = items[at] * items[at + 1];
        at += 2;
        // An icon whose pixels run past the data is dropped along with what follows; those already
        // read are kept.
        if (size > count - at) {
            break;
        }
        icon.argb.assign(items + at, items + at + size);
        // Where long has 64 bits, a pixel with its top alpha bit set can arrive sign-extended, so
        // only the low 32 bits are kept.
        for (unsigned long& p : icon.argb) {
            p &= 0xFFFFFFFFUL;
        }
        at += size;
        icons.push_back(std::move(icon));
    }
    XFree(data);
    return icons;
}

// Crops with a geometry such as 300x200+10+20 for a 300 by 200 area at (10, 20). Only the output
// width is given, so the height follows in proportion: a width_out of 150 makes that 150 by 100.
// +repage drops the crop's offset, which the PNG would otherwise carry.
bool XServer::save_png(int x, int y, int width, int height, int width_out,
                       const std::filesystem::path& file) const {
    XSync(conn_, False);
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                             std::to_string(x) + "+" + std::to_string(y);
    return run_on_display("import", {"-window", "root", "-crop", crop, "+repage", "-resize",
                                     std::to_string(width_out) + "x", "-strip", "-dither", "None",
                                     "-colors", "64", "PNG8:" + file.string()});
}

Program::Program(const XServer& x, const std::filesystem::path& data_dir,
                 const Environment& environment)
    : Program(x, data_dir, QUORVEL_BINARY, environment) {}

// Returns straight after the fork, without waiting for the program to start. A binary that cannot
// be run shows up later as exit status 127 from wait_exit.
Program::Program(const XServer& x, const std::filesystem::path& data_dir,
                 const std::filesystem::path& binary, const Environment& environment,
                 const std::filesystem::path& stderr_file) {
    pid_ = fork();
    if (pid_ == 0) {
        if (!stderr_file.empty()) {
            // The file is emptied on each start. If it cannot be opened, the program keeps the
            // test's stderr.
            const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
            }
        }
        setenv("DISPLAY", x.display_name().c_str(), 1);
        setenv("LOCALAPPDATA", data_dir.c_str(), 1);
        // The program's settings are the test's own, never the user's.
        setenv("XDG_CONFIG_HOME", (data_dir / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // A test may put a file-size limit on the program (a disk that takes no
        // more): its writes must fail then, as on a full disk, not kill it.
        signal(SIGXFSZ, SIG_IGN);
        // No session bus unless the test gives one: none is started behind its back
        // (dbus-launch would start one for the display and leave it running).
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // Comes after the defaults and overwrites, so a test can replace any of the variables set
        // above.
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

// SIGKILL cannot be caught, so the wait that follows does not depend on the program's cooperation,
// but the program gets no chance to save anything.
Program::~Program() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Polls without blocking and checks at least once. Death by a signal is reported as 128 plus its
// number, so SIGKILL gives 137. An empty result means either that time ran out or that the exit
// was already collected by an earlier call.
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be reused by another process; clearing it keeps the
            // destructor from killing that one.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace quorvel::e2e
