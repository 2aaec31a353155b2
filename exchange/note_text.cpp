/*
 * Turns a stream of begin, key, scalar and end calls into one line of JSON text. Containers live
 * in a flat list and refer to their children by index, while a stack of indices tracks the ones
 * still open; a new value goes into the innermost. Once the outermost is closed, take_text walks
 * the list with a stack of its own and empties the builder.
 */
#include "exchange/note_text.h"

#include <utility>

#include "model/text.h"

namespace quorvel {

std::string json_quote(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

void NoteTextBuilder::begin(bool is_object) {
    // An index stays valid when nodes_ reallocates. The node joins open_ last, so that add still
    // sees the enclosing container.
    const std::size_t id = nodes_.size();
    nodes_.emplace_back();
    nodes_.back().is_object = is_object;
    if (!open_.empty()) {
        add(Value{std::string(), id});
    }
    open_.push_back(id);
}

void NoteTextBuilder::key(std::string name) {
    Node& node = nodes_[open_.back()];
    const auto [place, inserted] = node.places.try_emplace(std::move(name), node.items.size());
    if (inserted) {
        node.names.push_back(json_quote(place->first));
        node.items.emplace_back();
    }
    node.pending = place->second;
}

void NoteTextBuilder::scalar(std::string json_text) {
    add(Value{std::move(json_text), no_node});
}

bool NoteTextBuilder::end() {
    open_.pop_back();
    return open_.empty();
}

void NoteTextBuilder::add(Value value) {
    // Needs an open container and, in an object, a preceding key.
    Node& node = nodes_[open_.back()];
    if (node.is_object) {
        // A later value for the same name replaces the earlier one in its place.
        node.items[node.pending] = std::move(value);
        return;
    }
    // [1, 2, [3], 4] is held as the run "1, 2, ", the inner node and the run ", 4". Items can be
    // fewer than elements, so count decides whether a separator is due.
    const bool run_open = !node.items.empty() && node.items.back().node == no_node;
    if (node.count > 0) {
        if (run_open) {
            node.items.back().text += ", ";
        } else {
            node.items.push_back(Value{", ", no_node});
        }
    }
    ++node.count;
    if (value.node == no_node && !node.items.empty() && node.items.back().node == no_node) {
        node.items.back().text += value.text;
    } else {
        node.items.push_back(std::move(value));
    }
}

std::string NoteTextBuilder::take_text() {
    std::string out;
    if (nodes_.empty()) {
        return out;
    }
    struct Cursor {
        std::size_t node;
        std::size_t next;
    };
    std::vector<Cursor> stack;
    out += nodes_[0].is_object ? '{' : '[';
    stack.push_back({0, 0});
    while (!stack.empty()) {
        // This reference dies when the stack grows, so next is advanced before a child is pushed.
        Cursor& top = stack.back();
        const Node& node = nodes_[top.node];
        if (top.next == node.items.size()) {
            out += node.is_object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        const std::size_t i = top.next++;
        if (node.is_object) {
            if (i > 0) {
                out += ", ";
            }
            out += node.names[i];
            out += ": ";
        }
        const Value& value = node.items[i];
        if (value.node == no_node) {
            out += value.text;
        } else {
            out += nodes_[value.node].is_object ? '{' : '[';
            stack.push_back({value.node, 0});  // `top` and `node` are not used past here
        }
    }
    nodes_.clear();
    open_.clear();
    return out;
}

}  // namespace quorvel
