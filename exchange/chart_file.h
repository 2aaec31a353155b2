#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "model/annotation.h"

namespace quorvel {

// The chart file as export writes it: 2-blank indentation, ASCII only (\u escapes
// in lower-case hex, surrogate pairs beyond U+FFFF), "\n" line ends, no final
// line break. Records read item_type, status, wobbly, filled, cavity, painful, note.
std::string chart_file_text(const std::string& chart_name, const AnnotationMap& annotations);

// Writes the text so that the file at `path` is either replaced whole or left as it
// was; only where replacing it would lose what a plain write keeps (a hard link, a
// pipe or device, its owner, a folder that takes no new file) is it written where
// it stands. Returns the system's error description on failure.
std::optional<std::string> write_chart_file(const std::filesystem::path& path,
                                            const std::string& text);

enum class ImportError {
    none,
    unreadable,      // cannot be opened, not a regular file, above 64 MiB, not UTF-8,
                     // not JSON, BOM, too deep, a kept note above 64 KiB
    not_object,      // top level is not an object
    no_annotations,  // "annotations" missing or not an object
};

struct ImportResult {
    ImportError error = ImportError::none;
    std::string description;    // the reader's or the file system's error, for unreadable
    AnnotationMap annotations;  // the cleaned records, when error is none
};

// Reads a chart file's bytes and cleans its markings: only known keys whose record
// has the matching item_type and a status of that type's list are kept. A kept
// record whose note is above 64 KiB of UTF-8 refuses the whole file.
ImportResult read_chart_text(const std::string& bytes,
                             const std::set<std::string>& valid_tooth_keys,
                             const std::set<std::string>& valid_space_keys);

// Refuses what is not a regular file and files above 64 MiB before reading them;
// otherwise reads the file whole, then read_chart_text.
ImportResult read_chart_file(const std::filesystem::path& path,
                             const std::set<std::string>& valid_tooth_keys,
                             const std::set<std::string>& valid_space_keys);

}  // namespace quorvel
