#include "sievra/regex_manager.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <tuple>

#include "sievra/filters/byte_scan.h"
#include "sievra/filters/network.h"
#include "sievra/network_rule_index.h"
#include "sievra/regex_literals.h"
#include "sievra/url_parser/host_facts.h"
#include "sievra/utils_search.h"

namespace sievra {
namespace {

re2::RE2::Options rule_options() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_max_mem(kRegexMemoryBudget);
  o.set_log_errors(false);
  o.set_never_capture(true);
  return o;
}

// The rewriting expressions work on bytes too: none of them holds a class that Latin-1
// would read differently, and a pattern that is not valid UTF-8 is still rewritten.
re2::RE2::Options fixed_options() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct FixedExpressions {
  re2::RE2 special{R"(([\|\.\$\+\?\{\}\(\)\[\]]))", fixed_options()};
  re2::RE2 wildcard{R"(\*)", fixed_options()};
  re2::RE2 anchor{R"(\^(.))", fixed_options()};
  re2::RE2 anchor_eol{R"(\^$)", fixed_options()};
};

const FixedExpressions& fixed() {
  static const FixedExpressions expressions;  // built once, thread-safely
  return expressions;
}

std::unique_ptr<re2::RE2> compile_single(const std::string& expression) {
  if (expression.size() > kMaxRegexText || regex_nests_too_deep(expression)) return nullptr;
  auto re = std::make_unique<re2::RE2>(expression, rule_options());
  if (!re->ok()) return nullptr;
  return re;
}

bool single_matches(const re2::RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                  re2::RE2::UNANCHORED, nullptr, 0);
}

}  // namespace

namespace {

// Calls visit(i) for each position of the expression that is not escaped, not an escape's
// backslash and not inside a character class; a class's "[" is visited, the rest of it
// is not ("[]...]", "[^]...]" and named classes such as "[:alpha:]" taken into account).
template <typename Visit>
void for_each_plain_position(std::string_view expression, Visit&& visit) {
  bool in_class = false;
  for (size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == '[' && expression.substr(i + 1, 1) == ":") {
        const size_t end = expression.find(":]", i + 2);
        if (end != std::string_view::npos) i = end + 1;
      } else if (c == ']') {
        in_class = false;
      }
      continue;
    }
    visit(i);
    if (c == '[') {
      in_class = true;
      // A "]" first in a class (after an optional "^") is a member, not its end.
      if (i + 1 < expression.size() && expression[i + 1] == '^') ++i;
      if (i + 1 < expression.size() && expression[i + 1] == ']') ++i;
    }
  }
}

}  // namespace

bool regex_nests_too_deep(std::string_view expression) {
  int groups = 0;
  int deepest = 0;
  for_each_plain_position(expression, [&](size_t i) {
    int depth = groups;
    switch (expression[i]) {
      case '(':
        depth = ++groups;
        break;
      case ')':
        if (groups > 0) --groups;
        break;
      case '[':
      case '*':
      case '+':
      case '?':
      case '{':
        depth = groups + 1;  // a class or a repetition sits inside what holds it
        break;
      default:
        break;
    }
    deepest = std::max(deepest, depth);
  });
  return deepest > kRegexNestLimit;
}

bool regex_never_compiles(std::string_view expression) {
  if (expression.size() > kMaxRegexText || regex_nests_too_deep(expression)) return true;
  bool looks_around = false;
  for_each_plain_position(expression, [&](size_t i) {
    if (expression[i] != '(' || expression.substr(i + 1, 1) != "?") return;
    const std::string_view rest = expression.substr(i + 2);
    if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") ||
        rest.starts_with("<!"))
      looks_around = true;
  });
  return looks_around;
}

