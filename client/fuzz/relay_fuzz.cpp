// Fuzzes what the relay takes from outside. The first byte picks how the rest is used:
//   0: the rest is the hub's answer to a waiting poll (JSON text, or any bytes): the poll
//      gives an array, and the stream id it keeps cannot add a query parameter or a line;
//   1: the rest is the "data" of a received message: it never opens (no forged tag);
//   2: the rest is a text: sealed and opened back unchanged; one changed character of the
//      sealed text, or another topic, does not open;
//   3: the rest is a line of "navo relay"'s standard input, then after a line feed the
//      hub's answer to its sending: the answer line is null for a blank line, else one
//      JSON line that can be written, its "ref" first when the line had one, and "sent"
//      only to a full topic name with the text the line gave.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "nvo_base.h"
#include "nvo_config.h"
#include "nvo_relay.h"

namespace {

const TKeyFile& Key() {
  static const TKeyFile k = KeyFromSecret("https://hub.example", "v0123456789abcdef", std::string(32, 'r'));
  return k;
}

void PollAnswer(std::string_view text) {
  TRelay r = MakeRelay(THub{}, "jov.chat", "c0123456789abcdef");
  std::string lastPath;
  int calls = 0;
  r.TEST_Get = [&](const std::string& path, int32_t) {
    lastPath = path;
    if (calls++ == 0) return TJson::parse(R"({"boot":"b","cursor":1})");
    return TJson::parse(text, false, true);
  };
  bool fresh = false;
  r.Poll(50, fresh);
  TJson msgs = r.Poll(50, fresh);
  if (!msgs.is_array() || r.Boot.empty()) std::abort();
  // The next request's path: exactly its own five parameters, nothing that ends the line.
  r.Poll(50, fresh);
  size_t amps = 0;
  for (char c : lastPath) {
    if (c == '&') ++amps;
    if (static_cast<unsigned char>(c) <= ' ' || c == '#' || c == 0x7f) std::abort();
  }
  if (amps != 4) std::abort();
  for (int64_t i = 0; i < msgs.size(); ++i) {
    std::string opened;
    TJson m = msgs.at(i);
    if (OpenMessage(Key(), JStr(m, "topic"), JStr(m, "data"), opened)) std::abort();
  }
}

void InputLine(std::string_view rest) {
  const size_t lf = rest.find('\n');
  const std::string_view line = rest.substr(0, lf);
  const std::string_view hub = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  std::string sentTopic, sentText;
  const TJson ev = AnswerSendLine(line, "jov", [&](const std::string& topic, const std::string& text) {
    sentTopic = topic;
    sentText = text;
    TJson answer = ParseAnswer(hub);
    if (answer.is_discarded()) throw ENavo("hub: /vault/relay/send: the answer is not JSON");
    return answer;
  });
  // What the line holds between blank bytes (control characters, space and DEL).
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  const size_t first = std::find_if_not(line.begin(), line.end(), blank) - line.begin();
  const size_t last = line.rend() - std::find_if_not(line.rbegin(), line.rend(), blank);
  if (ev.is_null() != (first == line.size())) std::abort();
  if (ev.is_null()) return;
  ev.dump(-1);  // raises for a line that cannot be written
  const TJson asked = TJson::parse(line.substr(first, last - first), false, true);
  const TJsonItems items = ev.items();
  if (items.empty() || (asked.contains("ref") && items.front().key != "ref")) std::abort();
  const std::string event = JStr(ev, "event");
  if (event == "sent") {
    if (JStr(ev, "topic") != sentTopic || TopicName("jov", sentTopic) != sentTopic) std::abort();
    if (JStr(asked, "text") != sentText) std::abort();
  } else if (event != "error" || JStr(ev, "error").empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  switch (data[0] % 4) {
    case 0:
      PollAnswer(rest);
      break;
    case 1:
      if (OpenMessage(Key(), "jov.chat", rest, text)) std::abort();
      break;
    case 3:
      InputLine(rest);
      break;
    default: {
      if (rest.size() > static_cast<size_t>(RELAYMAXTEXT)) break;
      const std::string sealed = SealMessage(Key(), "jov.chat", rest);
      if (!OpenMessage(Key(), "jov.chat", sealed, text) || text != rest) std::abort();
      if (OpenMessage(Key(), "jov.chat2", sealed, text)) std::abort();
      std::string changed = sealed;
      size_t at = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % changed.size();
      changed[at] = changed[at] == 'A' ? 'B' : 'A';
      if (changed[at] != sealed[at] && OpenMessage(Key(), "jov.chat", changed, text)) {
        // Only a change inside the padding's unused bits decodes to the same bytes.
        std::string a, b;
        Base64Decode(sealed, a);
        Base64Decode(changed, b);
        if (a != b) std::abort();
      }
    }
  }
  return 0;
}
