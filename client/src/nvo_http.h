// nvo_http: one blocking HTTP or HTTPS request, the agent's only network code. The body
// goes from memory or streams from a file; a 2xx answer may stream into a file or a sink. Nothing
// raises: a failure is a false result with THttpResult.error saying which step failed.
//
// Threads: any thread may call HttpRequest; the process-wide session is made once, by the
// first call, under a lock. HttpUserAgent is set before the first request and not after.
//
// Hostile or broken servers: an answer held in memory (every answer without a sink or an
// output file, and every non-2xx answer) fails past HTTP_MAX_MEMORY_ANSWER bytes, counted
// after decoding ("answer too large (over 32 MiB)"). Besides the idle time-out, a request
// whose answer is held in memory and whose body comes from memory must end within twice
// its time-out ("answer not complete within 120 s"); a streaming one (body from a file, or
// answer to a file or sink) must move at least HTTP_FLOOR_BYTES_PER_SEC on average over
// each window of HTTP_FLOOR_WINDOW_MS while its bytes flow ("transfer slower than 1 KiB/s
// for 30 s"). These two texts follow the step prefix ("read: "), like the transport's.
//
// Test-only: the environment variable NAVO_TEST_HTTP_LIMITS="DEADLINE_MS,WINDOW_MS", read
// once, puts a fixed deadline (0 keeps twice the time-out) in place of the first and a
// shorter window (0 keeps it) in place of the second, so tests need not wait for minutes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/os_http.h"

// The largest answer held in memory; no JSON answer or refusal of the hub comes near it.
inline constexpr size_t HTTP_MAX_MEMORY_ANSWER = size_t{32} << 20;
// The throughput floor of streaming requests.
inline constexpr uint32_t HTTP_FLOOR_BYTES_PER_SEC = 1024;
inline constexpr int32_t HTTP_FLOOR_WINDOW_MS = 30000;

struct THttpResult {
  int32_t status = 0;  // 0 when no status line was read
  std::string body;    // the answer, unless it went to the output file
  std::string error;   // empty exactly when the request completed
};

// The user agent of the session; "navo" until the program sets it.
extern std::string HttpUserAgent;

// The process's session, made by the first call that finds none; null when it cannot be
// made (the next call tries again).
os::HttpSession* GetSession();

// The text of a transport error code: a fixed sentence for the common codes, else the
// system's description, then the code in parentheses, e.g. "연결이 끊김 (12030)".
std::string NetError(uint32_t code);

// The parts of an http(s) URL, split without decoding anything.
struct THttpTarget {
  bool secure = true;
  std::string host;  // IPv6 literals without their brackets
  int port = 443;    // 0 for a port number that no port can have
  std::string path;  // from "/", with the query
};
// False when the scheme is neither http nor https (or there is no "://").
bool SplitUrl(std::string_view url, THttpTarget& target);

// Takes the body of a 2xx answer as it arrives. A sink that answers false stops the
// request and puts its reason in ERROR, which becomes the request's error text.
class THttpSink {
public:
  // A 2xx answer with STATUS begins; called once, before any Take, also for an empty body.
  virtual bool Start(int32_t status) = 0;
  // The next N bytes of the (decoded) body.
  virtual bool Take(const char* data, size_t n) = 0;

  std::string error;

protected:
  ~THttpSink() = default;
};

// Sends METHOD to URL with HEADERS (lines each ending in CR LF) and the body from BODYFILE
// when that is not empty, else BODY. An answer with a 2xx status goes to OUTFILE when that
// is not empty (created or replaced, also when the answer is empty), any other answer to
// RES.body. TIMEOUTMS is the longest pause while sending or receiving (the limits on the
// whole are above). True when the whole answer was read, whatever its status; false with
// RES.error set otherwise (RES.status may still be set). A partly written OUTFILE is left
// for the caller.
bool HttpRequest(std::string_view method, std::string_view url, std::string_view headers,
                 std::string_view body, const std::string& bodyfile, const std::string& outfile,
                 int32_t timeoutms, THttpResult& res);
// The same with a 2xx answer handed to SINK (RES.body when SINK is null) instead of a file.
bool HttpRequest(std::string_view method, std::string_view url, std::string_view headers,
                 std::string_view body, const std::string& bodyfile, THttpSink* sink,
                 int32_t timeoutms, THttpResult& res);
