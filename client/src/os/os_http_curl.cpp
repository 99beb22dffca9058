// The HTTP(S) transport on libcurl. Each thread keeps one multi handle for its whole life,
// so the thread's connections stay open between its calls, and one easy handle, replaced
// after a call that failed; the session's share handle lets all threads share resolved
// names and TLS sessions. The multi loop is ours so that the limits of a call on time (the
// send and receive time-out, the deadline, the throughput floor) are checked to the
// millisecond.
//
// libcurl is loaded when the first session opens, not when the program starts: it brings
// some thirty shared libraries (TLS, Kerberos, LDAP, ...) whose loading would otherwise
// cost every command, online or not, most of its start-up time. Its header gives the types.
#include "os/os_http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "os/os_dynlib.h"
#include "os/os_error.h"

namespace os {

namespace {

// The shared library, by its ABI name (the runtime package installs no unversioned link).
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Every libcurl function this file calls, by its name without "curl_".
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
};

CurlApi g_curl;

enum class CurlState { kReady, kNotLoaded, kNotSetUp };

// Loads libcurl, resolves its functions and runs its global set-up, once per process (the
// first threads to open a session may come at the same moment; the others wait). The
// library stays loaded; when any step failed no session opens.
CurlState LoadCurl() {
  static const CurlState state = [] {
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return CurlState::kNotLoaded;
    CurlApi api;
    if (!(BindFunction(lib, "curl_global_init", api.global_init) &&
          BindFunction(lib, "curl_share_init", api.share_init) &&
          BindFunction(lib, "curl_share_setopt", api.share_setopt) &&
          BindFunction(lib, "curl_share_cleanup", api.share_cleanup) &&
          BindFunction(lib, "curl_easy_init", api.easy_init) &&
          BindFunction(lib, "curl_easy_cleanup", api.easy_cleanup) &&
          BindFunction(lib, "curl_easy_reset", api.easy_reset) &&
          BindFunction(lib, "curl_easy_setopt", api.easy_setopt) &&
          BindFunction(lib, "curl_multi_init", api.multi_init) &&
          BindFunction(lib, "curl_multi_cleanup", api.multi_cleanup) &&
          BindFunction(lib, "curl_multi_add_handle", api.multi_add_handle) &&
          BindFunction(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
          BindFunction(lib, "curl_multi_perform", api.multi_perform) &&
          BindFunction(lib, "curl_multi_poll", api.multi_poll) &&
          BindFunction(lib, "curl_multi_info_read", api.multi_info_read) &&
          BindFunction(lib, "curl_slist_append", api.slist_append) &&
          BindFunction(lib, "curl_slist_free_all", api.slist_free_all) &&
          BindFunction(lib, "curl_url", api.url) &&
          BindFunction(lib, "curl_url_set", api.url_set) &&
          BindFunction(lib, "curl_url_cleanup", api.url_cleanup)))
      return CurlState::kNotLoaded;
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return CurlState::kNotSetUp;
    g_curl = api;
    return CurlState::kReady;
  }();
  return state;
}

// The loaded library's functions. Used only through a session or a handle made for one, so
// LoadCurl() was kReady before.
const CurlApi& Curl() { return g_curl; }

constexpr long kConnectTimeoutMs = 5000;
constexpr long kBufferBytes = 64 * 1024;
// No server needs more for its status line and headers; past it an answer head is no HTTP.
constexpr uint64_t kMaxHeadBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpSession {
  std::string user_agent;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* session) {
  static_cast<HttpSession*>(session)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* session) {
  static_cast<HttpSession*>(session)->locks[data].unlock();
}

// This thread's handles; cleaned up when the thread ends.
struct ThreadHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~ThreadHandles() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }
};
thread_local ThreadHandles t_handles;

// Ends this thread's easy handle; the next call makes a fresh one.
void DropEasy() {
  if (t_handles.easy != nullptr) Curl().easy_cleanup(t_handles.easy);
  t_handles.easy = nullptr;
}

struct SlistFree {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};

// The state of one call, seen by curl's callbacks.
struct Transfer {
  const HttpCall& call;
  HttpExchange& exchange;
  bool connected = false;  // the (TLS) connection stands; the request may go out
  bool answered = false;   // the final status and headers have arrived
  bool stopped = false;    // the exchange stopped the call
  int pending_status = 0;  // the last status line seen (1xx answers come before the final)
  int status = 0;
  uint64_t sent = 0;
  uint64_t head_bytes = 0;  // of every answer head (1xx ones included) and trailers
  uint64_t received = 0;    // answer bytes, head and (decoded) body
  bool head_too_large = false;
  Clock::time_point last_activity = Clock::now();

