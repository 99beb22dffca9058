// The record of a pull under way: written whole before the first change, marked as each
// operation is done, read by the next pull when this one was cut off.
//
// Text form: "navo-pull 2" TAB from-revision TAB to-revision TAB remote tree id TAB number of
// operations LF, the tree text of the planned base of the operations' paths, one line per
// operation ("todo" TAB path LF) and, appended, one per operation done ("done" TAB path LF).
// Paths hold no TAB or LF, and tree lines begin with an id, so the parts cannot be mistaken.
// The first form ("navo-pull 1" TAB from-revision TAB to-revision LF) held the whole planned
// base and the whole remote tree, and no count.
//
// The text before the marks is written atomically; the marks are appended one write each. A
// mark a kill or a full disk cut short is a last line without its LF; earlier versions wrote
// on after a failed mark, which left a cut mark and the next one on one line.
#include "nvo_pull_record.h"

#include <algorithm>
#include <charconv>

#include "nvo_base.h"
#include "nvo_sync_transfer.h"
#include "os/os_file.h"

namespace {

constexpr std::string_view HEADER = "navo-pull 2";
constexpr std::string_view FIRST_HEADER = "navo-pull 1";
constexpr std::string_view TREE_HEADER = "navo-tree 1\n";
constexpr std::string_view TODO = "todo\t";
constexpr std::string_view DONE = "done\t";

int64_t Number(std::string_view field) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty() || v < 0)
    throw ENavo("a revision is not a number");
  return v;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
    out.push_back(line.substr(0, tab));
  out.push_back(line);
  return out;
}

// Where the first line of TEXT that begins with PREFIX begins.
size_t LineWith(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return 0;
  const size_t at = text.find("\n" + std::string(prefix));
  return at == std::string_view::npos ? at : at + 1;
}

// The entries of the tree text TEXT before its first line that is not whole.
TTree WholeEntries(std::string_view text) {
  TTree t;
  if (!text.starts_with(TREE_HEADER)) return t;
  text.remove_prefix(TREE_HEADER.size());
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    try {
      for (TEntry& e : ParseTree(std::string(TREE_HEADER) + std::string(text.substr(0, end + 1)))) t.push_back(e);
    } catch (const ENavo&) {
      break;
    }
  }
  SortTree(t);
  return t;
}

// The path of an operation's line or of a mark, or empty when the line is neither.
std::string_view MarkPath(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return {};
  line.remove_prefix(prefix.size());
  return line.find('\t') == std::string_view::npos ? line : std::string_view();
}

std::string Lines(size_t n, const std::string& what) {
  return n == 1 ? "a line is " + what : std::to_string(n) + " lines are " + what;
}

}  // namespace

std::string PullRecordText(int64_t fromRev, int64_t toRev, const std::string& treeId, const TTree& from,
                           const std::vector<std::string>& paths) {
  std::string text = std::string(HEADER) + "\t" + std::to_string(fromRev) + "\t" + std::to_string(toRev) + "\t" +
                     treeId + "\t" + std::to_string(paths.size()) + "\n";
  text += TreeText(from);
  for (const std::string& path : paths) {
    text += TODO;
    text += path;
    text += '\n';
  }
  return text;
}

std::string PullRecordMark(const std::string& path) { return std::string(DONE) + path + "\n"; }

TPullRecord ParsePullRecord(std::string_view text, std::string* damage) {
  TPullRecord r;
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) throw ENavo("no header");
  const std::vector<std::string_view> head = Fields(text.substr(0, eol));
  const bool first = head.size() == 3 && head[0] == FIRST_HEADER;
  if (!first && (head.size() != 5 || head[0] != HEADER || !IsHex(head[3], 64))) throw ENavo("no header");
  r.FromRev = Number(head[1]);
  r.ToRev = Number(head[2]);
  int64_t count = -1;
  if (!first) {
    r.TreeId = head[3];
    count = Number(head[4]);
  }

  std::string_view rest = text.substr(eol + 1);
  const size_t marks = std::min(LineWith(rest, TODO), LineWith(rest, DONE));
  std::string_view trees = rest.substr(0, marks);
  std::string_view lines = marks == std::string_view::npos ? std::string_view() : rest.substr(marks);
  if (first) {
    const size_t second = trees.find("\n" + std::string(TREE_HEADER));
    if (!trees.starts_with(TREE_HEADER) || second == std::string_view::npos) throw ENavo("two trees are needed");
    r.To = ParseTree(trees.substr(second + 1));
    trees = trees.substr(0, second + 1);
  }
  std::vector<std::string> why;
  try {
    r.From = ParseTree(trees);
  } catch (const ENavo& e) {
    r.From = WholeEntries(trees);
    r.Whole = false;
    why.push_back(std::string("its planned base: ") + e.what());
  }

  // A last line without its LF is a mark cut short: not done. A line that is no whole mark
  // tells nothing; where one comes before an operation's line, the operations are not all
  // known.
  int64_t ops = 0;
  size_t bad = 0;
  for (size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
    const std::string_view line = lines.substr(0, end);
    if (const std::string_view path = MarkPath(line, TODO); !path.empty()) {
      r.Ops.insert(LowerKey(path));
      ++ops;
      if (bad > 0) r.Whole = false;
    } else if (const std::string_view path = MarkPath(line, DONE); !path.empty()) {
      r.Done.insert(LowerKey(path));
    } else {
      ++bad;
    }
  }
  if (count >= 0 && ops != count) {
    r.Whole = false;
    why.push_back(std::to_string(ops) + " of its " + std::to_string(count) + " operations are there");
  }
  if (bad > 0) why.push_back(Lines(bad, "neither a tree's nor a mark"));
  if (damage != nullptr) {
    damage->clear();
    for (const std::string& w : why) *damage += (damage->empty() ? "" : "; ") + w;
  }
  return r;
}

