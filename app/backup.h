#pragma once

#include <string>

class QDate;

namespace quorvel {

class QuorvelApp;

// The name "Back Up…" offers: quorvel-backup-YYYY-MM-DD.db.
std::string default_backup_name(const QDate& day);

// "File" > "Back Up…": every chart with its whole history, copied from the store
// FROM (a file, or a server's connection string) into a new file the user
// names, and verified there. A cancel or a failure leaves no file.
void back_up_charts(QuorvelApp& app, const std::string& from);

}  // namespace quorvel