std::string pattern_to_regex_text(std::string_view pattern, bool is_right_anchor,
                                  bool is_left_anchor, bool is_complete_regex) {
  if (is_complete_regex) {
    // "\/" and then "\:" lose their backslash, each found left to right.
    auto unescape = [](std::string_view text, char c) {
      std::string out;
      out.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == c) ++i;
        out.push_back(text[i]);
      }
      return out;
    };
    const std::string_view inner =
        pattern.size() >= 2 ? pattern.substr(1, pattern.size() - 2) : std::string_view();
    return unescape(unescape(inner, '/'), ':');
  }
  std::string text(pattern);
  const FixedExpressions& f = fixed();
  re2::RE2::GlobalReplace(&text, f.special, R"(\\\1)");
  re2::RE2::GlobalReplace(&text, f.wildcard, ".*");
  re2::RE2::GlobalReplace(&text, f.anchor, R"((?:[^\\w\\d\\._%-])\1)");
  re2::RE2::GlobalReplace(&text, f.anchor_eol, R"((?:[^\\w\\d\\._%-]|$))");
  if (is_left_anchor) text.insert(0, 1, '^');
  if (is_right_anchor) text.push_back('$');
  return text;
}

namespace {

// Three bytes as one key; never 0, which stands for none.
uint32_t trigram_key(const char* p) {
  return uint32_t(uint8_t(p[0])) << 16 | uint32_t(uint8_t(p[1])) << 8 | uint8_t(p[2]) |
         1u << 24;
}

// Whether a text whose trigrams `grams` holds (when given) may hold `literal`: never
// wrongly no.
bool may_hold(const TrigramSet* grams, std::string_view literal) {
  if (grams == nullptr) return true;
  for (size_t i = 0; i + 3 <= literal.size(); ++i) {
    // The set's slots are of lower-cased bytes, as the literals are.
    if (!grams->has(TrigramSet::slot(literal.data() + i))) return false;
  }
  return true;
}

// A large set's gram: up to seven bytes, none of them NUL, from the top of a word, and
// their count in the low byte (so that grams sort as their bytes do, and a text's window
// is looked up by its bytes and a length).
constexpr size_t kMaxGram = 7;
constexpr uint64_t kLengthBits = 0x7F;
constexpr uint64_t kCoversRuns = 0x80;

uint64_t pack_gram(std::string_view bytes) {
  uint64_t packed = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    packed |= uint64_t(uint8_t(bytes[i])) << (56 - 8 * i);
  return packed | bytes.size();
}

// Up to four bytes, none of them NUL, from the top of a word.
uint32_t pack_second(std::string_view bytes) {
  uint32_t packed = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i)
    packed |= uint32_t(uint8_t(bytes[i])) << (24 - 8 * i);
  return packed;
}

// The runs cut at their NUL bytes: each piece is required as much as its run.
std::vector<std::string_view> pieces_of(const std::vector<std::string>& runs) {
  std::vector<std::string_view> pieces;
  for (const std::string& run : runs) {
    std::string_view rest = run;
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      if (nul != 0) pieces.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return pieces;
}

}  // namespace

struct RegexSet::Chunk {
  std::unique_ptr<re2::RE2::Set> set;  // null when only the singles are left
  std::vector<std::string> members;    // expressions of the members that compile
  std::vector<std::unique_ptr<re2::RE2>> singles;  // built on first need
};

RegexSet::RegexSet(const FlatPatterns& patterns, bool is_right_anchor, bool is_left_anchor,
                   bool is_complete_regex)
    : patterns_(patterns),
      is_right_anchor_(is_right_anchor),
      is_left_anchor_(is_left_anchor),
      is_complete_regex_(is_complete_regex) {
  chunk_members_ = patterns.size() <= kSmallSet ? 1 : kChunkMembers;
  if (chunk_members_ == 1)
    key_small_set();
  else
    key_large_set();
  const size_t chunk_count = (patterns.size() + chunk_members_ - 1) / chunk_members_;
  chunks_.resize(chunk_count);
  seen_.assign(chunk_count, 0);
}

