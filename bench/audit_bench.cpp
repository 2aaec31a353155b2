// Verifying the chain of a chart's 100,000 history rows (the "long" fixture),
// against SHA-256 alone over the same per-record bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "plain_sql.h"
#include "storage/database.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;

// The check may take up to one and a half times the floor: with a floor of 200 ms, 300 ms still
// meets the target.
constexpr double VERIFY_TARGET = 1.5;

// Eight bytes, the highest first, whatever the machine's byte order: 300 becomes six zero bytes,
// then 0x01 and 0x2C.
void append_length(std::string& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((n >> shift) & 0xFF);
    }
}

// The length in front keeps neighbouring fields apart: "ab" and "c" give other bytes than "a" and
// "bc".
void append_field(std::string& out, const unsigned char* text, int size) {
    append_length(out, static_cast<std::uint64_t>(size));
    out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// The floor: one EVP SHA-256 digest of each record's message, built (untimed)
// from the same rows, records and chart name as the check reads. Every digest
// is compared with the stored hash, so that the floor hashes the same bytes.
double hash_floor(sqlite3* handle, std::int64_t session_id, const std::string& chart) {
    // The order by id matters: each message starts with the hash of the row before it, so rows in
    // another order would not match their stored hashes.
    bench::PlainStatement rows(
        handle,
        "SELECT h.edited_at, h.action_label, h.snapshot_json, a.person, a.workstation, "
        "a.client_address, a.hash FROM chart_history h JOIN chart_history_audit a "
        "ON a.history_id = h.id WHERE h.session_id = ? ORDER BY h.id");
    rows.bind(1, session_id);
    // Fetched once, before the loop, so that looking up the algorithm is not part of the time.
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    sqlite3_stmt* stmt = rows.handle();
    // The first record has none before it; 32 zero bytes, the length of a digest, take the place
    // of that hash.
    std::string previous(32, '\0');
    std::string message;
    std::array<unsigned char, 32> digest{};
    double total = 0;
    while (rows.step()) {
        message.assign(previous);
        append_field(message, reinterpret_cast<const unsigned char*>(chart.data()),
                     static_cast<int>(chart.size()));
        // Columns 0 to 5 are hashed in the order of the SELECT; column 6 is the stored hash that
        // the result is compared with.
        for (int column = 0; column < 6; ++column) {
            // A null label is written as a length of all one bits with no bytes after it, which
            // sets it apart from an empty label, whose length is 0.
            if (column == 1 && sqlite3_column_type(stmt, 1) == SQLITE_NULL) {
                append_length(message, ~std::uint64_t{0});
                continue;
            }
            append_field(message, sqlite3_column_text(stmt, column),
                         sqlite3_column_bytes(stmt, column));
        }
        unsigned int size = 0;
        // Only the three digest calls lie between the clock readings; reading rows and building
        // messages are left out, and the sum over the rows is returned.
        const double start = bench::now_ms();
        EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), message.data(), message.size());
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
        total += bench::now_ms() - start;
        const std::string stored(static_cast<const char*>(sqlite3_column_blob(stmt, 6)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 6)));
        if (stored != std::string(reinterpret_cast<const char*>(digest.data()), size)) {
            throw std::runtime_error("the floor's message is not the recorded one");
        }
        previous = stored;
    }
    rows.reset();
    return total;
}

// Each iteration times one full check and one floor over the same session, and the medians of both
// are reported. The check's time includes its reading of the rows, while the floor's does not.
void BM_VerifyHistory(benchmark::State& state) {
    const auto data = bench::fixture_dir();
    if (!data) {
        // Without the fixture there is nothing to measure, so the benchmark is marked as skipped
        // and returns before its loop.
        state.SkipWithError("QUORVEL_BENCH_DATA is not set");
        return;
    }
    Database db((*data / "long" / "Quorvel" / "quorvel.db").string());
    // The same name must go to hash_floor below, since it is hashed into every record.
    const std::int64_t id = db.get_or_create_session("default_chart");
    std::size_t changes = 0;
    Samples samples;
    int turn = 0;
    for (auto _ : state) {
        double ms = 0;
        const auto verify = [&] {
            const ChainCheck check = db.verify_history(id);
            // A broken chain throws, so that no time is reported for a check that found a fault.
            if (check.fault) {
                throw std::runtime_error(describe_checks({check}));
            }
            changes = check.changes;
        };
        // In turns, so that neither side always runs on the other's warm cache.
        if (turn++ % 2 == 0) {
            samples.floor.push_back(hash_floor(db.sqlite().getHandle(), id, "default_chart"));
            ms = bench::time_ms(verify);
        } else {
            ms = bench::time_ms(verify);
            samples.floor.push_back(hash_floor(db.sqlite().getHandle(), id, "default_chart"));
        }
        samples.subject.push_back(ms);
        // Manual time is in seconds and covers the check alone, not the floor run beside it.
        state.SetIterationTime(ms / 1000);
    }
    state.counters["changes"] = static_cast<double>(changes);
    bench::report(state,
                  Row{"Verify history, 100,000 rows (one chart)", bench::median(samples.subject),
                      bench::median(samples.floor), "ms", Target::times_floor, VERIFY_TARGET});
}
// Of seven iterations, turns 0, 2, 4 and 6 run the floor first and the other three the check. A
// quick run has turn 0 only.
BENCHMARK(BM_VerifyHistory)->UseManualTime()->Iterations(bench::iterations(7));

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
