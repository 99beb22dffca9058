// navo-sync-probe: scans one space so that a test can run the scan under the fault-injection
// library. Prints the local tree's text, or the ENavo message (exit 1).
//   navo-sync-probe APPDIR ROOT INCLUDE [EXCLUDE [BASEFILE]]
// INCLUDE and EXCLUDE are comma-separated patterns ("" for none); BASEFILE holds a tree text.
#include <cstdio>
#include <string>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_sync.h"

namespace {

TStringArray Patterns(const std::string& list) {
  TStringArray out;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: navo-sync-probe APPDIR ROOT INCLUDE [EXCLUDE [BASEFILE]]\n", stderr);
    return 2;
  }
  try {
    TSyncContext ctx;
    ctx.Cfg.Dir = argv[1];
    ctx.Key = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'k'));
    TSpaceConfig sp;
    sp.Name = "probe";
    sp.Root = argv[2];
    sp.Include = Patterns(argv[3]);
    if (argc > 4) sp.Exclude = Patterns(argv[4]);
    ctx.Cfg.Spaces = {sp};
    TTree base;
    if (argc > 5) base = ParseTree(ReadBytes(argv[5]));
    std::fputs(TreeText(Scan(ctx, 0, base)).c_str(), stdout);
  } catch (const ENavo& e) {
    std::puts(e.what());
    return 1;
  }
  return 0;
}
