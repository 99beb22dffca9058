/*
 * Performs one blocking HTTP or HTTPS request over a single process-wide session. HttpRequest
 * splits the URL with SplitUrl, takes the shared session from GetSession, and fills an
 * os::HttpCall with either a whole-call deadline or a throughput floor taken from TimeLimits. It
 * then hands a TExchange to os::HttpPerform. TExchange feeds the body from memory or from a file,
 * and sends a 2xx answer to the sink (TFileSink in the outfile overload); any other answer goes
 * into res.body, under HTTP_MAX_MEMORY_ANSWER. On failure, the exchange's own error text wins when
 * it stopped the transfer; otherwise the text is the step prefix followed by NetError or the
 * deadline or floor text.
 */
#include "nvo_http.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvo_base.h"
#include "os/os_error.h"
#include "os/os_file.h"

// GetSession reads this only when it creates the session, so a change made after the first request
// never reaches the session.
std::string HttpUserAgent = "navo";

namespace {

// Stored with release only once the session has been made, so the lock-free acquire load in
// GetSession never sees a half-made session; a failed open leaves it null, and the next call tries
// again.
std::atomic<os::HttpSession*> Session{nullptr};
std::mutex SessionOpening;

constexpr uint64_t kMaxBodyFile = 0xFFFFFFFFull;  // 4 GiB - 1

// The limits on time besides the idle time-out, with the values that tests may shorten.
struct TTimeLimits {
  int32_t deadline_ms = 0;  // an answer held in memory; 0: twice the idle time-out
  int32_t window_ms = HTTP_FLOOR_WINDOW_MS;
};

// NAVO_TEST_HTTP_LIMITS="DEADLINE_MS,WINDOW_MS" (see the header); read once.
const TTimeLimits& TimeLimits() {
  // Function-local static, so the lambda runs once even when several threads race. A malformed
  // value keeps both defaults: "5000,2000" gives 5000 and 2000, "5000,0" keeps the 30000 window,
  // and "5000" or "-1,5" changes nothing.
  static const TTimeLimits limits = [] {
    TTimeLimits l;
    const char* v = std::getenv("NAVO_TEST_HTTP_LIMITS");
    if (v == nullptr) return l;
    char* end = nullptr;
    long deadline = std::strtol(v, &end, 10);
    if (end == v || *end != ',') return l;
    const char* rest = end + 1;
    long window = std::strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || deadline < 0 || window < 0 || deadline > INT32_MAX || window > INT32_MAX)
      return l;
    l.deadline_ms = static_cast<int32_t>(deadline);
    if (window > 0) l.window_ms = static_cast<int32_t>(window);
    return l;
  }();
  return limits;
}

