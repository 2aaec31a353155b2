#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

// One item's marking.
struct Annotation {
    std::string item_type;  // "tooth" or "space"
    std::string status;
    bool wobbly = false;
    bool filled = false;
    bool cavity = false;
    bool painful = false;
    std::string note;

    bool operator==(const Annotation& o) const {
        return item_type == o.item_type && status == o.status && wobbly == o.wobbly &&
               filled == o.filled && cavity == o.cavity && painful == o.painful && note == o.note;
    }
    bool operator!=(const Annotation& o) const { return !(*this == o); }
};

// Item key to marking, iterated in the order keys were first put in. A key that
// gets a new record keeps its place; a removed key put in again goes last.
class AnnotationMap {
  public:
    using Entry = std::pair<std::string, Annotation>;
    using const_iterator = std::vector<Entry>::const_iterator;

    void put(const std::string& key, Annotation annotation);
    bool erase(const std::string& key);
    void clear();

    const Annotation* find(const std::string& key) const;
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::vector<std::string> keys() const;

    // Same members in the same order.
    bool operator==(const AnnotationMap& o) const { return entries_ == o.entries_; }
    bool operator!=(const AnnotationMap& o) const { return !(*this == o); }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace quorvel
