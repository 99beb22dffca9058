#include "sievra/url_parser/url_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

struct UrlCase {
    std::string input;
    std::string url;   // normalised URL
    std::string host;  // as written in the URL
};

TEST(ParseUrl, NormalisesSchemeUserInfoAndKeepsTheRest) {
    const UrlCase cases[] = {
        {"HTTP://A.Example/X", "http://A.Example/X", "A.Example"},
        {" \t\x01http://a.example/x \n\x1f", "http://a.example/x", "a.example"},
        {"h\tt\ntp://a.example/", "http://a.example/", "a.example"},
        {"Foo+1.-x://h/x", "foo+1.-x://h/x", "h"},
        // Special schemes skip every slash and backslash after the ":".
        {"http:///x", "http://x", "x"},
        {"https:a.example/p", "https://a.example/p", "a.example"},
        {"ws:\\\\/h\\p", "ws://h\\p", "h"},
        {"foo://h\\x/y", "foo://h\\x/y", "h\\x"},
        // User info.
        {"http://user:pass@h/", "http://user:pass@h/", "h"},
        {"http://us er@h/", "http://us%20er@h/", "h"},
        {"http://user:@h/", "http://user@h/", "h"},
        {"http://@h/", "http://h/", "h"},
        {"http://:@h/", "http://h/", "h"},
        {"http://:p@h/", "http://:p@h/", "h"},
        {"http://a@b@h/", "http://a%40b@h/", "h"},
        {"http://u:p:q@h/", "http://u:p%3Aq@h/", "h"},
        {"http://\xC3\xBC\"<>[]^`{|}@h/", "http://%C3%BC%22%3C%3E%5B%5D%5E%60%7B%7C%7D@h/", "h"},
        {"http://u\tv@h/", "http://uv@h/", "h"},
        {"http://h/a@b", "http://h/a@b", "h"},
        {"http://u@h\\x@y", "http://u@h\\x@y", "h"},
        // Ports, brackets, delimiters; TAB, LF and CR leave the host but stay in the rest.
        {"http://a.example:8080/x", "http://a.example:8080/x", "a.example"},
        {"http://[::1]:80/x", "http://[::1]:80/x", "[::1]"},
        {"http://h?q#f", "http://h?q#f", "h"},
        {"http://h#f", "http://h#f", "h"},
        {"http://a.\tex\nample/a\tb", "http://a.example/a\tb", "a.example"},
        // Non-ASCII hosts go through UTS 46; ASCII hosts stay as written.
        {"http://B\xC3\xBC" "cher.Example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"http://\xC3\x84.example:1/", "http://xn--4ca.example:1/", "xn--4ca.example"},
        {"http://a_b..c/", "http://a_b..c/", "a_b..c"},
        // As browsers do: an emoji label is valid; an ASCII host is not looked into.
        {"https://\xF0\x9F\x98\x80.example/x", "https://xn--e28h.example/x", "xn--e28h.example"},
        {"http://xn--zz.example/", "http://xn--zz.example/", "xn--zz.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_url(c.input);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->url, c.url);
        EXPECT_EQ(parsed->hostname(), c.host);
        EXPECT_EQ(parsed->scheme(), c.url.substr(0, c.url.find(':')));
    }
}

// The authority is scanned many bytes at a time: each byte that ends or divides it is
// found wherever it falls, before, inside and after a block of sixteen.
TEST(ParseUrl, FindsEachMarkOfTheAuthorityAtAnyPlace) {
    for (size_t k = 1; k <= 48; ++k) {
        const std::string a(k, 'a');
        SCOPED_TRACE(k);
        const UrlCase cases[] = {
            {"http://" + a, "http://" + a, a},
            {"http://" + a + "/zz", "http://" + a + "/zz", a},
            {"http://" + a + "?zz", "http://" + a + "?zz", a},
            {"http://" + a + "#zz", "http://" + a + "#zz", a},
            {"http://" + a + "\\zz", "http://" + a + "\\zz", a},
            {"foo://" + a + "\\zz", "foo://" + a + "\\zz", a + "\\zz"},
            {"http://" + a + ":80/", "http://" + a + ":80/", a},
            {"http://" + a + "@zz/", "http://" + a + "@zz/", "zz"},
            {"http://" + a + "[z:z]:8/", "http://" + a + "[z:z]:8/", a + "[z:z]"},
            {"http://" + a + "\tz\nz\r/", "http://" + a + "zz/", a + "zz"},
            // A non-ASCII byte sends the host through IDNA, tabs and line breaks dropped.
            {"http://" + a + "\xC3\xBC/", "", a + "\xC3\xBC"},
            {"http://" + a + "\xC3\xBC\t\xC3\xBC\n/", "", a + "\xC3\xBC\xC3\xBC"},
            {"http://" + a + "\t\xC3\xBCz/", "", a + "\xC3\xBCz"},
        };
        for (const UrlCase& c : cases) {
            const std::optional<RequestUrl> parsed = parse_url(c.input);
            ASSERT_TRUE(parsed) << c.input;
            if (c.url.empty()) {
                EXPECT_EQ(parsed->hostname(), domain_to_ascii(c.host).value_or("?"));
                EXPECT_TRUE(parsed->hostname().starts_with("xn--")) << parsed->hostname();
                continue;
            }
            EXPECT_EQ(parsed->url, c.url);
            EXPECT_EQ(parsed->hostname(), c.host);
        }
    }
}

// The authority is scanned sixteen bytes at a time: whatever ends it or needs the
// general scan ("@", ":", brackets, TAB, bytes beyond ASCII, the end of the text) gives
// the same URL and host at every offset, within a block or past one.
TEST(ParseUrl, AuthoritiesAgreeAtEveryOffset) {
    struct Template {
        const char* input;
        const char* url;   // "" when it is the input
        const char* host;  // "{}" stands for the padding
    };
    const Template templates[] = {
        {"http://{}x.example/p", "", "{}x.example"},
        {"https://{}x.example", "", "{}x.example"},
        {"https://{}x.example:8080/p", "", "{}x.example"},
        {"https://{}x:8080:9@h:1/", "https://{}x:8080%3A9@h:1/", "h"},
        {"https://{}x:1@h/", "", "h"},
        {"http://u@{}x.example/", "", "{}x.example"},
        {"http://{}u@h/", "", "h"},
        {"http://{}u@{}h?q", "", "{}h"},
        {"http://h{}.e\tx/a\tb", "http://h{}.ex/a\tb", "h{}.ex"},
        {"http://x{}?q@y", "", "x{}"},
        {"http://x{}#f@y", "", "x{}"},
        {"http://x{}\\y@z", "", "x{}"},
        {"ws://x{}/\xC3\xBC@y", "", "x{}"},
        {"http://[::1]{}/x", "", "[::1]{}"},
        {"http://x{}/", "", "x{}"},
        // Written otherwise than they normalise.
        {"https:///{}x.example/", "https://{}x.example/", "{}x.example"},
        {"http://\\{}x/", "http://{}x/", "{}x"},
        {"http://\t{}x/", "http://{}x/", "{}x"},
        {"HTTPS://{}X/", "https://{}X/", "{}X"},
        {"https:{}x", "https://{}x", "{}x"},
    };
    auto fill = [](std::string text, const std::string& pad) {
        for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, pad);
        return text;
    };
    for (const Template& t : templates) {
        for (size_t k = 0; k <= 40; ++k) {
            const std::string pad(k, 'a');
            const std::string input = fill(t.input, pad);
            SCOPED_TRACE(input);
            const auto parsed = parse_url(input);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->url, *t.url ? fill(t.url, pad) : input);
            EXPECT_EQ(parsed->hostname(), fill(t.host, pad));
        }
    }
}

