#include "sievra/utils_tokenizer.h"

#include "sievra/utils.h"
#include "sievra/utils_unicode.h"

namespace sievra {
namespace {

// ASCII letters and digits; every byte from 0x80 on is false and takes the slow path.
constexpr std::array<bool, 256> make_ascii_token_chars() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return table;
}
constexpr std::array<bool, 256> kAsciiTokenChars = make_ascii_token_chars();

}  // namespace

void fast_tokenizer_no_regex(std::string_view text, bool skip_first_token, bool skip_last_token,
                             TokenBuffer& tokens) {
    // The size of the buffer changes only when a run ends, so testing the limit on entry
    // and after each added token is the same as testing it before every character.
    if (tokens.size() >= kMaxTokenizerTokens) return;
    constexpr size_t kNoRun = static_cast<size_t>(-1);
    size_t run_start = kNoRun;
    bool run_after_star = false;  // the character before the open run is "*"
    bool last_was_star = false;   // the last non-token character seen is "*"
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        bool is_token;
        if (byte < 0x80) {
            is_token = kAsciiTokenChars[byte];
        } else {
            // An ill-formed sequence reads as one U+FFFD, which is not alphanumeric.
            size_t next = i;
            is_token = is_alphanumeric(utf8_next(text, next));
            len = next - i;
        }
        if (is_token) {
            if (run_start == kNoRun) {
                run_start = i;
                run_after_star = last_was_star;
            }
            i += len;
            // The common case: the run goes on in ASCII.
            while (i < n && kAsciiTokenChars[static_cast<unsigned char>(text[i])]) ++i;
            continue;
        }
        const bool star = byte == '*';
        if (run_start != kNoRun) {
            if (!(skip_first_token && run_start == 0) && i - run_start >= 2 && !star &&
                !run_after_star) {
                tokens.push_back(fast_hash(text.substr(run_start, i - run_start)));
                if (tokens.size() >= kMaxTokenizerTokens) return;
            }
            run_start = kNoRun;
        }
        last_was_star = star;
        i += len;
    }
    if (run_start != kNoRun && !skip_last_token && n - run_start >= 2 && !run_after_star) {
        tokens.push_back(fast_hash(text.substr(run_start)));
    }
}

}  // namespace sievra
