/*
 * Computes the chained SHA-256 hashes of chart history rows and exam changes, checks stored data
 * against them and words the result. Each hash takes in the one before it, so rows and changes
 * must be given in chain order. ChainChecker hashes rows in batches on other threads but collects
 * the results in row order and keeps the first fault; finish() drains what is left and settles the
 * kind of fault. check_exam instead replays an exam's changes and compares the outcome with its
 * stored values. add_exam_fault puts its finding into the same ChainCheck that describe_checks
 * turns into text.
 */
#include "storage/audit.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <pwd.h>
#include <unistd.h>

#include "model/perio.h"

// Two steps are needed: the outer macro expands its argument before the inner one quotes it. With
// # alone, the library name would end in the macro's name instead of the version number.
#define QUORVEL_STRINGIFY_(x) #x
#define QUORVEL_STRINGIFY(x) QUORVEL_STRINGIFY_(x)

namespace quorvel {

namespace {

// libcrypto is loaded the first time a hash is made: a program that only shows a
// chart never maps it (the loader alone touches about 1.5 MiB of its pages).
struct Crypto {
    // decltype only reads the types from the OpenSSL headers and calls nothing, so the program
    // needs no link-time reference to libcrypto for these functions.
    decltype(&EVP_MD_fetch) md_fetch;
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
    EVP_MD* md;
};

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr) {
        throw std::runtime_error(std::string("SHA-256 is not available from OpenSSL: ") + name +
                                 " is missing");
    }
}

Crypto load_crypto() {
    // Never unloaded: thread-local digests use it until their threads end.
    void* library =
        ::dlopen("libcrypto.so." QUORVEL_STRINGIFY(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        throw std::runtime_error(std::string("SHA-256 is not available: ") + ::dlerror());
    }
    Crypto c{};
    resolve(library, "EVP_MD_fetch", c.md_fetch);
    resolve(library, "EVP_MD_CTX_new", c.ctx_new);
    resolve(library, "EVP_MD_CTX_free", c.ctx_free);
    resolve(library, "EVP_DigestInit_ex", c.init);
    resolve(library, "EVP_DigestUpdate", c.update);
    resolve(library, "EVP_DigestFinal_ex", c.final);
    // Fetched once and kept to the end: an implicit fetch at every digest costs a
    // look-up each time.
    c.md = c.md_fetch(nullptr, "SHA256", nullptr);
    if (c.md == nullptr) {
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
    }
    return c;
}

const Crypto& crypto() {
    // Initialised once even when several hashing threads arrive together. If loading throws, the
    // static stays uninitialised and the next call tries again.
    static const Crypto loaded = load_crypto();
    return loaded;
}

struct Digest {
    // Must stay declared before ctx, whose initialiser takes both the allocator and the deleter
    // from it.
    const Crypto& c = crypto();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{c.ctx_new(), c.ctx_free};

    void init() {
        // Starts the context afresh, so one Digest serves many hashes in turn, and a hash
        // abandoned by an exception leaves nothing behind in the next one.
        if (c.init(ctx.get(), c.md, nullptr) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }
    void update(const void* data, std::size_t size) {
        if (size > 0 && c.update(ctx.get(), data, size) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }
    void length(std::uint64_t n) {
        std::array<unsigned char, 8> bytes{};
        // Most significant byte first, whatever the machine's byte order: 258 is hashed as six
        // zero bytes, then 01 02.
        for (int i = 7; i >= 0; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
            n >>= 8;
        }
        update(bytes.data(), bytes.size());
    }
    // The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
    // otherwise feed the same bytes to the hash.
    void field(std::string_view text) {
        length(text.size());
        update(text.data(), text.size());
    }
    // A null field is its own length and no bytes.
    void maybe_field(std::optional<std::string_view> text);
    // The record before, or 32 zero bytes for the first.
    void chain_on(std::string_view previous_hash) {
        if (previous_hash.empty()) {
            const std::array<char, AUDIT_HASH_SIZE> zeros{};
            update(zeros.data(), zeros.size());
        } else {
            update(previous_hash.data(), previous_hash.size());
        }
    }
    void signed_by(const AuditSigner& signer) {
        field(signer.person);
        field(signer.workstation);
        field(signer.client_address);
    }
    std::string finish() {
        std::string out(AUDIT_HASH_SIZE, '\0');
        unsigned int size = 0;
        if (c.final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
            size != AUDIT_HASH_SIZE) {
            throw std::runtime_error("SHA-256 failed");
        }
        return out;
    }
};

Digest& thread_digest() {
    thread_local Digest digest;
    // The constructor does not check the allocation, so a null context is caught here, before a
    // caller can hash with it.
    if (!digest.ctx) {
        throw std::bad_alloc();
    }
    return digest;
}

// No text in memory can have this length, so a null field hashes differently from an empty one,
// whose length is 0.
constexpr std::uint64_t NULL_LENGTH = 0xFFFFFFFFFFFFFFFFULL;

void Digest::maybe_field(std::optional<std::string_view> text) {
    if (text) {
        field(*text);
    } else {
        length(NULL_LENGTH);
    }
}

}  // namespace

AuditSigner local_signer() {
    AuditSigner signer;
    // The effective user's name from the user database comes first; USER is read only when that
    // gives none. With neither, person keeps its default.
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        signer.person = pw->pw_name;
    } else if (const char* user = std::getenv("USER"); user != nullptr) {
        signer.person = user;
    }
    // One byte less than the array is offered to gethostname, so the last byte stays zero and ends
    // the text even if a long name is cut without a terminator.
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0) {
        signer.workstation = host.data();
    }
    return signer;
}

