/*
 * Seals relay messages into base64 text and opens them again, builds the topic names and query
 * values the hub's relay takes, and keeps a relay's place in the hub's message stream. RelaySend
 * seals a text with SealMessage under the key file's encryption key, giving the topic to the
 * cipher, and posts it; OpenMessage reverses that for a received message's data. TRelay::Poll
 * first joins the stream and then long-polls after its cursor, and Stray tells which polled
 * messages to drop. AnswerSendLine turns one JSON input line into a send through the given sender
 * and returns the event to report.
 */
#include "nvo_relay.h"

#include <algorithm>
#include <climits>

#include "nvo_base.h"
#include "nvo_crypto.h"

namespace {

// A sealed message is these magic bytes, a 12-byte random nonce, a ciphertext as long as the text
// and a 16-byte tag, all base64-encoded.
constexpr std::string_view MAGIC = "NVM1";
constexpr size_t NONCEBYTES = 12;
constexpr size_t TAGBYTES = 16;
constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as for any character outside the alphabet, so callers deal with padding
// themselves.
int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// A dotted topic is taken as it stands when both halves are names; an undotted one gets the app's
// prefix, as app "notes" and topic "chat" give "notes.chat".
std::string TopicName(const std::string& app, const std::string& topic) {
  size_t dot = topic.find('.');
  if (dot != std::string::npos) {
    if (!IsName(std::string_view(topic).substr(0, dot)) || !IsName(std::string_view(topic).substr(dot + 1)))
      throw ENavo("topic \"" + topic + "\" is not <app>.<name>");
    return topic;
  }
  if (!IsName(topic)) throw ENavo("topic \"" + topic + "\" is not a name (a-z, 0-9, -; at most 32)");
  return app + "." + topic;
}

std::string TopicList(const std::string& app, const TStringArray& topics) {
  std::string list;
  // The topics are joined with commas, the form that Stray splits again.
  for (size_t i = 0; i < topics.size(); ++i) list += (i ? "," : "") + TopicName(app, topics[i]);
  return list;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for every three bytes or part of three: 4 bytes reserve (6 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  // One trailing byte gives two characters and "==", two give three characters and "=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += rest == 2 ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return false;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Val(c);
    if (v < 0) {
      bytes.clear();
      return false;
    }
    // Each character adds 6 bits, and a byte goes out once 8 are pending, so at most 13 bits are
    // ever pending and the bits shifted out of ACC never matter; "QQ" gives 12 bits, one byte, and
    // the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// Percent-encodes every byte but letters, digits and "-._~,", so a space becomes "%20" while
// TopicList's commas pass as they are.
std::string QueryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || b == ',') {
      out += c;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 15];
    }
  }
  return out;
}

std::string SealMessage(const TKeyFile& key, std::string_view topic, std::string_view text) {
  // The size is checked before any random bytes are drawn or a buffer is made.
  if (text.size() > static_cast<size_t>(RELAYMAXTEXT))
    throw ENavo("a relay message is at most " + std::to_string(RELAYMAXTEXT) + " bytes (this one: " +
                std::to_string(text.size()) + ")");
  const std::string nonce = RandomBytes(static_cast<int32_t>(NONCEBYTES));
  // The cipher writes the ciphertext into place after the nonce; the tag is appended afterwards.
  std::string raw(MAGIC.size() + NONCEBYTES + text.size(), '\0');
  std::copy(MAGIC.begin(), MAGIC.end(), raw.begin());
  std::copy(nonce.begin(), nonce.end(), raw.begin() + static_cast<std::ptrdiff_t>(MAGIC.size()));
  std::string tag;
  AesGcmEncrypt(key.EncKey, nonce, topic, text, raw.data() + MAGIC.size() + NONCEBYTES, tag);
  raw += tag;
  return Base64Encode(raw);
}

bool OpenMessage(const TKeyFile& key, std::string_view topic, std::string_view data, std::string& text) {
  text.clear();
  // Every character is checked before anything is decoded: a space or a line break is no
  // sealed message, whatever a lenient decoder would make of it.
  for (char c : data)
    if (B64Val(c) < 0 && c != '=') return false;
  std::string raw;
  if (!Base64Decode(data, raw)) return false;
  // The shortest message, an empty text, is 4 + 12 + 16 = 32 bytes.
  if (raw.size() < MAGIC.size() + NONCEBYTES + TAGBYTES || std::string_view(raw).substr(0, MAGIC.size()) != MAGIC)
    return false;
  std::string_view all(raw);
  std::string_view nonce = all.substr(MAGIC.size(), NONCEBYTES);
  std::string_view cipher = all.substr(MAGIC.size() + NONCEBYTES, all.size() - MAGIC.size() - NONCEBYTES - TAGBYTES);
  std::string_view tag = all.substr(all.size() - TAGBYTES);
  return AesGcmDecrypt(key.EncKey, nonce, topic, cipher, tag, text);
}

TRelay MakeRelay(const THub& hub, const std::string& topics, const std::string& client) {
  TRelay r;
  r.Hub = hub;
  r.Topics = topics;
  r.Client = client;
  return r;
}

