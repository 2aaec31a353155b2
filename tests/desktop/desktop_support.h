/*
 * Gives the desktop tests the list of installed paths and the means to run shell commands on them.
 * A caller builds a command line from text and quoted paths, hands it to the runner, and reads the
 * exit status and the merged output from the result.
 */
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quorvel::desktop_test {

// What an install puts where, relative to the prefix.
inline const std::array<std::string, 12> INSTALLED_FILES = {
    "bin/quorvel",
    QUORVEL_SERVER_MODULE_FILE,
    "bin/quorvel-copy",
    "share/applications/" QUORVEL_APP_ID ".desktop",
    "share/metainfo/" QUORVEL_APP_ID ".metainfo.xml",
    "share/icons/hicolor/scalable/apps/" QUORVEL_APP_ID ".svg",
    "share/icons/hicolor/48x48/apps/" QUORVEL_APP_ID ".png",
    "share/icons/hicolor/256x256/apps/" QUORVEL_APP_ID ".png",
    "share/man/man1/quorvel.1.gz",
    "share/man/man1/quorvel-copy.1.gz",
    "share/doc/quorvel/copyright",
    "share/doc/quorvel/changelog.gz",
};

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
inline std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs a shell command line and collects what it prints.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    // The redirection is added at the end of the text, so in a line with && or | it covers the
    // last command only.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // A shell ended by a signal gives -1, like a pipe that never opened; a program the shell
    // cannot find gives 127.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace quorvel::desktop_test
