#include "sievra/utils.h"
#include "sievra/utils_base64.h"
#include "sievra/utils_domain.h"
#include "sievra/utils_search.h"
#include "sievra/utils_unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace sievra {
namespace {

TEST(FastHash, KnownValues) {
  EXPECT_EQ(fast_hash("to be or not to be"), 1988685042348123509ULL);
  EXPECT_EQ(fast_hash("love is a wonderful terrible thing"), 4784284276849692846ULL);
}

TEST(FastHash, StreamingEqualsOneCallAtEverySplit) {
  // 71 bytes: two full 32-byte blocks and a short tail.
  const std::string text = "https://ads.example.com/path/to/banner_728x90.gif?id=12345&ref=abcdefg";
  for (size_t len = 0; len <= text.size(); ++len) {
    std::string_view whole = std::string_view(text).substr(0, len);
    for (size_t split = 0; split <= len; ++split) {
      SeaHasher h;
      h.write(whole.substr(0, split));
      h.write(whole.substr(split));
      ASSERT_EQ(h.finish(), fast_hash(whole)) << "len " << len << " split " << split;
    }
  }
  SeaHasher bytewise;
  for (char c : text) bytewise.write(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.finish(), fast_hash(text));
}

TEST(FastHash, ShortFormEqualsFastHash) {
  const std::string text = "0123456789abcdefGHIJKLMNOPQRSTUV\x80\xff\x01 xyz";
  for (size_t start = 0; start + 16 <= text.size(); ++start) {
    for (size_t len = 1; len <= 16; ++len) {
      ASSERT_EQ(hash_detail::sea_hash_short(text.data() + start, len),
                fast_hash(std::string_view(text).substr(start, len)))
          << "start " << start << " len " << len;
    }
  }
}

TEST(FastHash, EveryLengthDiffers) {
  // Zero-padding of the tail must not make "a" and "a\0" collide.
  EXPECT_NE(fast_hash(std::string_view("a", 1)), fast_hash(std::string_view("a\0", 2)));
  EXPECT_NE(fast_hash(""), fast_hash(std::string_view("\0", 1)));
}

TEST(FxHash, ByteHashCoversEveryLengthClass) {
  // One case per branch: empty, 1-3, 4-7, 8-16 bytes, and bulk with an overlapping tail.
  // Values cross-checked against a separate model of the algorithm.
  const std::string long_text(40, 'x');
  struct Case {
    std::string_view bytes;
    uint64_t expected;
  } cases[] = {
      {"", 0xbc13060e2d1aac79ULL},
      {"ab", 0xc0919727b12863e0ULL},
      {"abcdef", 0xe0b44755f9c27c9aULL},
      {"example.com", 0x23ed829dcb9aa69eULL},
      {long_text, 0xc75d1ec59c34c449ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fx_hash_bytes(c.bytes), c.expected) << c.bytes;
}

TEST(FxHash, HasherMixesWordsInOrder) {
  FxHasher a;
  a.add_word(1);
  a.add_word(2);
  FxHasher b;
  b.add_word(2);
  b.add_word(1);
  EXPECT_NE(a.finish(), b.finish());
  // h = ((0 + 1) * K + 2) * K, rotated left by 26.
  const uint64_t h = (FxHasher::kMultiplier + 2) * FxHasher::kMultiplier;
  EXPECT_EQ(a.finish(), (h << 26) | (h >> 38));
  EXPECT_EQ(FxHasher().finish(), 0u);

  FxHasher s;
  s.write_str("ad");
  FxHasher manual;
  manual.add_word(fx_hash_bytes("ad"));
  manual.add_word(0xff);
  EXPECT_EQ(s.finish(), manual.finish());
}

TEST(FindText, AgreesWithStringViewFind) {
  const std::string_view url =
      "https://ads.example.com/path/to/banner_728x90.gif?id=12345&ref=/ads/x/ads/";
  for (std::string_view needle : std::initializer_list<std::string_view>{"", "h", "/", "/ads/", "ads/", "x/ads/", "ref=/ads/x/ads/",
                                  "https:", "nothere", "s/", "zz", url})
    for (size_t from = 0; from <= url.size() + 1; ++from)
      ASSERT_EQ(find_text(url, needle, from), url.find(needle, from))
          << needle << " from " << from;

  // Short texts over two letters put matches and near-matches at every offset, including
  // the last bytes that a block of sixteen starts can reach.
  std::mt19937 random(7);
  std::string text, needle;
  for (int round = 0; round < 20000; ++round) {
    text.assign(random() % 70, 'a');
    for (char& c : text) c = "ab"[random() % 2];
    needle.assign(1 + random() % 5, 'a');
    for (char& c : needle) c = "ab"[random() % 2];
    const size_t from = random() % (text.size() + 2);
    ASSERT_EQ(find_text(text, needle, from), std::string_view(text).find(needle, from))
        << text << " / " << needle << " from " << from;
  }
}

TEST(FindLastByte, AgreesWithStringViewRfind) {
  std::mt19937 random(11);
  std::string text;
  for (int round = 0; round < 5000; ++round) {
    text.assign(random() % 90, 'a');
    for (char& c : text) c = "a.\0"[random() % 3];
    const size_t end = random() % (text.size() + 3);
    // rfind looks at positions up to its argument, find_last_byte below its end.
    const std::string_view v = text;
    const size_t expected = end == 0 ? std::string_view::npos : v.rfind('.', end - 1);
    ASSERT_EQ(find_last_byte(v, '.', end), expected) << text << " end " << end;
  }
  EXPECT_EQ(find_last_byte("a.b.c", '.'), 3u);
  EXPECT_EQ(find_last_byte("", '.'), std::string_view::npos);
}

TEST(Idna, AsciiIsOnlyLowered) {
  EXPECT_EQ(domain_to_ascii("Ads.EXAMPLE.com"), "ads.example.com");
  // IDNA would refuse "--" in positions 3 and 4; such ASCII hosts are common.
  EXPECT_EQ(domain_to_ascii("ab--cd.example"), "ab--cd.example");
  EXPECT_EQ(domain_to_ascii(""), "");
}

TEST(Idna, NonAsciiGoesThroughUts46) {
  EXPECT_EQ(domain_to_ascii("münchen.de"), "xn--mnchen-3ya.de");
  EXPECT_EQ(domain_to_ascii("MÜNCHEN.de"), "xn--mnchen-3ya.de");
  // Non-transitional: sharp s stays and is encoded, not mapped to "ss".
  EXPECT_EQ(domain_to_ascii("faß.de"), "xn--fa-hia.de");
  // Full-width letters and the ideographic full stop map to ASCII.
  EXPECT_EQ(domain_to_ascii("ｅｘａｍｐｌｅ。ｃｏｍ"), "example.com");
  // ASCII labels beside non-ASCII ones are only lowered, however IDNA would judge them.
  EXPECT_EQ(domain_to_ascii("Ab--c.münchen.de."), "ab--c.xn--mnchen-3ya.de.");
  EXPECT_EQ(domain_to_ascii("XN--Mnchen-3ya.ü.de"), "xn--mnchen-3ya.xn--tda.de");
  EXPECT_EQ(domain_to_ascii("ü..de"), "xn--tda..de");
  EXPECT_EQ(domain_to_ascii("ab--ü.de"), std::nullopt);
  EXPECT_EQ(domain_to_ascii("bad\xff.com"), std::nullopt);
  EXPECT_EQ(domain_to_ascii(std::string_view("ü\0.de", 4)), std::nullopt);
  // Hosts too long to be a name a page can reach are refused unconverted, unless ASCII.
  std::string longest = "\xC3\xBC.";  // ü
  while (longest.size() + 2 < kMaxConvertedHost) longest += "a.";
  longest += std::string(kMaxConvertedHost - longest.size(), 'd');
  ASSERT_EQ(longest.size(), kMaxConvertedHost);
  EXPECT_EQ(domain_to_ascii(longest), "xn--tda" + longest.substr(2));
  EXPECT_EQ(domain_to_ascii(longest + "e"), std::nullopt);
  const std::string ascii(1 << 20, 'a');
  EXPECT_EQ(domain_to_ascii(ascii), ascii);
}

// Host names as browsers convert them (UTS 46, non-transitional): symbols that IDNA2008
// disallows are accepted, and an ASCII label that claims to be Punycode must be valid.
TEST(Idna, AsBrowsersConvertHosts) {
  struct Case {
    const char* host;
    std::optional<std::string> ascii;
  };
  const Case cases[] = {
      {"😀.example", "xn--e28h.example"},
      {"☃.net", "xn--n3h.net"},
      {"I❤.example", "xn--i-7iq.example"},  // mapped around the symbol
      {"😀Ü.example", "xn--tda3367w.example"},
      {"💩.la", "xn--ls8h.la"},
      {"xn--e28h.example", "xn--e28h.example"},  // the emoji's own Punycode
      {"XN--MNCHEN-3YA.de", "xn--mnchen-3ya.de"},
      {"www.xn--ls8h.la", "www.xn--ls8h.la"},
      {"xn--zz", std::nullopt},  // not Punycode at all
      {"xn--zz.example", std::nullopt},
      {"a.xn--zz.😀", std::nullopt},
      {"xn--.example", std::nullopt},     // decodes to nothing
      {"xn--abc-.example", std::nullopt},  // decodes to ASCII only
      {"xn--Mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"xn--wca.de", std::nullopt},  // "Ü", which a valid label holds only mapped ("ü")
      {"xn--zca.de", "xn--zca.de"},   // "ß", kept: non-transitional
      {"a\u2028b.example", std::nullopt},   // a line separator is no symbol
      {"ab--c.example", "ab--c.example"},
      {"exa-mple.com", "exa-mple.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(domain_to_ascii(c.host), c.ascii) << c.host;
}

TEST(Domain, IpAddresses) {
  for (const char* ip : {"192.168.0.1", "0.0.0.0", "255.255.255.255", "::1", "fe80::1",
                         "FE80::1", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8"})
    EXPECT_TRUE(is_ip_address(ip)) << ip;
  for (const char* not_ip : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.", "",
                             "[::1]", "fe80::1%eth0", "1::2::3", "example.com", "1..2.3"})
    EXPECT_FALSE(is_ip_address(not_ip)) << not_ip;
}

TEST(Domain, RegistrableDomain) {
  struct Case {
    std::string_view host, domain;
  } cases[] = {
      {"a.b.example.com", "example.com"},
      {"A.B.Example.COM.", "Example.COM"},  // case kept, trailing dot gone
      {"a.example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},  // a public suffix is its own domain
      {"com", "com"},
      {"localhost", "localhost"},
      {"192.168.0.1", "192.168.0.1"},
      {"01.2.3.4", "3.4"},  // not an IP: the unknown top label counts as a suffix
      {"[::1]", "[::1]"},
      {"fe80::1", "fe80::1"},
      {"...", ""},
      {"", ""},
      {"user.github.io", "user.github.io"},  // private section
      {"a.b.user.github.io", "user.github.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.host), c.domain) << c.host;
}

TEST(Domain, PublicSuffix) {
  for (const char* s : {"com", "co.uk", "github.io", "unknowntld"})
    EXPECT_TRUE(is_public_suffix(s)) << s;
  for (const char* s : {"example.com", "a.co.uk", ""}) EXPECT_FALSE(is_public_suffix(s)) << s;
}

TEST(Unicode, Properties) {
  struct Case {
    char32_t c;
    bool alpha, numeric, space;
  } cases[] = {
      {U'a', true, false, false},   {U'Z', true, false, false},  {U'5', false, true, false},
      {U'_', false, false, false},  {U' ', false, false, true},  {U'\t', false, false, true},
      {0x0B, false, false, true},   {0x85, false, false, true},  {0xA0, false, false, true},
      {U'é', true, false, false},   {U'ж', true, false, false},  {U'中', true, false, false},
      {U'٣', false, true, false},   {U'½', false, true, false},  {U'Ⅻ', true, true, false},
      {0x3000, false, false, true}, {0x200B, false, false, false}, {0x10FFFF, false, false, false},
      {0x1F600, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alpha) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alpha || c.numeric) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << uint32_t(c.c);
  }
}

TEST(Unicode, Utf8Next) {
  struct Case {
    std::string_view text;
    char32_t c;
    size_t advance;
  } cases[] = {
      {"a", U'a', 1},
      {"é", U'é', 2},
      {"中", U'中', 3},
      {"😀", 0x1F600, 4},
      {"\xC0\x80", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xE4\xB8", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(utf8_next(c.text, pos), c.c) << c.text;
    EXPECT_EQ(pos, c.advance) << c.text;
  }
}

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim_white_space("\u3000\u00a0x\u2028"), "x");
  EXPECT_EQ(trim_white_space(" \u3000 "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is no White_Space
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string_view("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::string(c.plain)) << c.encoded;
  }
  std::string url = "data:text/plain;base64,";
  base64_encode_to(url, "abc");
  EXPECT_EQ(url, "data:text/plain;base64,YWJj");
}

TEST(Base64, DecodingIsStrict) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n",
                          "=Zm9", "Zm=v", "Zm9-", "Zm9_"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace sievra
