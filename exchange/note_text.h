#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// JSON string literal of UTF-8 text; non-ASCII characters are kept as they are.
std::string json_quote(std::string_view text);

// Collects an array or object given as a note, event by event, and gives its
// compact text with ", " and ": " separators. A member name repeated in an object
// keeps its first place and takes its last value. Nothing here recurses, so the
// depth of the value costs only memory.
class NoteTextBuilder {
  public:
    void begin(bool is_object);
    void key(std::string name);
    // A scalar value already in its JSON text form.
    void scalar(std::string json_text);
    // Closes the innermost open container; true when that was the outermost one.
    bool end();

    // The text of the finished value; the builder is empty again afterwards.
    std::string take_text();

  private:
    static constexpr std::size_t no_node = static_cast<std::size_t>(-1);

    // An element or member value: JSON text, or a container in nodes_. In arrays,
    // consecutive scalars share one text run, separators included.
    struct Value {
        std::string text;
        std::size_t node = no_node;
    };
    struct Node {
        bool is_object = false;
        std::size_t count = 0;                                // elements so far (arrays)
        std::vector<Value> items;                             // array runs, or object member values
        std::vector<std::string> names;                       // object member names, quoted
        std::unordered_map<std::string, std::size_t> places;  // name -> index in items
        std::size_t pending = 0;  // object: index of the member awaiting its value
    };

    Value& slot_for_value();
    void add(Value value);

    std::vector<Node> nodes_;  // flat, so long chains are freed without recursion
    std::vector<std::size_t> open_;
};

}  // namespace quorvel