// The first call, with no stream id yet, joins: it keeps the hub's stream id and cursor and
// returns no messages with FRESH set. Later calls wait up to WAITSEC for messages after the
// cursor; FRESH is set when the answer says "reset" or "missed".
TJson TRelay::Poll(int32_t waitsec, bool& fresh) {
  fresh = false;
  // Topic names and client ids hold only query-safe characters; the stream id comes from
  // the hub, so every value is encoded all the same and none can change the request.
  std::string path = "/vault/relay/poll?topics=" + QueryValue(Topics) + "&client=" + QueryValue(Client);
  auto get = [this](const std::string& p, int32_t ms) { return TEST_Get ? TEST_Get(p, ms) : Hub.Get(p, ms); };
  if (Boot.empty()) {
    TJson answer = get(path, RELAY_JOIN_TIMEOUT);
    std::string boot = JStr(answer, "boot");
    if (boot.empty()) throw ENavo("hub: the relay gave no stream id");
    Boot = boot;
    Cursor = JInt(answer, "cursor");
    fresh = true;
    return TJson::array();
  }
  path += "&boot=" + QueryValue(Boot) + "&after=" + std::to_string(Cursor) + "&wait=" + std::to_string(waitsec);
  // The request may take the margin longer than the hub's wait; the clamp keeps a very large or
  // negative WAITSEC inside an int32 count of milliseconds.
  const int64_t ms = (static_cast<int64_t>(waitsec) + RELAY_WAIT_MARGIN_SEC) * 1000;
  TJson answer = get(path, static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  // An answer without a stream id keeps the one already held.
  if (std::string boot = JStr(answer, "boot"); !boot.empty()) Boot = boot;
  Cursor = JInt(answer, "cursor");
  TJson v;
  auto isTrue = [&answer, &v](std::string_view key) {
    return answer.is_object() && answer.find(key, v) && v.is_boolean() && v.get_bool();
  };
  fresh = isTrue("reset") || isTrue("missed");
  TJson messages;
  if (answer.is_object() && answer.find("messages", messages) && messages.is_array()) return messages;
  return TJson::array();
}

namespace {

// An outside name for the log: at most 64 bytes of it, quoted.
std::string Shown(std::string_view name) {
  constexpr size_t MAX = 64;
  return "\"" + utf8_valid(name.substr(0, MAX)) + (name.size() > MAX ? "...\"" : "\"");
}

}  // namespace

std::string TRelay::Stray(const TJson& m) const {
  const std::string topic = JStr(m, "topic");
  bool joined = false;
  // Walks the comma-separated topics; with "a.x,a.y" and topic "a.y", the first piece is "a.x",
  // then from 4 the search finds no comma and the piece runs to the end, "a.y". An empty topic
  // matches no piece.
  for (size_t at = 0; at <= Topics.size() && !joined;) {
    const size_t comma = std::min(Topics.find(',', at), Topics.size());
    joined = !topic.empty() && std::string_view(Topics).substr(at, comma - at) == topic;
    at = comma + 1;
  }
  if (!joined) return "a message on " + Shown(topic) + ", a topic not joined, is dropped";
  // Messages with an empty "sys", or with "commit", pass; an empty result means the message is to
  // be handled.
  const std::string sys = JStr(m, "sys");
  if (!sys.empty() && sys != "commit")
    return "the hub event " + Shown(sys) + " on " + topic + " is not one navo knows; dropped";
  return "";
}

TJson RelaySend(const THub& hub, const TKeyFile& key, const std::string& client, const std::string& topic,
                std::string_view text) {
  TJson body = TJson::ordered_object();
  body.set_item("topic", topic);
  body.set_item("client", client);
  body.set_item("data", SealMessage(key, topic, text));
  return hub.Post("/vault/relay/send", body);
}

TJson AnswerSendLine(std::string_view line, const std::string& app, const TRelaySender& send) {
  // Bytes up to space and DEL are trimmed from both ends, and a blank line answers with null,
  // which reports nothing.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.empty()) return TJson();
  TJson ev = TJson::ordered_object();
  try {
    TJson j = TJson::parse(line, false, true);
    if (!j.is_object()) throw ENavo("a line to send is one JSON object: {\"topic\": \"...\", \"text\": \"...\"}");
    TJson v;
    // "ref" is copied before any check, so an error event carries it too.
    if (j.find("ref", v)) ev.set_item("ref", v);
    if (!j.find("text", v) || !v.is_string()) throw ENavo("\"text\" (a string) is missing");
    const std::string text = v.get_string();
    const std::string topic = TopicName(app, JStr(j, "topic"));
    TJson r = send(topic, text);
    ev.set_item("event", "sent");
    ev.set_item("topic", topic);
    ev.set_item("seq", JInt(r, "seq"));
    ev.set_item("listeners", JInt(r, "listeners"));
  } catch (const std::exception& e) {
    ev.set_item("event", "error");
    ev.set_item("error", utf8_valid(e.what()));
  }
  return ev;
}
