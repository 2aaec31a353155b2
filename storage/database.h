#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/annotation.h"

namespace quorvel {

struct HistoryEntry {
    std::int64_t id = 0;
    std::string edited_at;
    std::optional<std::string> action_label;  // null in the table gives none
    std::string snapshot_json;
};

// Whether the schema upgrade passes over a failed ADD COLUMN: by the primary
// result code, so that extended codes count as their family.
bool is_ignored_upgrade_failure(const SQLite::Exception& e);

// The one connection to the chart database. Every SQLite failure is thrown as
// SQLite::Exception.
class Database {
  public:
    static constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

    // Opens (creating when missing) the file and sets up the schema.
    explicit Database(const std::string& path, int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);

    void _create_tables();

    std::int64_t get_or_create_session(const std::string& session_name);
    void save_annotations(std::int64_t session_id, const AnnotationMap& annotations);
    AnnotationMap load_annotations(std::int64_t session_id);
    std::vector<std::string> list_sessions();
    void add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                           const std::string& action_label);
    std::vector<HistoryEntry> get_history_entries(std::int64_t session_id);
    AnnotationMap load_history_snapshot(std::int64_t history_id);

    SQLite::Database conn;
};

}  // namespace quorvel
