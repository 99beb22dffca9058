// A plain transcription of the three-way merge rules, for tests and the fuzzer to hold the
// real merge against: recursive, copying through set_item and push_back, comparing with
// TJson::equal, ids in std::map. Only for documents of modest depth.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "std_json.h"

namespace merge_ref {

// Gives the id only for an object whose "id" member is a string. Otherwise it clears ID, so a
// caller never reads an id left over from an earlier element: {"id":1} gives false and "".
inline bool RefIdOf(const TJson& e, std::string& id) {
  TJson v;
  if (e.is_object() && e.find("id", v) && v.is_string()) {
    id = v.get_string();
    return true;
  }
  id.clear();
  return false;
}

// Every element needs a string id, and no id may occur twice. An empty array has nothing to
// reject, so it counts as an id array.
inline bool RefIsIdArray(const TJson& a) {
  if (!a.is_array()) return false;
  std::set<std::string> seen;
  std::string id;
  for (int64_t k = 0; k < a.size(); ++k)
    if (!RefIdOf(a.at(k), id) || !seen.insert(id).second) return false;
  return true;
}

// Maps each id to its element's index; a repeated id keeps its last index, and a value that is not
// an array gives an empty map.
inline std::map<std::string, int64_t> RefIdIndex(const TJson& a) {
  std::map<std::string, int64_t> index;
  std::string id;
  if (a.is_array())
    for (int64_t k = 0; k < a.size(); ++k)
      if (RefIdOf(a.at(k), id)) index[id] = k;
  return index;
}

// Compares only the order of the ids both arrays hold, so additions and deletions alone are no
// reorder. For example, b [a,b,c] and l [c,a,b] give sb [a,b,c] and sl [c,a,b]: reordered.
inline bool RefReordered(const TJson& b, const TJson& l) {
  auto bi = RefIdIndex(b), li = RefIdIndex(l);
  std::vector<std::string> sb, sl;
  std::string id;
  for (int64_t k = 0; k < b.size(); ++k)
    if (RefIdOf(b.at(k), id) && li.count(id)) sb.push_back(id);
  for (int64_t k = 0; k < l.size(); ++k)
    if (RefIdOf(l.at(k), id) && bi.count(id)) sl.push_back(id);
  return sb != sl;
}

TJson RefMerge3(const TJson& b, bool hasB, const TJson& l, const TJson& r, bool localNewer);

// A member on both sides merges below. A member on one side only is dropped when it still equals
// the base, because the other side deleted it; otherwise it is kept, as with no base.
inline void RefPlace(TJson& res, const std::string& key, bool inB, bool inL, bool inR,
                  const TJson& bv, const TJson& lv, const TJson& rv, bool localNewer,
                  bool asArray) {
  TJson v;
  if (inL && inR) {
    v = RefMerge3(bv, inB, lv, rv, localNewer);
  } else if (inL) {
    if (inB && lv == bv) return;
    v = lv;
  } else {
    if (inB && rv == bv) return;
    v = rv;
  }
  // Array elements are appended in call order and KEY is not used; object members are set by key.
  if (asArray)
    res.push_back(v);
  else
    res.set_item(key, v);
}

// Keys come in local order, then the remote-only keys in remote order. A key that only the base
// holds never appears. The base is checked for being an object, since its member may be of another
// kind.
inline TJson RefMergeObjects(const TJson& b, bool hasB, const TJson& l, const TJson& r,
                          bool localNewer) {
  TJson res = TJson::ordered_object();
  std::vector<std::string> keys;
  for (const auto& item : l.items()) keys.push_back(item.key);
  for (const auto& item : r.items())
    if (!l.contains(item.key)) keys.push_back(item.key);
  for (const std::string& key : keys) {
    TJson bv, lv, rv;
    bool inL = l.find(key, lv), inR = r.find(key, rv);
    bool inB = hasB && b.is_object() && b.find(key, bv);
    RefPlace(res, key, inB, inL, inR, bv, lv, rv, localNewer, false);
  }
  return res;
}

inline TJson RefMergeIdArrays(const TJson& b, bool hasB, const TJson& l, const TJson& r,
                           bool localNewer) {
  // The remote order leads only when a base array exists and local kept its relative order;
  // otherwise the local order leads, and the other side's new ids follow.
  bool remoteFirst = hasB && b.is_array() && !RefReordered(b, l);
  const TJson& primary = remoteFirst ? r : l;
  const TJson& secondary = remoteFirst ? l : r;
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::string id;
  for (const TJson* side : {&primary, &secondary})
    for (int64_t k = 0; k < side->size(); ++k)
      if (RefIdOf(side->at(k), id) && seen.insert(id).second) order.push_back(id);
  auto li = RefIdIndex(l), ri = RefIdIndex(r);
  std::map<std::string, int64_t> bi;
  if (hasB && b.is_array()) bi = RefIdIndex(b);
  TJson res = TJson::ordered_array();
  for (const std::string& i : order) {
    bool inL = li.count(i), inR = ri.count(i), inB = bi.count(i);
    // Absent sides get a default TJson, which RefPlace never reads because the in-flags guard it.
    TJson bv = inB ? b.at(bi[i]) : TJson(), lv = inL ? l.at(li[i]) : TJson(),
          rv = inR ? r.at(ri[i]) : TJson();
    RefPlace(res, i, inB, inL, inR, bv, lv, rv, localNewer, true);
  }
  return res;
}

inline TJson RefMerge3(const TJson& b, bool hasB, const TJson& l, const TJson& r,
                    bool localNewer) {
  // Equal sides give the local text's value, so 1.0 against 1 stays 1.0. A side equal to the base
  // gives the other side whole.
  if (l == r) return l.clone();
  if (hasB && l == b) return r.clone();
  if (hasB && r == b) return l.clone();
  if (l.is_object() && r.is_object()) return RefMergeObjects(b, hasB, l, r, localNewer);
  // Id arrays merge by id only when the base is absent or is an id array too; every other pair of
  // kinds gives the newer side whole.
  if (RefIsIdArray(l) && RefIsIdArray(r) && (!hasB || RefIsIdArray(b)))
    return RefMergeIdArrays(b, hasB, l, r, localNewer);
  return localNewer ? l.clone() : r.clone();
}

// MergeJsonText by the same rules; false when LOCAL or REMOTE is not JSON.
inline bool RefMergeJsonText(const std::string& base, bool hasBase, const std::string& local,
                          const std::string& remote, bool localNewer, std::string& merged) {
  // Cleared first, so a refusal leaves MERGED empty.
  merged.clear();
  TJson l = TJson::parse(local, false, true), r = TJson::parse(remote, false, true);
  if (l.is_discarded() || r.is_discarded()) return false;
  TJson b = hasBase ? TJson::parse(base, false, true) : TJson();
  // A base that does not parse is merged as no base at all.
  bool hasB = hasBase && !b.is_discarded();
  if (!hasB) b = TJson();
  merged = RefMerge3(b, hasB, l, r, localNewer).dump(1);
  return true;
}

}  // namespace merge_ref
