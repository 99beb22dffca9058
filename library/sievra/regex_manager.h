// Regular expressions of network rules: turning a rule's patterns into expression text
// (compile_regex) and the per-engine cache of compiled expressions (RegexManager).
//
// Expressions are compiled with RE2 over Latin-1 bytes, so "\w" and "\d" are ASCII
// classes and a pattern's UTF-8 bytes match the same bytes of the URL. One memory budget
// covers program and DFA cache; an expression nested deeper than kRegexNestLimit, or
// over the budget, or longer than kMaxRegexText, does not compile and its rule never
// matches. Nothing here writes to standard output or standard error.
//
// A RegexManager belongs to one Blocker and is used by one check at a time (the caller
// holds it exclusively). The fixed rewriting expressions are shared process-wide and
// built once, thread-safely.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sievra/flatbuffers/engine_generated.h"

namespace sievra {

class TrigramSet;

inline constexpr int kRegexNestLimit = 250;
// Longer expression texts (and rule patterns) are refused unread: no real rule comes near,
// and the parser's memory grows with the text, outside the budget below.
inline constexpr size_t kMaxRegexText = 32 << 10;
// Program and lazy-DFA cache together.
inline constexpr int64_t kRegexMemoryBudget = 12 << 20;

// The patterns of one rule, in order: read in place from a stored rule, or over texts
// the caller keeps alive.
class FlatPatterns {
 public:
  FlatPatterns() = default;
  explicit FlatPatterns(const fb::NetworkFilter& filter)
      : single_(filter.single_pattern()), multi_(filter.multi_patterns()) {}
  explicit FlatPatterns(std::span<const std::string_view> texts) : texts_(texts) {}

  size_t size() const {
    if (single_) return 1;
    if (multi_) return multi_->size();
    return texts_.size();
  }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    if (single_) return single_->string_view();
    if (multi_) return multi_->Get(flatbuffers::uoffset_t(i))->string_view();
    return texts_[i];
  }

 private:
  const flatbuffers::String* single_ = nullptr;
  const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* multi_ = nullptr;
  std::span<const std::string_view> texts_;
};

// The patterns of a fused rule, matched as one. Members are cut into chunks, and a chunk is
// compiled (as one RE2 set) and run only when a text may match one of its members, or the
// chunk has a member without literal runs. In a small set each member is keyed by two
// trigrams that every match of it holds (from its required literal runs), and is its own
// chunk. In a large set each member is keyed by a gram, up to seven bytes of one of its
// required runs, and members sorted by gram are cut into chunks; a text's windows are
// looked up among the grams, so the work to find the candidates of a text grows with the
// text, not with the set, and a member's runs are read again only when its gram stands in
// the text. So a rule of many expressions costs, on a text, the chunks that text may
// match, not all of them. A member that does not compile is left out. When a chunk's
// automaton runs out of memory on a text, its members are tried one by one.
//
// The set reads the patterns in place: they must outlive it (a stored rule's patterns
// live as long as its store).
class RegexSet {
 public:
  RegexSet(const FlatPatterns& patterns, bool is_right_anchor, bool is_left_anchor,
           bool is_complete_regex);
  ~RegexSet();
  // `grams`, when given, holds every trigram of the lower-cased text (and may hold
  // more): a literal with a trigram it lacks is not searched for in the text.
  bool matches(std::string_view text, const TrigramSet* grams = nullptr) const;

  // Rules of this many patterns or fewer get a chunk per member.
  static constexpr size_t kSmallSet = 16;
  static constexpr size_t kChunkMembers = 32;

 private:
  struct Chunk;
  const Chunk& chunk(uint32_t index) const;
  bool chunk_matches(uint32_t index, std::string_view text) const;

  void key_small_set();
  void key_large_set();
  bool large_set_matches(std::string_view lower, std::string_view text) const;
  // Whether the text holds every required run of the member at order_[m].
  bool holds_runs(uint32_t m, std::string_view lower, const TrigramSet* grams) const;
  bool try_chunk(uint32_t chunk, std::string_view text) const;

  // The members whose gram starts with one trigram: order_[begin, end), and a bit per
  // length (3 to 7) of their grams.
  struct KeyRange {
    uint32_t begin = 0, end = 0;
    uint8_t lengths = 0;
  };
  // A bit per trigram slot of the text (for large sets), at least 64 per byte of the text
  // so that its trigrams leave most slots empty: a power of two between the bounds (the
  // largest for texts of 16 KiB and more), set for each call. The words grow to what the
  // longest text met needs, and each call clears what it set.
  static constexpr unsigned kMinGramBits = 12;
  static constexpr unsigned kMaxGramBits = 20;
  size_t gram_slot(uint32_t key) const { return (key * 0x9E3779B1u) >> gram_shift_; }
  bool text_has(uint32_t key) const {
    const size_t slot = gram_slot(key);
    return text_grams_[slot / 64] >> (slot % 64) & 1;
  }
  // Whether the text may hold the bytes of a packed second gram (never wrongly no).
  bool text_may_hold(uint32_t second) const;