std::string audit_hash(std::string_view previous_hash, std::string_view chart_name,
                       std::string_view edited_at, std::optional<std::string_view> action_label,
                       std::string_view snapshot_json, const AuditSigner& signer) {
    // The order and form of these fields are part of every stored hash: changing either would make
    // existing records fail chain_link_holds.
    Digest& d = thread_digest();
    d.init();
    d.chain_on(previous_hash);
    d.field(chart_name);
    d.field(edited_at);
    d.maybe_field(action_label);
    d.field(snapshot_json);
    d.signed_by(signer);
    return d.finish();
}

std::string exam_change_hash(std::string_view previous_hash, const ExamChangeFields& change,
                             const AuditSigner& signer) {
    Digest& d = thread_digest();
    d.init();
    // The chart, the time and the examiner go into every change's hash, so a change moved to
    // another exam no longer matches. Numbers are hashed as decimal text.
    d.chain_on(previous_hash);
    d.field(change.chart_name);
    d.field(change.taken_at);
    d.field(change.examiner);
    d.field(std::to_string(change.seq));
    d.field(std::to_string(change.tooth));
    d.field(change.field);
    d.field(std::to_string(change.part));
    d.maybe_field(change.old_value);
    d.maybe_field(change.new_value);
    d.field(change.changed_at);
    d.field(change.to_finished ? "1" : "0");
    d.signed_by(signer);
    return d.finish();
}

namespace {

// Copies the views into strings, because the fault is kept after the row it describes has gone.
ChainFault fault_at(ChainFault::Kind kind, std::int64_t history_id, std::string_view edited_at,
                    std::optional<std::string_view> action_label) {
    return ChainFault{kind, history_id, std::string(edited_at),
                      action_label ? std::optional<std::string>(*action_label) : std::nullopt};
}

}  // namespace

namespace {

// Large enough that a batch's hashing outweighs handing it to a thread; few
// enough in flight that the rows held stay a few tens of megabytes.
constexpr std::size_t BATCH_BYTES = 8 << 20;
constexpr std::size_t BATCH_ROWS = 4096;

std::size_t threads_for_hashing() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() may give 0 when the number is unknown; the lower bound then still
    // allows one batch in flight.
    return std::clamp<std::size_t>(n, 1, 4);
}

// Whether a row comes after the removed record in the chain: by the chain's
// own order where the row has a record, else by id.
bool follows(const AuditRecord& removed, std::int64_t history_id, const AuditRecord* record) {
    return record != nullptr ? record->seq > removed.seq : history_id > removed.history_id;
}

}  // namespace

ChainChecker::ChainChecker(std::string chart_name) {
    check_.chart_name = std::move(chart_name);
}

