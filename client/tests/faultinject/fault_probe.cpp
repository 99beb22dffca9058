// navo-fault-probe: runs one base operation so that a test can run it under the
// fault-injection library. Prints "ok", "false" or the ENavo message; exits 0 only on "ok".
//   write-atomic PATH TEXT | force-dirs DIR | move SRC DST replace|keep | copy SRC DST
//   read PATH | remove-tree DIR | set-time PATH MS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nvo_base.h"

namespace {

int Report(bool ok) {
  std::puts(ok ? "ok" : "false");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: navo-fault-probe OPERATION ARGS...\n", stderr);
    return 2;
  }
  const std::string op = argv[1];
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  try {
    if (op == "write-atomic") WriteAtomic(arg(2), arg(3));
    else if (op == "force-dirs") ForceDirs(arg(2));
    else if (op == "move") return Report(MoveU(arg(2), arg(3), arg(4) == "replace"));
    else if (op == "copy") return Report(CopyU(arg(2), arg(3)));
    else if (op == "read") std::fputs(ReadBytes(arg(2)).c_str(), stdout);
    else if (op == "remove-tree") RemoveDirTree(arg(2));
    else if (op == "set-time") SetMTime(arg(2), std::strtoll(arg(3).c_str(), nullptr, 10));
    else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
  } catch (const ENavo& e) {
    std::puts(e.what());
    return 1;
  }
  return Report(true);
}