// "120 s", or "1500 ms" for a time that is no whole number of seconds.
std::string Duration(int64_t ms) {
  // 120000 gives "120 s"; 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string_view TrimText(std::string_view s) {
  // Only bytes up to the space and DEL count as blank; bytes of 0x80 and above are kept, so UTF-8
  // text such as the fixed sentences is never cut.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Writes a 2xx answer into a file, created (or emptied) when the answer starts.
class TFileSink final : public THttpSink {
public:
  // path_ is a reference, so the string passed in must outlive the sink; HttpRequest passes its
  // own outfile parameter, which does.
  explicit TFileSink(const std::string& path) : path_(path) {}

  // Called only for a 2xx answer, so a refused or failed request never creates or empties the
  // output file.
  bool Start(int32_t) override {
    if (out_.CreateTruncate(path_, 0644)) return true;
    error = LastError("write " + path_);
    return false;
  }

  bool Take(const char* data, size_t n) override {
    if (out_.WriteAll(data, n)) return true;
    error = LastError("write " + path_);
    return false;
  }

  // Closes the file, if one was made; false with the error text set when its data may
  // not have reached the file.
  bool Close() {
    // A sink whose Start never ran has no open file and counts as closed.
    if (!out_.IsOpen() || out_.Close()) return true;
    error = LastError("write " + path_);
    return false;
  }

private:
  const std::string& path_;
  os::File out_;
};

// Feeds the request body and takes the answer; keeps the text of its own failures (file
// reads, the sink's), which the transport only sees as a stop.
class TExchange final : public os::HttpExchange {
public:
  // body_, bodyfile_ and res_ are references into HttpRequest's parameters, which outlive the
  // exchange.
  TExchange(std::string_view body, const std::string& bodyfile, THttpSink* sink, THttpResult& res)
      : body_(body), bodyfile_(bodyfile), sink_(sink), res_(res) {}

  // Opens the body file; false with the error text set.
  bool OpenBodyFile(uint64_t& size) {
    int64_t n = 0;
    if (!in_.OpenRead(bodyfile_) || !in_.Size(n)) {
      error = LastError("read " + bodyfile_);
      return false;
    }
    // A file over the limit fails here, before any connection is made; on success the size becomes
    // call.body_size.
    if (static_cast<uint64_t>(n) > kMaxBodyFile) {
      error = "request body too large";
      return false;
    }
    size = static_cast<uint64_t>(n);
    return true;
  }

  // in_ is open only after OpenBodyFile succeeded, so it picks the source. From memory, got
  // becomes 0 once the body is used up.
  bool ReadBody(char* buf, size_t n, size_t& got) override {
    if (!in_.IsOpen()) {
      got = std::min(n, body_.size() - body_at_);
      std::memcpy(buf, body_.data() + body_at_, got);
      body_at_ += got;
      return true;
    }
    // The transport asks for body_size bytes, so a read of zero bytes before then means the file
    // got shorter than its announced size.
    if (!in_.Read(buf, n, got) || got == 0) {
      // A file that shrank while it was sent.
      if (got == 0) os::SetLastError(os::Failure::kShortRead);
      error = LastError("read " + bodyfile_);
      return false;
    }
    return true;
  }

  bool AnswerStarts(int status) override {
    res_.status = status;
    // Non-2xx statuses and requests without a sink leave to_sink_ false, so those bodies go to
    // res_.body under the memory cap.
    if (sink_ == nullptr || status < 200 || status > 299) return true;
    to_sink_ = true;
    return Stop(sink_->Start(status));
  }

  bool AnswerData(const char* data, size_t n) override {
    if (!to_sink_) {
      // Counted after decoding, so a small compressed answer cannot inflate past it.
      if (n > HTTP_MAX_MEMORY_ANSWER - res_.body.size()) {
        error = "answer too large (over " + std::to_string(HTTP_MAX_MEMORY_ANSWER >> 20) + " MiB)";
        res_.body = std::string();  // its memory goes back at once
        return false;
      }
      res_.body.append(data, n);
      return true;
    }
    return Stop(sink_->Take(data, n));
  }

  std::string error;

private:
  // Copies the sink's reason, so the exchange's error becomes the request's error text.
  bool Stop(bool go_on) {
    if (!go_on) error = sink_->error;
    return go_on;
  }

  std::string_view body_;
  size_t body_at_ = 0;
  const std::string& bodyfile_;
  THttpSink* sink_;
  bool to_sink_ = false;
  THttpResult& res_;
  os::File in_;
};

const char* StepPrefix(os::HttpStep step) {
  switch (step) {
    case os::HttpStep::kConnect: return "connect: ";
    case os::HttpStep::kSend: return "send: ";
    case os::HttpStep::kReceive: return "receive: ";
    default: return "read: ";
  }
}

}  // namespace

os::HttpSession* GetSession() {
  // Fast path once the session exists: no lock is taken.
  if (os::HttpSession* s = Session.load(std::memory_order_acquire)) return s;
  std::lock_guard<std::mutex> guard(SessionOpening);
  // Relaxed is enough because every store happens under the same mutex.
  os::HttpSession* s = Session.load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = os::HttpOpenSession(HttpUserAgent);
    Session.store(s, std::memory_order_release);
  }
  return s;
}

std::string NetError(uint32_t code) {
  std::string text;
  switch (code) {
    case 12002: text = "시간 초과"; break;
    case 12005: text = "주소가 올바르지 않음"; break;
    case 12007: text = "서버 이름을 찾지 못함"; break;
    case 12017: text = "취소됨"; break;
    case 12029: text = "서버에 연결할 수 없음"; break;
    case 12030: text = "연결이 끊김"; break;
    case 12152: text = "서버 응답이 올바르지 않음"; break;
    case 12175: text = "TLS 오류"; break;
    // When the system text is empty, the final trim turns " (12345)" into "(12345)".
    default: text = std::string(TrimText(os::HttpErrorMessage(code)));
  }
  text += " (" + std::to_string(code) + ")";
  return std::string(TrimText(text));
}

