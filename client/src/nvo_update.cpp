/*
 * Reads and writes release manifests, keeps the hash cache of installed files, decides which paths
 * are user data and handles the staging folder's "ready" marker. A manifest's exact signed text
 * rides along in TManifest.Text, while ManifestText rebuilds compact JSON in a fixed key order.
 * LocalShas consults the cache by lower-cased path and hashes only files whose size or time moved,
 * updating the cache in memory for SaveHashCache to persist. Protected and CheckProtected guard
 * space roots and publish excludes against any release that would overwrite them.
 */
#include "nvo_update.h"

#include <charconv>
#include <cstdio>
#include <future>
#include <unordered_set>

#include "nvo_crypto.h"
#include "nvo_pool.h"

namespace {

// A whole decimal 64-bit integer, or FALLBACK.
int64_t DecimalOr(std::string_view s, int64_t fallback) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12" gives 12, while "12x", " 12" and "" give FALLBACK.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fallback;
  return v;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  // A string of only white space trims to "".
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // Compares through LowerKey, so "Data/x" starts with "data/".
  return s.size() >= prefix.size() && LowerKey(s.substr(0, prefix.size())) == LowerKey(prefix);
}

}  // namespace

// ---- Manifest ----

TManifest ParseManifest(std::string_view text) {
  TJson j = TJson::parse(text, false);
  // Fields are read only once the version marker is 1; anything else, including unparsable text,
  // is refused here.
  if (!j.is_object() || JInt(j, "navo") != 1)
    throw ENavo("release manifest is not a navo 1 manifest");
  TManifest m;
  // Keeps the bytes as given so the signature can be checked against them later.
  m.Text = std::string(text);
  m.App = JStr(j, "app");
  m.Channel = JStr(j, "channel");
  m.Version = JStr(j, "version");
  m.Time = JStr(j, "time");
  m.Seq = JInt(j, "seq");
  TJson files;
  if (!j.find("files", files) || !files.is_array()) throw ENavo("release manifest has no file list");
  std::unordered_set<std::string> seen;
  const int64_t n = files.size();
  m.Files.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    TJson e = files.at(i);
    TManFile f{JStr(e, "path"), JInt(e, "size"), JStr(e, "sha256")};
    std::string why;
    if (!SafeRelPath(f.Path, why)) throw ENavo("release path \"" + f.Path + "\" not allowed: " + why);
    if (!IsHex(f.Sha, 64) || f.Size < 0) throw ENavo("release entry " + f.Path + " is malformed");
    // Duplicates are found case-insensitively: "Bin/a" and "bin/a" count as the same path.
    if (!seen.insert(LowerKey(f.Path)).second) throw ENavo("release lists " + f.Path + " twice");
    m.Files.push_back(std::move(f));
  }
  // Checked after the file loop, so a bad file entry is reported before a missing app, channel or
  // seq.
  if (m.App.empty() || m.Channel.empty() || m.Seq < 1)
    throw ENavo("release manifest lacks app, channel or seq");
  return m;
}

std::string ManifestText(const TManifest& m) {
  // An ordered object keeps the keys in the order set below, and dump(-1) writes it without white
  // space.
  TJson j = TJson::ordered_object();
  j.set_item("navo", 1);
  j.set_item("app", m.App);
  j.set_item("channel", m.Channel);
  j.set_item("seq", m.Seq);
  j.set_item("version", m.Version);
  j.set_item("time", m.Time);
  TJson files = TJson::ordered_array();
  for (const TManFile& f : m.Files) {
    TJson e = TJson::ordered_object();
    e.set_item("path", f.Path);
    e.set_item("size", f.Size);
    e.set_item("sha256", f.Sha);
    files.push_back(e);
  }
  j.set_item("files", files);
  return j.dump(-1);
}

// ---- Hash cache ----

namespace {

std::string HashCachePath(const std::string& appdir) { return JoinPath(NavoDir(appdir), "hashes.tsv"); }

}  // namespace

THashCache ParseHashCache(std::string_view text) {
  THashCache cache;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    std::string_view f[4];
    int count = 0;
    size_t at = 0;
    // Counts up to a fifth field so that a line with an extra tab reaches 5 and is skipped rather
    // than truncated.
    while (count < 5) {
      size_t tab = line.find('\t', at);
      if (count < 4) f[count] = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
      ++count;
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    // An empty line counts 1 field and is skipped; "12\t9\t<sha>\tbin/app" counts exactly 4 and is
    // kept.
    if (count != 4) continue;
    THashEntry e{DecimalOr(f[0], -1), DecimalOr(f[1], -1), std::string(f[2])};
    if (e.Size < 0 || !IsHex(e.Sha, 64)) continue;
    // Keys are lower-cased, and a later line for the same key overwrites an earlier one.
    cache[LowerKey(f[3])] = std::move(e);
  }
  return cache;
}