void ChainChecker::add_row(std::int64_t history_id, std::string_view edited_at,
                           std::optional<std::string_view> action_label,
                           std::string_view snapshot_json, const AuditRecord* record) {
    ++check_.changes;
    // Remembers the first row found after the oldest orphan. Only orphans added before this row
    // are seen, so they must be given ahead of the rows they are to be placed among.
    if (!after_orphan_ && !orphans_.empty() && follows(orphans_.front(), history_id, record)) {
        after_orphan_ = fault_at(ChainFault::Kind::Removed, history_id, edited_at, action_label);
    }
    // The fault is set when results are taken, not here, so rows after a bad one may still be
    // queued for a while; take() treats those the same way.
    if (fault_) {
        // Past the first fault only the records' places still count.
        if (maybe_removed_ && record != nullptr) {
            later_seqs_.push_back(record->seq);
        }
        return;
    }
    Pending row{history_id,
                std::string(edited_at),
                action_label ? std::optional<std::string>(*action_label) : std::nullopt,
                {},
                {},
                {}};
    // A row without a record has nothing to compare with, so its snapshot is left out and take()
    // reports it as added.
    if (record != nullptr) {
        row.snapshot_json = snapshot_json;
        row.record = *record;
        // The link is checked against the stored hash of the row before, not a recomputed one.
        // That makes every row independent of the others' results, so batches can be hashed in
        // parallel.
        row.previous_hash = stored_hash_;
        stored_hash_ = record->hash;
    }
    batch_bytes_ += row.snapshot_json.size() + row.edited_at.size() + 64;
    batch_.push_back(std::move(row));
    if (batch_bytes_ >= BATCH_BYTES || batch_.size() >= BATCH_ROWS) {
        dispatch();
    }
}

void ChainChecker::dispatch() {
    if (batch_.empty()) {
        return;
    }
    // Waits for the oldest batch first, which keeps results in row order and bounds memory: with
    // four batches in flight and one filling, about 5 x 8 MiB of rows are held.
    while (hashing_.size() >= threads_for_hashing()) {
        take(hashing_.front().get());
        hashing_.pop_front();
    }
    // The worker owns its rows and a copy of the chart name, so the checker can go on filling the
    // next batch. An exception thrown while hashing comes out of get() in the checker's thread.
    hashing_.push_back(std::async(
        std::launch::async, [rows = std::move(batch_), chart = check_.chart_name]() mutable {
            std::vector<Hashed> out;
            out.reserve(rows.size());
            for (Pending& row : rows) {
                bool holds = false;
                std::optional<std::int64_t> seq;
                if (row.record) {
                    seq = row.record->seq;
                    holds = chain_link_holds(
                        row.previous_hash, chart, row.edited_at,
                        row.action_label ? std::optional<std::string_view>(*row.action_label)
                                         : std::nullopt,
                        row.snapshot_json, *row.record);
                }
                out.push_back(Hashed{row.history_id, std::move(row.edited_at),
                                     std::move(row.action_label), seq, holds});
            }
            return out;
        }));
    // A moved-from vector is valid but its content is unspecified; clear() makes it empty for the
    // next batch.
    batch_.clear();
    batch_bytes_ = 0;
}

void ChainChecker::take(std::vector<Hashed> rows) {
    for (Hashed& row : rows) {
        if (fault_) {
            // After a possible removal the sequence numbers of later rows are kept, because
            // finish() needs them to tell a removed record from one that is merely out of place.
            if (maybe_removed_ && row.seq) {
                later_seqs_.push_back(*row.seq);
            }
            continue;
        }
        if (!row.seq) {
            fault_ = ChainFault{ChainFault::Kind::Added, row.history_id, std::move(row.edited_at),
                                std::move(row.action_label)};
        } else if (row.holds) {
            previous_seq_ = *row.seq;
        } else {
            // Records skipped between the last one that held and this one point
            // at a removal, unless they turn up further on.
            maybe_removed_ = *row.seq > previous_seq_ + 1;
            fault_seq_ = *row.seq;
            fault_ =
                ChainFault{maybe_removed_ ? ChainFault::Kind::Removed : ChainFault::Kind::Altered,
                           row.history_id, std::move(row.edited_at), std::move(row.action_label)};
        }
    }
}

void ChainChecker::add_checked_row(std::int64_t history_id, std::string_view edited_at,
                                   std::optional<std::string_view> action_label,
                                   const AuditRecord* record, bool holds) {
    ++check_.changes;
    if (!after_orphan_ && !orphans_.empty() && follows(orphans_.front(), history_id, record)) {
        after_orphan_ = fault_at(ChainFault::Kind::Removed, history_id, edited_at, action_label);
    }
    // Rows queued earlier must be judged before this one, or a later fault could be kept as the
    // first. This sends off the partial batch and waits for everything in flight.
    dispatch();
    while (!hashing_.empty()) {
        take(hashing_.front().get());
        hashing_.pop_front();
    }
    std::vector<Hashed> row;
    row.push_back(Hashed{history_id, std::string(edited_at),
                         action_label ? std::optional<std::string>(*action_label) : std::nullopt,
                         record ? std::optional<std::int64_t>(record->seq) : std::nullopt, holds});
    take(std::move(row));
    // Keeps the chain going, so that a row given to add_row next is checked against this row's
    // hash.
    if (record != nullptr) {
        stored_hash_ = record->hash;
    }
}

