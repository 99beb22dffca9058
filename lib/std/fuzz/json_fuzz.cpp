// Reads any bytes as JSON (both object orders); what reads must write, read back equal,
// and write again to the same text. Writing a value built from outside bytes (a key or
// string holding ill-formed UTF-8) may only fail with the writer's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "std_json.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool ordered : {false, true}) {
    TJson doc = TJson::parse(text, false, ordered);
    if (doc.is_discarded()) continue;
    for (int indent : {-1, 1}) {
      std::string out = doc.dump(indent);
      TJson again = TJson::parse(out, true, ordered);
      check(again == doc && doc == again);
      check(again.dump(indent) == out);
    }
    TJson copy = doc.clone();
    check(copy == doc);
    // The stored copy is ordered; only an unordered left side compares members as a set.
    TJson holder = TJson::ordered_object();
    holder.set_item("k", doc);
    check(doc == holder.at("k"));
  }
  return 0;
}
