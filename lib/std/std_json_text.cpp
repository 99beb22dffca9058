// The text form of TJson: an iterative reader (its own frame stack, no recursion) and an
// iterative writer into one growing buffer. Both scan plain string bytes eight at a time.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "std_charconv.h"
#include "std_json.h"
#include "std_utf8.h"

namespace {

// ---- scanning plain string bytes

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

// The high bit of each byte of X that needs attention inside a string: a double quote, a
// backslash, a control byte (below 0x20) or a byte of 0x80 or above. A borrow only runs
// upward from a byte that is itself a hit, so the lowest set bit is always exact.
inline uint64_t special_bytes(uint64_t x) {
  uint64_t control = (x - ONES * 0x20) & ~x;
  uint64_t q = x ^ (ONES * '"');
  uint64_t quote = (q - ONES) & ~q;
  uint64_t bs = x ^ (ONES * '\\');
  uint64_t backslash = (bs - ONES) & ~bs;
  return (control | quote | backslash | x) & HIGHS;
}

inline bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The first byte in [p, end) that needs attention, or END.
inline const char* skip_plain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      uint64_t m = special_bytes(x);
      if (m) return p + std::countr_zero(m) / 8;
      p += 8;
    }
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- reader

const char* const EMPTY_INPUT =
    "parse error at line 1, column 1: attempting to parse an empty input; check that your "
    "input string or stream contains the expected JSON";

class TParser {
public:
  // What a parse takes besides its tree, at most (json_parse_work_bytes).
  static uint64_t work_bytes(const TJsonCounts& c);

  TParser(std::string_view text, bool ordered)
      : text_(text), begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()),
        ordered_(ordered) {}
  ~TParser();

  TJson parse_document();

private:
  // One open container. Its children wait on the parser's value stack (and, for an
  // object, their keys on the key stack) from the recorded starts on, and move into the
  // node in one piece when it closes, so every child array is allocated once.
  struct TFrame {
    TJsonValue* node;  // owned by the value stack of its parent (or the root)
    size_t values_start;
    size_t keys_start;
  };

  // The end of the text is decided by position only: a NUL byte inside it is an
  // ordinary (and, outside strings, unexpected) byte.
  bool at_end() const { return cur_ == end_; }
  void skip_ws() {
    while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t'))
      ++cur_;
  }
  [[noreturn]] void fail(const char* reason) const { fail_at(cur_, reason); }
  [[noreturn]] void fail_at(const char* at, const char* reason) const;
  void read_string(std::string& out);
  void read_escape(std::string& out);
  TJsonValue* read_number();
  void expect_literal(std::string_view word);
  void read_key();
  void attach(TJsonValue* node);
  void push(TJsonValue* node) {
    if (depth_ == frames_.size()) frames_.resize(2 * depth_ + 16);
    frames_[depth_] = {node, values_.size(), keys_.size()};
    ++depth_;
  }
  void pop();
  TJsonValue* make(TJsonType kind) { return arena_.make(kind, ordered_); }

  std::string_view text_;
  const char* begin_;
  const char* cur_;
  const char* end_;
  bool ordered_;
  TNodeArena arena_;
  TJson root_;
  std::vector<TFrame> frames_;
  size_t depth_ = 0;
  std::vector<IJsonNode*> values_;  // owned references; null once handed over
  std::vector<std::string> keys_;
  std::string digits_;  // scratch for the digits of a float
};

uint64_t TParser::work_bytes(const TJsonCounts& c) {
  // Each work list grows by doubling (the frames to twice the depth and 16), so a move to
  // a larger buffer holds at most three times the longest list; the pending values and
  // keys are at most all of them, and a failing parse copies the pending values and frees
  // them through a work list of as many again (release_children). A key table being
  // rebuilt keeps its old half meanwhile. The digits of a float are copied into a buffer
  // that may double, and a failure may quote a number in the few copies of its message
  // that building and raising it make.
  return 3 * (c.depth + 16) * sizeof(TFrame) + 6 * c.values * sizeof(IJsonNode*) +
         3 * c.members * sizeof(std::string) + 2 * c.members * sizeof(int64_t) +
         8 * c.widest_scalar + 8 * heap_block(0) + 4096;
}

