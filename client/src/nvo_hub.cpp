#include "nvo_hub.h"

#include <exception>

namespace {

// Whether TEXT, read as JSON, could hold more than HUB_MAX_ANSWER_VALUES values. Every
// value but the first follows a "[", "," or ":" outside strings, so counting those bounds
// the count without parsing. A parsed value costs several times its text, so a dense
// answer within the HTTP layer's size cap could still take gigabytes.
bool TooManyValues(std::string_view text) {
  int64_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if ((c == '[' || c == ',' || c == ':') && ++values > HUB_MAX_ANSWER_VALUES) {
      return true;
    }
  }
  return false;
}

// Hands a pack answer to a function that may raise: the exception is kept, since it cannot
// cross the transport, and the download stops.
class TPackTaker final : public THttpSink {
public:
  explicit TPackTaker(const std::function<void(const char*, size_t)>& take) : take_(take) {}

  bool Start(int32_t status) override {
    // Another 2xx status is a refusal, raised once the answer is read.
    feeding_ = status == 200;
    return true;
  }

  bool Take(const char* data, size_t n) override {
    if (!feeding_) return true;
    try {
      take_(data, n);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }

  std::exception_ptr failure;

private:
  const std::function<void(const char*, size_t)>& take_;
  bool feeding_ = false;
};

// POSTs {"ids": [...]} to the hub, the pack answer going to OUT (a file name or a sink).
template <class TOut>
bool PostIds(const THub& hub, const std::string& path, const TStringArray& ids, const TOut& out, THttpResult& r) {
  TJson body = TJson::object();
  body.set_item("ids", IdArray(ids));
  return HttpRequest("POST", hub.Base + path, Headers(hub.Token, "Content-Type: application/json\r\n"), body.dump(-1),
                     "", out, HUB_PACK_TIMEOUT, r);
}

}  // namespace

TJson ParseAnswer(std::string_view text) {
  if (TooManyValues(text)) return TJson::parse("", false, false);
  return TJson::parse(text, false, false);
}

std::string Excerpt(std::string_view body) {
  std::string_view cut = body.substr(0, 200);
  if (body.size() > 200) {
    // Drop a character that the cut split in two.
    size_t i = cut.size();
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(cut[i - 1]) & 0xC0) == 0x80) --i, ++back;
    if (i > 0 && static_cast<unsigned char>(cut[i - 1]) >= 0xC0) {
      size_t lead = i - 1;
      std::string_view whole = body.substr(lead, 4);
      size_t j = 0;
      uint32_t cp;
      if (utf8_next(whole, j, cp) && lead + j > cut.size()) cut = cut.substr(0, lead);
    }
  }
  return utf8_valid(cut);
}

std::string HubBase(std::string_view hub) {
  while (!hub.empty() && hub.back() == '/') hub.remove_suffix(1);
  return std::string(hub) + "/v1";
}

THub MakeHub(const std::string& base, const std::string& token) { return THub{base, token}; }

std::string Headers(std::string_view token, std::string_view extra) {
  if (token.empty()) return std::string(extra);
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw ENavo("hub: the token holds a control character");
  return "Authorization: Bearer " + std::string(token) + "\r\n" + std::string(extra);
}

void Fail(const std::string& what, const THttpResult& r) {
  if (!r.error.empty()) throw ENavo("hub: " + what + ": " + r.error);
  TJson j = ParseAnswer(r.body);
  std::string msg = JStr(j, "error");
  if (msg.empty()) msg = Excerpt(r.body);
  throw EHubError("hub: " + what + ": " + std::to_string(r.status) + " " + msg, r.status, j);
}

TJson THub::Call(const std::string& method, const std::string& path, const TJson& body, int32_t timeoutms) const {
  std::string text, extra;
  if (!body.is_null()) {
    text = body.dump(-1);
    extra = "Content-Type: application/json\r\n";
  }
  THttpResult r;
  bool ok = HttpRequest(method, Base + path, Headers(Token, extra), text, "", "", timeoutms, r);
  if (!ok || r.status < 200 || r.status > 299) Fail(method + " " + path, r);
  TJson j = ParseAnswer(r.body);
  if (j.is_discarded()) {
    // Told apart only on failure, so a good answer is scanned once.
    if (TooManyValues(r.body))
      throw ENavo("hub: " + path + ": the answer holds more than " + std::to_string(HUB_MAX_ANSWER_VALUES) +
                  " JSON values");
    throw ENavo("hub: " + path + ": the answer is not JSON");
  }
  return j;
}

TJson THub::Get(const std::string& path, int32_t timeoutms) const { return Call("GET", path, TJson(), timeoutms); }

TJson THub::Post(const std::string& path, const TJson& body) const { return Call("POST", path, body, HUB_JSON_TIMEOUT); }

void THub::GetPack(const std::string& path, const TStringArray& ids, const std::string& outfile) const {
  THttpResult r;
  bool ok = PostIds(*this, path, ids, outfile, r);
  if (!ok || r.status != 200) {
    DeleteFileU(outfile);
    Fail("POST " + path, r);
  }
}

void THub::GetPack(const std::string& path, const TStringArray& ids,
                   const std::function<void(const char* data, size_t n)>& take) const {
  TPackTaker taker(take);
  THttpResult r;
  bool ok = PostIds<THttpSink*>(*this, path, ids, &taker, r);
  if (taker.failure) std::rethrow_exception(taker.failure);
  if (!ok || r.status != 200) Fail("POST " + path, r);
}

TJson THub::PutPack(const std::string& path, const std::string& packfile, bool deflated) const {
  std::string extra = "Content-Type: application/octet-stream\r\n";
  if (deflated) extra += "Content-Encoding: deflate\r\n";
  THttpResult r;
  bool ok = HttpRequest("POST", Base + path, Headers(Token, extra), "", packfile, "", HUB_PACK_TIMEOUT, r);
  if (!ok || r.status != 200) Fail("POST " + path, r);
  return ParseAnswer(r.body);
}

TJson IdArray(const TStringArray& ids) {
  TJson a = TJson::array();
  for (const std::string& id : ids) a.push_back(TJson(id));
  return a;
}

std::string JStr(const TJson& j, std::string_view key) {
  TJson v;
  if (!j.is_object() || !j.find(key, v) || !v.is_string()) return "";
  return v.get_string();
}

int64_t JInt(const TJson& j, std::string_view key) {
  TJson v;
  if (!j.is_object() || !j.find(key, v) || !v.is_number()) return 0;
  return v.get_int64();
}