  bool StartAnswer() {
    answered = true;
    status = pending_status;
    if (exchange.AnswerStarts(status)) return true;
    stopped = true;
    return false;
  }
};

int OnPrereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->last_activity = Clock::now();
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * nitems, t->call.body_size - t->sent));
  if (want == 0) return 0;
  size_t got = 0;
  if (!t->exchange.ReadBody(buf, want, got) || got == 0 || got > want) {
    t->stopped = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += got;
  return got;
}

size_t OnHeader(char* buf, size_t size, size_t nitems, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * nitems;
  t->last_activity = Clock::now();
  t->received += n;
  std::string_view line(buf, n);
  t->head_bytes += n;
  if (t->head_bytes > kMaxHeadBytes) {
    t->head_too_large = true;
    return 0;
  }
  if (t->answered) return n;  // trailers after the body
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the three digits after the first space.
    size_t sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
    int status = 0;
    for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
    t->pending_status = code.size() == 3 ? status : 0;
  } else if ((line == "\r\n" || line == "\n") && t->pending_status >= 200) {
    if (!t->StartAnswer()) return 0;
  }
  return n;
}

size_t OnWrite(char* data, size_t size, size_t nitems, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * nitems;
  t->last_activity = Clock::now();
  t->received += n;
  if (!t->answered && !t->StartAnswer()) return 0;
  if (!t->exchange.AnswerData(data, n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

uint32_t CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OUT_OF_MEMORY:
      return HTTP_ERROR_NO_MEMORY;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HTTP_ERROR_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return HTTP_ERROR_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return HTTP_ERROR_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return HTTP_ERROR_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HTTP_ERROR_SECURE_FAILURE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return HTTP_ERROR_CONNECTION_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HTTP_ERROR_INVALID_SERVER_RESPONSE;
    case CURLE_ABORTED_BY_CALLBACK:
      return HTTP_ERROR_OPERATION_CANCELLED;
    default:
      return HTTP_ERROR_INTERNAL;
  }
}

bool IsTchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The caller's header lines as curl's list; false for a line that is no "Name: value" or
// holds a control character (a CR or LF inside would start another header).
bool HeaderList(std::string_view block, curl_slist*& list, bool& has_type) {
  has_type = false;
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i)
      if (!IsTchar(line[i])) return false;
    for (char c : line.substr(colon + 1))
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    std::string name(line.substr(0, colon)), value(line.substr(colon + 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") has_type = true;
    // curl drops a header written "Name:" with no value; "Name;" sends it empty.
    std::string entry = value.find_first_not_of(" \t") == std::string::npos
                            ? std::string(line.substr(0, colon)) + ";"
                            : std::string(line);
    curl_slist* grown = Curl().slist_append(list, entry.c_str());
    if (grown == nullptr) return false;
    list = grown;
  }
  return true;
}

HttpStep StepOf(const Transfer& t, CURLcode rc) {
  if (!t.connected) return HttpStep::kConnect;
  if (t.answered) return HttpStep::kRead;
  if (rc == CURLE_SEND_ERROR || t.sent < t.call.body_size) return HttpStep::kSend;
  return HttpStep::kReceive;
}

}  // namespace

std::string HttpErrorMessage(uint32_t code) {
  switch (code) {
    case HTTP_ERROR_NO_MEMORY: return "Not enough memory.";
    case HTTP_ERROR_TIMEOUT: return "The operation timed out.";
    case HTTP_ERROR_INTERNAL: return "An internal error occurred.";
    case HTTP_ERROR_INVALID_URL: return "The URL is invalid.";
    case HTTP_ERROR_NAME_NOT_RESOLVED: return "The server name could not be resolved.";
    case HTTP_ERROR_OPERATION_CANCELLED: return "The operation was cancelled.";
    case HTTP_ERROR_CANNOT_CONNECT: return "A connection with the server could not be made.";
    case HTTP_ERROR_CONNECTION_ERROR: return "The connection with the server was ended.";
    case HTTP_ERROR_INVALID_SERVER_RESPONSE: return "The server's answer is not valid HTTP.";
    case HTTP_ERROR_INVALID_HEADER: return "A request header is invalid.";
    case HTTP_ERROR_SECURE_FAILURE: return "The secure connection failed.";
    default: return "";
  }
}

