#include "app/backup.h"

#include <QDate>
#include <QMainWindow>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/quorvel_app.h"
#include "storage/copy.h"
#include "storage/server_link.h"

namespace quorvel {

namespace {

constexpr const char* FAILED_TITLE = "Back up failed";

// Why the file cannot take the backup; none when it can. A backup is always a
// new file: an existing one may be another program's open database, and
// replacing it would lose what it holds.
std::optional<std::string> refusal(const std::string& from, const std::string& to) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(to, error))) {
        return std::nullopt;
    }
    if (!is_connection_string(from) && std::filesystem::equivalent(from, to, error)) {
        return to + " is the database this program works on: choose a new file for the backup.";
    }
    return to +
           " exists already: choose a new file for the backup, so that nothing is "
           "replaced.";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

}  // namespace

std::string default_backup_name(const QDate& day) {
    return "quorvel-backup-" + day.toString(Qt::ISODate).toStdString() + ".db";
}

void back_up_charts(QuorvelApp& app, const std::string& from) {
    const std::optional<std::string> path =
        app.dialogs.ask_save_file(app.root, "Back up charts", "db", "Chart databases", "*.db",
                                  default_backup_name(QDate::currentDate()));
    if (!path || path->empty()) {
        return;
    }
    if (const std::optional<std::string> reason = refusal(from, *path)) {
        app.dialogs.show_error(app.root, FAILED_TITLE, *reason);
        return;
    }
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
            report = server_link().copy_charts(from, *path, options);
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
    if (failure) {
        app.dialogs.show_error(app.root, FAILED_TITLE, *failure);
        return;
    }
    app.set_status("Backed up " + std::to_string(report.charts) + " charts to " + *path + ".");
}

}  // namespace quorvel