TParser::~TParser() {
  // After a failure: the nodes still waiting for their container.
  std::vector<IJsonNode*> left;
  for (IJsonNode* n : values_)
    if (n) left.push_back(n);
  release_children(std::move(left));
}

void TParser::fail_at(const char* at, const char* reason) const {
  int64_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < at; ++p)
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  parse_error(101, "parse error at line " + std::to_string(line) + ", column " +
                       std::to_string(at - line_start + 1) +
                       ": syntax error while parsing value - " + reason);
}

void TParser::attach(TJsonValue* node) {
  if (depth_ == 0)
    root_ = TJson::adopt(node);
  else
    values_.push_back(node);
}

void TParser::pop() {
  const TFrame& f = frames_[--depth_];
  TJsonValue* v = f.node;
  size_t n = values_.size() - f.values_start;
  if (n == 0) return;
  v->reserve(static_cast<int64_t>(n));
  if (v->kind == TJsonType::array) {
    v->c.kids.assign(values_.begin() + static_cast<ptrdiff_t>(f.values_start), values_.end());
  } else {
    // A key that occurs twice keeps its first position and its last value.
    for (size_t k = 0; k < n; ++k) {
      IJsonNode*& cell = values_[f.values_start + k];
      TJsonValue* child = cell->node_object();
      cell = nullptr;
      v->put(std::move(keys_[f.keys_start + k]), child);
    }
    keys_.resize(f.keys_start);
  }
  values_.resize(f.values_start);
}

void TParser::read_key() {
  skip_ws();
  if (at_end() || *cur_ != '"') fail("unexpected character; expected string literal");
  read_string(keys_.emplace_back());
  skip_ws();
  if (at_end() || *cur_ != ':') fail("unexpected character; expected ':'");
  ++cur_;
}

void TParser::read_string(std::string& out) {
  ++cur_;
  for (;;) {
    const char* run = cur_;
    for (;;) {
      cur_ = skip_plain(cur_, end_);
      if (cur_ == end_ || static_cast<unsigned char>(*cur_) < 0x80) break;
      size_t i = static_cast<size_t>(cur_ - begin_);
      uint32_t cp;
      bool ok = utf8_next(text_, i, cp);
      cur_ = begin_ + i;
      if (!ok) fail("invalid string: ill-formed UTF-8 byte");
    }
    out.append(run, static_cast<size_t>(cur_ - run));
    if (at_end()) fail("invalid string: missing closing quote");
    char c = *cur_;
    if (c == '"') {
      ++cur_;
      return;
    }
    if (c == '\\')
      read_escape(out);
    else
      fail("invalid string: control character must be escaped");
  }
}

void TParser::read_escape(std::string& out) {
  ++cur_;
  if (at_end()) fail("invalid string: forbidden character after backslash");
  char c = *cur_;
  switch (c) {
    case '"': case '\\': case '/': out += c; ++cur_; return;
    case 'b': out += '\b'; ++cur_; return;
    case 'f': out += '\f'; ++cur_; return;
    case 'n': out += '\n'; ++cur_; return;
    case 'r': out += '\r'; ++cur_; return;
    case 't': out += '\t'; ++cur_; return;
    case 'u': break;
    default: fail("invalid string: forbidden character after backslash");
  }
  // CUR is at the 'u'; reads the four hex digits after it and steps past them.
  auto hex4 = [this]() {
    int v = 0;
    for (int k = 1; k <= 4; ++k) {
      int d = cur_ + k < end_ ? hex_digit(cur_[k]) : -1;
      if (d < 0) fail_at(cur_ + k, "invalid string: '\\u' must be followed by 4 hex digits");
      v = v * 16 + d;
    }
    cur_ += 5;
    return v;
  };
  uint32_t cp = static_cast<uint32_t>(hex4());
  if (cp >= 0xDC00 && cp <= 0xDFFF)
    fail("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u')
      fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
    ++cur_;
    uint32_t low = static_cast<uint32_t>(hex4());
    if (low < 0xDC00 || low > 0xDFFF)
      fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
    cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
  }
  utf8_append(out, cp);
}