HttpSession* HttpOpenSession(const std::string& user_agent) {
  switch (LoadCurl()) {
    case CurlState::kReady:
      break;
    case CurlState::kNotLoaded:
      SetLastError(Failure::kHttpsLibraryMissing);
      return nullptr;
    case CurlState::kNotSetUp:
      SetLastErrorCode(ENOMEM);
      return nullptr;
  }
  auto session = std::make_unique<HttpSession>();
  session->user_agent = user_agent;
  session->share = Curl().share_init();
  if (session->share == nullptr ||
      Curl().share_setopt(session->share, CURLSHOPT_LOCKFUNC, LockShare) != CURLSHE_OK ||
      Curl().share_setopt(session->share, CURLSHOPT_UNLOCKFUNC, UnlockShare) != CURLSHE_OK ||
      Curl().share_setopt(session->share, CURLSHOPT_USERDATA, session.get()) != CURLSHE_OK ||
      Curl().share_setopt(session->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      Curl().share_setopt(session->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
          CURLSHE_OK) {
    if (session->share != nullptr) Curl().share_cleanup(session->share);
    SetLastErrorCode(ENOMEM);
    return nullptr;
  }
  return session.release();
}

HttpOutcome HttpPerform(HttpSession* session, const HttpCall& call, HttpExchange& exchange) {
  Transfer t{call, exchange};
  HttpOutcome out;
  auto fail = [&](HttpStep step, uint32_t code) {
    out.step = step;
    out.code = code;
    out.status = t.answered ? t.status : 0;
    return out;
  };
  // Without a session libcurl may not be loaded at all.
  if (session == nullptr) return fail(HttpStep::kConnect, HTTP_ERROR_NO_MEMORY);
  if (t_handles.multi == nullptr) t_handles.multi = Curl().multi_init();
  if (t_handles.easy == nullptr) t_handles.easy = Curl().easy_init();
  CURLM* multi = t_handles.multi;
  CURL* easy = t_handles.easy;
  if (multi == nullptr || easy == nullptr) return fail(HttpStep::kConnect, HTTP_ERROR_NO_MEMORY);

  std::string host = call.host.find(':') == std::string_view::npos
                         ? std::string(call.host)
                         : "[" + std::string(call.host) + "]";
  std::string_view path = call.path, query;
  bool has_query = false;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    has_query = true;
  }
  if (path.empty()) path = "/";
  std::unique_ptr<CURLU, UrlFree> url(Curl().url());
  if (!url) return fail(HttpStep::kConnect, HTTP_ERROR_NO_MEMORY);
  if (Curl().url_set(url.get(), CURLUPART_SCHEME, call.secure ? "https" : "http", 0) ||
      Curl().url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) ||
      Curl().url_set(url.get(), CURLUPART_PORT, std::to_string(call.port).c_str(), 0) ||
      Curl().url_set(url.get(), CURLUPART_PATH, std::string(path).c_str(), 0) ||
      (has_query && Curl().url_set(url.get(), CURLUPART_QUERY, std::string(query).c_str(), 0)))
    return fail(HttpStep::kConnect, HTTP_ERROR_INVALID_URL);

  curl_slist* raw_headers = nullptr;
  bool has_type = false;
  bool headers_ok = HeaderList(call.headers, raw_headers, has_type);
  std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
  if (!headers_ok) return fail(HttpStep::kSend, HTTP_ERROR_INVALID_HEADER);
  // No "Expect: 100-continue" pause before large bodies, and no form type for a body that
  // the caller did not type.
  for (const char* extra : {"Expect:", has_type ? nullptr : "Content-Type:"}) {
    if (extra == nullptr) continue;
    curl_slist* grown = Curl().slist_append(headers.get(), extra);
    if (grown == nullptr) return fail(HttpStep::kSend, HTTP_ERROR_NO_MEMORY);
    headers.release();
    headers.reset(grown);
  }

  Curl().easy_reset(easy);
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  bool set_ok =
      Curl().easy_setopt(easy, CURLOPT_CURLU, url.get()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SHARE, session->share) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_USERAGENT, session->user_agent.c_str()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate") == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrereq) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_PREREQDATA, &t) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite) == CURLE_OK &&
      Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // The trusted CA file replaces the system's CAs entirely, folder included.
  if (set_ok && ca_file != nullptr && *ca_file != '\0')
    set_ok = Curl().easy_setopt(easy, CURLOPT_CAINFO, ca_file) == CURLE_OK &&
             Curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  if (set_ok) {
    if (call.method == "GET" && call.body_size == 0) {
      set_ok = Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (call.method == "HEAD") {
      set_ok = Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else {
      set_ok = Curl().easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
               Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(call.body_size)) == CURLE_OK &&
               Curl().easy_setopt(easy, CURLOPT_READFUNCTION, OnRead) == CURLE_OK &&
               Curl().easy_setopt(easy, CURLOPT_READDATA, &t) == CURLE_OK;
      if (set_ok && call.method != "POST")
        set_ok = Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                                  std::string(call.method).c_str()) == CURLE_OK;
    }
  }
  // Buffer sizes are hints: curl refuses them on a handle that still holds a buffer of an
  // earlier transfer, and that is no reason to fail this one.
  if (set_ok) {
    Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes);
    Curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferBytes);
  }
  if (!set_ok) {
    DropEasy();
    return fail(HttpStep::kConnect, HTTP_ERROR_INTERNAL);
  }
  if (Curl().multi_add_handle(multi, easy) != CURLM_OK) {
    DropEasy();
    return fail(HttpStep::kConnect, HTTP_ERROR_INTERNAL);
  }

  const auto started = Clock::now();
  const auto idle_limit = std::chrono::milliseconds(call.timeout_ms);
  const auto deadline = started + std::chrono::milliseconds(call.deadline_ms);
  const auto window = std::chrono::milliseconds(call.floor_window_ms);
  const bool floor = call.floor_bytes > 0 && call.floor_window_ms > 0;
  bool window_open = false;
  Clock::time_point window_start;
  uint64_t window_base = 0;
  HttpLimit limit = HttpLimit::kNone;
  bool multi_failed = false;
  for (;;) {
    int running = 0;
    if (Curl().multi_perform(multi, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    if (running == 0) break;
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    auto until = [&](Clock::time_point end) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(end - now));
    };
    // The connection's own time-out covers the time before it stands.
    if (t.connected && call.timeout_ms > 0) {
      if (now - t.last_activity >= idle_limit) {
        limit = HttpLimit::kIdle;
        break;
      }
      until(t.last_activity + idle_limit);
    }
    if (call.deadline_ms > 0) {
      if (now >= deadline) {
        limit = HttpLimit::kDeadline;
        break;
      }
      until(deadline);
    }
    if (floor) {
      uint64_t moved = t.sent + t.received;
      bool moving = t.received > 0 || (t.connected && t.sent < call.body_size);
      if (!moving) {
        window_open = false;
      } else if (!window_open) {
        window_open = true;
        window_start = now;
        window_base = moved;
      } else if (now - window_start >= window) {
        if (moved - window_base < call.floor_bytes) {
          limit = HttpLimit::kFloor;
          break;
        }
        window_start = now;
        window_base = moved;
      }
      if (window_open) until(window_start + window);
    }
    int wait_ms = static_cast<int>(std::max<int64_t>(wait.count(), 0));
    if (Curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      multi_failed = true;
      break;
    }
  }
  CURLcode rc = CURLE_OK;
  if (limit == HttpLimit::kNone && !multi_failed) {
    int queued = 0;
    CURLMsg* msg = Curl().multi_info_read(multi, &queued);
    rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
  }
  Curl().multi_remove_handle(multi, easy);
  // The easy handle must not point at this call's URL, list or state any more. One whose
  // transfer failed is not reused: what curl left in it could refuse the next call's
  // options. The connections stay with the multi handle either way.
  if (limit == HttpLimit::kNone && !multi_failed && rc == CURLE_OK)
    Curl().easy_reset(easy);
  else
    DropEasy();

  if (limit != HttpLimit::kNone) {
    out = fail(StepOf(t, CURLE_OPERATION_TIMEDOUT), HTTP_ERROR_TIMEOUT);
    out.limit = limit;
    return out;
  }
  if (multi_failed) return fail(StepOf(t, CURLE_FAILED_INIT), HTTP_ERROR_INTERNAL);
  if (rc == CURLE_OK) {
    out.status = t.status;
    return out;
  }
  if (t.head_too_large) return fail(StepOf(t, rc), HTTP_ERROR_INVALID_SERVER_RESPONSE);
  out = fail(StepOf(t, rc), CodeOf(rc));
  out.stopped = t.stopped;
  return out;
}

}  // namespace os
