#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <string>

#include "storage/database.h"
#include "temp_dir.h"

namespace quorvel::test_support {

// A small chart database (512-byte pages) holding "default_chart" with one marked
// tooth and one history row, and other charts and history rows enough that the
// chart names' index and the history index span several pages.
inline void make_small_chart_file(const std::filesystem::path& path) {
    {
        Database db(path.string());
        const auto id = db.get_or_create_session("default_chart");
        AnnotationMap map;
        Annotation a;
        a.item_type = "tooth";
        a.status = "milk";
        map.put("upper_tooth_3", a);
        db.save_annotations(id, map);
        for (int n = 0; n < 12; ++n) {
            db.get_or_create_session("chart " + std::to_string(n) + " " + std::string(60, 'x'));
            db.add_history_entry(id, map, "entry " + std::to_string(n) + std::string(40, 'y'));
        }
    }
    SQLite::Database conn(path.string(), SQLite::OPEN_READWRITE);
    conn.exec("PRAGMA page_size = 512");
    conn.exec("VACUUM");
}

// Puts an empty but well-formed leaf page in place of the index's root: the pages
// below it are lost, which SQLite's quick check finds ("Page N is never used"),
// while a lookup through the index simply finds nothing.
inline void empty_index_root(const std::filesystem::path& path, const std::string& index) {
    int root = 0;
    int page_size = 0;
    {
        SQLite::Database conn(path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement select(conn, "SELECT rootpage FROM sqlite_master WHERE name = ?");
        select.bind(1, index);
        if (!select.executeStep()) {
            throw std::runtime_error("no index " + index);
        }
        root = select.getColumn(0).getInt();
        page_size = conn.execAndGet("PRAGMA page_size").getInt();
    }
    std::string bytes = read_bytes(path);
    std::string page(static_cast<std::size_t>(page_size), '\0');
    page[0] = 0x0a;  // leaf index page, no cells; its content area starts at the end
    page[5] = static_cast<char>((page_size >> 8) & 0xff);
    page[6] = static_cast<char>(page_size & 0xff);
    bytes.replace(static_cast<std::size_t>(root - 1) * page_size, page.size(), page);
    write_bytes(path, bytes);
}

}  // namespace quorvel::test_support