void RegexSet::key_small_set() {
  const size_t n = patterns_.size();
  // Each member's key: of all trigrams of its required runs, the one fewest members have
  // taken so far, so that members spread over many keys. Its second trigram: one with a
  // letter (URLs are full of digits) that few members have taken as theirs, apart from
  // the key if it can be.
  std::vector<std::pair<uint32_t, uint32_t>> keys_of(n, {0, 0});
  std::vector<std::vector<std::string>> runs_of(n);
  absl::flat_hash_map<uint32_t, uint32_t> taken;
  struct Gram {
    uint32_t key;
    size_t run, at;
  };
  std::vector<Gram> grams;
  absl::flat_hash_map<uint32_t, uint32_t> taken_second;
  auto has_letter = [](uint32_t key) {
    for (int shift : {0, 8, 16}) {
      const char c = char(key >> shift);
      if (c >= 'a' && c <= 'z') return true;
    }
    return false;
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string_view pattern = patterns_[i];
    if (pattern.size() > kMaxRegexText) continue;  // never compiles; its chunk drops it
    grams.clear();
    std::vector<std::string> runs = required_literals(pattern_to_regex_text(
        pattern, is_right_anchor_, is_left_anchor_, is_complete_regex_));
    for (size_t r = 0; r < runs.size(); ++r)
      for (size_t j = 0; j + 3 <= runs[r].size() && j < 24; ++j)
        grams.push_back({trigram_key(runs[r].data() + j), r, j});
    if (grams.empty()) continue;
    size_t best = 0;
    uint32_t best_count = ~0u;
    for (size_t g = 0; g < grams.size(); ++g) {
      const auto it = taken.find(grams[g].key);
      const uint32_t count = it == taken.end() ? 0 : it->second;
      if (count < best_count) best = g, best_count = count;
    }
    ++taken[grams[best].key];
    const Gram& key = grams[best];
    uint32_t second = key.key;
    std::tuple<bool, int64_t, bool> second_score{false, INT64_MIN, false};
    for (const Gram& g : grams) {
      if (g.key == key.key) continue;
      const bool apart = g.run != key.run || g.at + 3 <= key.at || key.at + 3 <= g.at;
      const auto it = taken_second.find(g.key);
      const int64_t used = it == taken_second.end() ? 0 : it->second;
      const std::tuple<bool, int64_t, bool> score{has_letter(g.key), -used, apart};
      if (score > second_score) second = g.key, second_score = score;
    }
    ++taken_second[second];
    keys_of[i] = {key.key, second};
    runs_of[i] = std::move(runs);
  }
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = uint32_t(i);
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return keys_of[a].first < keys_of[b].first;
  });
  keys_.resize(n);
  second_.resize(n);
  for (size_t i = 0; i < n; ++i) std::tie(keys_[i], second_[i]) = keys_of[order_[i]];
  for (uint32_t member : order_) runs_.push_back(std::move(runs_of[member]));
  size_t unkeyed = 0;
  while (unkeyed < n && keys_[unkeyed] == 0) ++unkeyed;
  unkeyed_chunks_ = uint32_t(unkeyed);
}

