#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace quorvel::e2e {

// The first line a child process writes into a pipe, read from its end `fd`,
// which is then closed; empty when the child wrote none.
std::string read_first_line(int fd);

// Variables set for a child process on top of the test's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct Rgb8 {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb8& o) const { return r == o.r && g == o.g && b == o.b; }
};

// One image of a window's _NET_WM_ICON: non-premultiplied ARGB, row by row.
struct WindowIcon {
    int width = 0, height = 0;
    std::vector<unsigned long> argb;
};

// An Xvfb server on a free display, chosen by the server itself (-displayfd).
class XServer {
  public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display_name() const { return display_; }
    _XDisplay* display() const { return conn_; }

    // Top-level window whose title is exactly `title`; waits up to `timeout`.
    std::optional<unsigned long> wait_for_window(const std::string& title,
                                                 std::chrono::milliseconds timeout) const;
    // The same, for a window other than `other` (two programs' windows share a title).
    std::optional<unsigned long> wait_for_window_besides(const std::string& title,
                                                         unsigned long other,
                                                         std::chrono::milliseconds timeout) const;
    bool window_exists(const std::string& title) const;
    // Screen position of the window's top-left corner.
    std::pair<int, int> window_origin(unsigned long window) const;
    std::pair<int, int> window_size(unsigned long window) const;
    Rgb8 pixel(int x, int y) const;
    // A rectangle of the screen, row by row.
    std::vector<Rgb8> pixels(int x, int y, int width, int height) const;
    // Waits up to `timeout` until the rectangle of the screen holds still: two
    // looks in a row see the same pixels. True when it did.
    bool wait_still(int x, int y, int width, int height, std::chrono::milliseconds timeout) const;
    // Waits up to `timeout` until the window shows what the program painted in it
    // (mapped, it is one colour until then) and holds still.
    bool wait_painted(unsigned long window, std::chrono::milliseconds timeout) const;
    // Whether a popup of the program (a tooltip, a menu) is shown.
    bool popup_shown() const;
    // Asks the window to close, as a window manager's close button does.
    void close_window(unsigned long window) const;

    // Runs xdotool with the arguments against this display; true on success.
    // Throws when xdotool cannot be run at all, as save_png does for import.
    bool xdotool(const std::vector<std::string>& args) const;

    // The icons the window offers to a window manager or task bar.
    std::vector<WindowIcon> window_icons(unsigned long window) const;

    // Writes a rectangle of the screen to a PNG of `width_out` pixels across, its
    // colours reduced to a palette so that it stays small; true on success.
    bool save_png(int x, int y, int width, int height, int width_out,
                  const std::filesystem::path& file) const;

  private:
    bool run_on_display(const char* program, const std::vector<std::string>& args) const;

    pid_t pid_ = -1;
    std::string display_;
    _XDisplay* conn_ = nullptr;
};

// The built program, started on the display with its own data directory.
class Program {
  public:
    // The program this tree built, or the one at `binary`, with the extra
    // environment variables; its standard error goes to `stderr_file` when given.
    Program(const XServer& x, const std::filesystem::path& data_dir,
            const Environment& environment = {});
    Program(const XServer& x, const std::filesystem::path& data_dir,
            const std::filesystem::path& binary, const Environment& environment = {},
            const std::filesystem::path& stderr_file = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Exit status once the program has ended, waiting up to `timeout`; none if it
    // did not end (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace quorvel::e2e
