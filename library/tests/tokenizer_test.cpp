#include "sievra/utils_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sievra/utils.h"

namespace sievra {
namespace {

std::vector<uint64_t> tokenize(std::string_view text, bool skip_first, bool skip_last) {
    TokenBuffer buffer;
    tokenize_filter_to(text, skip_first, skip_last, buffer);
    return {buffer.begin(), buffer.end()};
}

std::vector<uint64_t> hashes(std::initializer_list<std::string_view> texts) {
    std::vector<uint64_t> out;
    for (auto t : texts) out.push_back(fast_hash(t));
    return out;
}

TEST(Tokenizer, TakesRunsOfAtLeastTwoBytesNotTouchingAStar) {
    struct Case {
        const char* text;
        bool skip_first, skip_last;
        std::vector<uint64_t> tokens;
    };
    const Case cases[] = {
        {"-banner-", false, true, hashes({"banner"})},
        {"ad*banner", false, false, {}},
        {"ad*", false, false, {}},
        {"*ad", false, false, {}},
        {"a/b-c", false, false, {}},
        {"ab/c/de", false, false, hashes({"ab", "de"})},
        {"ab/*cd/ef*/gh", false, false, hashes({"ab", "gh"})},
        {"**ab//cd", false, false, hashes({"cd"})},
        // Runs at an open end of a pattern are skipped, also one that is both ends.
        {"ads/banner", true, false, hashes({"banner"})},
        {"ads/banner", false, true, hashes({"ads"})},
        {"ads/banner", true, true, {}},
        {"ads", true, false, {}},
        {"ads", false, true, {}},
        {"ads", false, false, hashes({"ads"})},
        {"/ads", true, false, hashes({"ads"})},
        {"", false, false, {}},
        // Non-ASCII: letters and digits of any script are token characters; other
        // characters and bytes that are not UTF-8 separate runs.
        {"/gr\xC3\xB6\xC3\x9F" "e/", false, false, hashes({"gr\xC3\xB6\xC3\x9F" "e"})},
        {"/\xE6\x97\xA5\xE6\x9C\xAC/", false, false, hashes({"\xE6\x97\xA5\xE6\x9C\xAC"})},
        {"/\xC3\xA9/", false, false, hashes({"\xC3\xA9"})},  // one character, two bytes
        {"ab\xE2\x80\x94" "cd", false, false, hashes({"ab", "cd"})},
        {"ab\xFF" "cd\xC3", false, false, hashes({"ab", "cd"})},
        {"x\xD9\xA3\xD9\xA4", false, false, hashes({"x\xD9\xA3\xD9\xA4"})},  // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenize(c.text, c.skip_first, c.skip_last), c.tokens);
    }
}

// URLs and hosts take faster paths for ASCII texts (one for short texts, one for long
// ones); they must give what the general tokenizer gives, for every mix of runs, stars
// and other bytes, at every length, lowering on the way or not.
void expect_agreement(const std::string& text) {
    TokenBuffer fast, general;
    tokenize_to(text, fast);
    fast_tokenizer_no_regex(text, false, false, general);
    ASSERT_EQ(std::vector<uint64_t>(fast.begin(), fast.end()),
              std::vector<uint64_t>(general.begin(), general.end()))
        << text;

    std::string lowered(text.size(), '?'), expected = text;
    for (char& c : expected) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    TokenBuffer fast_lowered, general_lowered;
    const bool changed = lower_and_tokenize_to(text, lowered.data(), fast_lowered);
    fast_tokenizer_no_regex(expected, false, false, general_lowered);
    ASSERT_EQ(lowered, expected);
    ASSERT_EQ(changed, lowered != text) << text;
    ASSERT_EQ(std::vector<uint64_t>(fast_lowered.begin(), fast_lowered.end()),
              std::vector<uint64_t>(general_lowered.begin(), general_lowered.end()))
        << text;
}

TEST(Tokenizer, UrlFormAgreesWithTheGeneralTokenizer) {
    const char alphabet[] = {'a', 'Z', '7', '/', '*', '.', '-', '\x80', '\xC3', '\xA9'};
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned(state >> 40);
    };
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const size_t len = round % 140;  // across the 64-byte blocks of the short path
        // Mostly runs of letters, so that long runs and runs near the end are common.
        for (size_t i = 0; i < len; ++i) {
            const unsigned pick = next() % 16;
            text.push_back(pick < 10 ? alphabet[round % 3 ? pick % 7 : pick] : 'q');
        }
        expect_agreement(text);
    }
    // URL-like texts (ASCII, no "*"), which a faster path takes up to 128 bytes: runs of
    // one to twenty bytes, so that long tokens, runs of one byte and runs across the
    // 64-byte mark come at every place.
    for (int round = 0; round < 4000; ++round) {
        const size_t len = round % 140;
        std::string text;
        while (text.size() < len) {
            text.append(1 + next() % (round % 3 ? 20 : 3), "aZ7q"[next() % 4]);
            text.push_back("/.-?=&%"[next() % 7]);
        }
        text.resize(len);
        expect_agreement(text);
    }
    // Long texts: runs of a few hundred bytes, so the last token (or the 255th) may come
    // anywhere; a letter outside ASCII, when there is one, anywhere too.
    for (int round = 0; round < 300; ++round) {
        const size_t len = 2000 + next() % 6000;
        const unsigned one_in = 1 + next() % 400;
        std::string text;
        for (size_t i = 0; i < len; ++i) {
            const unsigned pick = next();
            text.push_back(pick % one_in == 0 ? alphabet[pick / one_in % 7] : "qZ9"[pick / 7 % 3]);
        }
        if (round % 4 == 0) text.replace(next() % (len - 1), 2, "\xC3\xA9");  // a letter
        expect_agreement(text);
    }
    // Short runs (a host of many labels), on both paths: runs of one or two bytes fall
    // across every place in a 64-byte block, beside stars.
    for (int round = 0; round < 300; ++round) {
        const size_t len = 1000 + next() % 4000;
        std::string text;
        while (text.size() < len) {
            text.append(1 + next() % (round % 2 ? 2 : 3), "aZ7"[next() % 3]);
            text.push_back(".*/"[next() % (round % 5 ? 1 : 3)]);
        }
        expect_agreement(text);
    }
}

TEST(Tokenizer, StopsAt255TokensSharedAcrossCalls) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "ab/";
    TokenBuffer buffer;
    tokenize_to(text, buffer);
    EXPECT_EQ(buffer.size(), 255u);
    tokenize_to("cd/ef", buffer);  // the limit holds for the buffer, not the call
    EXPECT_EQ(buffer.size(), 255u);
    buffer.push_back(7);  // one slot stays free for the caller's last token
    EXPECT_EQ(buffer.size(), 256u);

    TokenBuffer partly;
    for (int i = 0; i < 250; ++i) partly.push_back(1);
    tokenize_to(text, partly);
    EXPECT_EQ(partly.size(), 255u);
    EXPECT_EQ(partly[254], fast_hash("ab"));
}

}  // namespace
}  // namespace sievra