// A URL written as it normalises is told as such (and read where it stands), whatever
// its length and wherever its authority ends; any other is left to the full reading.
TEST(NormalisedUrlSpans, TellsUrlsWrittenAsTheyNormalise) {
    struct Case {
        const char* before;  // the padding goes between these
        const char* after;
        bool plain;
        size_t host_tail;  // bytes of `after` in the host
    };
    const Case cases[] = {
        {"https://", ".example/p", true, 8},
        {"http://", ".example", true, 8},
        {"https://", ".example:8080/p?q", true, 8},
        {"https://", ".example:80:81#f", true, 8},
        {"https://", "X.example\\p", true, 9},  // a capital stays: it is not normalised
        {"https://", "_x%41?q", true, 5},
        {"http://", "x", true, 1},
        {"https://", "@h/", false, 0},
        {"https://", "[1]/", false, 0},
        {"https://", "\xC3\xBC/", false, 0},
        {"https://", "\t.x/", false, 0},
        {"https:///", "/", false, 0},
        {"https://:", "/", false, 0},
        {"HTTPS://", "/", false, 0},
        {"https:", "/", false, 0},
        {"ftp://", "/", false, 0},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k <= 140; ++k) {
            const std::string pad(k, 'a');
            const std::string input = c.before + pad + c.after;
            SCOPED_TRACE(input);
            const std::optional<UrlSpans> spans = normalised_url_spans(input);
            ASSERT_EQ(spans.has_value(), c.plain && !(k == 0 && c.host_tail == 0));
            if (!spans) continue;
            const size_t host_start = input.find("//") + 2;
            EXPECT_EQ(spans->scheme_end, input.find(':'));
            EXPECT_EQ(spans->host_start, host_start);
            EXPECT_EQ(spans->host_end, std::string_view(c.before).size() + k + c.host_tail);
            std::string out;
            const std::optional<UrlSpans> full = normalise_url_to(input, out);
            ASSERT_TRUE(full.has_value());
            EXPECT_EQ(out, input);
            EXPECT_EQ(full->host_end, spans->host_end);
        }
    }
}

