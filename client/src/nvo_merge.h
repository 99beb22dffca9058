// nvo_merge: the three-way merges that pull runs on a file that changed both locally and on
// the hub since the last sync, against the content recorded then (the base).
//
// JSON documents merge member by member; arrays whose elements are all objects with unique
// string "id" members merge as keyed collections; any other conflict goes whole to the
// newer side. Line files merge as sets of lines: additions and deletions of both sides are
// honoured, and the result may be sorted by a numeric member of each line.
//
// Depth: the JSON merge keeps its own stack and remembers where a comparison found a
// difference, so a document nested as deep as the parser accepts costs time linear in its
// size and never exhausts the machine stack; MergeJsonText bounds its memory as well. No state is shared: calls may run on any
// thread, each on values and texts it owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "std_json.h"

// Merges the JSON texts LOCAL and REMOTE against BASE (ignored when HASBASE is false or when
// it is not JSON); every object keeps the member order of its text. True with MERGED the
// merged document indented by one space per level, without a final line feed. False with
// MERGED empty when LOCAL or REMOTE is not JSON, or when the merge would take more memory
// than its bound: 64 times the texts' size and 1 MB, and never more than 256 MB (parsed
// documents take far more than their text when deeply nested, and indented text grows with
// the square of the depth). The caller then keeps the newer side whole.
bool MergeJsonText(std::string_view base, bool hasBase, std::string_view local,
                   std::string_view remote, bool localNewer, std::string& merged);

// The three-way merge of L and R against B (no base when HASB is false); LOCALNEWER decides
// conflicts that cannot be merged. The result is a fresh value sharing no node with B, L, R.
TJson Merge3(const TJson& b, bool hasB, const TJson& l, const TJson& r, bool localNewer);

// True with ID = the member "id" when E is an object whose "id" is a string; else false with
// ID empty.
bool IdOf(const TJson& e, std::string& id);
// True for an array whose elements all have an id (IdOf), no two the same; [] is one.
bool IsIdArray(const TJson& a);

// Merges three line texts as sets of lines: the local lines in their order (without those
// the remote side deleted since BASE), then the remote additions; each line once, empty
// lines dropped, every line ended by LF. With SORTKEY, the lines are then sorted (stably)
// by SortKeyOf. Never fails.
std::string MergeLinesText(std::string_view base, std::string_view local,
                           std::string_view remote, std::string_view sortKey);
// The lines of S, viewing into S: each LF ends a line, and so does the end of S after bytes
// that follow the last LF. One CR just before an LF is dropped; every other CR stays, so
// the last line keeps a CR that ends it.
std::vector<std::string_view> SplitLines(std::string_view s);
// The member KEY of LINE read as a JSON object, when it is a number (TJson::get_int64);
// otherwise 0.
int64_t SortKeyOf(std::string_view line, std::string_view key);