bool chain_link_holds(std::string_view previous_hash, std::string_view chart_name,
                      std::string_view edited_at, std::optional<std::string_view> action_label,
                      std::string_view snapshot_json, const AuditRecord& record) {
    return record.hash == audit_hash(previous_hash, chart_name, edited_at, action_label,
                                     snapshot_json, record.signer);
}

void ChainChecker::add_orphan(const AuditRecord& record) {
    // The oldest first: it is the one placed among the rows.
    const auto at =
        std::upper_bound(orphans_.begin(), orphans_.end(), record,
                         [](const AuditRecord& a, const AuditRecord& b) { return a.seq < b.seq; });
    // The new record is now the oldest, so the row remembered for the former oldest no longer
    // applies and has to be found again among the rows still to come.
    if (at == orphans_.begin()) {
        after_orphan_.reset();
    }
    orphans_.insert(at, record);
}

ChainCheck ChainChecker::finish() {
    dispatch();
    while (!hashing_.empty()) {
        take(hashing_.front().get());
        hashing_.pop_front();
    }
    ChainCheck check = check_;
    if (fault_) {
        // A number from the gap that turned up on a later row was not removed. With 4 held and the
        // fault at 7, finding 5 or 6 further on changes the verdict to Altered.
        if (maybe_removed_ &&
            std::any_of(later_seqs_.begin(), later_seqs_.end(), [&](std::int64_t seq) {
                return seq > previous_seq_ && seq < fault_seq_;
            })) {
            fault_->kind = ChainFault::Kind::Altered;
        }
        check.fault = fault_;
    } else if (!orphans_.empty()) {
        check.fault = after_orphan_ && orphans_.front().seq <= previous_seq_
                          ? after_orphan_
                          : ChainFault{ChainFault::Kind::Removed, 0, {}, std::nullopt};
    }
    return check;
}

namespace {

std::string exam_key_text(int tooth, std::string_view field, int part) {
    // key_text is used only for a known field code whose whole key is valid, so damaged stored
    // data can still be named in a message.
    if (const std::optional<perio::Field> f = perio::field_from_code(field)) {
        const perio::ValueKey key{tooth, *f, part};
        if (perio::is_valid_key(key)) {
            return perio::key_text(key);
        }
    }
    // A key no exam has, as stored.
    return std::to_string(tooth) + " " + std::string(field) + " " + std::to_string(part);
}

}  // namespace

std::optional<ExamFault> check_exam(std::string_view chart_name, std::string_view taken_at,
                                    std::string_view examiner,
                                    const std::vector<StoredExamChange>& changes,
                                    std::vector<StoredExamValue> values) {
    using Key = std::tuple<int, std::string, int>;
    // The values the exam should have, built from the changes alone. The map's key order is also
    // the order of the comparison at the end.
    std::map<Key, std::string> replay;
    std::string previous;
    std::int64_t expected = 1;
    for (const StoredExamChange& c : changes) {
        const auto fault = [&](ExamFault::Kind kind) {
            return ExamFault{kind, std::string(taken_at), c.seq,
                             exam_key_text(c.tooth, c.field, c.part)};
        };
        // Numbers must run 1, 2, 3 and so on. After 1 and 2, a 4 means that a change before it is
        // gone; a number that repeats or goes back counts as altered.
        if (c.seq != expected) {
            return fault(c.seq > expected ? ExamFault::Kind::ChangeRemoved
                                          : ExamFault::Kind::ChangeAltered);
        }
        ExamChangeFields fields;
        fields.chart_name = chart_name;
        fields.taken_at = taken_at;
        fields.examiner = examiner;
        fields.seq = c.seq;
        fields.tooth = c.tooth;
        fields.field = c.field;
        fields.part = c.part;
        if (c.old_value) {
            fields.old_value = *c.old_value;
        }
        if (c.new_value) {
            fields.new_value = *c.new_value;
        }
        fields.changed_at = c.changed_at;
        fields.to_finished = c.to_finished;
        // Checked before the change is applied, so the replay is built only from changes whose
        // hashes match. For the first change previous is empty, which chain_on treats as the start
        // of a chain.
        if (exam_change_hash(previous, fields, c.signer) != c.hash) {
            return fault(ExamFault::Kind::ChangeAltered);
        }
        previous = c.hash;
        ++expected;
        Key key{c.tooth, c.field, c.part};
        // A change without a new value clears the entry, so a cleared value must have no stored
        // row either.
        if (c.new_value) {
            replay[key] = *c.new_value;
        } else {
            replay.erase(key);
        }
    }
    // The rows in key order, as the replay is, so that the first differing key is
    // the one named.
    std::sort(values.begin(), values.end(), [](const StoredExamValue& a, const StoredExamValue& b) {
        return std::tie(a.tooth, a.field, a.part) < std::tie(b.tooth, b.field, b.part);
    });
    auto row = values.begin();
    auto want = replay.begin();
    // Walks both sorted sequences side by side and stops at the first difference: a stored row the
    // replay lacks, a replayed value with no row, or one key with two values. A duplicate row is
    // caught as well, since the replay has already moved past its key.
    while (row != values.end() || want != replay.end()) {
        const bool row_first =
            want == replay.end() ||
            (row != values.end() && std::tie(row->tooth, row->field, row->part) < want->first);
        const bool same_key = !row_first && row != values.end() &&
                              std::tie(row->tooth, row->field, row->part) == want->first;
        if (same_key && row->value == want->second) {
            ++row;
            ++want;
            continue;
        }
        const Key at = row_first || same_key ? Key{row->tooth, row->field, row->part} : want->first;
        // The number 0 means that no single change is to blame; the text for this kind names only
        // the value.
        return ExamFault{ExamFault::Kind::ValueAltered, std::string(taken_at), 0,
                         exam_key_text(std::get<0>(at), std::get<1>(at), std::get<2>(at))};
    }
    return std::nullopt;
}

