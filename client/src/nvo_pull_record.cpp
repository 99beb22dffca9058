// The record of a pull under way: written whole before the first change, marked as each
// operation is done, read by the next pull when this one was cut off.
//
// Text form: "navo-pull 1" TAB from-revision TAB to-revision LF, the tree text of the base
// the plan was made against, the tree text of the remote tree, then one line per operation
// ("todo" TAB path LF) and, appended, one per operation done ("done" TAB path LF). Paths
// hold no TAB or LF, and tree lines begin with an id, so the parts cannot be mistaken.
#include "nvo_pull_record.h"

#include <algorithm>
#include <charconv>

#include "nvo_base.h"
#include "os/os_file.h"

namespace {

constexpr std::string_view HEADER = "navo-pull 1";
constexpr std::string_view TREE_HEADER = "navo-tree 1\n";
constexpr std::string_view TODO = "todo\t";
constexpr std::string_view DONE = "done\t";

int64_t Revision(std::string_view field) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty() || v < 0)
    throw ENavo("a revision is not a number");
  return v;
}

}  // namespace

TPullRecord ParsePullRecord(std::string_view text) {
  TPullRecord r;
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) throw ENavo("no header");
  std::string_view header = text.substr(0, eol);
  if (!header.starts_with(HEADER) || header.size() < HEADER.size() + 1 || header[HEADER.size()] != '\t')
    throw ENavo("no header");
  header.remove_prefix(HEADER.size() + 1);
  const size_t tab = header.find('\t');
  if (tab == std::string_view::npos) throw ENavo("no header");
  r.FromRev = Revision(header.substr(0, tab));
  r.ToRev = Revision(header.substr(tab + 1));

  std::string_view rest = text.substr(eol + 1);
  const size_t second = rest.find("\n" + std::string(TREE_HEADER));
  if (!rest.starts_with(TREE_HEADER) || second == std::string_view::npos) throw ENavo("two trees are needed");
  r.From = ParseTree(rest.substr(0, second + 1));
  rest.remove_prefix(second + 1);
  const size_t marks = std::min(rest.find("\n" + std::string(TODO)), rest.find("\n" + std::string(DONE)));
  r.To = ParseTree(rest.substr(0, marks == std::string_view::npos ? rest.size() : marks + 1));
  if (marks == std::string_view::npos) return r;
  rest.remove_prefix(marks + 1);

  std::unordered_set<std::string> done;
  // A last line without its LF is a mark the kill cut short: not done.
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(TODO)) r.Pending.insert(LowerKey(line.substr(TODO.size())));
    else if (line.starts_with(DONE)) done.insert(LowerKey(line.substr(DONE.size())));
    else throw ENavo("a line is neither a tree's nor a mark");
  }
  for (const std::string& key : done) r.Pending.erase(key);
  return r;
}

std::string PullRecordText(int64_t fromRev, int64_t toRev, const TTree& from, const TTree& to,
                           const std::vector<std::string>& paths) {
  std::string text = std::string(HEADER) + "\t" + std::to_string(fromRev) + "\t" + std::to_string(toRev) + "\n";
  text += TreeText(from);
  text += TreeText(to);
  for (const std::string& path : paths) {
    text += TODO;
    text += path;
    text += '\n';
  }
  return text;
}

namespace {

const TEntry* Find(const TTree& t, const TTreeIndex& index, const std::string& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &t[it->second];
}

}  // namespace

std::string PullRecordFile(const TSyncContext& ctx, int32_t i) {
  return JoinPath(SyncDir(ctx), ctx.Cfg.Spaces.at(static_cast<size_t>(i)).Name + ".pull");
}

bool LoadPullRecord(const TSyncContext& ctx, int32_t i, int64_t storedRev, TPullRecord& out) {
  const std::string file = PullRecordFile(ctx, i);
  std::string text;
  if (!TryReadBytes(file, text)) return false;
  TPullRecord r;
  try {
    r = ParsePullRecord(text);
  } catch (const ENavo& e) {
    throw ENavo(file + " is damaged: " + e.what());
  }
  if (r.FromRev != storedRev) {
    DropPullRecord(ctx, i);
    return false;
  }
  const TSpaceConfig& sp = ctx.Cfg.Spaces.at(static_cast<size_t>(i));
  r.From = OfSpace(sp, r.From);
  r.To = OfSpace(sp, r.To);
  out = std::move(r);
  return true;
}

void DropPullRecord(const TSyncContext& ctx, int32_t i) { DeleteFileU(PullRecordFile(ctx, i)); }

TTree AgreedBase(const TPullRecord& r, const TTree& local) {
  const TTreeIndex fi = IndexOf(r.From), ti = IndexOf(r.To), li = IndexOf(local);
  TTree out;
  out.reserve(std::max(r.From.size(), r.To.size()));
  auto take = [&](const std::string& key) {
    const TEntry* to = Find(r.To, ti, key);
    if (r.Pending.count(key)) {
      const TEntry* l = Find(local, li, key);
      const bool reached = l == nullptr ? to == nullptr : to != nullptr && to->Path == l->Path && to->Id == l->Id;
      if (!reached) {
        const TEntry* from = Find(r.From, fi, key);
        if (from != nullptr) out.push_back(*from);
        return;
      }
    }
    if (to != nullptr) out.push_back(*to);
  };
  for (const auto& [key, at] : ti) take(key);
  for (const auto& [key, at] : fi)
    if (!ti.count(key)) take(key);
  SortTree(out);
  return out;
}

struct TPullJournal::TFile {
  os::File Marks;
};

TPullJournal::TPullJournal(const TSyncContext& ctx, int32_t i, int64_t fromRev, int64_t toRev, const TTree& from,
                           const TTree& to, const TOps& ops)
    : F(std::make_unique<TFile>()) {
  std::vector<std::string> paths;
  paths.reserve(ops.size());
  for (const TOp& op : ops) paths.push_back(op.Path);
  const std::string file = PullRecordFile(ctx, i);
  ForceDirs(SyncDir(ctx));
  WritePrivate(file, PullRecordText(fromRev, toRev, from, to, paths));
  // A mark that cannot be written leaves its operation pending, which the next pull still
  // tells by the file's content: the pull goes on.
  F->Marks.OpenAppend(OsText(file), PRIVATE_FILE_MODE);
}

TPullJournal::~TPullJournal() = default;

void TPullJournal::Done(const std::string& path) {
  if (!F->Marks.IsOpen()) return;
  const std::string line = std::string(DONE) + path + "\n";
  F->Marks.WriteOnce(line.data(), line.size());
}