TJsonValue* TParser::read_number() {
  const char* start = cur_;
  bool negative = *cur_ == '-';
  if (negative) ++cur_;
  if (at_end() || !is_digit(*cur_)) fail("invalid number; expected digit after '-'");
  const char* int_begin = cur_;
  if (*cur_ == '0')
    ++cur_;
  else
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  const char* int_end = cur_;
  const char* frac_begin = cur_;
  const char* frac_end = cur_;
  bool is_float = false;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (at_end() || !is_digit(*cur_)) fail("invalid number; expected digit after '.'");
    frac_begin = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    frac_end = cur_;
    is_float = true;
  }
  int64_t exponent = 0;
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    bool exp_negative = false;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) exp_negative = *cur_++ == '-';
    if (at_end() || !is_digit(*cur_)) fail("invalid number; expected digit after exponent sign");
    int64_t acc = 0;
    for (; cur_ < end_ && is_digit(*cur_); ++cur_)
      if (acc < 100000000) acc = acc * 10 + (*cur_ - '0');
    exponent = exp_negative ? -acc : acc;
    is_float = true;
  }

  if (!is_float) {
    // At most 20 digits can fit 64 bits; the 20th is checked for overflow.
    uint64_t mag = 0;
    bool fits = int_end - int_begin <= 20;
    for (const char* p = int_begin; fits && p < int_end; ++p)
      fits = !__builtin_mul_overflow(mag, 10u, &mag) &&
             !__builtin_add_overflow(mag, static_cast<uint64_t>(*p - '0'), &mag);
    if (fits && !negative) {
      TJsonValue* v = make(TJsonType::number_unsigned);
      v->u = mag;
      return v;
    }
    if (fits && mag <= (uint64_t{1} << 63)) {
      TJsonValue* v = make(TJsonType::number_integer);
      v->i = static_cast<int64_t>(0 - mag);  // two's complement: 2^63 gives the minimum
      return v;
    }
  }

  std::string_view digits(int_begin, static_cast<size_t>(int_end - int_begin));
  if (frac_end != frac_begin) {
    digits_.assign(int_begin, int_end);
    digits_.append(frac_begin, frac_end);
    digits = digits_;
  }
  double f = decimal_to_double(digits, exponent - (frac_end - frac_begin), negative);
  if (std::isinf(f))
    out_of_range(406, "number overflow parsing '" +
                          std::string(start, static_cast<size_t>(cur_ - start)) + "'");
  TJsonValue* v = make(TJsonType::number_float);
  v->f = f;
  return v;
}

void TParser::expect_literal(std::string_view word) {
  if (static_cast<size_t>(end_ - cur_) < word.size() ||
      std::memcmp(cur_, word.data(), word.size()) != 0)
    fail("invalid literal");
  cur_ += word.size();
}