void RegexSet::key_large_set() {
  const size_t n = patterns_.size();
  // Each member's gram: the longest window (up to kMaxGram bytes) of its required runs, of
  // those the one whose first trigram fewest members have taken so far, so that members
  // spread over many keys. Its second: the start of its longest other run, or else the end
  // of the gram's run when the gram leaves some of it out.
  grams_.assign(n, 0);
  seconds_.assign(n, 0);
  absl::flat_hash_map<uint32_t, uint32_t> taken;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view pattern = patterns_[i];
    if (pattern.size() > kMaxRegexText) continue;  // never compiles; its chunk drops it
    const std::vector<std::string> runs = required_literals(pattern_to_regex_text(
        pattern, is_right_anchor_, is_left_anchor_, is_complete_regex_));
    const std::vector<std::string_view> pieces = pieces_of(runs);
    size_t best_piece = 0, best_at = 0, best_length = 0;
    uint32_t best_count = ~0u, best_key = 0;
    for (size_t p = 0; p < pieces.size(); ++p)
      for (size_t j = 0; j + 3 <= pieces[p].size() && j < 24; ++j) {
        const size_t length = std::min(kMaxGram, pieces[p].size() - j);
        const uint32_t key = trigram_key(pieces[p].data() + j);
        const auto it = taken.find(key);
        const uint32_t count = it == taken.end() ? 0 : it->second;
        if (length > best_length || (length == best_length && count < best_count))
          best_piece = p, best_at = j, best_length = length, best_count = count, best_key = key;
      }
    if (best_length == 0) continue;
    ++taken[best_key];
    const std::string_view piece = pieces[best_piece];
    grams_[i] = pack_gram(piece.substr(best_at, best_length));
    if (pieces.size() == 1 && best_length == piece.size()) grams_[i] |= kCoversRuns;
    std::string_view other;
    for (size_t p = 0; p < pieces.size(); ++p)
      if (p != best_piece && pieces[p].size() > other.size()) other = pieces[p];
    if (other.empty() && best_at + best_length < piece.size()) {
      other = piece.substr(best_at + best_length);
      other.remove_prefix(other.size() - std::min<size_t>(other.size(), 4));
    } else if (other.empty()) {
      other = piece.substr(0, best_at);
    }
    seconds_[i] = pack_second(other);
  }
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = uint32_t(i);
  std::stable_sort(order_.begin(), order_.end(),
                   [&](uint32_t a, uint32_t b) { return grams_[a] < grams_[b]; });
  // Into that order in place, cycle by cycle, so that no second copy is held at once.
  std::vector<bool> placed(n);
  for (size_t start = 0; start < n; ++start) {
    if (placed[start]) continue;
    const uint64_t gram = grams_[start];
    const uint32_t second = seconds_[start];
    size_t at = start;
    for (size_t from = order_[at]; from != start; at = from, from = order_[at]) {
      grams_[at] = grams_[from];
      seconds_[at] = seconds_[from];
      placed[at] = true;
    }
    grams_[at] = gram;
    seconds_[at] = second;
    placed[at] = true;
  }
  size_t unkeyed = 0;
  while (unkeyed < n && grams_[unkeyed] == 0) ++unkeyed;
  unkeyed_chunks_ = uint32_t((unkeyed + chunk_members_ - 1) / chunk_members_);
  for (size_t i = unkeyed; i < n; ++i) {
    KeyRange& range = members_of_key_[uint32_t(grams_[i] >> 40) | 1u << 24];
    if (range.end == 0) range.begin = uint32_t(i);
    range.end = uint32_t(i + 1);
    range.lengths |= uint8_t(1u << (grams_[i] & kLengthBits));
  }
  text_pairs_.resize((1 << 16) / 64);
}

RegexSet::~RegexSet() = default;

const RegexSet::Chunk& RegexSet::chunk(uint32_t index) const {
  std::unique_ptr<Chunk>& found = chunks_[index];
  if (found) return *found;
  auto made = std::make_unique<Chunk>();
  const size_t begin = index * chunk_members_;
  const size_t end = std::min(order_.size(), begin + chunk_members_);
  for (size_t i = begin; i < end; ++i) {
    const std::string_view pattern = patterns_[order_[i]];
    if (pattern.size() > kMaxRegexText) continue;
    std::string expression = pattern_to_regex_text(pattern, is_right_anchor_, is_left_anchor_,
                                                   is_complete_regex_);
    if (expression.size() > kMaxRegexText || regex_nests_too_deep(expression)) continue;
    made->members.push_back(std::move(expression));
  }
  if (made->members.size() == 1) {
    // One member alone is cheaper as a plain expression.
    if (auto re = compile_single(made->members.front())) made->singles.push_back(std::move(re));
    made->members.clear();
  } else if (!made->members.empty()) {
    made->set = std::make_unique<re2::RE2::Set>(rule_options(), re2::RE2::UNANCHORED);
    std::vector<std::string> kept;
    for (std::string& member : made->members)
      if (made->set->Add(member, nullptr) >= 0) kept.push_back(std::move(member));
    made->members = std::move(kept);
    // Over the budget together: the members one by one, each within it or dropped.
    if (made->members.empty() || !made->set->Compile()) made->set.reset();
  }
  found = std::move(made);
  return *found;
}