TEST(ParseUrl, RefusesWhatHasNoUsableHost) {
    const std::string cases[] = {
        "", "   ", "file:///x", "FILE://h/x", "about:blank", "data:text/plain,x", "http://",
        "http://?q", "http://#f", "http://:80/", "http://@/x", "foo:/h", "foo:h", "foo:///x",
        "1http://h/", "ht tp://h/", ":http://h", "http//h", "no-colon",
        // IDNA refuses these hosts: a bad UTF-8 byte, a disallowed code point.
        "http://\xFF.example/", "http://a\xEF\xBF\xBD.example/",
        // A non-ASCII host with a label that is no valid Punycode.
        "http://xn--zz.\xC3\xBC.example/"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse_url(c).has_value());
    }
}

TEST(ParseUrl, AppendsToABufferAndKeepsItOnFailure) {
    std::string out = "prefix";
    auto spans = parse_url_to("http://h/", out);
    ASSERT_TRUE(spans.has_value());
    EXPECT_EQ(out, "prefixhttp://h/");
    EXPECT_EQ(out.substr(6 + spans->host_start, spans->host_end - spans->host_start), "h");
    EXPECT_FALSE(parse_url_to("http://@/", out).has_value());
    EXPECT_EQ(out, "prefixhttp://h/");
}

TEST(GetHostDomain, FindsTheRegistrableDomain) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.co.uk", "a.co.uk"},
        {"x.y.a.co.uk", "a.co.uk"},
        {"co.uk", "co.uk"},
        {"www.example.com", "example.com"},
        {"localhost", "localhost"},
        {"a.b.unlisted-tld", "b.unlisted-tld"},
        {"01.2.3.4", "3.4"},  // a leading zero: not an address
        // The look-up ignores case and trailing dots; the span keeps the host's case.
        {"WWW.Example.COM", "Example.COM"},
        {"www.example.com..", "example.com"},
        {"...", ""},
        // An address is its own domain.
        {"192.168.0.1", "192.168.0.1"},
        {"10.0.0.1.", "10.0.0.1"},
        {"[::1]", "[::1]"},
        {"[fe80::1]", "[fe80::1]"},
    };
    for (const auto& [host, domain] : cases) {
        SCOPED_TRACE(host);
        const DomainSpan span = get_host_domain(host);
        EXPECT_EQ(host.substr(span.start, span.end - span.start), domain);
    }
}

// Answers are remembered per thread; a full table must still answer every host right.
TEST(GetHostDomain, KeepsAnsweringRightWhenHostsOutnumberTheRememberedOnes) {
    std::vector<std::string> hosts = {std::string(300, 'a') + ".Example.COM"};
    for (int i = 0; i < 3000; ++i) {
        hosts.push_back("h" + std::to_string(i) + (i % 2 ? ".a.co.uk" : ".b.example.com"));
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& host : hosts) {
            const DomainSpan span = get_host_domain(host);
            ASSERT_EQ(host.substr(span.start, span.end - span.start), registrable_domain(host));
            const std::string lower = ascii_lowercase(host);
            ASSERT_EQ(host_facts(host).hashes, hostname_hashes_from_labels(lower));
            ASSERT_EQ(host_hashes(lower), hostname_hashes_from_labels(lower));
        }
    }
}