  FlatPatterns patterns_;
  bool is_right_anchor_, is_left_anchor_, is_complete_regex_;
  std::vector<uint32_t> order_;   // member indices, those without a key first
  // Small sets, by key: the key of order_[i] (0 for none), another trigram every match of
  // it holds, and its runs.
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> second_;
  std::vector<std::vector<std::string>> runs_;
  // Large sets, by gram: the gram of order_[i] packed (its bytes from the top, then its
  // length, with kCoversRuns when the gram is the member's only run; 0 for none), and up
  // to four bytes of its runs outside the gram (from the top; 0 for none).
  std::vector<uint64_t> grams_;
  std::vector<uint32_t> seconds_;
  uint32_t unkeyed_chunks_ = 0;   // the chunks holding a member without a key
  size_t chunk_members_ = 1;
  absl::flat_hash_map<uint32_t, KeyRange> members_of_key_;  // for large sets
  mutable std::vector<std::unique_ptr<Chunk>> chunks_;      // compiled on first need
  mutable std::vector<uint32_t> seen_;  // per chunk, the call that tried it
  mutable uint32_t call_ = 0;
  mutable std::string lowered_;  // scratch
  // Of the text in a call on a large set: its trigram slots, byte pairs and bytes, and
  // the grams found in it.
  mutable std::vector<uint64_t> text_grams_;
  mutable unsigned gram_shift_ = 32 - kMinGramBits;
  mutable std::vector<uint64_t> text_pairs_;
  mutable uint64_t text_bytes_[4] = {};
  mutable absl::flat_hash_set<uint64_t> found_grams_;
};

struct AlwaysMatch {};
struct CompileFailed {};
using CompiledRegex = std::variant<std::unique_ptr<re2::RE2>, std::unique_ptr<RegexSet>,
                                   AlwaysMatch, CompileFailed>;

// The expression text of one non-empty pattern.
std::string pattern_to_regex_text(std::string_view pattern, bool is_right_anchor,
                                  bool is_left_anchor, bool is_complete_regex);
// Whether an expression nests groups, classes and repetitions deeper than the limit.
bool regex_nests_too_deep(std::string_view expression);
// Whether an expression can never compile here, whatever the memory: it is longer than
// kMaxRegexText, nests too deep, or looks ahead or behind ("(?=", "(?!", "(?<=", "(?<!"),
// which RE2 does not do.
bool regex_never_compiles(std::string_view expression);

CompiledRegex compile_regex(const FlatPatterns& patterns, bool is_right_anchor,
                            bool is_left_anchor, bool is_complete_regex);
CompiledRegex make_regexp(uint32_t mask, const FlatPatterns& patterns);
// Whether `text` holds a match of the expression pattern_to_regex_text makes of a rule
// pattern, decided by a direct scan instead of a compiled expression. The scan covers
// patterns of plain bytes, "*" and "^" (no backslash, no control byte, no "^^"), whose
// expression is literal runs, wildcards and separator classes; for any other pattern,
// and for a text holding a line feed (which a wildcard does not cross), nothing.
std::optional<bool> match_plain_pattern(std::string_view pattern, bool is_left_anchor,
                                        bool is_right_anchor, std::string_view text);
// The same for a rule: what regex_matches(make_regexp(mask, patterns), text) answers,
// when every pattern is plain (or one is empty); nothing for a complete expression.
std::optional<bool> match_plain_patterns(uint32_t mask, const FlatPatterns& patterns,
                                         std::string_view text);

bool regex_matches(const CompiledRegex& regex, std::string_view text,
                   const TrigramSet* grams = nullptr);

class RegexManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit RegexManager(Clock clock = {});

  // Whether the rule (its mask, patterns and key) matches the text, compiling its
  // expression on first use.
  bool matches(uint32_t mask, const FlatPatterns& patterns, uint64_t key,
               std::string_view text);
  // Sets the time of the coming check and discards idle expressions when a sweep is due.
  void update_time();
  // Marks the start of a check: update_time() runs when the check first needs an
  // expression, so checks that need none never read the clock.
  void begin_check() { time_stale_ = true; }

  // While it lives, every text given to matches() has no trigram (lower-cased) that
  // `grams` lacks: the trigrams of the request's URL, so that a long URL is not searched
  // for the literals of expressions it cannot hold.
  class TextGrams {
   public:
    TextGrams(RegexManager& manager, const TrigramSet& grams)
        : manager_(manager), before_(manager.text_grams_) {
      manager.text_grams_ = &grams;
    }
    ~TextGrams() { manager_.text_grams_ = before_; }
    TextGrams(const TextGrams&) = delete;
    TextGrams& operator=(const TextGrams&) = delete;

   private:
    RegexManager& manager_;
    const TrigramSet* before_;
  };

  uint64_t compile_count() const { return compile_count_; }
  // Use count of a rule, 0 when it was never matched.
  uint64_t use_count(uint64_t key) const;
  // Whether the rule's expression is currently held compiled.
  bool is_compiled(uint64_t key) const;

  static constexpr std::chrono::seconds kSweepInterval{30};
  static constexpr std::chrono::seconds kIdleLimit{180};

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct RegexEntry {
    std::unique_ptr<const CompiledRegex> compiled;  // null after a discard
    TimePoint last_use;
    uint64_t use_count = 0;
  };
  // a - b, or zero when b is later.
  static std::chrono::nanoseconds since(TimePoint a, TimePoint b) {
    return a > b ? a - b : std::chrono::nanoseconds(0);
  }
  void cleanup();

  Clock clock_;
  absl::flat_hash_map<uint64_t, RegexEntry> cache_;
  uint64_t compile_count_ = 0;
  TimePoint current_time_;
  TimePoint last_sweep_;
  bool time_stale_ = false;
  const TrigramSet* text_grams_ = nullptr;
};

}  // namespace sievra
