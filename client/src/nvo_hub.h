// nvo_hub: the agent's only way to the hub. THub holds the base address and the bearer
// token; each call sends one JSON request, downloads a pack (into a file, or handed on as
// it arrives) or uploads a pack file, and turns every refusal into an exception: ENavo when no answer came, EHubError
// (with the status and the parsed answer) when the hub answered with a refusal.
//
// THub is a value; any thread may call through its own copy at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "nvo_base.h"
#include "nvo_http.h"
#include "std_json.h"
#include "std_utf8.h"

// A refused hub call: the HTTP status and the answer parsed as JSON (discarded when the
// answer is not JSON).
class EHubError : public ENavo {
public:
  EHubError(const std::string& message, int32_t status, TJson body)
      : ENavo(message), Status(status), Body(std::move(body)) {}
  int32_t Status;
  TJson Body;
};

// Time-outs of hub calls, in ms: the longest pause. The HTTP layer bounds the whole call
// as well: JSON calls by twice their time-out, pack transfers by a throughput floor; and it
// holds no JSON answer or refusal above 32 MiB (nvo_http.h).
inline constexpr int32_t HUB_JSON_TIMEOUT = 60000;
inline constexpr int32_t HUB_PACK_TIMEOUT = 600000;
// The most values a JSON answer may hold (far above the 10000 ids of the largest list the
// hub sends), so that parsing an answer stays within a bounded amount of memory.
inline constexpr int64_t HUB_MAX_ANSWER_VALUES = 1000000;

// A hub answer read as JSON (unordered objects): discarded when it is not JSON or could hold
// more than HUB_MAX_ANSWER_VALUES values. Never raises.
TJson ParseAnswer(std::string_view text);
// The first 200 bytes of a refused answer, cut at a character boundary and with bytes that
// are not UTF-8 replaced, so the message can go into a JSON document.
std::string Excerpt(std::string_view body);

// HUB without trailing "/" followed by "/v1".
std::string HubBase(std::string_view hub);

struct THub {
  std::string Base;
  std::string Token;  // empty for public release reads

  // One JSON call: BODY (when not null) as compact JSON; the 2xx answer parsed.
  TJson Call(const std::string& method, const std::string& path, const TJson& body, int32_t timeoutms) const;
  TJson Get(const std::string& path, int32_t timeoutms) const;
  TJson Post(const std::string& path, const TJson& body) const;
  // POSTs {"ids": [...]} and streams the answer, a pack, into OUTFILE (removed on failure).
  void GetPack(const std::string& path, const TStringArray& ids, const std::string& outfile) const;
  // The same with the pack handed to TAKE piece by piece as it arrives. An exception that
  // TAKE raises stops the download and propagates unchanged; the hub's refusals raise as
  // above. TAKE sees only the body of a 200 answer.
  void GetPack(const std::string& path, const TStringArray& ids,
               const std::function<void(const char* data, size_t n)>& take) const;
  // POSTs the pack file; the parsed answer, or a discarded value when it is not JSON.
  TJson PutPack(const std::string& path, const std::string& packfile, bool deflated) const;
};

THub MakeHub(const std::string& base, const std::string& token);

// "Authorization: Bearer TOKEN" CR LF (only with a token) followed by EXTRA. A token that
// holds a control character is refused, so it can never add header lines.
std::string Headers(std::string_view token, std::string_view extra);

// Raises the error of a failed call: ENavo "hub: WHAT: <transport text>" without an answer,
// else EHubError "hub: WHAT: STATUS MSG".
[[noreturn]] void Fail(const std::string& what, const THttpResult& r);

TJson IdArray(const TStringArray& ids);
// The string member KEY of the object J, else "".
std::string JStr(const TJson& j, std::string_view key);
// The number member KEY of the object J as a signed 64-bit integer (floats truncated), else 0.
int64_t JInt(const TJson& j, std::string_view key);