bool RegexSet::chunk_matches(uint32_t index, std::string_view text) const {
  chunk(index);
  Chunk& c = *chunks_[index];
  if (c.set) {
    re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
    if (c.set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
    if (error.kind == re2::RE2::Set::kNoError) return false;
    c.set.reset();  // out of memory on this text: the members one by one from now on
  }
  if (!c.members.empty()) {
    for (const std::string& member : c.members)
      if (auto re = compile_single(member)) c.singles.push_back(std::move(re));
    c.members.clear();
  }
  for (const auto& re : c.singles)
    if (single_matches(*re, text)) return true;
  return false;
}

bool RegexSet::try_chunk(uint32_t index, std::string_view text) const {
  if (seen_[index] == call_) return false;
  seen_[index] = call_;
  return chunk_matches(index, text);
}

bool RegexSet::holds_runs(uint32_t m, std::string_view lower, const TrigramSet* grams) const {
  auto all_found = [&](const std::vector<std::string>& runs) {
    for (const std::string& run : runs)
      if (!may_hold(grams, run) || find_text(lower, run) == std::string_view::npos) return false;
    return true;
  };
  // A large set works them out again rather than keep them, as few members get this far.
  if (!runs_.empty()) return all_found(runs_[m]);
  return all_found(required_literals(pattern_to_regex_text(
      patterns_[order_[m]], is_right_anchor_, is_left_anchor_, is_complete_regex_)));
}

bool RegexSet::text_may_hold(uint32_t second) const {
  if (second == 0) return true;
  const char bytes[4] = {char(second >> 24), char(second >> 16), char(second >> 8),
                         char(second)};
  const size_t length = 4 - size_t(std::countr_zero(second)) / 8;
  if (length == 1) {
    const uint8_t b = uint8_t(bytes[0]);
    return text_bytes_[b / 64] >> (b % 64) & 1;
  }
  if (length == 2) {
    const size_t pair = size_t(uint8_t(bytes[0])) << 8 | uint8_t(bytes[1]);
    return text_pairs_[pair / 64] >> (pair % 64) & 1;
  }
  for (size_t j = 0; j + 3 <= length; ++j)
    if (!text_has(trigram_key(bytes + j))) return false;
  return true;
}

bool RegexSet::matches(std::string_view text, const TrigramSet* grams) const {
  // The keys hold for the lower-cased text.
  std::string_view lower = text;
  if (byte_scan::has_capital(text)) {
    lowered_.assign(text);
    ascii_lower_in_place(lowered_.data(), lowered_.size());
    lower = lowered_;
  }
  if (++call_ == 0) {  // wrapped: start the marks again
    std::fill(seen_.begin(), seen_.end(), 0);
    call_ = 1;
  }
  for (uint32_t c = 0; c < unkeyed_chunks_; ++c)
    if (try_chunk(c, text)) return true;
  if (chunk_members_ > 1) return large_set_matches(lower, text);
  // A member whose two trigrams the text holds: whether it holds all its runs.
  auto holds = [&](uint32_t key) {
    const char gram[3] = {char(key >> 16), char(key >> 8), char(key)};
    return may_hold(grams, std::string_view(gram, 3)) &&
           find_text(lower, std::string_view(gram, 3)) != std::string_view::npos;
  };
  for (uint32_t c = unkeyed_chunks_; c < chunks_.size(); ++c)
    if (holds(keys_[c]) && holds(second_[c]) && holds_runs(c, lower, grams) &&
        try_chunk(c, text))
      return true;
  return false;
}

bool RegexSet::large_set_matches(std::string_view lower, std::string_view text) const {
  const size_t size = lower.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(lower.data());
  const unsigned gram_bits =
      std::clamp(unsigned(std::bit_width(size)) + 6, kMinGramBits, kMaxGramBits);
  gram_shift_ = 32 - gram_bits;
  const size_t gram_words = size_t(1) << (gram_bits - 6);
  if (text_grams_.size() < gram_words) text_grams_.resize(gram_words);
  // The text's bytes, pairs and trigram slots are set, then cleared again on the way out.
  for (size_t i = 0; i < size; ++i) {
    text_bytes_[bytes[i] / 64] |= uint64_t(1) << (bytes[i] % 64);
    if (i + 2 <= size) {
      const size_t pair = size_t(bytes[i]) << 8 | bytes[i + 1];
      text_pairs_[pair / 64] |= uint64_t(1) << (pair % 64);
    }
    if (i + 3 <= size) {
      const size_t slot = gram_slot(trigram_key(lower.data() + i));
      text_grams_[slot / 64] |= uint64_t(1) << (slot % 64);
    }
  }
  found_grams_.clear();
  // Each window of the text is looked up among the grams that start with its trigram, at
  // each length they have; a gram found once is not followed again.
  uint64_t window = 0;  // the text's next kMaxGram bytes from the top, zeros past its end
  for (size_t i = 0; i < kMaxGram && i < size; ++i)
    window |= uint64_t(bytes[i]) << (56 - 8 * i);
  bool found = false;
  // Windows met lately, by a hash of each: a window met before has nothing more to give
  // (each of its grams was followed then), which spares a text that repeats itself, like
  // a host of a million labels, a look-up per byte.
  uint64_t recent[64];
  uint64_t recent_filled = 0;
  for (size_t i = 0; i + 3 <= size && !found; ++i) {
    if (i > 0) {
      window <<= 8;
      if (i + kMaxGram - 1 < size) window |= uint64_t(bytes[i + kMaxGram - 1]) << 8;
    }
    if (i + kMaxGram <= size) {  // every gram of the window lies within the text
      const unsigned r = unsigned((window * 0x9E3779B97F4A7C15u) >> 58);
      if (recent_filled >> r & 1 && recent[r] == window) continue;
      recent[r] = window;
      recent_filled |= uint64_t(1) << r;
    }
    const auto it = members_of_key_.find(uint32_t(window >> 40) | 1u << 24);
    if (it == members_of_key_.end()) continue;
    const KeyRange& range = it->second;
    const auto begin = grams_.begin() + range.begin;
    const auto end = grams_.begin() + range.end;
    for (size_t length = 3; length <= kMaxGram && length <= size - i && !found; ++length) {
      if (!(range.lengths >> length & 1)) continue;
      const uint64_t gram = (window & (~uint64_t(0) << (64 - 8 * length))) | length;
      auto member = std::lower_bound(begin, end, gram);
      if (member == end || (*member & ~kCoversRuns) != gram) continue;
      if (!found_grams_.insert(gram).second) continue;
      for (; member != end && (*member & ~kCoversRuns) == gram && !found; ++member) {
        const auto m = uint32_t(member - grams_.begin());
        const auto c = uint32_t(m / chunk_members_);
        if (seen_[c] == call_) continue;
        if (!(*member & kCoversRuns) &&
            (!text_may_hold(seconds_[m]) || !holds_runs(m, lower, nullptr)))
          continue;
        found = try_chunk(c, text);
      }
    }
  }
  if (size > gram_words) {
    // A long text has touched more words than it has.
    std::fill(text_pairs_.begin(), text_pairs_.end(), 0);
    std::fill(text_grams_.begin(), text_grams_.begin() + ptrdiff_t(gram_words), 0);
  } else {
    for (size_t i = 0; i < size; ++i) {
      text_pairs_[(size_t(bytes[i]) << 8 | (i + 1 < size ? bytes[i + 1] : 0)) / 64] = 0;
      if (i + 3 <= size) text_grams_[gram_slot(trigram_key(lower.data() + i)) / 64] = 0;
    }
  }
  std::fill(std::begin(text_bytes_), std::end(text_bytes_), 0);
  return found;
}

CompiledRegex compile_regex(const FlatPatterns& patterns, bool is_right_anchor,
                            bool is_left_anchor, bool is_complete_regex) {
  if (patterns.empty()) return AlwaysMatch{};
  size_t usable = 0;
  size_t last = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string_view pattern = patterns[i];
    if (pattern.empty()) return AlwaysMatch{};
    // A complete expression is at least its two slashes; anything shorter cannot be one.
    if (is_complete_regex && pattern.size() < 2) return CompileFailed{};
    // Its expression would be longer still; not worth translating.
    if (pattern.size() > kMaxRegexText) continue;
    ++usable;
    last = i;
  }
  if (usable == 0) return CompileFailed{};
  if (usable == 1) {
    if (auto re = compile_single(pattern_to_regex_text(patterns[last], is_right_anchor,
                                                       is_left_anchor, is_complete_regex)))
      return re;
    return CompileFailed{};
  }
  // Compiled chunk by chunk, as texts need them.
  return std::make_unique<RegexSet>(patterns, is_right_anchor, is_left_anchor, is_complete_regex);
}

