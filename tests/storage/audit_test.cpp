/*
 * Checks the hashing, the chain check and its wording in memory, without a store. Fixed digests
 * pin the hash functions first, and the chain tests then build on them. There a small model of a
 * chart signs its rows as a store would, a case damages the rows or records, and the model feeds
 * what is left to ChainChecker, which must name the first fault or none. Rows have to be signed in
 * order and after they are in the model, because each record takes the hash of the newest one
 * before it. The last test turns finished checks into the sentences a user reads.
 */
#include "storage/audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Two lower-case digits a byte, the high half first. The loop variable is unsigned so that bytes
// from 0x80 up give valid indexes: 0xC0 becomes "c0".
std::string hex(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Digests computed outside this program, by Python's hashlib over the bytes the
// definition gives (and cross-checked with sha256sum): the server's PL/pgSQL
// form is checked against the same digests, so neither can drift.
TEST(AuditHash, KnownAnswers) {
    // Covers the start of a chain, a null label and a chart name with a character of two bytes in
    // UTF-8.
    const std::string first = audit_hash("", "Mrs \u00d6", "2024-05-06 07:08:09", std::nullopt,
                                         "{\"a\":1}", AuditSigner{"ann", "ws1", ""});
    EXPECT_EQ(hex(first), "c037bb2f79a1930f64d54a6ceb610fe91f65af594e7df46f155576b05ad75720");
    // Chained on the first, with an empty (not null) label and a client address.
    const std::string second =
        audit_hash(first, "Mrs \u00d6", "2024-05-06 07:08:10", std::string_view(""), "{}",
                   AuditSigner{"bob", "ws2", "10.0.0.7"});
    EXPECT_EQ(hex(second), "4866f207c9a70c497f83088f7928209a19b1291bd7d324e1945ccdadadee6c62");
    // Empty previous hash means 32 zero bytes.
    EXPECT_EQ(audit_hash(std::string(AUDIT_HASH_SIZE, '\0'), "Mrs \u00d6", "2024-05-06 07:08:09",
                         std::nullopt, "{\"a\":1}", AuditSigner{"ann", "ws1", ""}),
              first);
}

// The lengths keep field boundaries: moving bytes from one field to the next
// changes the digest.
TEST(AuditHash, FieldBoundariesCount) {
    const AuditSigner s{"ann", "ws1", ""};
    // Name and time join to "abc" on both sides, so only the lengths can tell them apart.
    EXPECT_NE(audit_hash("", "ab", "c", std::nullopt, "{}", s),
              audit_hash("", "a", "bc", std::nullopt, "{}", s));
    // A null label and an empty one add no text of their own, but must not give the same digest.
    EXPECT_NE(audit_hash("", "a", "t", std::nullopt, "{}", s),
              audit_hash("", "a", "t", std::string_view(""), "{}", s));
    // The same shift at the end of the fields: "ws" and "1" against "ws1" and nothing.
    EXPECT_NE(audit_hash("", "a", "t", std::nullopt, "{}", AuditSigner{"ann", "ws", "1"}),
              audit_hash("", "a", "t", std::nullopt, "{}", AuditSigner{"ann", "ws1", ""}));
}

// An exam change's digest, from the same outside computation as above.
TEST(ExamChangeHash, KnownAnswers) {
    // Fields not set here keep their defaults, and the digest covers those too, so a changed
    // default would show as a wrong digest.
    ExamChangeFields change;
    change.chart_name = "Mrs \u00d6";
    change.taken_at = "2024-05-06 07:08:09";
    change.examiner = "ann";
    change.seq = 1;
    change.field = "finished";
    change.new_value = "0";
    change.changed_at = "2024-05-06 07:08:09";
    const std::string first = exam_change_hash("", change, AuditSigner{"ann", "ws1", ""});
    EXPECT_EQ(hex(first), "d31374d76a12229d6d24b3de0991146e6a300202e3e78bdff6019b00e94eddc2");
    // Chained on the first: a site's margin from "-2" to an empty (not null) text,
    // on a finished exam, by another signer.
    change.seq = 2;
    // The same object goes on, so the chart name, the exam's time and the examiner carry over from
    // the first change.
    change.tooth = 16;
    change.field = "rec";
    change.part = 3;
    change.old_value = "-2";
    change.new_value = "";
    change.changed_at = "2024-05-06 07:09:00";
    change.to_finished = true;
    EXPECT_EQ(hex(exam_change_hash(first, change, AuditSigner{"bob", "ws2", "10.0.0.7"})),
              "910f1298f6be891f2ff6bc7bd20a6977f4010a6a4c4d36d27f76f74da5fc2f86");
    // Only this field differs from the digest above, so the test shows that null and empty are
    // kept apart for a value as well.
    change.new_value = std::nullopt;
    EXPECT_NE(hex(exam_change_hash(first, change, AuditSigner{"bob", "ws2", "10.0.0.7"})),
              "910f1298f6be891f2ff6bc7bd20a6977f4010a6a4c4d36d27f76f74da5fc2f86");
}

// The values depend on the machine, so the test can only ask that both names are there. A signer
// made locally has no client address.
TEST(LocalSigner, NamesTheLoginAndTheHost) {
    const AuditSigner s = local_signer();
    EXPECT_FALSE(s.person.empty());
    EXPECT_FALSE(s.workstation.empty());
    EXPECT_EQ(s.client_address, "");
}

// One history row as the checker sees it. An empty label and a missing one are different states,
// and the cases below use both.
struct Row {
    std::int64_t id;
    std::string edited_at;
    std::optional<std::string> label;
    std::string snapshot;
};

// A chart's rows and audit records as a store holds them.
struct Chart {
    // Kept in ascending order of id, since check() hands the rows over in this order.
    std::vector<Row> rows;
    std::map<std::int64_t, AuditRecord> records;  // by history id

    Row& row(std::int64_t id) {
        // The id must be present, as the result of the search is dereferenced directly. The
        // reference lasts only until a row is added or removed.
        return *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
    }
    void remove_row(std::int64_t id) {
        // Leaves the record in place. A case that wants the record gone as well erases it
        // separately.
        rows.erase(
            std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; }));
    }
    // A row of a program that knows only the chart's own tables.
    void add_unsigned(Row r) {
        // Goes in before the first row with a higher id, or at the end if there is none, which
        // keeps the order of ids.
        rows.insert(
            std::find_if(rows.begin(), rows.end(), [&](const Row& o) { return o.id > r.id; }), r);
    }
    // Signs the row as the store does: chained on the chart's newest record.
    void sign(std::int64_t id, const AuditSigner& signer) {
        const Row& r = row(id);
        // The newest record is the one with the highest seq, and unsigned rows are not looked at.
        // With rows 1 to 4 signed and 5 added outside, row 6 gets seq 5 and previous_id 4.
        const AuditRecord* last = nullptr;
        for (const auto& [_, rec] : records) {
            if (last == nullptr || rec.seq > last->seq) {
                last = &rec;
            }
        }
        AuditRecord rec;
        rec.history_id = id;
        rec.session_id = 7;
        // With no record yet, the chain starts at seq 1 with previous_id 0 and an empty previous
        // hash.
        rec.seq = last ? last->seq + 1 : 1;
        rec.previous_id = last ? last->history_id : 0;
        rec.signer = signer;
        rec.recorded_at = r.edited_at;
        // The chart name must match the one check() gives the checker, or every row would look
        // altered. The session id is not part of the digest.
        rec.hash = audit_hash(last ? last->hash : "", "Chart A", r.edited_at,
                              r.label ? std::optional<std::string_view>(*r.label) : std::nullopt,
                              r.snapshot, signer);
        records[id] = rec;
    }

    ChainCheck check() const {
        ChainChecker checker("Chart A");
        for (const auto& [id, rec] : records) {
            // An orphan is a record whose row is gone. The orphans are handed over before the rows
            // here; a test further down does it the other way round.
            if (std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; })) {
                checker.add_orphan(rec);
            }
        }
        for (const Row& r : rows) {
            const auto rec = records.find(r.id);
            // A null record tells the checker that the row was never signed.
            checker.add_row(r.id, r.edited_at,
                            r.label ? std::optional<std::string_view>(*r.label) : std::nullopt,
                            r.snapshot, rec == records.end() ? nullptr : &rec->second);
        }
        return checker.finish();
    }
};