std::string labels(size_t count, std::string_view label) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out.append(label).push_back('.');
    return out;
}

// A host longer than a DNS name is looked at only in its last 253 bytes, so that many
// labels cost linear time: its domain and the hashes of its short suffixes stay right.
TEST(GetHostDomain, AnswersLongHostsFromTheirTail) {
    const std::string huge_label(300, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {labels(500000, "a") + "www.example.co.uk", "example.co.uk"},
        {labels(200, "b") + "foo.github.io", "foo.github.io"},
        {labels(100, "abc") + "com", "abc.com"},
        // The tail is a public suffix: the label before it joins, however long.
        {huge_label + ".co.uk", huge_label + ".co.uk"},
        {labels(1, "a") + huge_label + ".co.uk", huge_label + ".co.uk"},
        // One label longer than a DNS name.
        {"a." + huge_label, "a." + huge_label},
        {huge_label, huge_label},
        {labels(300, "a") + "192.168.0.1", "0.1"},
    };
    for (const auto& [host, domain] : cases) {
        SCOPED_TRACE(host.substr(host.size() > 40 ? host.size() - 40 : 0));
        const DomainSpan span = get_host_domain(host);
        EXPECT_EQ(host.substr(span.start, span.end - span.start), domain);
        EXPECT_EQ(registrable_domain(host), domain);
    }
    // However odd the long host, the remembered answer is the one looked up.
    for (const std::string& host : {"https:" + std::string(300, '.') + "x", labels(200, "") + "a..b.com",
                                   labels(130, "p..") + ".", "a" + labels(200, "."),
                                   ".." + labels(150, "a") + "com"}) {
        const DomainSpan span = get_host_domain(host);
        EXPECT_EQ(host.substr(span.start, span.end - span.start), registrable_domain(host));
    }
    // A host of DNS length keeps the hash of every suffix, a longer one those of its
    // suffixes of DNS length and of itself.
    const std::string dns_length = labels(126, "a") + "z";
    ASSERT_EQ(dns_length.size(), 253u);
    EXPECT_EQ(hostname_hashes_from_labels(dns_length).size(), 127u);
    EXPECT_EQ(hostname_hashes_from_labels(dns_length).back(), fast_hash("z"));
    const std::string longer = labels(400000, "a") + "ads.example.com";
    const HostnameHashes hashes = hostname_hashes_from_labels(longer);
    EXPECT_EQ(hashes.front(), fast_hash(longer));
    EXPECT_EQ(hashes.size(), 1 + (253 - 15) / 2 + 3);
    for (std::string_view suffix : {"a.ads.example.com", "ads.example.com", "example.com", "com"})
        EXPECT_NE(std::find(hashes.begin(), hashes.end(), fast_hash(suffix)), hashes.end()) << suffix;
}

// The party check skips the suffix list for hosts that share less than two labels; every
// pair must still get the answer of comparing the two domains.
TEST(SameRegistrableDomain, AgreesWithComparingTheDomains) {
    const std::string hosts[] = {
        "example.com", "www.example.com", "a.b.example.com", "example.com.", "xample.com",
        "example.org", "com", "co.uk", "a.co.uk", "b.co.uk", "x.a.co.uk", "github.io",
        "foo.github.io", "bar.github.io", "a.foo.github.io", "localhost", "a.localhost",
        "192.168.0.1", "10.168.0.1", "1.192.168.0.1", "[::1]", "[::2]", "x.[::1]", ".com",
        "a..com", ".", "", "a.", "ex\xC3\xA4mple.com",
    };
    for (const std::string& a : hosts) {
        for (const std::string& b : hosts) {
            SCOPED_TRACE(a + " / " + b);
            EXPECT_EQ(same_registrable_domain(a, b), registrable_domain(a) == registrable_domain(b));
        }
    }
}

TEST(ParseUrl, GivesTheDomainWithinTheHost) {
    auto parsed = parse_url("http://user@WWW.Example.co.uk.:8080/x");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->hostname(), "WWW.Example.co.uk.");
    EXPECT_EQ(parsed->domain(), "Example.co.uk");
}

}  // namespace
}  // namespace sievra