std::string HashCacheText(const THashCache& cache) {
  std::string out;
  out.reserve(cache.size() * 100);
  for (const auto& [key, e] : cache) {
    out += std::to_string(e.Size);
    out += '\t';
    out += std::to_string(e.MTime);
    out += '\t';
    out += e.Sha;
    out += '\t';
    // The key is already lower-case, so parsing this text back yields the same keys.
    out += key;
    out += '\n';
  }
  return out;
}

THashCache LoadHashCache(const std::string& appdir) {
  std::string data;
  if (!TryReadBytes(HashCachePath(appdir), data)) return THashCache();
  return ParseHashCache(data);
}

void SaveHashCache(const std::string& appdir, const THashCache& cache) {
  WriteAtomic(HashCachePath(appdir), HashCacheText(cache));
}

std::string LocalSha(const std::string& appdir, std::string_view rel, THashCache& cache) {
  return LocalShas(appdir, {std::string(rel)}, cache).front();
}

TStringArray LocalShas(const std::string& appdir, const TStringArray& rels, THashCache& cache) {
  TStringArray shas(rels.size());
  // The files the cache cannot vouch for, with what the stat found before hashing.
  struct TTodo {
    size_t At;
    std::string Path;
    TFileStat Stat;
    std::future<std::string> Sha;
  };
  std::vector<TTodo> todo;
  for (size_t k = 0; k < rels.size(); ++k) {
    std::string path = JoinPath(appdir, rels[k]);
    TFileStat st = StatPath(path);
    // A missing path or a folder keeps "" in its slot and is never hashed.
    if (!st.Exists || st.IsDir) continue;
    auto it = cache.find(LowerKey(rels[k]));
    // A hit needs both size and time to equal the stat; either differing forces a rehash.
    if (it != cache.end() && it->second.Size == st.Size && it->second.MTime == st.MTime) {
      shas[k] = it->second.Sha;
      continue;
    }
    todo.push_back({k, std::move(path), st, {}});
  }
  auto hash = [](const std::string& path) {
    int64_t size = 0;
    return Sha256File(path, size);
  };
  if (todo.size() == 1) {
    // A single file is hashed on this thread when get() is called, sparing a pool hop.
    todo[0].Sha = std::async(std::launch::deferred, hash, todo[0].Path);
  } else if (!todo.empty()) {
    // Files are independent: one per core at a time. A task holds its own path, since TODO
    // may go (on a failure) before the pool has run it.
    for (TTodo& t : todo) t.Sha = TWorkPool::Shared().Submit([hash, path = t.Path] { return hash(path); });
    // Every task has finished before the first get, so one that raises leaves no task still
    // running.
    for (TTodo& t : todo) t.Sha.wait();
  }
  // In order, so the first file that cannot be read is the one reported.
  for (TTodo& t : todo) {
    shas[t.At] = t.Sha.get();
    // The entry stores the stat taken before hashing, so a write during hashing that changes the
    // size or time misses the cache next time.
    cache[LowerKey(rels[t.At])] = THashEntry{t.Stat.Size, t.Stat.MTime, shas[t.At]};
  }
  return shas;
}

// ---- User data and the staging folder ----

bool Protected(const TAppConfig& cfg, std::string_view path) {
  if (MatchesAny(cfg.PublishExclude, path)) return true;
  for (const TSpaceConfig& s : cfg.Spaces) {
    std::string_view root = s.Root;
    // The path itself is a space root, compared case-insensitively.
    if (LowerKey(path) == LowerKey(root)) return true;
    // The path lies inside a root: root "data" protects "Data/x.db".
    if (StartsWithNoCase(path, std::string(root) + "/")) return true;
    // A folder above a space root holds the space: replacing or removing it would take
    // the space's data with it.
    if (StartsWithNoCase(root, std::string(path) + "/")) return true;
  }
  return false;
}

void CheckProtected(const TAppConfig& cfg, const TManifest& m) {
  for (const TManFile& f : m.Files)
    if (Protected(cfg, f.Path))
      throw ENavo("release #" + std::to_string(m.Seq) + " would write " + f.Path + ", which is user data here " +
                  std::string(EMDASH) + " not installing it");
}

std::string UpdateDir(const std::string& appdir) { return JoinPath(NavoDir(appdir), "update"); }

// " 7\n" gives 7; text that is not a whole number gives 0, which counts as nothing staged.
int64_t ReadySeq(std::string_view text) { return DecimalOr(Trim(text), 0); }

int64_t StagedSeq(const std::string& appdir) {
  std::string data;
  if (!TryReadBytes(JoinPath(UpdateDir(appdir), "ready"), data)) return 0;
  return ReadySeq(data);
}

void RemoveStaging(const std::string& appdir) {
  // A removal cut short (a crash, a file that will not go) must not leave a folder that
  // still counts as staged while some of its files are gone.
  const std::string dir = UpdateDir(appdir), ready = JoinPath(dir, "ready");
  // If "ready" neither goes nor is already gone, the folder stays whole and still counts as
  // staged.
  if (!DeleteFileU(ready) && StatPath(ready).Exists) return;
  RemoveDirTree(dir);
}
