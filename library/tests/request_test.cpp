#include "sievra/request.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sievra/network_rule_index.h"
#include "sievra/utils.h"
#include "sievra/utils_domain.h"

namespace sievra {
namespace {

std::vector<uint64_t> tokens_of(const Request& r) {
    return {r.request_tokens().begin(), r.request_tokens().end()};
}

std::vector<uint64_t> hashes(std::initializer_list<std::string_view> texts) {
    std::vector<uint64_t> out;
    for (auto t : texts) out.push_back(fast_hash(t));
    return out;
}

std::vector<uint64_t> as_vector(const HostnameHashes& h) { return {h.begin(), h.end()}; }

Request make(std::string_view url, std::string_view source = "", std::string_view type = "script",
             std::string_view method = "GET") {
    auto r = Request::new_(url, source, type, method);
    EXPECT_TRUE(r.has_value()) << url;
    return r ? *r : *Request::new_("http://unused.example/", "", "", "");
}

TEST(Request, KeepsRawNormalisedAndLowerCasedUrl) {
    const Request r = make(" HTTP://A.Example/X?Q=1 ");
    EXPECT_EQ(r.raw_url(), " HTTP://A.Example/X?Q=1 ");
    EXPECT_EQ(r.url(), "http://A.Example/X?Q=1");
    EXPECT_EQ(r.url_lower_cased(), "http://a.example/x?q=1");
    EXPECT_EQ(r.get_url(true), "http://A.Example/X?Q=1");
    EXPECT_EQ(r.get_url(false), "http://a.example/x?q=1");
    EXPECT_EQ(r.scheme(), "http");
}

// The texts share room where they are equal (a URL given normalised, a URL in lower
// case): every mix, short and long, gives each text back as it is.
TEST(Request, KeepsEachTextWhateverTheyShare) {
    struct Case {
        std::string raw, url, lower;
    };
    std::vector<Case> cases;
    for (const std::string& path : {std::string("p"), std::string(3000, 'p')}) {
        std::string upper_path = path;
        upper_path[0] = 'P';
        cases.push_back({"http://a.example/" + path, "http://a.example/" + path, "http://a.example/" + path});
        cases.push_back({"http://a.example/" + upper_path, "http://a.example/" + upper_path,
                         "http://a.example/" + path});
        cases.push_back({" http://a.example/" + path, "http://a.example/" + path, "http://a.example/" + path});
        cases.push_back({"HTTP://A.example/" + upper_path, "http://A.example/" + upper_path,
                         "http://a.example/" + path});
        // A capital only in the host, or only in the last byte.
        cases.push_back({"http://A.example/" + path, "http://A.example/" + path, "http://a.example/" + path});
        cases.push_back({"http://a.example/" + path + "Z", "http://a.example/" + path + "Z",
                         "http://a.example/" + path + "z"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 24));
        const Request r = make(c.raw);
        EXPECT_EQ(r.raw_url(), c.raw);
        EXPECT_EQ(r.url(), c.url);
        EXPECT_EQ(r.url_lower_cased(), c.lower);
        EXPECT_EQ(r.hostname(), "a.example");
        EXPECT_EQ(r.scheme(), "http");
    }
}

TEST(Request, LowerCasesOnlyAsciiLetters) {
    std::string url = "http://h/";
    for (int b = 0x21; b < 0x100; ++b) url.push_back(static_cast<char>(b));
    const Request r = make(url);
    ASSERT_EQ(r.url(), url);
    std::string expected = url;
    for (char& c : expected) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_EQ(r.url_lower_cased(), expected);
}

TEST(Request, FailsOnlyForARequestUrlThatDoesNotParse) {
    EXPECT_FALSE(Request::new_("about:blank", "https://a.example/", "script", "get").has_value());
    EXPECT_FALSE(Request::new_("", "https://a.example/", "script", "get").has_value());
    EXPECT_TRUE(Request::new_("http://a.example/", "about:blank", "bogus", "bogus").has_value());
}

// The host is lower-cased before hashing, so anchoring and domain lists see one spelling.
TEST(Request, LowerCasesTheHostForAnchoringAndHashes) {
    const Request r = make("HTTP://A.Example/X", "https://B.EXAMPLE./");
    EXPECT_EQ(r.hostname(), "a.example");
    EXPECT_EQ(as_vector(r.hostname_hashes()), hashes({"a.example", "example"}));
    ASSERT_TRUE(r.source_hostname_hashes().has_value());
    EXPECT_EQ(as_vector(*r.source_hostname_hashes()), hashes({"b.example.", "example."}));
}

TEST(HostnameHashesFromLabels, HashesEveryLabelSuffix) {
    EXPECT_EQ(as_vector(hostname_hashes_from_labels("a.b.example")),
              hashes({"a.b.example", "b.example", "example"}));
    EXPECT_EQ(as_vector(hostname_hashes_from_labels("example")), hashes({"example"}));
    EXPECT_EQ(as_vector(hostname_hashes_from_labels("a.example.")), hashes({"a.example.", "example."}));
    EXPECT_EQ(as_vector(hostname_hashes_from_labels(".a")), hashes({".a", "a"}));
    EXPECT_TRUE(hostname_hashes_from_labels("").empty());
}

// Hosts of every length to past 64 bytes, with labels of every length (words of the hash
// across their ends), empty labels and dots at either end, and fewer and more than eight
// suffixes: each suffix's hash is fast_hash of it.
TEST(HostnameHashesFromLabels, AgreesWithHashingEachSuffix) {
    uint64_t state = 99;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned(state >> 40);
    };
    for (int round = 0; round < 3000; ++round) {
        const size_t len = 1 + round % 80;
        std::string host;
        while (host.size() < len) {
            host.append(next() % (round % 4 ? 12 : 40), "a7-q"[next() % 4]);
            host.push_back('.');
        }
        host.resize(len);
        if (round % 7 == 0) host.front() = '.';
        std::vector<uint64_t> expected{fast_hash(host)};
        for (size_t i = 0; i + 1 < host.size(); ++i)
            if (host[i] == '.') expected.push_back(fast_hash(std::string_view(host).substr(i + 1)));
        ASSERT_EQ(as_vector(hostname_hashes_from_labels(host)), expected) << host;
    }
}

TEST(Request, DecidesThePartyByRegistrableDomain) {
    struct Case {
        const char* url;
        const char* source;
        bool third_party;
    };
    const Case cases[] = {
        {"http://x.a.example/", "https://y.a.example/", false},
        {"http://x.a.example/", "", true},
        {"http://x.a.example/", "not a url", true},
        {"http://x.a.example/", "https://a.other/", true},
        {"http://a.co.uk/", "http://b.co.uk/", true},
        {"http://x.a.co.uk/", "http://a.co.uk/", false},
        {"http://foo.github.io/", "http://bar.github.io/", true},
        {"http://xample.com/", "http://example.com/", true},
        // Case and trailing dots do not make a host foreign.
        {"http://CDN.Example.com/", "http://www.example.COM./", false},
        // An address is its own domain: two addresses that end alike are still two sites.
        {"http://192.168.0.1/", "http://10.0.0.1/", true},
        {"http://192.168.0.1/", "http://192.168.0.1:8080/", false},
        {"http://[::1]/", "http://[::2]/", true},
        {"http://[::1]:1/", "http://[::1]:2/", false},
        // A page is its own source.
        {"https://WWW.a.example/p", "https://WWW.a.example/p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " from " + c.source);
        const Request r = make(c.url, c.source);
        EXPECT_EQ(r.is_third_party(), c.third_party);
    }
    // A page on a host of megabytes, as written and not: the site of the host's tail.
    std::string labels;
    while (labels.size() < (size_t(2) << 20)) labels += "a.";
    for (const std::string& page : {"http://" + labels + "example.com/", " HTTP://" + labels + "Example.com/"}) {
        SCOPED_TRACE(page.substr(0, 12));
        EXPECT_FALSE(make("http://x.example.com/", page).is_third_party());
        EXPECT_TRUE(make("http://x.other.com/", page).is_third_party());
        // Again, from what the thread keeps of the last page.
        EXPECT_FALSE(make("http://x.example.com/", page).is_third_party());
    }
    EXPECT_FALSE(make("http://x.a.example/", "").source_hostname_hashes().has_value());
    const Request page = make("https://WWW.a.example/p", "https://WWW.a.example/p", "main_frame");
    ASSERT_TRUE(page.source_hostname_hashes().has_value());
    EXPECT_EQ(as_vector(*page.source_hostname_hashes()), as_vector(page.hostname_hashes()));
    EXPECT_EQ(as_vector(page.hostname_hashes()), as_vector(hostname_hashes_from_labels("www.a.example")));
}

// A page's sub-requests name one source in a row; each still gets its own party and the
// source's hashes, whatever came before.
TEST(Request, ReadsARunOfRequestsFromOnePage) {
    const std::string page = "https://WWW.News.example.co.uk/a/b.html";
    const auto page_hashes = as_vector(hostname_hashes_from_labels("www.news.example.co.uk"));
    const std::pair<const char*, bool> runs[] = {
        {"https://cdn.news.example.co.uk/x.js", false},
        {"https://ads.tracker.example/pixel", true},
        {"https://img.other.co.uk/y.png", true},
        {"https://img.example.co.uk/y.png", false},
        {"https://www.news.example.co.uk/z", false},
        {"https://news.example.co.uk./w", false},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& [url, third_party] : runs) {
            SCOPED_TRACE(url);
            const Request r = make(url, page);
            EXPECT_EQ(r.is_third_party(), third_party);
            ASSERT_TRUE(r.source_hostname_hashes().has_value());
            EXPECT_EQ(as_vector(*r.source_hostname_hashes()), page_hashes);
            // Those of its own host, also when it is the page's host and they are known.
            EXPECT_EQ(as_vector(r.hostname_hashes()),
                      as_vector(hostname_hashes_from_labels(r.hostname())));
        }
        // Other pages in between, and one whose URL does not parse.
        EXPECT_FALSE(make("https://cdn.news.example.co.uk/x.js", "https://shop.example.co.uk/")
                         .is_third_party());
        EXPECT_TRUE(make("https://cdn.news.example.co.uk/x.js", "https://other.example/")
                        .is_third_party());
        EXPECT_TRUE(make("https://cdn.news.example.co.uk/x.js", "no url").is_third_party());
    }
}

// The facts of a host come from a table per thread, which many hosts share: hosts that
// differ in case, length or one byte, more of them than the table holds, in two rounds and
// on another thread, each get the facts worked out for them alone.
TEST(Request, KeepsTheHostFactsOfManyHostsApart) {
    const char* const tails[] = {"example.com", "example.co.uk", "github.io", "com",
                                 "exampla.com", "example.com.", "xample.com"};
    const char* const pages[] = {"https://www.example.com/", "https://shop.example.co.uk/p",
                                 "https://me.github.io/", "http://192.168.0.1/"};
    std::vector<std::string> hosts;
    for (int i = 0; i < 300; ++i) {
        for (const char* tail : tails) {
            hosts.push_back("h" + std::to_string(i) + "." + tail);
            hosts.push_back("a.H" + std::to_string(i) + "." + tail);  // lowered by the request
        }
    }
    // Hosts of each length a table slot compares differently, and some that no slot
    // holds, each after others of its length that differ from it in one byte only:
    // first, in the middle or last.
    for (size_t len : {1, 2, 3, 4, 7, 8, 9, 16, 17, 39, 40, 103, 104, 180, 253}) {
        std::string host;
        while (host.size() < len) host += host.size() % 8 == 7 ? '.' : char('a' + host.size() % 26);
        for (size_t at : {size_t(0), len / 2, len - 1}) {
            std::string other = host;
            other[at] = other[at] == 'q' ? 'r' : 'q';
            hosts.push_back(other);
        }
        hosts.push_back(host);
    }
    hosts.push_back(std::string(240, 'x') + ".example.com");  // longer than a DNS name
    hosts.push_back("x." + std::string(250, 'y') + ".example.com");
    auto check_all = [&] {
        for (size_t i = 0; i < hosts.size(); ++i) {
            const std::string page = pages[i % std::size(pages)];
            const Request r = make("https://" + hosts[i] + "/x.js", page);
            const std::string host = ascii_lowercase(hosts[i]);
            const std::string page_host = ascii_lowercase(Request::new_(page, "", "", "")->hostname());
            SCOPED_TRACE(host + " from " + page);
            ASSERT_EQ(r.hostname(), host);
            EXPECT_EQ(as_vector(r.hostname_hashes()), as_vector(hostname_hashes_from_labels(host)));
            EXPECT_EQ(r.host_labels(), host_label_bits(host_anchor_part(host)));
            EXPECT_EQ(r.is_third_party(), registrable_domain(host) != registrable_domain(page_host));
        }
    };
    check_all();
    check_all();
    std::thread other(check_all);
    other.join();
}

TEST(Request, MapsTypeTextsExactly) {
    const std::pair<const char*, RequestType> cases[] = {
        {"beacon", RequestType::Ping},          {"ping", RequestType::Ping},
        {"csp_report", RequestType::CspReport}, {"document", RequestType::Document},
        {"main_frame", RequestType::Document},  {"font", RequestType::Font},
        {"image", RequestType::Image},          {"imageset", RequestType::Image},
        {"media", RequestType::Media},          {"object", RequestType::Object},
        {"object_subrequest", RequestType::Object}, {"script", RequestType::Script},
        {"stylesheet", RequestType::Stylesheet}, {"sub_frame", RequestType::Subdocument},
        {"subdocument", RequestType::Subdocument}, {"websocket", RequestType::Websocket},
        {"xhr", RequestType::Xmlhttprequest},   {"xmlhttprequest", RequestType::Xmlhttprequest},
        {"Script", RequestType::Other},         {"other", RequestType::Other},
        {"", RequestType::Other},               {"fetch", RequestType::Other},
    };
    for (const auto& [text, type] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cpt_match_type(text), type);
        EXPECT_EQ(make("https://h.example/", "", text).request_type(), type);
    }
    EXPECT_EQ(static_cast<int>(RequestType::Xmlhttprequest), 16);
    EXPECT_EQ(static_cast<int>(RequestType::Other), 9);
}