CompiledRegex make_regexp(uint32_t mask, const FlatPatterns& patterns) {
  namespace M = NetworkFilterMask;
  return compile_regex(patterns, mask & M::IS_RIGHT_ANCHOR, mask & M::IS_LEFT_ANCHOR,
                       mask & M::IS_COMPLETE_REGEX);
}

namespace {

// A "^" stands for one byte outside [0-9A-Za-z_.%-]; at the end of a pattern also for
// the end of the text.
bool is_separator(unsigned char c) {
  return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_' || c == '.' || c == '%' || c == '-');
}

// Patterns longer than this go to the expression engine (whose budget they may exceed).
constexpr size_t kMaxScannedPattern = 1024;

bool is_scannable(std::string_view pattern) {
  if (pattern.size() > kMaxScannedPattern) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = pattern[i];
    if (c == '\\' || c < 0x20) return false;
    if (c == '^' && i + 1 < pattern.size() && pattern[i + 1] == '^') return false;
  }
  return true;
}

// One run of the pattern between wildcards, matched at a position of the text.
struct Piece {
  std::string_view atoms;  // bytes, "^" for a separator
  bool ends_pattern;       // its last "^" may match the end of the text

  // The end of a match at `at`, if there is one.
  std::optional<size_t> match_at(std::string_view text, size_t at) const {
    for (size_t i = 0; i < atoms.size(); ++i) {
      const size_t t = at + i;
      if (atoms[i] == '^') {
        if (t == text.size() && ends_pattern && i + 1 == atoms.size()) return t;
        if (t >= text.size() || !is_separator(text[t])) return std::nullopt;
      } else if (t >= text.size() || text[t] != atoms[i]) {
        return std::nullopt;
      }
    }
    return at + atoms.size();
  }
  // The end of the leftmost match at or after `from`.
  std::optional<size_t> find_from(std::string_view text, size_t from) const {
    // Only starts where the bytes before the first separator stand need a closer look.
    const std::string_view lead = atoms.substr(0, atoms.find('^'));
    if (lead.empty()) {
      for (size_t at = from; at <= text.size(); ++at)
        if (auto end = match_at(text, at)) return end;
      return std::nullopt;
    }
    for (size_t at = find_text(text, lead, from); at != std::string_view::npos;
         at = find_text(text, lead, at + 1))
      if (auto end = match_at(text, at)) return end;
    return std::nullopt;
  }
  // Whether a match starting at or after `from` ends the text.
  bool ends_text_from(std::string_view text, size_t from) const {
    auto fits = [&](size_t len) {
      if (len > text.size() || text.size() - len < from) return false;
      const auto end = match_at(text, text.size() - len);
      return end && *end == text.size();
    };
    if (fits(atoms.size())) return true;
    // A final "^" may stand for the end itself, one byte short.
    return ends_pattern && !atoms.empty() && atoms.back() == '^' && fits(atoms.size() - 1);
  }
};

}  // namespace

