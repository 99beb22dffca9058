// nvo_relay: the hub's real-time relay as the agent uses it: full topic names, sealed
// relay messages (Base64 of "NVM1", a 12-byte nonce, the AES-256-GCM cipher text under the
// vault's sealing key with the full topic name as AAD, and the 16-byte tag), the long poll
// of one listener (TRelay: join, stream id, cursor, wait) and sending one message.
//
// Threads: a TRelay belongs to the thread that polls with it. TopicName, SealMessage,
// OpenMessage and RelaySend keep no state and may run on any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "nvo_config.h"
#include "nvo_hub.h"
#include "std_json.h"
#include "std_utf8.h"

// The largest text in bytes that may be sealed.
inline constexpr int32_t RELAYMAXTEXT = 131072;
// The join's time-out; a waiting poll gives the hub its wait plus this margin.
inline constexpr int32_t RELAY_JOIN_TIMEOUT = 30000;
inline constexpr int32_t RELAY_WAIT_MARGIN_SEC = 25;

// TOPIC with a "." is kept when both parts are names ('topic "T" is not <app>.<name>');
// otherwise TOPIC must be a name ('topic "T" is not a name (a-z, 0-9, -; at most 32)') and
// the result is APP "." TOPIC.
std::string TopicName(const std::string& app, const std::string& topic);
// TopicName of each, joined with ","; the first bad topic raises.
std::string TopicList(const std::string& app, const TStringArray& topics);

// The sealed relay message of TEXT for the full topic name TOPIC; a fresh nonce each time.
// Raises "a relay message is at most 131072 bytes (this one: N)".
std::string SealMessage(const TKeyFile& key, std::string_view topic, std::string_view text);
// True with TEXT when DATA is a sealed message for TOPIC under KEY; false (TEXT empty) for
// any other data, checked character by character before anything is decoded. Only a
// platform failure inside the cipher raises.
bool OpenMessage(const TKeyFile& key, std::string_view topic, std::string_view data, std::string& text);

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);
// False for a character outside A-Z, a-z, 0-9, "+", "/", "=", for "=" before the end, and
// for a length no encoding has; missing trailing "=" are accepted.
bool Base64Decode(std::string_view text, std::string& bytes);

// S with every byte except A-Z, a-z, 0-9, "-", ".", "_", "~" and "," as %XX, so that an
// outside value put into a query cannot add parameters, a fragment or a line.
std::string QueryValue(std::string_view s);

// One listener: the state of its long poll.
struct TRelay {
  THub Hub;            // with the vault bearer token
  std::string Topics;  // the topic list, as sent in the query
  std::string Client;  // this copy's client id
  std::string Boot;    // the hub's stream id; empty until joined
  int64_t Cursor = 0;  // the position after the last message the hub reported

  // Test-only: answers the hub call (path after the base, time-out in ms) in place of Hub.
  std::function<TJson(const std::string& path, int32_t timeoutms)> TEST_Get;

  // The first poll (Boot empty) joins: it fixes the stream id and cursor, delivers nothing
  // and sets FRESH. A later one waits up to WAITSEC seconds for messages after Cursor;
  // FRESH is set when the hub reset the stream or dropped messages. Returns the messages
  // (an array, oldest first). Hub failures pass unchanged and leave Boot and Cursor as
  // they were; "hub: the relay gave no stream id" for a join answer without one.
  TJson Poll(int32_t waitsec, bool& fresh);

  // Why message M of a poll is not for this listener, as a text for the log: its "topic" is
  // not one of Topics (a hub may hand out any message), or it is a hub event ("sys") other
  // than "commit", the only one navo knows. Empty when M is for it.
  std::string Stray(const TJson& m) const;
};

TRelay MakeRelay(const THub& hub, const std::string& topics, const std::string& client);

// Seals TEXT for the full topic name TOPIC and posts {"topic", "client", "data"} to the
// relay; the hub's answer ("seq", "time", "listeners", ...).
TJson RelaySend(const THub& hub, const TKeyFile& key, const std::string& client, const std::string& topic,
                std::string_view text);

// Sends TEXT to the full topic name TOPIC and gives the hub's answer (RelaySend).
using TRelaySender = std::function<TJson(const std::string& topic, const std::string& text)>;
// The answer line to one line of "navo relay"'s standard input, null for a blank line. The
// line is one JSON object {"topic", "text"} (and "ref", given back first as it came); its
// text goes to SEND under TopicName(APP, topic). {"event": "sent", "topic", "seq",
// "listeners"} or, for whatever failed, {"event": "error", "error"}. Raises nothing that
// SEND does not raise beyond std::exception.
TJson AnswerSendLine(std::string_view line, const std::string& app, const TRelaySender& send);