TJson TParser::parse_document() {
  if (text_.size() >= 3 && text_.substr(0, 3) == UTF8_BOM) cur_ += 3;
  skip_ws();
  if (at_end()) parse_error(101, EMPTY_INPUT);
  for (;;) {
    // A value.
    skip_ws();
    if (at_end()) fail("unexpected end of input; expected value");
    bool open = false;
    switch (*cur_) {
      case '"': {
        TJsonValue* v = make(TJsonType::string);
        attach(v);
        read_string(v->s);
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        attach(read_number());
        break;
      case '[':
      case '{': {
        bool is_object = *cur_ == '{';
        ++cur_;
        TJsonValue* v = make(is_object ? TJsonType::object : TJsonType::array);
        attach(v);
        push(v);
        skip_ws();
        if (cur_ < end_ && *cur_ == (is_object ? '}' : ']')) {
          ++cur_;
          pop();
        } else {
          if (is_object) read_key();
          open = true;
        }
        break;
      }
      case 't': {
        expect_literal("true");
        TJsonValue* v = make(TJsonType::boolean);
        v->b = true;
        attach(v);
        break;
      }
      case 'f':
        expect_literal("false");
        attach(make(TJsonType::boolean));
        break;
      case 'n':
        expect_literal("null");
        attach(make(TJsonType::null));
        break;
      default: fail("invalid literal");
    }
    if (open) continue;

    // After a value: close containers until one wants another value.
    for (;;) {
      skip_ws();
      if (depth_ == 0) {
        if (!at_end()) fail("unexpected character; expected end of input");
        return std::move(root_);
      }
      bool in_array = frames_[depth_ - 1].node->kind == TJsonType::array;
      char c = at_end() ? '\0' : *cur_;
      if (!at_end() && c == ',') {
        ++cur_;
        if (!in_array) read_key();
        break;
      }
      if (!at_end() && c == (in_array ? ']' : '}')) {
        ++cur_;
        pop();
        continue;
      }
      fail(in_array ? "unexpected character; expected ']'" : "unexpected character; expected '}'");
    }
  }
}

// ---- writer

// The output text: one growing buffer (at least 64 bytes), cut once at the end. It grows
// with realloc, which for large sizes moves pages instead of copying them.
class TOutBuf {
public:
  // Raised when the text would pass the limit.
  struct TTooLong {};

  explicit TOutBuf(size_t limit = SIZE_MAX) : limit_(limit) {}
  TOutBuf(const TOutBuf&) = delete;
  TOutBuf& operator=(const TOutBuf&) = delete;
  ~TOutBuf() { std::free(buf_); }

  // Room for N more bytes; gives where they go. Commit with advance.
  char* room(size_t n) {
    if (len_ + n > cap_) grow(len_ + n);
    return buf_ + len_;
  }
  void advance(size_t n) { len_ += n; }
  void emit(char c) { *room(1) = c, ++len_; }
  void emit_range(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  void emit(std::string_view s) { emit_range(s.data(), s.size()); }
  void emit_spaces(size_t n) {
    std::memset(room(n), ' ', n);
    len_ += n;
  }
  std::string take() const { return std::string(buf_, len_); }

private:
  // Grows by half: amortised constant, and it reuses freed heap blocks better than
  // doubling does.
  void grow(size_t need) {
    if (need > limit_) throw TTooLong();
    size_t cap = std::max<size_t>(cap_ + cap_ / 2, 64);
    while (cap < need) cap += cap / 2;
    cap = std::min(cap, std::max(limit_, need));
    char* grown = static_cast<char*>(std::realloc(buf_, cap));
    if (!grown) throw std::bad_alloc();
    buf_ = grown;
    cap_ = cap;
  }
  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  size_t limit_;
};

void dump_string(TOutBuf& out, std::string_view s) {
  static const char HEX_LOWER[] = "0123456789abcdef";
  static const char HEX_UPPER[] = "0123456789ABCDEF";
  out.emit('"');
  const char* begin = s.data();
  const char* end = begin + s.size();
  const char* p = begin;
  while (p < end) {
    const char* run = p;
    for (;;) {
      p = skip_plain(p, end);
      if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
      size_t i = static_cast<size_t>(p - begin);
      uint32_t cp;
      if (!utf8_next(s, i, cp)) {
        auto byte = static_cast<unsigned char>(*p);
        type_error(316, "invalid UTF-8 byte at index " + std::to_string(p - begin) + ": 0x" +
                            HEX_UPPER[byte >> 4] + HEX_UPPER[byte & 15]);
      }
      p = begin + i;
    }
    out.emit_range(run, static_cast<size_t>(p - run));
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    char* w = out.room(6);
    w[0] = '\\';
    switch (c) {
      case '"': w[1] = '"'; out.advance(2); break;
      case '\\': w[1] = '\\'; out.advance(2); break;
      case '\b': w[1] = 'b'; out.advance(2); break;
      case '\f': w[1] = 'f'; out.advance(2); break;
      case '\n': w[1] = 'n'; out.advance(2); break;
      case '\r': w[1] = 'r'; out.advance(2); break;
      case '\t': w[1] = 't'; out.advance(2); break;
      default:
        w[1] = 'u';
        w[2] = '0';
        w[3] = '0';
        w[4] = HEX_LOWER[c >> 4];
        w[5] = HEX_LOWER[c & 15];
        out.advance(6);
    }
  }
  out.emit('"');
}

void dump_float(TOutBuf& out, double f) {
  if (!std::isfinite(f)) return out.emit("null");
  if (std::signbit(f)) out.emit('-');
  if (f == 0) return out.emit("0.0");
  char d[SHORTEST_MAX];
  int x;
  auto n = static_cast<int>(shortest_digits(std::fabs(f), d, x));
  int k = x + 1;  // the decimal point stands after the first k digits
  if (n <= k && k <= 15) {
    out.emit_range(d, static_cast<size_t>(n));
    out.emit_range("000000000000000", static_cast<size_t>(k - n));
    out.emit(".0");
  } else if (0 < k && k <= 15) {
    out.emit_range(d, static_cast<size_t>(k));
    out.emit('.');
    out.emit_range(d + k, static_cast<size_t>(n - k));
  } else if (-3 <= k && k <= 0) {
    out.emit("0.");
    out.emit_range("000", static_cast<size_t>(-k));
    out.emit_range(d, static_cast<size_t>(n));
  } else {
    out.emit(d[0]);
    if (n > 1) {
      out.emit('.');
      out.emit_range(d + 1, static_cast<size_t>(n - 1));
    }
    out.emit(x >= 0 ? "e+" : "e-");
    int ax = std::abs(x);
    if (ax < 10) out.emit('0');
    char* w = out.room(8);
    out.advance(static_cast<size_t>(std::to_chars(w, w + 8, ax).ptr - w));
  }
}

template <class T>
void dump_integer(TOutBuf& out, T v) {
  char* w = out.room(24);
  out.advance(static_cast<size_t>(std::to_chars(w, w + 24, v).ptr - w));
}

// Writes V; for a container with children, writes its opening bracket and gives true so
// the caller walks the children.
bool dump_value(TOutBuf& out, const TJsonValue* v) {
  switch (v->kind) {
    case TJsonType::null: out.emit("null"); return false;
    case TJsonType::boolean: out.emit(v->b ? "true" : "false"); return false;
    case TJsonType::number_integer: dump_integer(out, v->i); return false;
    case TJsonType::number_unsigned: dump_integer(out, v->u); return false;
    case TJsonType::number_float: dump_float(out, v->f); return false;
    case TJsonType::string: dump_string(out, v->s); return false;
    case TJsonType::discarded: out.emit("<discarded>"); return false;
    case TJsonType::binary: {
      out.emit("{\"bytes\":[");
      for (size_t k = 0; k < v->s.size(); ++k) {
        if (k) out.emit(',');
        dump_integer(out, static_cast<unsigned char>(v->s[k]));
      }
      out.emit("],\"subtype\":");
      dump_integer(out, v->i);
      out.emit('}');
      return false;
    }
    case TJsonType::object:
    case TJsonType::array:
      if (v->count() == 0) {
        out.emit(v->kind == TJsonType::object ? "{}" : "[]");
        return false;
      }
      out.emit(v->kind == TJsonType::object ? '{' : '[');
      return true;
  }
  return false;
}

void dump_node(TOutBuf& out, const TJsonValue* root, int indent) {
  if (!root) return out.emit("null");
  struct Frame {
    const TJsonValue* node;
    int64_t j;
  };
  std::vector<Frame> stack;
  if (dump_value(out, root)) stack.push_back({root, 0});
  bool pretty = indent >= 0;
  auto width = static_cast<size_t>(pretty ? indent : 0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const TJsonValue* v = top.node;
    size_t level = stack.size();
    if (top.j == v->count()) {
      if (pretty) {
        out.emit('\n');
        out.emit_spaces(width * (level - 1));
      }
      out.emit(v->kind == TJsonType::object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.j > 0) out.emit(',');
    if (pretty) {
      out.emit('\n');
      out.emit_spaces(width * level);
    }
    int64_t k = top.j++;
    if (v->kind == TJsonType::object) {
      k = v->order_at(k);
      dump_string(out, v->key(k));
      out.emit(pretty ? std::string_view(": ") : std::string_view(":"));
    }
    const TJsonValue* child = v->kid(k);
    if (dump_value(out, child)) stack.push_back({child, 0});  // TOP is not used again
  }
}

}  // namespace

TJson TJson::parse(std::string_view text, bool allow_exceptions, bool ordered_objects) {
  try {
    return TParser(text, ordered_objects).parse_document();
  } catch (const EJsonError&) {
    if (allow_exceptions) throw;
    return adopt(TJsonValue::create(TJsonType::discarded, ordered_objects));
  }
}

std::string TJson::dump(int indent) const {
  TOutBuf out;
  dump_node(out, node(), indent);
  return out.take();
}

bool TJson::dump_within(int indent, size_t max_bytes, std::string& out) const {
  out.clear();
  TOutBuf buf(max_bytes);
  try {
    dump_node(buf, node(), indent);
  } catch (const TOutBuf::TTooLong&) {
    return false;
  }
  out = buf.take();
  return true;
}

uint64_t json_parse_work_bytes(const TJsonCounts& c) { return TParser::work_bytes(c); }

TJsonCounts json_counts(std::string_view text) {
  TJsonCounts c;
  const char* p = text.data();
  const char* const end = p + text.size();
  auto blank = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; };
  uint64_t depth = 0;
  while (p < end) {
    switch (*p) {
      case ' ': case '\n': case '\r': case '\t': case ',': case ':':
        ++p;
        break;
      case '{':
        ++c.objects;
        [[fallthrough]];
      case '[':
        ++c.containers;
        ++c.values;
        c.depth = std::max(c.depth, ++depth);
        ++p;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        ++p;
        break;
      case '"': {
        const char* start = ++p;
        while (p < end && *p != '"') {
          p = skip_plain(p, end);
          if (p < end && *p == '\\')
            p += end - p > 1 ? 2 : 1;
          else if (p < end && *p != '"')
            ++p;
        }
        auto len = static_cast<uint64_t>(p - start);
        if (p < end) ++p;
        if (len >= 16) {
          ++c.long_strings;
          c.long_string_bytes += len;
        }
        // A string that a colon follows is a key.
        const char* q = p;
        while (q < end && blank(*q)) ++q;
        ++(q < end && *q == ':' ? c.members : c.values);
        break;
      }
      default: {
        // A number or literal runs to the next byte that the cases above take.
        const char* start = p;
        auto plain = [&blank](char ch) {
          return !blank(ch) && ch != ',' && ch != ':' && ch != '{' && ch != '}' && ch != '[' &&
                 ch != ']' && ch != '"';
        };
        while (p < end && plain(*p)) ++p;
        ++c.values;
        c.widest_scalar = std::max(c.widest_scalar, static_cast<uint64_t>(p - start));
      }
    }
  }
  // A parse that fails may read one string in the wrong role before it stops.
  ++c.values;
  ++c.members;
  return c;
}
