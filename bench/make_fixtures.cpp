// Writes the benchmarks' databases, the same bytes of content on every run:
//   DIR/big/Quorvel/quorvel.db   20 full charts, 100,000 history rows of about
//                                10 kB snapshots, 5,000 per chart, interleaved
//   DIR/long/Quorvel/quorvel.db  one full chart with 100,000 history rows
// Every history row has its audit record, as the program writes them.
// With --small the row counts are a fiftieth of that, for quick runs.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_charts.h"
#include "model/change.h"
#include "model/items.h"
#include "storage/audit.h"
#include "storage/database.h"
#include "storage/snapshot.h"

namespace quorvel {
namespace {

// Two edits an hour from a fixed start.
std::string edited_at(int row) {
    const std::time_t t = 1609747200 + static_cast<std::time_t>(row) * 1800;  // 2021-01-04
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// What the program would have written for the visit's edit: an item added,
// changed or removed; now and then a row without a label.
std::optional<std::string> action_label(int variant, int visit) {
    if (visit % 97 == 0) {
        return std::nullopt;
    }
    const ItemRef& item = all_items()[static_cast<std::size_t>(visit) % all_items().size()];
    const AnnotationMap now = varied_chart(variant, visit);
    const AnnotationMap before = varied_chart(variant + 1, visit - 1);
    const Annotation* after = now.find(item_key(item));
    const Annotation* earlier = before.find(item_key(item));
    switch (visit % 3) {
        case 0:
            return describe_change(item_label(item), nullptr, after);
        case 1:
            return describe_change(item_label(item), earlier, after);
        default:
            return describe_change(item_label(item), earlier, nullptr);
    }
}

std::string chart_name(int chart) {
    if (chart == 0) {
        return "default_chart";
    }
    char name[32];
    std::snprintf(name, sizeof name, "chart %02d", chart + 1);
    return name;
}

// `rows` history rows dealt out in turn to `charts` charts.
void write_database(const std::filesystem::path& data_dir, int charts, int rows) {
    const std::filesystem::path dir = data_dir / "Quorvel";
    std::filesystem::create_directories(dir);
    Database db((dir / "quorvel.db").string());
    // Only for the writing here; neither setting is kept in the file.
    db.sqlite().exec("PRAGMA synchronous = OFF");
    db.sqlite().exec("PRAGMA journal_mode = MEMORY");

    std::vector<std::int64_t> ids;
    for (int chart = 0; chart < charts; ++chart) {
        ids.push_back(db.get_or_create_session(chart_name(chart)));
        db.save_annotations(ids.back(), varied_chart(chart, 0));
    }

    // Each row signed as the program signs it, on one chain per chart.
    struct ChainEnd {
        std::int64_t history_id = 0, seq = 0;
        std::string hash;
    };
    std::vector<ChainEnd> ends(ids.size());
    const AuditSigner signer{"reception", "desk-1", ""};
    SQLite::Transaction transaction(db.sqlite());
    {
        SQLite::Statement insert(db.sqlite(),
                                 "INSERT INTO chart_history (session_id, edited_at, action_label, "
                                 "snapshot_json) VALUES (?, ?, ?, ?)");
        SQLite::Statement record(db.sqlite(),
                                 "INSERT INTO chart_history_audit (history_id, session_id, seq, "
                                 "previous_id, person, workstation, client_address, recorded_at, "
                                 "hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (int row = 0; row < rows; ++row) {
            const int chart = row % charts;
            const int visit = row / charts + 1;
            const std::int64_t session_id = ids[static_cast<std::size_t>(chart)];
            const std::string at = edited_at(row);
            const std::optional<std::string> label = action_label(chart, visit);
            const std::string snapshot = snapshot_text(varied_chart(chart, visit));
            insert.bind(1, session_id);
            insert.bind(2, at);
            if (label) {
                insert.bind(3, *label);
            } else {
                insert.bind(3);
            }
            insert.bind(4, snapshot);
            insert.exec();
            insert.reset();

            ChainEnd& end = ends[static_cast<std::size_t>(chart)];
            const std::string hash = audit_hash(
                end.hash, chart_name(chart), at,
                label ? std::optional<std::string_view>(*label) : std::nullopt, snapshot, signer);
            const std::int64_t history_id = db.sqlite().getLastInsertRowid();
            record.bind(1, history_id);
            record.bind(2, session_id);
            record.bind(3, end.seq + 1);
            record.bind(4, end.history_id);
            record.bind(5, signer.person);
            record.bind(6, signer.workstation);
            record.bind(7, signer.client_address);
            record.bind(8, at);
            record.bind(9, hash.data(), static_cast<int>(hash.size()));
            record.exec();
            record.reset();
            end = ChainEnd{history_id, end.seq + 1, hash};
        }
    }
    transaction.commit();
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_fixtures DIR [--small]\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const bool small = argc > 2 && std::string(argv[2]) == "--small";
    const int rows = small ? 2000 : 100000;
    try {
        quorvel::write_database(dir / "big", 20, rows);
        quorvel::write_database(dir / "long", 1, rows);
    } catch (const std::exception& e) {
        std::cerr << "make_fixtures: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