TEST(Request, TypeCodesMapToRuleMaskBits) {
    const std::pair<RequestType, uint32_t> cases[] = {
        {RequestType::Reserved0, 0x10},      {RequestType::Ping, 0x10},
        {RequestType::CspReport, 0x2000000}, {RequestType::Document, 0x20000000},
        {RequestType::Font, 0x400},          {RequestType::Image, 0x1},
        {RequestType::Media, 0x2},           {RequestType::Object, 0x4},
        {RequestType::Other, 0x8},           {RequestType::Reserved3, 0x8},
        {RequestType::Reserved4, 0x8},       {RequestType::Reserved15, 0x8},
        {RequestType::Script, 0x20},         {RequestType::Stylesheet, 0x40},
        {RequestType::Subdocument, 0x80},    {RequestType::Websocket, 0x100},
        {RequestType::Xmlhttprequest, 0x200},
    };
    for (const auto& [type, bit] : cases) EXPECT_EQ(request_type_mask_bit(type), bit);
}

TEST(Request, SetsSchemeFlagsAndForcesWebsocket) {
    struct Case {
        const char* url;
        bool http, https, supported;
        RequestType type;
    };
    const Case cases[] = {
        {"http://h/", true, false, true, RequestType::Script},
        {"HTTPS://h/", false, true, true, RequestType::Script},
        {"ws://h/", false, false, true, RequestType::Websocket},
        {"WSS://h/", false, false, true, RequestType::Websocket},
        {"ftp://h/", false, false, false, RequestType::Script},
        {"foo://h/x", false, false, false, RequestType::Script},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Request r = make(c.url, "", "script");
        EXPECT_EQ(r.is_http(), c.http);
        EXPECT_EQ(r.is_https(), c.https);
        EXPECT_EQ(r.is_supported(), c.supported);
        EXPECT_EQ(r.request_type(), c.type);
    }
}