bool SplitUrl(std::string_view url, THttpTarget& target) {
  // Reset first, so a false result leaves the default target.
  target = THttpTarget();
  size_t i = url.find("://");
  std::string scheme(url.substr(0, i == std::string_view::npos ? 0 : i));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (i == std::string_view::npos || (scheme != "https" && scheme != "http")) return false;
  target.secure = scheme == "https";
  target.port = target.secure ? 443 : 80;
  std::string_view rest = url.substr(i + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, end);
  target.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon counts only after the last "]", so the colons inside "[::1]" are never read as a port;
  // "[::1]:8080" gives port 8080 and host "::1".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view digits = host.substr(colon + 1);
    bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (number) {
      // Past 65535 it is no port; such a URL fails to connect rather than reach another port.
      uint32_t port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Stops before the sum can overflow: "99999" and "0" both end with port 0, which
        // HttpRequest reports as an invalid URL.
        if (port > 65535) break;
      }
      target.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
    }
    host = host.substr(0, colon);
  }
  // Strips the first and last characters whenever the host begins with "[".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  target.host = std::string(host);
  return true;
}

bool HttpRequest(std::string_view method, std::string_view url, std::string_view headers,
                 std::string_view body, const std::string& bodyfile, const std::string& outfile,
                 int32_t timeoutms, THttpResult& res) {
  if (outfile.empty()) return HttpRequest(method, url, headers, body, bodyfile, nullptr, timeoutms, res);
  TFileSink sink(outfile);
  bool ok = HttpRequest(method, url, headers, body, bodyfile, &sink, timeoutms, res);
  // Close always runs, so the file is closed after a failed request as well; a close failure
  // replaces the result only when the request itself succeeded, so an earlier error keeps its
  // text.
  if (!sink.Close() && ok) {
    res.error = sink.error;
    return false;
  }
  return ok;
}

bool HttpRequest(std::string_view method, std::string_view url, std::string_view headers,
                 std::string_view body, const std::string& bodyfile, THttpSink* sink,
                 int32_t timeoutms, THttpResult& res) {
  // Reset, so a reused result never keeps the status or body of an earlier call.
  res = THttpResult();
  THttpTarget target;
  if (!SplitUrl(url, target)) {
    res.error = "not an http(s) URL: " + std::string(url);
    return false;
  }
  os::HttpSession* session = GetSession();
  if (session == nullptr) {
    res.error = LastError("WinHttpOpen");
    return false;
  }
  if (target.port == 0) {
    res.error = "connect: " + NetError(os::HTTP_ERROR_INVALID_URL);
    return false;
  }
  TExchange exchange(body, bodyfile, sink, res);
  os::HttpCall call;
  call.method = method;
  call.host = target.host;
  call.port = target.port;
  call.secure = target.secure;
  call.path = target.path;
  call.headers = headers;
  call.body_size = body.size();
  call.timeout_ms = timeoutms;
  const TTimeLimits& limits = TimeLimits();
  // Streaming requests get the floor instead of a deadline. With the defaults, each 30000 ms
  // window must move 1024 * 30000 / 1000 = 30720 bytes; the math is in 64 bits because 1024 times
  // a large test window overflows 32.
  if (!bodyfile.empty() || sink != nullptr) {
    call.floor_window_ms = limits.window_ms;
    call.floor_bytes = static_cast<uint64_t>(HTTP_FLOOR_BYTES_PER_SEC) * static_cast<uint64_t>(limits.window_ms) / 1000;
  } else if (limits.deadline_ms > 0) {
    call.deadline_ms = limits.deadline_ms;
  } else if (timeoutms > 0) {
    // Twice the idle time-out (60000 gives 120000), capped at INT32_MAX so the doubling cannot
    // overflow.
    call.deadline_ms = timeoutms > INT32_MAX / 2 ? INT32_MAX : 2 * timeoutms;
  }
  // Runs after body_size was set from the memory body, so a body file's size replaces it.
  if (!bodyfile.empty() && !exchange.OpenBodyFile(call.body_size)) {
    res.error = exchange.error;
    return false;
  }
  os::HttpOutcome outcome = os::HttpPerform(session, call, exchange);
  res.status = outcome.status;
  if (outcome.step != os::HttpStep::kNone) {
    std::string what = NetError(outcome.code);
    if (outcome.limit == os::HttpLimit::kDeadline)
      what = "answer not complete within " + Duration(call.deadline_ms);
    else if (outcome.limit == os::HttpLimit::kFloor)
      what = "transfer slower than " + std::to_string(HTTP_FLOOR_BYTES_PER_SEC >> 10) + " KiB/s for " +
             Duration(call.floor_window_ms);
    // When the exchange stopped the transfer and holds text (a file read or the sink), that text
    // wins over the transport's code.
    res.error = outcome.stopped && !exchange.error.empty() ? exchange.error : StepPrefix(outcome.step) + what;
    return false;
  }
  return true;
}
