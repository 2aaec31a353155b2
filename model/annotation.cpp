/*
 * Keeps the records in a vector, in order of first insertion, beside a hash index from key to
 * vector place. Lookups go through the index and iteration through the vector, so a change to
 * membership must update both.
 */
#include "model/annotation.h"

namespace quorvel {

void AnnotationMap::put(const std::string& key, Annotation annotation) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        entries_[found->second].second = std::move(annotation);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(annotation));
}

bool AnnotationMap::erase(const std::string& key) {
    auto found = index_.find(key);
    if (found == index_.end()) {
        return false;
    }
    const std::size_t at = found->second;
    index_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    // Entries behind the removed one moved down a place, so their index values are rewritten:
    // erasing place 1 of 3 turns the old place 2 into 1.
    for (std::size_t i = at; i < entries_.size(); ++i) {
        index_[entries_[i].first] = i;
    }
    return true;
}

void AnnotationMap::clear() {
    entries_.clear();
    index_.clear();
}

const Annotation* AnnotationMap::find(const std::string& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

std::vector<std::string> AnnotationMap::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        out.push_back(e.first);
    }
    return out;
}

}  // namespace quorvel
