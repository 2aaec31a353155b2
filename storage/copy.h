#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/audit.h"

namespace quorvel {

// Whether FROM or TO names a server: a libpq URI, or key=value words.
inline bool is_connection_string(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0 ||
           where.find('=') != std::string::npos;
}

// A name in quotes on one line: control characters as \xNN.
std::string quoted(const std::string& name);

// The first line of an error message, without trailing blanks.
std::string first_line(const std::string& message);

struct CopyProgress {
    std::uint64_t rows_done = 0;
    std::uint64_t rows_total = 0;  // history rows of the charts being copied
    std::uint64_t bytes_done = 0;  // snapshot and label bytes written so far
};

struct CopyOptions {
    std::vector<std::string> charts;  // empty: every chart of FROM
    // Called after each history row written, and once at the start.
    std::function<void(const CopyProgress&)> progress;
    // Asked at the start, after each history row, after each exam and before
    // the commit; true
    // ends the copy with CopyCancelled and TO as it was.
    std::function<bool()> cancelled;
    // Given to a FROM server beside its connection string (say, typed by the
    // user at start-up and held in memory only); empty: none.
    std::string from_password;
    // Called with what the copy made for a new TO file while it is there to be
    // removed: the files under temporary names (the new file, its journal) and
    // the folders made for it, deepest first; called again with none once they
    // are gone or the file is in place. For a program that a signal ends
    // mid-copy, so that it can remove them before it goes.
    std::function<void(const std::vector<std::string>& files,
                       const std::vector<std::string>& folders)>
        leftovers;
    std::string to_password;  // the same for a TO server
};

struct CopyReport {
    std::size_t charts = 0;
    std::uint64_t history_rows = 0;
    // The charts' periodontal exams, and the changes they keep.
    std::size_t exams = 0;
    std::uint64_t exam_changes = 0;
    // Names TO holds already; when there are any, nothing was written.
    std::vector<std::string> clashes;
    // What TO, read back after the commit, holds unlike FROM.
    std::vector<std::string> differences;
    // FROM is a file of an earlier layout, read as it is; the copy has the current one.
    bool from_old_layout = false;
    // Charts whose history holds changes that a program knowing only the three
    // tables added, each with the first of them: copied as they are, without a
    // record, so that TO's check finds them too.
    std::vector<ChainCheck> unrecorded;
    // Charts whose history FROM holds altered or removed outside the program,
    // or, when their history holds, one of their exams (a change altered or
    // removed, a value unlike its changes), each with its first fault, in the
    // chooser's order: copied as they are,
    // their records too (those of removed changes included), so that TO's check
    // finds the same.
    std::vector<ChainCheck> broken;
    // FROM keeps no records of who saved its changes: the copy's history is
    // sealed as it is, as the program seals it when it first keeps them.
    bool from_unrecorded = false;
    bool ok() const { return clashes.empty() && differences.empty(); }
};

// A failure with a reason for the user on one line: a missing file, a file or
// server without the chart tables, a server that refuses, a chart FROM lacks.
class CopyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The copy was stopped by CopyOptions::cancelled; nothing was written.
class CopyCancelled : public CopyError {
  public:
    CopyCancelled() : CopyError("the copy was cancelled") {}
};

// Copies the charts with their markings and whole history from FROM to TO, and
// their periodontal exams with every change: all of it as of one moment of FROM
// (a file is not held for the copy's length, see storage/copy/file_source.h),
// written in one transaction of TO, then read back
// from TO and compared. A TO file that does not exist is made under a temporary
// name beside it and takes its name only once verified; a failure or a kill
// leaves TO as it was, and a failure no folder made for it. Failures of the
// stores themselves are thrown as they come (SQLite::Exception, pqxx exceptions).
// Two files are copied in-process (storage/copy/); a copy with a server at
// either end goes through server_link(), which loads the server store in a
// program that has not yet.
CopyReport copy_charts(const std::string& from, const std::string& to,
                       const CopyOptions& options = {});

}  // namespace quorvel