std::optional<bool> match_plain_pattern(std::string_view pattern, bool is_left_anchor,
                                        bool is_right_anchor, std::string_view text) {
  if (!is_scannable(pattern) || text.find('\n') != std::string_view::npos) return std::nullopt;
  // Leftmost matches of each piece in turn: a wildcard between two pieces takes any run,
  // so an earlier match of a piece never leaves less room for the rest.
  size_t position = 0;
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t star = pattern.find('*', start);
    const bool last = star == std::string_view::npos;
    const Piece piece{pattern.substr(start, last ? std::string_view::npos : star - start), last};
    if (last && is_right_anchor) {
      if (first && is_left_anchor) {
        const auto end = piece.match_at(text, 0);
        return end && *end == text.size();
      }
      return piece.ends_text_from(text, position);
    }
    const std::optional<size_t> end =
        first && is_left_anchor ? piece.match_at(text, 0) : piece.find_from(text, position);
    if (!end) return false;
    if (last) return true;
    position = *end;
    start = star + 1;
  }
}

std::optional<bool> match_plain_patterns(uint32_t mask, const FlatPatterns& patterns,
                                         std::string_view text) {
  namespace M = NetworkFilterMask;
  if (mask & M::IS_COMPLETE_REGEX) return std::nullopt;
  // An empty pattern, or none, matches everything (see compile_regex).
  for (size_t i = 0; i < patterns.size(); ++i)
    if (patterns[i].empty()) return true;
  if (patterns.empty()) return true;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::optional<bool> found = match_plain_pattern(
        patterns[i], mask & M::IS_LEFT_ANCHOR, mask & M::IS_RIGHT_ANCHOR, text);
    if (!found) return std::nullopt;
    if (*found) return true;
  }
  return false;
}

