// The snapshot reader on any text, as a damaged or hand-edited database could
// hold it: the map and the member count must be what the document parser sees.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "storage/snapshot.h"

namespace quorvel::fuzz {
namespace {

// Members whose value is a record with text item_type and status, in the order of
// their first occurrence; a note that is not text reads as empty.
AnnotationMap expected_map(const Json& doc) {
    AnnotationMap map;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_object() || !is_text(value, "item_type") || !is_text(value, "status")) {
            continue;
        }
        Annotation a = record_of(value);
        const Json& note = member(value, "note");
        a.note = note.is_string() ? note.get<std::string>() : std::string();
        map.put(key, std::move(a));
    }
    return map;
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    using namespace quorvel::fuzz;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const AnnotationMap map = parse_snapshot(text);
    const std::size_t count = snapshot_member_count(text);
    FUZZ_CHECK(map.size() <= count);

    const auto doc = parse_document(text);
    if (!doc || !doc->is_object()) {
        FUZZ_CHECK(map.empty());
        FUZZ_CHECK(count == 0);
        return 0;
    }
    FUZZ_CHECK(count == doc->size());
    FUZZ_CHECK(map == expected_map(*doc));
    return 0;
}
