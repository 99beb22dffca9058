// Tokenizer of URLs and rule patterns: the runs of alphanumeric characters of a text,
// each as the `fast_hash` of its bytes, appended to a fixed-capacity `TokenBuffer`.
// Stateless; a `TokenBuffer` belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sievra {

// Room for the tokenizer's 255 tokens plus one more (the request's final 0, or the scheme
// token of a rule), so nothing here ever allocates.
class TokenBuffer {
public:
    static constexpr size_t kCapacity = 256;

    TokenBuffer() = default;
    // Copies only the tokens in use; the rest of the array is never read.
    TokenBuffer(const TokenBuffer& other) : size_(other.size_) {
        std::copy(other.begin(), other.end(), tokens_.data());
    }
    TokenBuffer& operator=(const TokenBuffer& other) {
        if (this != &other) {
            size_ = other.size_;
            std::copy(other.begin(), other.end(), tokens_.data());
        }
        return *this;
    }

    void clear() { size_ = 0; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(uint64_t token) {
        assert(size_ < kCapacity);
        if (size_ < kCapacity) tokens_[size_++] = token;
    }
    // For a caller that writes many tokens at once: the first unused slot; after writing
    // `n` slots from it (n <= kCapacity - size()), grow(n) adds them.
    uint64_t* unused() { return tokens_.data() + size_; }
    void grow(size_t n) {
        assert(size_ + n <= kCapacity);
        size_ = std::min(kCapacity, size_ + n);
    }
    uint64_t operator[](size_t i) const { return tokens_[i]; }
    const uint64_t* begin() const { return tokens_.data(); }
    const uint64_t* end() const { return tokens_.data() + size_; }

private:
    std::array<uint64_t, kCapacity> tokens_;
    size_t size_ = 0;
};

// The buffer size at which the tokenizer stops adding, shared by every call on one buffer.
constexpr size_t kMaxTokenizerTokens = 255;

// Appends the token hashes of `text` (read as UTF-8; a byte that does not start a valid
// sequence counts as one non-token character). A run of alphanumeric characters is a token
// when it is at least 2 bytes long and neither the character before it nor the one ending it
// is "*"; with `skip_first_token` a run at offset 0 is left out, with `skip_last_token` a
// run that reaches the end of the text.
void fast_tokenizer_no_regex(std::string_view text, bool skip_first_token, bool skip_last_token,
                             TokenBuffer& tokens);

// The call form for rule patterns, with the skip flags of the pattern's anchoring.
inline void tokenize_filter_to(std::string_view pattern, bool skip_first_token,
                               bool skip_last_token, TokenBuffer& tokens) {
    fast_tokenizer_no_regex(pattern, skip_first_token, skip_last_token, tokens);
}

// The call form for URLs and host names: no run is skipped. The same tokens as
// fast_tokenizer_no_regex(text, false, false, tokens), faster for ASCII texts.
void tokenize_to(std::string_view text, TokenBuffer& tokens);

// Writes `text` with its ASCII letters lowered to lowered[0, text.size()) and appends the
// tokens of that lowered text, as tokenize_to does; one pass over an ASCII text. True
// when lowering changed a byte (the text has an ASCII capital).
bool lower_and_tokenize_to(std::string_view text, char* lowered, TokenBuffer& tokens);

}  // namespace sievra
