// fuzz-hub-answers: the agent's readers of hub answers, on any bytes. The first byte picks
// how the rest is taken:
//   0: a refusal (the second byte picks its status): the error it raises names the status
//      and holds UTF-8 only; its excerpt of the answer is a whole-character prefix of at
//      most 200 bytes; what a refused commit or download says is read from it;
//   1: a 2xx answer as JSON: the hello's heads, a commit's revision and the missing ids,
//      each a value or an ENavo;
//   2: the answer wrapper alone: any text is JSON or discarded, and JSON text that holds
//      few values is never discarded.
#include <cstdlib>
#include <string>

#include "nvo_base.h"
#include "nvo_hub.h"
#include "nvo_push.h"
#include "nvo_sync_transfer.h"
#include "std_utf8.h"

namespace {

void Expect(bool ok) {
  if (!ok) std::abort();
}

bool Utf8(std::string_view s) { return utf8_valid(s) == s; }

// Whatever a reader raises, it is an ENavo (its kind of text) and the caller goes on.
template <class F>
void Try(F f) {
  try {
    f();
  } catch (const ENavo& e) {
    Expect(Utf8(e.what()));
  }
}

void Refusal(int32_t status, std::string_view body) {
  const std::string excerpt = Excerpt(body);
  Expect(Utf8(excerpt));
  if (Utf8(body)) {
    // A whole-character prefix: at most 200 bytes, cut short by less than one character.
    Expect(body.starts_with(excerpt) && excerpt.size() <= 200 && excerpt.size() + 3 >= std::min<size_t>(body.size(), 200));
  }
  THttpResult r;
  r.status = status;
  r.body = std::string(body);
  try {
    Fail("POST /vault/commit", r);
  } catch (const EHubError& e) {
    const std::string prefix = "hub: POST /vault/commit: " + std::to_string(status) + " ";
    Expect(std::string_view(e.what()).starts_with(prefix) && e.Status == status && Utf8(e.what()));
    TJson head;
    switch (ReadCommitRefusal(e, head)) {
      case TCommitRefusal::Moved:
        Expect(status == 409 && (head.is_null() || e.Body.is_object()));
        Expect(Utf8(JStr(head, "tree")));
        JInt(head, "rev");
        break;
      case TCommitRefusal::Missing:
        Expect(status == 400 && e.Body.contains("missing"));
        break;
      case TCommitRefusal::Other:
        Expect(status != 409);
        break;
    }
    const TStringArray ids = MissingOf(e);
    Expect(ids.empty() || status == 404);
    for (const std::string& id : ids) Expect(Utf8(id));
    return;
  }
  std::abort();  // Fail always raises
}

void Answer(std::string_view body) {
  const TJson j = ParseAnswer(body);
  if (j.is_discarded()) return;  // the call raises "the answer is not JSON"
  Try([&] { Expect(HelloHeads(j).is_object()); });
  Try([&] { Expect(CommittedRev(j, 7, "jov.data") > 7); });
  Try([&] {
    for (const std::string& id : MissingIds(j)) Expect(Utf8(id));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  static constexpr int32_t STATUSES[] = {400, 404, 409, 403, 500, 202};
  switch (data[0] % 3) {
    case 0:
      Refusal(STATUSES[data[1] % std::size(STATUSES)], rest);
      break;
    case 1:
      Answer(rest);
      break;
    default: {
      const TJson j = ParseAnswer(rest);
      if (j.is_discarded()) {
        // Not JSON, or too many values: the library's own reader says which.
        const TJson plain = TJson::parse(rest, false, false);
        Expect(plain.is_discarded() || rest.size() > static_cast<size_t>(HUB_MAX_ANSWER_VALUES));
      }
    }
  }
  return 0;
}