const AuditSigner ANN{"ann", "ws1", ""};
// Has a client address where the other signer has none, so the chain mixes local and remote
// signers.
const AuditSigner BOB{"bob", "ws2", "192.168.1.20"};

// Four rows, each signed when written: by ann, bob, ann, bob.
Chart signed_chart() {
    Chart c;
    c.rows = {{1, "2024-01-01 10:00:00", std::string("Marked 11"), "{\"11\":{}}"},
              {2, "2024-01-01 10:00:05", std::nullopt, "{\"11\":{},\"12\":{}}"},
              {3, "2024-01-01 10:00:09", std::string("Marked 13"), "{\"13\":{}}"},
              {4, "2024-01-02 08:30:00", std::string("Restored from history"), "{}"}};
    for (std::int64_t id = 1; id <= 4; ++id) {
        // Odd ids are signed by ann and even ones by bob, in ascending order so that each record
        // chains on the one before.
        c.sign(id, id % 2 ? ANN : BOB);
    }
    return c;
}

struct ChainCase {
    const char* name;
    // Applied to a fresh signed chart, so the cases do not affect each other.
    std::function<void(Chart&)> change;
    std::optional<ChainFault::Kind> kind;  // none: intact
    std::int64_t at = 0;                   // the row the fault names
};

// Altered names the damaged row itself, Removed the next row left or 0 if there is none, and Added
// the unsigned row.
const ChainCase CHAIN_CASES[] = {
    {"intact", [](Chart&) {}, std::nullopt},
    {"changed label", [](Chart& c) { c.row(3).label = "Marked 14"; }, ChainFault::Kind::Altered, 3},
    {"null label made empty", [](Chart& c) { c.row(2).label = ""; }, ChainFault::Kind::Altered, 2},
    {"changed snapshot", [](Chart& c) { c.row(2).snapshot = "{\"11\":{}}"; },
     ChainFault::Kind::Altered, 2},
    {"changed time", [](Chart& c) { c.row(1).edited_at = "2024-01-01 09:59:59"; },
     ChainFault::Kind::Altered, 1},
    {"changed person", [](Chart& c) { c.records[2].signer.person = "ann"; },
     ChainFault::Kind::Altered, 2},
    {"changed workstation", [](Chart& c) { c.records[4].signer.workstation = "ws9"; },
     ChainFault::Kind::Altered, 4},
    {"truncated hash", [](Chart& c) { c.records[1].hash.resize(16); }, ChainFault::Kind::Altered,
     1},
    {"removed middle row", [](Chart& c) { c.remove_row(2); }, ChainFault::Kind::Removed, 3},
    {"removed first row", [](Chart& c) { c.remove_row(1); }, ChainFault::Kind::Removed, 2},
    {"removed middle row with its record",
     [](Chart& c) {
         // No orphan is left to give the removal away. It shows only because row 4's record still
         // names 3 as its predecessor while the last row seen is 2.
         c.remove_row(3);
         c.records.erase(3);
     },
     ChainFault::Kind::Removed, 4},
    {"removed last row", [](Chart& c) { c.remove_row(4); }, ChainFault::Kind::Removed, 0},
    {"removed two last rows",
     [](Chart& c) {
         c.remove_row(3);
         c.remove_row(4);
     },
     ChainFault::Kind::Removed, 0},
    {"two rows swapped",
     [](Chart& c) {
         std::swap(c.row(2), c.row(3));
         // The first swap moved the ids along with the rows. Swapping them back leaves the ids in
         // order, with only the contents exchanged.
         std::swap(c.row(2).id, c.row(3).id);
     },
     ChainFault::Kind::Altered, 2},
    {"two rows swapped with their records",
     [](Chart& c) {
         std::swap(c.row(2).edited_at, c.row(3).edited_at);
         std::swap(c.row(2).label, c.row(3).label);
         std::swap(c.row(2).snapshot, c.row(3).snapshot);
         // Now each content sits beside the record made for it, so a check of single rows would
         // pass. The chain still breaks at 2: the hash there was computed on the old row 2's hash
         // but now follows row 1.
         std::swap(c.records[2], c.records[3]);
         std::swap(c.records[2].history_id, c.records[3].history_id);
     },
     ChainFault::Kind::Altered, 2},
    {"row added at the end by a program knowing only the chart tables",
     [](Chart& c) {
         c.add_unsigned({5, "2024-01-03 12:00:00", std::nullopt, "{}"});
     },
     ChainFault::Kind::Added, 5},
    {"row added outside, then one signed after it",
     [](Chart& c) {
         c.add_unsigned({5, "2024-01-03 12:00:00", std::string("Imported"), "{}"});
         // Pushed at the end with the highest id, so the rows stay in order; it must be in the
         // list before it can be signed.
         c.rows.push_back({6, "2024-01-03 12:01:00", std::string("Marked 21"), "{\"21\":{}}"});
         c.sign(6, ANN);
     },
     ChainFault::Kind::Added, 5},
    {"signed after a row added outside that was then removed",
     [](Chart& c) {
         c.add_unsigned({5, "2024-01-03 12:00:00", std::nullopt, "{}"});
         c.rows.push_back({6, "2024-01-03 12:01:00", std::string("Marked 21"), "{\"21\":{}}"});
         c.sign(6, ANN);
         // The chart holds again, since row 6 was chained on row 4 and never mentioned row 5.
         c.remove_row(5);
     },
     std::nullopt},
    {"removal hidden behind an earlier alteration",
     [](Chart& c) {
         // There are two faults, at row 1 and at the gap before row 4. Only the earlier one is
         // reported.
         c.row(1).label = "Marked 18";
         c.remove_row(3);
     },
     ChainFault::Kind::Altered, 1},
};

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, FindsTheFirstFault) {
    const ChainCase& k = GetParam();
    Chart chart = signed_chart();
    k.change(chart);
    const ChainCheck check = chart.check();
    EXPECT_EQ(check.chart_name, "Chart A");
    // Unsigned rows count and orphaned records do not: 5 with one row added outside, 2 with the
    // last two removed.
    EXPECT_EQ(check.changes, chart.rows.size());
    ASSERT_EQ(check.fault.has_value(), k.kind.has_value());
    if (k.kind) {
        EXPECT_EQ(check.fault->kind, *k.kind);
        EXPECT_EQ(check.fault->history_id, k.at);
        if (k.at != 0) {
            // The fault shows the row as it is now, with its changed time or label, and not what
            // was signed.
            EXPECT_EQ(check.fault->edited_at, chart.row(k.at).edited_at);
            EXPECT_EQ(check.fault->action_label, chart.row(k.at).label);
        } else {
            EXPECT_EQ(check.fault->edited_at, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Chain, ::testing::ValuesIn(CHAIN_CASES),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "changed label" becomes changed_label. The names must
                             // still differ from each other after that.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// Rows that were there when the records were first made are sealed with an
// empty signer, and chain on like any other.
TEST(Chain, SealedRowsChainOn) {
    Chart chart = signed_chart();
    // Drops the signed records and keeps the rows, like a store from before there were records.
    chart.records.clear();
    for (std::int64_t id = 1; id <= 3; ++id) {
        chart.sign(id, AuditSigner{});
    }
    // The first signed change takes the hash of the last sealed row, so there is no seam between
    // the two kinds.
    chart.sign(4, BOB);
    EXPECT_FALSE(chart.check().fault);
    chart.row(2).snapshot = "{}";
    ASSERT_TRUE(chart.check().fault);
    EXPECT_EQ(chart.check().fault->kind, ChainFault::Kind::Altered);
}

TEST(Chain, RemovalIsPlacedWhenTheRecordComesAfterTheRows) {
    Chart chart = signed_chart();
    ChainChecker checker("Chart A");
    // Row 4 is held back as if it had been deleted, and its record comes only after the other
    // rows.
    for (const Row& r : chart.rows) {
        if (r.id != 4) {
            checker.add_row(r.id, r.edited_at, r.label, r.snapshot, &chart.records[r.id]);
        }
    }
    checker.add_orphan(chart.records[4]);
    const ChainCheck check = checker.finish();
    ASSERT_TRUE(check.fault);
    EXPECT_EQ(check.fault->kind, ChainFault::Kind::Removed);
    // No row follows the missing one, so the result must be the same as when the orphan comes
    // first.
    EXPECT_EQ(check.fault->history_id, 0);
}

TEST(Chain, EmptyHistoryIsIntact) {
    // finish() may be called with no row or record added.
    const ChainCheck check = ChainChecker("Empty").finish();
    EXPECT_EQ(check.changes, 0u);
    EXPECT_FALSE(check.fault);
}

ChainCheck faulty(const char* chart, ChainFault::Kind kind, std::int64_t id,
                  std::optional<std::string> label) {
    // With id 0 the time is left empty, as in a real fault for a removed last change. The 3
    // changes are arbitrary, since the text about a fault does not mention them.
    return ChainCheck{chart, 3, ChainFault{kind, id, id ? "2024-01-01 10:00:05" : "", label}};
}

struct DescribeCase {
    std::vector<ChainCheck> checks;
    const char* text;
};

TEST(DescribeChecks, Texts) {
    using K = ChainFault::Kind;
    // The counts are summed over the charts, 2 and 1 giving 3, and only exactly 1 takes the
    // singular, so 0 is written "0 changes". With a fault, the label follows in brackets if there
    // is one, and a removal at the end has a wording of its own without a time.
    const DescribeCase cases[] = {
        {{{"a", 1, std::nullopt}}, "The history of 1 chart is intact (1 change)."},
        {{{"a", 0, std::nullopt}}, "The history of 1 chart is intact (0 changes)."},
        {{{"a", 2, std::nullopt}, {"b", 1, std::nullopt}},
         "The history of 2 charts is intact (3 changes)."},
        {{}, "The history of 0 charts is intact (0 changes)."},
        {{faulty("Mr \u00c5", K::Altered, 2, "Marked 11")},
         "The history of the chart \u201cMr \u00c5\u201d was altered outside the program: the "
         "change saved at 2024-01-01 10:00:05 (Marked 11) is not the one recorded."},
        {{faulty("a", K::Altered, 2, std::nullopt)},
         "The history of the chart \u201ca\u201d was altered outside the program: the change "
         "saved at 2024-01-01 10:00:05 is not the one recorded."},
        {{faulty("a", K::Removed, 2, "Restored from history")},
         "The history of the chart \u201ca\u201d was altered outside the program: a change "
         "saved before 2024-01-01 10:00:05 (Restored from history) was removed."},
        {{faulty("a", K::Removed, 0, std::nullopt)},
         "The history of the chart \u201ca\u201d was altered outside the program: its last "
         "recorded change was removed."},
        {{faulty("a", K::Added, 2, "Imported")},
         "The history of the chart \u201ca\u201d was altered outside the program: the change "
         "saved at 2024-01-01 10:00:05 (Imported) was added outside the program."},
        // The first faulty chart in the given order, whatever follows.
        {{{"a", 2, std::nullopt}, faulty("b", K::Added, 2, ""), faulty("c", K::Altered, 2, "x")},
         "The history of the chart \u201cb\u201d was altered outside the program: the change "
         "saved at 2024-01-01 10:00:05 was added outside the program."},
    };
    for (const DescribeCase& c : cases) {
        EXPECT_EQ(describe_checks(c.checks), c.text);
    }
}

}  // namespace
}  // namespace quorvel
