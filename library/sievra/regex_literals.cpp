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

// The operators at `i`; a chain of them ("a+*", which RE2 refuses) counts as optional.
std::optional<Repeat> read_repeat(std::string_view e, size_t i) {
  if (i >= e.size() || !starts_repeat(e[i])) return std::nullopt;
  Repeat r = read_one_repeat(e, i);
  while (r.end < e.size() && starts_repeat(e[r.end]))
    r = {read_one_repeat(e, r.end).end, true};
  return r;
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
        case '{': {
          const Repeat r = *read_repeat(e_, i);
          if (last_literal_ && r.may_be_absent) run_.pop_back();
          end_run();
          i = r.end;
          break;
        }
        case '.':
        case '^':
        case '$':
          end_run();
          ++i;
          break;
        default:
          literal(c);
          ++i;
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

  void literal(unsigned char c) {
    // Folded, a Latin-1 letter also matches its other case, which ASCII lower-casing
    // does not map.
    if (fold_ && c >= 0x80) return end_run();
    run_.push_back(char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    last_literal_ = true;
  }

  void end_run() {
    if (!run_.empty()) {
      out_.push_back(std::move(run_));
      run_.clear();
    }
    last_literal_ = false;
  }

  // The escape at `i`: a literal byte or something that ends the run.
  bool escape(size_t& i) {
    if (i + 1 >= e_.size()) return false;
    const unsigned char n = e_[i + 1];
    if (n == 'Q') return false;  // quoted text: not followed
    if (n == 'x') {
      if (i + 2 < e_.size() && e_[i + 2] == '{') return skip_braces(i + 2, i);
      if (i + 3 >= e_.size() || !is_hex(e_[i + 2]) || !is_hex(e_[i + 3])) return false;
      literal((unsigned char)(hex_value(e_[i + 2]) * 16 + hex_value(e_[i + 3])));
      i += 4;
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
    } else {
      literal(n);  // escaped punctuation
    }
    i += 2;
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
        // Flags; any "i" is taken as turning folding on, which only ends more runs.
        for (; j < e_.size() && std::string_view("imsU-").find(e_[j]) != std::string_view::npos;
             ++j)
          fold |= e_[j] == 'i';
        if (j >= e_.size()) return false;
        if (e_[j] == ')') {  // flags for the rest of the enclosing group
          fold_ = fold;
          last_literal_ = false;
          i = j + 1;
          return true;
        }
        if (e_[j] != ':') return false;
        ++j;
      }
    }
    if (depth_ == kMaxGroups) return false;
    groups_[depth_++] = Group{out_.size(), run_.size(), false, fold_};
    fold_ = fold;
    last_literal_ = false;
    i = j;
    return true;
  }

  void close_group(size_t& i) {
    const Group g = groups_[--depth_];
    fold_ = g.fold;
    const std::optional<Repeat> r = read_repeat(e_, i + 1);
    i = r ? r->end : i + 1;
    if (g.alternation || (r && r->may_be_absent)) {
      // Back to the run as it stood at the opening, which may since have ended.
      if (out_.size() > g.out_size) run_.assign(out_[g.out_size], 0, g.run_size);
      else run_.resize(g.run_size);
      out_.resize(g.out_size);
      end_run();
    } else if (r) {
      end_run();  // repeated: what follows need not follow the first time
    } else {
      last_literal_ = false;  // the group's runs go on into what follows
    }
  }

  std::string_view e_;
  std::vector<std::string> out_;
  std::string run_;
  std::array<Group, kMaxGroups> groups_;
  size_t depth_ = 0;
  bool fold_ = false;
  bool last_literal_ = false;
};

}  // namespace

std::vector<std::string> required_literals(std::string_view expression) {
  LiteralScan scan(expression);
  if (!scan.run()) return {};
  return std::move(scan.runs());
}

std::string longest_required_literal(std::string_view expression) {
  std::vector<std::string> runs = required_literals(expression);
  size_t best = 0;
  for (size_t k = 1; k < runs.size(); ++k)
    if (runs[k].size() > runs[best].size()) best = k;
  return runs.empty() ? std::string() : std::move(runs[best]);
}

}  // namespace sievra
