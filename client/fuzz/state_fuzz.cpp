// Fuzzes the reader of "state.toml": any bytes are read as the general TOML reader reads
// them (the same state, or refused as it refuses them), and a state that was read is
// written and read back unchanged. Everything stays in memory.
#include <cstdlib>
#include <string>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_state.h"
#include "state_reference.h"

namespace {

bool Same(const TState& a, const TState& b) {
  return a.InstalledSeq == b.InstalledSeq && a.InstalledVersion == b.InstalledVersion &&
         a.SpaceNames == b.SpaceNames && a.SpaceRevs == b.SpaceRevs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TState want;
  bool refused = false;
  try {
    want = ReadByToml(text);
  } catch (const ENavo&) {
    refused = true;
  }
  TState got;
  try {
    got = ParseState(text, "state.toml");
  } catch (const ENavo&) {
    if (!refused) std::abort();  // refused what the general reader reads
    return 0;
  }
  if (refused || !Same(got, want)) std::abort();
  if (!Same(ParseState(StateText(got), "state.toml"), got)) std::abort();
  return 0;
}
