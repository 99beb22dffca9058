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

// Whether the character at text[i] is a token character; `len` gets its length in bytes.
inline bool token_char_at(std::string_view text, size_t i, size_t& len) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        len = 1;
        return kAsciiTokenChars[byte];
    }
    // An ill-formed sequence reads as one U+FFFD, which is not alphanumeric.
    size_t next = i;
    const bool token = is_alphanumeric(utf8_next(text, next));
    len = next - i;
    return token;
}

}  // namespace

void fast_tokenizer_no_regex(std::string_view text, bool skip_first_token, bool skip_last_token,
                             TokenBuffer& tokens) {
    // The size of the buffer changes only when a run ends, so testing the limit on entry
    // and after each added token is the same as testing it before every character.
    if (tokens.size() >= kMaxTokenizerTokens) return;
    const size_t n = text.size();
    bool after_star = false;  // the last non-token character was "*"
    size_t i = 0;
    size_t len = 0;
    while (i < n) {
        if (!token_char_at(text, i, len)) {
            after_star = text[i] == '*';
            i += len;
            continue;
        }
        // A run: ASCII letters and digits on the fast path.
        const size_t start = i;
        i += len;
        bool ended = false;
        while (i < n) {
            if (kAsciiTokenChars[static_cast<unsigned char>(text[i])]) {
                ++i;
            } else if (token_char_at(text, i, len)) {
                i += len;
            } else {
                ended = true;
                break;
            }
        }
        const size_t run_len = i - start;
        if (!ended) {
            if (!skip_last_token && run_len >= 2 && !after_star) {
                tokens.push_back(fast_hash(text.substr(start, run_len)));
            }
            return;
        }
        // text[i] ends the run; `len` is its length.
        const bool star = text[i] == '*';
        if (!(skip_first_token && start == 0) && run_len >= 2 && !star && !after_star) {
            tokens.push_back(fast_hash(text.substr(start, run_len)));
            if (tokens.size() >= kMaxTokenizerTokens) return;
        }
        after_star = star;
        i += len;
    }
}

}  // namespace sievra
