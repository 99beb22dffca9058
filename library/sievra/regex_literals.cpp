#include "sievra/regex_literals.h"

#include <array>
#include <optional>

namespace sievra {
namespace {

// Deeper groups are not followed; such an expression yields no run.
constexpr size_t kMaxGroups = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(unsigned char c) {
  return is_digit(char(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool starts_repeat(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// A repetition operator (with its lazy "?"): where it ends, and whether it lets the
// repeated item be absent.
struct Repeat {
  size_t end;
  bool may_be_absent;
};

// The operator at `i`, which starts_repeat. A "{" that is no valid count is read by
// RE2 as a literal brace; taking it for an optional repetition only drops runs.
Repeat read_one_repeat(std::string_view e, size_t i) {
  Repeat r{i + 1, e[i] != '+'};
  if (e[i] == '{') {
    size_t j = i + 1;
    bool nonzero = false;
    const size_t digits = j;
    for (; j < e.size() && is_digit(e[j]); ++j) nonzero |= e[j] != '0';
    if (j == digits) return r;
    if (j < e.size() && e[j] == ',')
      for (++j; j < e.size() && is_digit(e[j]);) ++j;
    if (j >= e.size() || e[j] != '}') return r;
    r = {j + 1, !nonzero};
  }
  if (r.end < e.size() && e[r.end] == '?') ++r.end;  // lazy
  return r;
}

// The flags of "(?flags)" or "(?flags:" at `i`: the index of the ")" or ":" after them,
// and whether an "i" stands among them (taken as folding on, which only ends more
// runs); nothing when no such flags stand there.
struct Flags {
  size_t end;
  bool fold;
};
std::optional<Flags> read_flags(std::string_view e, size_t i) {
  if (i + 1 >= e.size() || e[i] != '(' || e[i + 1] != '?') return std::nullopt;
  Flags f{i + 2, false};
  for (; f.end < e.size() && std::string_view("imsU-").find(e[f.end]) != std::string_view::npos;
       ++f.end)
    f.fold |= e[f.end] == 'i';
  if (f.end >= e.size() || (e[f.end] != ')' && e[f.end] != ':')) return std::nullopt;
  return f;
}

// The index after the class opened at `i`, or npos when it is not closed. "]" right
// after "[" or "[^" is a member; "[:name:]" and escapes are read whole.
size_t class_end(std::string_view e, size_t i) {
  size_t j = i + 1;
  if (j < e.size() && e[j] == '^') ++j;
  if (j < e.size() && e[j] == ']') ++j;
  while (j < e.size()) {
    if (e[j] == '\\') {
      j += 2;
    } else if (e[j] == '[' && j + 1 < e.size() && e[j + 1] == ':') {
      const size_t close = e.find(":]", j + 2);
      j = close == std::string_view::npos ? j + 1 : close + 2;
    } else if (e[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The scan: literal bytes extend the current run; anything else ends it. A group is
// read through; when it holds a "|" or may be absent, what it added is taken back.
// RE2 sets flags ("(?i)") outside the sequence of items, so a repetition operator
// after them still applies to the item before them: each literal and group reads
// what follows it (its suffix) up to the next item.
class LiteralScan {
 public:
  explicit LiteralScan(std::string_view e) : e_(e) {}

  // False when the expression is not understood; no run may be used then.
  bool run() {
    size_t i = 0;
    while (i < e_.size()) {
      const unsigned char c = e_[i];
      switch (c) {
        case '\\':
          if (!escape(i)) return false;
          break;
        case '[':
          i = class_end(e_, i);
          if (i == std::string_view::npos) return false;
          end_run();
          break;
        case '(':
          if (!open_group(i)) return false;
          break;
        case ')':
          if (depth_ == 0) return false;
          close_group(i);
          break;
        case '|':
          if (depth_ == 0) return false;  // any run holds for one branch only
          groups_[depth_ - 1].alternation = true;
          end_run();
          ++i;
          break;
        case '*':
        case '+':
        case '?':
        case '{':
          // After an item that already ended the run (or none: RE2 refuses that).
          end_run();
          i = read_suffix(i).end;
          break;
        case '.':
        case '^':
        case '$':
          end_run();
          ++i;
          break;
        default:
          i = literal(c, i + 1);
          break;
      }
    }
    if (depth_ != 0) return false;
    end_run();
    return true;
  }

  std::vector<std::string>& runs() { return out_; }

 private:
  struct Group {
    size_t out_size;  // runs ended before the group opened
    size_t run_size;  // bytes of the current run when it opened
    bool alternation;
    bool fold;  // case folding outside it
  };

  // Flags and repetition operators after an item, up to the next item.
  struct Suffix {
    size_t end;
    bool repeated;
    bool may_be_absent;  // a chain of operators ("a+*") counts as optional
  };
  Suffix read_suffix(size_t i) {
    Suffix s{i, false, false};
    while (s.end < e_.size()) {
      if (starts_repeat(e_[s.end])) {
        const Repeat r = read_one_repeat(e_, s.end);
        s = {r.end, true, s.repeated || r.may_be_absent};
      } else if (const std::optional<Flags> f = read_flags(e_, s.end); f && e_[f->end] == ')') {
        fold_ |= f->fold;
        s.end = f->end + 1;
      } else {
        break;
      }
    }
    return s;
  }

  // The literal byte `c`, whose suffix starts at `next`; returns where the suffix ends.
  size_t literal(unsigned char c, size_t next) {
    // Folded, a Latin-1 letter also matches its other case, which ASCII lower-casing
    // does not map.
    const bool kept = !(fold_ && c >= 0x80);
    if (kept) {
      run_.push_back(char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else {
      end_run();
    }
    const Suffix s = read_suffix(next);
    if (s.repeated) {
      if (kept && s.may_be_absent) run_.pop_back();
      end_run();
    }
    return s.end;
  }

  void end_run() {
    if (!run_.empty()) {
      out_.push_back(std::move(run_));
      run_.clear();
    }
  }

  // The escape at `i`: a literal byte or something that ends the run.
  bool escape(size_t& i) {
    if (i + 1 >= e_.size()) return false;
    const unsigned char n = e_[i + 1];
    if (n == 'Q') return false;  // quoted text: not followed
    if (n == 'x') {
      if (i + 2 < e_.size() && e_[i + 2] == '{') return skip_braces(i + 2, i);
      if (i + 3 >= e_.size() || !is_hex(e_[i + 2]) || !is_hex(e_[i + 3])) return false;
      i = literal((unsigned char)(hex_value(e_[i + 2]) * 16 + hex_value(e_[i + 3])), i + 4);
      return true;
    }
    if (n == 'p' || n == 'P') {
      if (i + 2 < e_.size() && e_[i + 2] == '{') return skip_braces(i + 2, i);
      end_run();
      i += 3;
      return true;
    }
    if (is_digit(char(n))) {
      // An octal escape takes the digits after it; taking too many only drops runs.
      for (i += 2; i < e_.size() && is_digit(e_[i]);) ++i;
      end_run();
      return true;
    }
    // Letters are classes, assertions, control bytes or errors; a byte beyond ASCII
    // is not certain to be read as itself.
    if (is_ascii_alnum(n) || n >= 0x80) {
      end_run();
      i += 2;
    } else {
      i = literal(n, i + 2);  // escaped punctuation
    }
    return true;
  }

  // Skips "{...}" opening at `open`, ending the run.
  bool skip_braces(size_t open, size_t& i) {
    const size_t close = e_.find('}', open);
    if (close == std::string_view::npos) return false;
    end_run();
    i = close + 1;
    return true;
  }

  bool open_group(size_t& i) {
    size_t j = i + 1;
    bool fold = fold_;
    if (j < e_.size() && e_[j] == '?') {
      ++j;
      if (j < e_.size() && e_[j] == 'P' && ++j < e_.size() && e_[j] != '<') return false;
      if (j < e_.size() && e_[j] == '<') {  // a named group
        const size_t close = e_.find('>', j);
        if (close == std::string_view::npos) return false;
        j = close + 1;
      } else {
        const std::optional<Flags> f = read_flags(e_, i);
        if (!f) return false;
        if (e_[f->end] == ')') {  // flags for the rest of the enclosing group
          fold_ |= f->fold;
          i = f->end + 1;
          return true;
        }
        fold |= f->fold;
        j = f->end + 1;
      }
    }
    if (depth_ == kMaxGroups) return false;
    groups_[depth_++] = Group{out_.size(), run_.size(), false, fold_};
    fold_ = fold;
    i = j;
    return true;
  }

  void close_group(size_t& i) {
    const Group g = groups_[--depth_];
    fold_ = g.fold;
    const Suffix s = read_suffix(i + 1);
    i = s.end;
    if (g.alternation || s.may_be_absent) {
      // Back to the run as it stood at the opening, which may since have ended.
      if (out_.size() > g.out_size) run_.assign(out_[g.out_size], 0, g.run_size);
      else run_.resize(g.run_size);
      out_.resize(g.out_size);
      end_run();
    } else if (s.repeated) {
      end_run();  // repeated: what follows need not follow the first time
    }
    // Otherwise the group's runs go on into what follows.
  }

  std::string_view e_;
  std::vector<std::string> out_;
  std::string run_;
  std::array<Group, kMaxGroups> groups_;
  size_t depth_ = 0;
  bool fold_ = false;
};

}  // namespace

std::vector<std::string> required_literals(std::string_view expression) {
  LiteralScan scan(expression);
  if (!scan.run()) return {};
  return std::move(scan.runs());
}

}  // namespace sievra