TEST(Request, ReadsTheMethodWithoutRegardToCase) {
    const std::pair<const char*, std::optional<RequestMethod>> cases[] = {
        {"GET", RequestMethod::Get},         {"get", RequestMethod::Get},
        {"Post", RequestMethod::Post},       {"HEAD", RequestMethod::Head},
        {"connect", RequestMethod::Connect}, {"DELETE", RequestMethod::Delete},
        {"options", RequestMethod::Options}, {"patch", RequestMethod::Patch},
        {"put", RequestMethod::Put},         {"fetch", RequestMethod::Other},
        {"get ", RequestMethod::Other},      {"", std::nullopt},
    };
    for (const auto& [text, method] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(make("http://h/", "", "script", text).method(), method);
    }
}

TEST(Request, TokenizesTheLowerCasedUrlAndEndsWithZero) {
    const Request r = make("HTTPS://Ads.Example/Banner/x.JS?a=1&id=42");
    std::vector<uint64_t> expected = hashes({"https", "ads", "example", "banner", "js", "id", "42"});
    expected.push_back(0);
    EXPECT_EQ(tokens_of(r), expected);

    // A URL with more runs than the tokenizer takes gives 255 tokens and the 0.
    std::string url = "http://h.example/";
    for (int i = 0; i < 300; ++i) url += "ab/";
    const Request long_one = make(url);
    ASSERT_EQ(long_one.request_tokens().size(), 256u);
    EXPECT_EQ(long_one.request_tokens()[255], 0u);
    EXPECT_EQ(long_one.request_tokens()[254], fast_hash("ab"));
}

