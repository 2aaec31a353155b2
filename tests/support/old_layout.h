#pragma once

namespace quorvel::test_support {

// A database of the earlier layout, before the four condition columns: one chart
// "old" (id 1) with one marked tooth.
inline constexpr const char* OLD_LAYOUT_SQL =
    "CREATE TABLE chart_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_name TEXT UNIQUE NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE chart_annotations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL, item_key TEXT NOT NULL, item_type TEXT NOT NULL, "
    "status TEXT NOT NULL, note TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE(session_id, item_key));"
    "INSERT INTO chart_sessions (session_name) VALUES ('old');"
    "INSERT INTO chart_annotations (session_id, item_key, item_type, status, note) "
    "VALUES (1, 'upper_tooth_3', 'tooth', 'milk', 'from before');";

}  // namespace quorvel::test_support
