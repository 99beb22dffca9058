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

// Texts up to this length take the two-step path of tokenize_to.
constexpr size_t kMaxTwoStepText = 2048;

// tokenize_to for an ASCII text of at most kMaxTwoStepText bytes: first the bounds of
// every run of letters and digits, found without a branch per byte, then the tokens,
// whose hashes do not wait on each other. False, with nothing appended, when the text
// has a byte from 0x80 on.
bool tokenize_ascii_two_step(std::string_view text, TokenBuffer& tokens) {
    const size_t n = text.size();
    // Starts and ends of the runs, alternating: a byte of another kind than the one
    // before it bounds a run.
    uint16_t bounds[kMaxTwoStepText + 1];
    size_t count = 0;
    bool in_run = false;
    unsigned high = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool token = kAsciiTokenChars[byte];
        high |= byte;
        bounds[count] = static_cast<uint16_t>(i);
        count += token != in_run;
        in_run = token;
    }
    if (high & 0x80) return false;
    bounds[count] = static_cast<uint16_t>(n);
    count += in_run;
    for (size_t k = 0; k < count; k += 2) {
        const size_t start = bounds[k], end = bounds[k + 1];
        const size_t len = end - start;
        // A run touching a "*" on either side is no token.
        if (len < 2 || (start > 0 && text[start - 1] == '*') || (end < n && text[end] == '*'))
            continue;
        tokens.push_back(len <= 16 && start + 16 <= n
                             ? hash_detail::sea_hash_short(text.data() + start, len)
                             : fast_hash(text.substr(start, len)));
        if (tokens.size() >= kMaxTokenizerTokens) break;
    }
    return true;
}

}  // namespace

void tokenize_to(std::string_view text, TokenBuffer& tokens) {
    if (tokens.size() >= kMaxTokenizerTokens) return;
    if (text.size() <= kMaxTwoStepText && tokenize_ascii_two_step(text, tokens)) return;
    fast_tokenizer_no_regex(text, false, false, tokens);
}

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