TEST(Request, CopiesKeepTheirOwnTexts) {
    // Short texts are held inline, long ones on the heap; copies of both stand alone.
    const std::string long_path(2000, 'P');
    std::optional<Request> copy, long_copy;
    {
        const Request r = make("http://A.example/path", "http://b.example/");
        copy = r;
        const Request long_one = make("http://A.example/" + long_path);
        long_copy = long_one;
    }
    EXPECT_EQ(copy->url(), "http://A.example/path");
    EXPECT_EQ(copy->hostname(), "a.example");
    EXPECT_EQ(tokens_of(*copy), (std::vector<uint64_t>{fast_hash("http"), fast_hash("example"),
                                                       fast_hash("path"), 0}));
    EXPECT_EQ(long_copy->raw_url(), "http://A.example/" + long_path);
    EXPECT_EQ(long_copy->url_lower_cased(), "http://a.example/" + std::string(2000, 'p'));
    EXPECT_EQ(long_copy->hostname(), "a.example");

    // Assigned over each other (a long one over a short one and back) and moved.
    Request a = make("http://A.example/path");
    Request b = make("http://A.example/" + long_path);
    a = b;
    b = make("http://c.example/x");
    EXPECT_EQ(a.raw_url(), "http://A.example/" + long_path);
    EXPECT_EQ(b.url(), "http://c.example/x");
    a = b;
    EXPECT_EQ(a.url(), "http://c.example/x");
    b = *long_copy;
    const Request moved(std::move(b));
    EXPECT_EQ(moved.url_lower_cased(), "http://a.example/" + std::string(2000, 'p'));
    EXPECT_EQ(moved.hostname(), "a.example");
    const Request moved_short(std::move(a));
    EXPECT_EQ(moved_short.hostname(), "c.example");
}

}  // namespace
}  // namespace sievra
