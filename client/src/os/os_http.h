// os_http: the platform's HTTP(S) transport. One root session per process holds what calls
// share (user agent, TLS session and name caches); each call runs one request to its end,
// pulling the request body from, and pushing the answer into, an HttpExchange.
//
// Every request: TLS 1.2 or newer with the peer's certificate and name always checked
// (against the CA file named by SSL_CERT_FILE when that is set, else the system's CAs),
// proxy from the environment, gzip and deflate answers decoded, redirects not followed,
// HTTP/1.1; an answer head (status line and headers) of more than 256 KiB is refused as
// not valid HTTP. Failures are reported as the WinHTTP error codes below.
//
// Threads: the session may be used by every thread at once; connections are kept per
// thread and reused by that thread's next call to the same server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// The error codes that HttpPerform reports.
inline constexpr uint32_t HTTP_ERROR_NO_MEMORY = 8;
inline constexpr uint32_t HTTP_ERROR_TIMEOUT = 12002;
inline constexpr uint32_t HTTP_ERROR_INTERNAL = 12004;
inline constexpr uint32_t HTTP_ERROR_INVALID_URL = 12005;
inline constexpr uint32_t HTTP_ERROR_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t HTTP_ERROR_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t HTTP_ERROR_CANNOT_CONNECT = 12029;
inline constexpr uint32_t HTTP_ERROR_CONNECTION_ERROR = 12030;
inline constexpr uint32_t HTTP_ERROR_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t HTTP_ERROR_INVALID_HEADER = 12153;
inline constexpr uint32_t HTTP_ERROR_SECURE_FAILURE = 12175;

// The system's description of one of the codes above; empty for any other code.
std::string HttpErrorMessage(uint32_t code);

struct HttpSession;

// Opens the root session. Null when it cannot be made, with the reason as this thread's
// last error (os_error.h). Never closed.
HttpSession* HttpOpenSession(const std::string& user_agent);

// The caller's side of one request. A callback that answers false stops the request; the
// caller keeps its own reason.
class HttpExchange {
public:
  // Up to N bytes of the request body into BUF; GOT bytes were given.
  virtual bool ReadBody(char* buf, size_t n, size_t& got) = 0;
  // The final status line and headers have arrived (once per request, before any data).
  virtual bool AnswerStarts(int status) = 0;
  // The next piece of the decoded answer body.
  virtual bool AnswerData(const char* data, size_t n) = 0;

protected:
  ~HttpExchange() = default;
};

struct HttpCall {
  std::string_view method;  // sent as given
  std::string_view host;    // a name or an address; IPv6 without brackets
  int port = 443;
  bool secure = true;       // https
  std::string_view path;    // from "/", with the query; sent as it is
  std::string_view headers; // lines each ending in CR LF, or empty
  uint64_t body_size = 0;   // bytes ReadBody will give
  int timeout_ms = 30000;   // longest pause while sending or receiving; <= 0: no limit
  int deadline_ms = 0;      // longest time of the whole call, connecting included; <= 0: none
  // Throughput floor while bytes move (the request body going out; the answer from its
  // first byte to its end): fewer than floor_bytes in a window of floor_window_ms fails
  // the call. The wait between the two is bounded by timeout_ms alone. 0: no floor.
  uint64_t floor_bytes = 0;
  int floor_window_ms = 0;
};

// Where a request stopped: before the connection stood, while the request went out,
// while waiting for the answer's status, or while reading the answer's body.
enum class HttpStep { kNone, kConnect, kSend, kReceive, kRead };

// Which of the call's limits on time ended it (the code is then HTTP_ERROR_TIMEOUT).
enum class HttpLimit { kNone, kIdle, kDeadline, kFloor };

struct HttpOutcome {
  HttpStep step = HttpStep::kNone;  // kNone: the whole answer was read
  uint32_t code = 0;                // error code when step is set
  bool stopped = false;             // a callback of the exchange answered false
  HttpLimit limit = HttpLimit::kNone;
  int status = 0;                   // final status, 0 when none arrived
};

HttpOutcome HttpPerform(HttpSession* session, const HttpCall& call, HttpExchange& exchange);

}  // namespace os