std::string PullRecordFile(const TSyncContext& ctx, int32_t i) {
  return JoinPath(SyncDir(ctx), ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name + ".pull");
}

bool LoadPullRecord(const TSyncContext& ctx, int32_t i, int64_t storedRev, const std::string& treeId,
                    const TTree& remote, const std::string& dir, bool logged, TPullRecord& out) {
  const std::string file = PullRecordFile(ctx, i);
  std::string text;
  if (!TryReadBytes(file, text)) return false;
  auto setAside = [&](const std::string& why) {
    if (logged) LogLine("pull " + ctx.Cfg.SpaceFullName(i) + ": " + why);
    return false;
  };
  TPullRecord r;
  std::string damage;
  try {
    r = ParsePullRecord(text, &damage);
  } catch (const ENavo& e) {
    return setAside(file + " is damaged (" + e.what() + "); it is set aside");
  }
  if (r.FromRev != storedRev) {
    DropPullRecord(ctx, i);
    return false;
  }
  if (!damage.empty()) setAside(file + " is damaged (" + damage + "); the rest of it is used");
  const TSpaceConfig& sp = ctx.Cfg.Spaces.at(static_cast<size_t>(i));
  if (r.TreeId == treeId) {
    r.To = remote;
  } else if (!r.TreeId.empty()) {
    // The head moved on since the pull was cut off: its tree is asked for again. A hub that
    // cannot give it leaves nothing to agree on.
    const std::string tree = "the tree of the pull cut off at rev " + std::to_string(r.ToRev);
    TBlobFiles f;
    try {
      int64_t got = 0;
      f = FetchBlobs(ctx, {r.TreeId}, {{r.TreeId, MAXTREEBYTES}}, dir, true, got);
    } catch (const EBadBlob& e) {
      return setAside(tree + " cannot be had (" + e.what() + "); its record is set aside");
    }
    if (!f.count(r.TreeId)) return setAside(tree + " is gone from the hub; its record is set aside");
    try {
      r.To = OfSpace(sp, ParseTree(ReadBytes(f.at(r.TreeId))));
    } catch (const ENavo& e) {
      return setAside(tree + " cannot be had (" + e.what() + "); its record is set aside");
    }
  } else {
    r.To = OfSpace(sp, r.To);
  }
  r.From = OfSpace(sp, r.From);
  out = std::move(r);
  return true;
}

void DropPullRecord(const TSyncContext& ctx, int32_t i) { DeleteFileU(PullRecordFile(ctx, i)); }

TTree AgreedBase(const TPullRecord& r, const TTree& base, const TTree& local) {
  const TTreeIndex fi = IndexOf(r.From), ti = IndexOf(r.To), li = IndexOf(local);
  const TTreeIndex bi = r.Whole ? TTreeIndex() : IndexOf(base);
  TTree out;
  out.reserve(std::max({r.From.size(), r.To.size(), bi.size()}));
  auto take = [&](const std::string& key) {
    const TEntry* to = Find(r.To, ti, key);
    if (!r.Done.count(key) && (!r.Whole || r.Ops.count(key))) {
      const TEntry* l = Find(local, li, key);
      const bool reached = l == nullptr ? to == nullptr : to != nullptr && to->Path == l->Path && to->Id == l->Id;
      if (!reached) {
        const TEntry* from = Find(r.From, fi, key);
        if (from == nullptr && !r.Whole) from = Find(base, bi, key);
        if (from != nullptr) out.push_back(*from);
        return;
      }
    }
    if (to != nullptr) out.push_back(*to);
  };
  for (const auto& [key, at] : ti) take(key);
  for (const auto& [key, at] : fi)
    if (!ti.count(key)) take(key);
  for (const auto& [key, at] : bi)
    if (!ti.count(key) && !fi.count(key)) take(key);
  SortTree(out);
  return out;
}

std::unordered_set<std::string> MaybeWritten(const TPullRecord& r) {
  std::unordered_set<std::string> out;
  for (const TEntry& e : r.To) {
    std::string key = LowerKey(e.Path);
    if (!r.Whole || r.Ops.count(key)) out.insert(std::move(key));
  }
  return out;
}

TPullJournal::TPullJournal(const TSyncContext& ctx, int32_t i, int64_t fromRev, int64_t toRev,
                           const std::string& treeId, const TTree& from, const TOps& ops)
    : FName(ctx.Cfg.SpaceFullName(i)), FFile(PullRecordFile(ctx, i)) {
  const TTreeIndex fi = IndexOf(from);
  TTree planned;
  std::vector<std::string> paths;
  paths.reserve(ops.size());
  for (const TOp& op : ops) {
    paths.push_back(op.Path);
    if (const TEntry* e = Find(from, fi, LowerKey(op.Path))) planned.push_back(*e);
  }
  SortTree(planned);
  WritePrivate(FFile, PullRecordText(fromRev, toRev, treeId, planned, paths));
  // A mark that cannot be written leaves its operation pending, which the next pull still
  // tells by the file's content: the pull goes on.
  FMarks.OpenAppend(OsText(FFile), PRIVATE_FILE_MODE);
}

void TPullJournal::Done(const std::string& path) {
  if (!FMarks.IsOpen()) return;
  const std::string line = PullRecordMark(path);
  if (FMarks.WriteOnce(line.data(), line.size())) return;
  // A disk that filled up may have taken a part of the line, and a mark written after it
  // would be read as its rest: none is written after it.
  LogLine(LastError("pull " + FName + ": mark an operation done in " + FFile) + "; no further marks are written");
  FMarks.Close();
}