bool regex_matches(const CompiledRegex& regex, std::string_view text, const TrigramSet* grams) {
  if (auto* single = std::get_if<std::unique_ptr<re2::RE2>>(&regex))
    return single_matches(**single, text);
  if (auto* set = std::get_if<std::unique_ptr<RegexSet>>(&regex))
    return (*set)->matches(text, grams);
  return std::holds_alternative<AlwaysMatch>(regex);
}

RegexManager::RegexManager(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  current_time_ = last_sweep_ = clock_();
}

bool RegexManager::matches(uint32_t mask, const FlatPatterns& patterns, uint64_t key,
                           std::string_view text) {
  namespace M = NetworkFilterMask;
  if (!(mask & (M::IS_REGEX | M::IS_COMPLETE_REGEX))) return true;
  if (time_stale_) update_time();
  auto [it, inserted] = cache_.try_emplace(key);
  RegexEntry& entry = it->second;
  ++entry.use_count;
  entry.last_use = current_time_;
  if (!entry.compiled) {
    ++compile_count_;
    entry.compiled = std::make_unique<const CompiledRegex>(make_regexp(mask, patterns));
  }
  return regex_matches(*entry.compiled, text, text_grams_);
}

void RegexManager::update_time() {
  time_stale_ = false;
  current_time_ = clock_();
  if (kSweepInterval.count() == 0) return;
  if (since(current_time_, last_sweep_) >= kSweepInterval) {
    last_sweep_ = current_time_;
    cleanup();
  }
}

void RegexManager::cleanup() {
  for (auto& [key, entry] : cache_)
    if (since(current_time_, entry.last_use) >= kIdleLimit) entry.compiled.reset();
}

uint64_t RegexManager::use_count(uint64_t key) const {
  auto it = cache_.find(key);
  return it == cache_.end() ? 0 : it->second.use_count;
}

bool RegexManager::is_compiled(uint64_t key) const {
  auto it = cache_.find(key);
  return it != cache_.end() && it->second.compiled != nullptr;
}

}  // namespace sievra
