#pragma once

#include <string>

class QDate;

namespace quorvel {

class QuorvelApp;

// The file name "Export PDF…" and "Back Up…" offer: "NAME YYYY-MM-DD.SUFFIX",
// NAME being the chart's name made safe for a file name on any system (no
// separators, reserved or control characters, direction overrides or leading
// dots; at most 120 bytes), "chart" when nothing is left of it.
std::string offered_file_name(const std::string& chart_name, const QDate& day,
                              const std::string& suffix);

// "File" > "Back Up…": every chart with its whole history, copied from the store
// FROM (a file, or a server's connection string) into the file the user names,
// and verified there. An existing file, which the file dialog has asked about,
// is replaced at once by the verified copy. A cancel or a failure leaves no new
// file and the existing one as it was.
void back_up_charts(QuorvelApp& app, const std::string& from);

}  // namespace quorvel
