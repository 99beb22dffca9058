/*
 * Each value is dumped to text with its line feed, then written in one call while the shared
 * output lock is held.
 */
#include "nvo_output.h"

#include <string>

#include "std_stream.h"

namespace {

void WriteOut(const std::string& text) {
  std::lock_guard<std::mutex> lock(OutCs());
  write_string(std_out(), text);
}

}  // namespace

std::mutex& OutCs() {
  static std::mutex* cs = new std::mutex;
  return *cs;
}

void Emit(const TJson& j) { WriteOut(j.dump(1) + "\n"); }

// An indent of -1 dumps the value on one line, with no breaks inside it.
void EmitLine(const TJson& j) { WriteOut(j.dump(-1) + "\n"); }
