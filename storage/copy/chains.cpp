/*
 * Checks each chart's hash chain while its history rows are copied, and makes the record that
 * accompanies a row into TO. Records are looked up page by page. carry() then renumbers a row's
 * record and queues its texts for hashing, seals the row anew, or notes it as unrecorded. Batches
 * are hashed on other threads, but results reach the chains on the calling thread, in the order
 * queued. broken() waits for outstanding batches, so it belongs after the last carry().
 */
#include "storage/copy/chains.h"

#include <algorithm>
#include <ctime>

namespace quorvel::copying {

namespace {

// The chooser's order: by name without ASCII case, then by bytes.
void sort_as_chooser(std::vector<ChainCheck>& checks) {
    const auto folded = [](const std::string& name) {
        std::string out = name;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    // Names equal after folding fall back to their bytes: "anna", "Bert", "Anna" come out as
    // "Anna", "anna", "Bert".
    std::stable_sort(checks.begin(), checks.end(), [&](const ChainCheck& a, const ChainCheck& b) {
        const std::string fa = folded(a.chart_name), fb = folded(b.chart_name);
        return fa != fb ? fa < fb : a.chart_name < b.chart_name;
    });
}

}  // namespace

AuditRecord seal(const std::string& chart_name, const HistoryRow& row, std::int64_t seq,
                 const std::string& previous_hash) {
    AuditRecord out;
    // The ids and recorded_at are left to the caller; none of them goes into the hash, so they can
    // be set afterwards.
    out.seq = seq;
    out.hash = audit_hash(previous_hash, chart_name, chain_time(row), row.action_label,
                          row.snapshot_json, out.signer);
    return out;
}

const AuditRecord* RecordPages::find(std::int64_t id, std::int64_t session_id) {
    // The position only moves forward. With records for rows 3 and 7, asking for 5 stops at 7 and
    // finds none, and 7 is still there for a later call. The pointer returned holds only until a
    // later call loads another page.
    while (read_ && (at_ == page_.size() || page_[at_].history_id < id)) {
        if (at_ + 1 < page_.size()) {
            ++at_;
        } else if (!read_page()) {
            return nullptr;
        }
    }
    if (at_ < page_.size() && page_[at_].history_id == id && page_[at_].session_id == session_id) {
        return &page_[at_];
    }
    return nullptr;
}

bool RecordPages::read_page() {
    page_.clear();
    at_ = 0;
    if (done_) {
        return false;
    }
    page_ = read_(after_, last_, AUDIT_PAGE);
    // A short page is the last one, which saves a further read that would return nothing.
    done_ = page_.size() < static_cast<std::size_t>(AUDIT_PAGE);
    if (!page_.empty()) {
        after_ = page_.back().history_id;
    }
    return !page_.empty();
}

void LinkHasher::add(Link link) {
    batch_bytes_ +=
        sizeof link +
        held_bytes({link.edited_at.size(), link.action_label ? link.action_label->size() : 0,
                    link.snapshot_json.size(), link.previous_hash.size()}) +
        held_bytes(link.record);
    batch_.push_back(std::move(link));
    if (batch_bytes_ >= BATCH_BYTES) {
        dispatch();
    }
}

void LinkHasher::finish() {
    dispatch();
    while (!hashing_.empty()) {
        take();
    }
}

void LinkHasher::dispatch() {
    if (batch_.empty()) {
        return;
    }
    // Waiting for the oldest batch here is what bounds the memory held when hashing is slower than
    // the reading.
    while (hashing_.size() >= IN_FLIGHT) {
        take();
    }
    // The async policy forces a thread; the default one could put the work off until get(). The
    // lambda is mutable so that the links can be updated and moved out again.
    hashing_.push_back(std::async(std::launch::async, [links = std::move(batch_)]() mutable {
        for (Link& l : links) {
            l.holds = chain_link_holds(l.previous_hash, *l.chart_name, l.edited_at,
                                       view(l.action_label), l.snapshot_json, l.record);
        }
        return std::move(links);
    }));
    batch_ = {};
    batch_bytes_ = 0;
}

void LinkHasher::take() {
    // get() blocks until the batch is hashed and rethrows what its thread threw.
    std::vector<Link> links = hashing_.front().get();
    hashing_.pop_front();
    for (const Link& l : links) {
        l.chain->take_link(l);
    }
}

std::optional<AuditRecord> CarriedChain::carry(ReadRow& read, std::int64_t to_chart,
                                               std::int64_t to_id, LinkHasher& hasher) {
    const HistoryRow row = read.row();
    AuditRecord out;
    if (read.record) {
        out = *read.record;
        std::string previous_hash = std::move(stored_hash_);
        // Saved before the record is moved away below. The next link is checked against this
        // stored hash, not a recomputed one.
        stored_hash_ = read.record->hash;
        // One hasher for every chart: the checker would keep each chart's
        // snapshots until it hashed them.
        hasher.add({this, &name_, read.id, std::move(read.edited_at).value_or(""),
                    std::move(read.action_label), std::move(read.snapshot_json),
                    std::move(*read.record), std::move(previous_hash)});
    } else if (from_has_records_) {
        if (!unrecorded_) {
            unrecorded_ = ChainFault{
                ChainFault::Kind::Added, row.id, std::string(chain_time(row)),
                row.action_label ? std::optional<std::string>(*row.action_label) : std::nullopt};
        }
        // Returns before last_to_id_ changes, so the next record skips this row: with TO rows 10,
        // 11 and 12, and 11 unrecorded, the record of 12 has previous_id 10.
        return std::nullopt;
    } else {
        // Numbering starts at 1 for each chart, and each hash feeds the next row's.
        out = seal(name_, row, ++sealed_seq_, last_hash_);
        out.recorded_at = sealed_at_;
        last_hash_ = out.hash;
    }
    out.history_id = to_id;
    out.session_id = to_chart;
    out.previous_id = last_to_id_;
    last_to_id_ = to_id;
    return out;
}

ChainsOfPass::ChainsOfPass(const std::vector<std::pair<std::int64_t, std::string>>& charts,
                           bool has_records,
                           const std::function<bool(std::int64_t)>& has_records_of,
                           const std::vector<AuditRecord>& orphans)
    : has_records_(has_records) {
    // Taken once, in UTC, so that all charts sealed in this pass bear the same time.
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char sealed_at[32];
    std::strftime(sealed_at, sizeof sealed_at, "%Y-%m-%d %H:%M:%S", &parts);
    for (const auto& [id, name] : charts) {
        chains_.emplace(id, CarriedChain(name, has_records_of(id), sealed_at));
    }
    for (const AuditRecord& orphan : orphans) {
        const auto found = chains_.find(orphan.session_id);
        // Orphans of charts outside this pass are passed over.
        if (found != chains_.end()) {
            found->second.add_orphan(orphan);
        }
    }
}

std::vector<ChainCheck> ChainsOfPass::broken() {
    // Links still queued or being hashed would otherwise be missing from the checks below.
    hasher_.finish();
    std::vector<ChainCheck> out;
    for (auto& [id, chain] : chains_) {
        ChainCheck check = chain.check();
        const auto exam = exam_faults_.find(id);
        if (exam != exam_faults_.end()) {
            quorvel::add_exam_fault(check, exam->second);
        }
        if (check.fault) {
            out.push_back(std::move(check));
        }
    }
    sort_as_chooser(out);
    return out;
}

std::vector<std::pair<std::int64_t, AuditRecord>> ChainsOfPass::orphans() const {
    std::vector<std::pair<std::int64_t, AuditRecord>> out;
    for (const auto& [id, chain] : chains_) {
        for (const AuditRecord& r : chain.orphans()) {
            out.emplace_back(id, r);
        }
    }
    return out;
}

std::vector<ChainCheck> ChainsOfPass::unrecorded() const {
    std::vector<ChainCheck> out;
    for (const auto& [id, chain] : chains_) {
        // Set by carry() itself, so this needs no wait for the hasher.
        if (std::optional<ChainCheck> check = chain.unrecorded()) {
            out.push_back(std::move(*check));
        }
    }
    sort_as_chooser(out);
    return out;
}

}  // namespace quorvel::copying