void add_exam_fault(ChainCheck& check, std::optional<ExamFault> fault) {
    // The first fault found for a chart is kept, so a history fault already there is not replaced
    // by an exam's.
    if (check.fault || !fault) {
        return;
    }
    // The time is copied out before the exam fault is moved into the chain fault on the next
    // statement.
    ChainFault chain{fault->kind == ExamFault::Kind::ChangeRemoved ? ChainFault::Kind::Removed
                                                                   : ChainFault::Kind::Altered,
                     0, fault->taken_at, std::nullopt};
    chain.exam = std::move(fault);
    check.fault = std::move(chain);
}

namespace {

std::string exam_fault_text(const std::string& chart_name, const ExamFault& f) {
    std::string text = "The periodontal exam of " + f.taken_at + " of the chart \u201c" +
                       chart_name + "\u201d was altered outside the program: ";
    switch (f.kind) {
        case ExamFault::Kind::ChangeAltered:
            return text + "its change " + std::to_string(f.seq) + " (" + f.key_text +
                   ") is not the one recorded.";
        case ExamFault::Kind::ChangeRemoved:
            return text + "a change before its change " + std::to_string(f.seq) + " (" +
                   f.key_text + ") was removed.";
        case ExamFault::Kind::ValueAltered:
            return text + "its value " + f.key_text + " is not the one its changes give.";
    }
    return text;
}

std::string count(std::size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

std::string change_line(const ChainFault& fault) {
    std::string line = fault.edited_at;
    // The label as the history window lists it; an empty one is listed like none.
    if (fault.action_label && !fault.action_label->empty()) {
        line += " (" + *fault.action_label + ")";
    }
    return line;
}

}  // namespace

std::string describe_checks(const std::vector<ChainCheck>& checks) {
    std::size_t changes = 0;
    for (const ChainCheck& check : checks) {
        // Has to come before the general test: an exam fault also carries a chain kind and
        // history_id 0, and would otherwise be worded as a fault of the chart's history.
        if (check.fault && check.fault->exam) {
            return exam_fault_text(check.chart_name, *check.fault->exam);
        }
        if (check.fault) {
            const ChainFault& f = *check.fault;
            std::string text = "The history of the chart \u201c" + check.chart_name +
                               "\u201d was altered outside the program: ";
            switch (f.kind) {
                case ChainFault::Kind::Altered:
                    return text + "the change saved at " + change_line(f) +
                           " is not the one recorded.";
                case ChainFault::Kind::Removed:
                    if (f.history_id == 0) {
                        return text + "its last recorded change was removed.";
                    }
                    return text + "a change saved before " + change_line(f) + " was removed.";
                case ChainFault::Kind::Added:
                    return text + "the change saved at " + change_line(f) +
                           " was added outside the program.";
            }
        }
        // Reached only for charts without a fault, as the first fault in the list's order returns
        // at once; the total is therefore used only when all held.
        changes += check.changes;
    }
    // An empty list gives "0 charts" and "0 changes".
    return "The history of " + count(checks.size(), "chart") + " is intact (" +
           count(changes, "change") + ").";
}

}  // namespace quorvel
