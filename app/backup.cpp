#include "app/backup.h"

#include <QDate>
#include <QMainWindow>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "model/text.h"
#include "storage/audit.h"
#include "storage/copy.h"

namespace quorvel {

namespace {

constexpr const char* FAILED_TITLE = "Back up failed";
constexpr std::size_t MAX_NAME_BYTES = 120;

// Why the file cannot take the backup; none when it can. The program's own
// database would be replaced under its open connection.
std::optional<std::string> refusal(Database& db, const std::string& to) {
    if (db.is_kept_in(to)) {
        return to +
               " is the database this program works on: choose another file for the "
               "backup.";
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

// Characters no file name may hold somewhere, and those that would show it
// other than it is (direction marks and overrides).
bool unsafe_in_file_name(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) ||
           std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}
bool direction_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// A name beside TO that nothing holds yet, hidden in a file list.
std::filesystem::path unused_name_beside(const std::filesystem::path& to) {
    for (unsigned n = 0;; ++n) {
        std::filesystem::path candidate =
            to.parent_path() / ("." + to.filename().string() + ".new-" + std::to_string(n));
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            return candidate;
        }
    }
}

}  // namespace

std::string offered_file_name(const std::string& chart_name, const QDate& day,
                              const std::string& suffix) {
    std::string safe;
    for (std::size_t pos = 0; pos < chart_name.size();) {
        char32_t c = 0;
        std::size_t len = 1;
        if (!decode_utf8(chart_name, pos, c, len)) {
            c = 0xFFFD;
        }
        pos += len;
        if (direction_control(c)) {
            continue;
        }
        std::string one;
        append_utf8(one, unsafe_in_file_name(c) ? U'_' : c);
        if (safe.size() + one.size() > MAX_NAME_BYTES) {
            break;
        }
        safe += one;
    }
    safe = trim(safe);
    // Leading dots hide a file; trailing ones are dropped by Windows.
    while (!safe.empty() && safe.front() == '.') {
        safe.erase(0, 1);
    }
    while (!safe.empty() && safe.back() == '.') {
        safe.pop_back();
    }
    safe = trim(safe);
    if (safe.empty()) {
        safe = "chart";
    }
    return safe + " " + day.toString(Qt::ISODate).toStdString() + "." + suffix;
}

void back_up_charts(QuorvelApp& app, const std::string& from) {
    const std::optional<std::string> path = app.dialogs.ask_save_file(
        app.root, "Back up charts", "db", "Chart databases", "*.db",
        offered_file_name(app.trimmed_session_name(), QDate::currentDate(), "db"));
    if (!path || path->empty()) {
        return;
    }
    if (const std::optional<std::string> reason = refusal(*app.db, *path)) {
        app.dialogs.show_error(app.root, FAILED_TITLE, *reason);
        return;
    }
    // The file dialog asked before an existing file was chosen: the verified copy
    // is made beside it and takes its place in one rename.
    std::error_code error;
    const bool replacing = std::filesystem::exists(std::filesystem::symlink_status(*path, error));
    const std::filesystem::path written =
        replacing ? unused_name_beside(*path) : std::filesystem::path(*path);
    struct Leftover {
        std::filesystem::path file;
        ~Leftover() {
            std::error_code ignored;
            if (!file.empty()) {
                std::filesystem::remove(file, ignored);
            }
        }
    } leftover{replacing ? written : std::filesystem::path()};

    CopyReport report;
    std::optional<std::string> failure;
    {
        Dialogs::ProgressUpdate update =
            app.dialogs.show_progress(app.root, "Back Up", "Backing up the charts\u2026");
        bool cancelled = false;
        CopyOptions options;
        options.progress = [&](const CopyProgress& progress) {
            cancelled = cancelled || !update(progress.rows_done, progress.rows_total);
        };
        options.cancelled = [&] { return cancelled; };
        options.from_password = app.db->server_password();
        try {
            report = copy_charts(from, written.string(), options);
        } catch (const CopyCancelled&) {
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }  // the progress dialog closes before any box
    if (!failure && !report.clashes.empty()) {
        failure = *path + " holds charts of the same names already:\n" + joined(report.clashes);
    }
    if (!failure && !report.differences.empty()) {
        failure = "The backup did not read back as copied:\n" + joined(report.differences);
    }
    if (!failure && replacing) {
        // A journal left beside the old file would be played into the new one
        // when it is next opened.
        for (const char* companion : {"-wal", "-shm", "-journal"}) {
            std::filesystem::remove(*path + companion, error);
        }
        std::filesystem::rename(written, *path, error);
        if (error) {
            failure = "Cannot replace " + *path + ": " + error.message();
        } else {
            leftover.file.clear();
        }
    }
    if (failure) {
        app.dialogs.show_error(app.root, FAILED_TITLE, *failure);
        return;
    }
    app.set_status("Backed up " + std::to_string(report.charts) + " charts to " + isolated(*path) +
                   ".");
    // The backup keeps such a history as it is, as evidence; it is no success to
    // keep quiet about.
    if (!report.broken.empty()) {
        std::string text = "The backup holds every chart, but these histories are not intact:";
        for (const ChainCheck& check : report.broken) {
            text += "\n" + describe_checks({check});
        }
        app.dialogs.show_warning(app.root, "Back Up", text);
    }
}

}  // namespace quorvel
