// A request corpus for the benchmarks: JSON lines {"url","sourceUrl","type"}, as the peer
// engines' harness writes them. Lines that are not JSON objects are skipped; a missing
// member reads as the empty text.
#pragma once

#include <rapidjson/document.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sievra {

struct RequestCorpus {
    std::vector<std::string> url, source, type;
};

// Nothing when the file cannot be opened.
inline std::optional<RequestCorpus> read_request_corpus(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    RequestCorpus corpus;
    std::string line;
    auto member = [](const rapidjson::Document& d, const char* name) {
        auto it = d.FindMember(name);
        return it != d.MemberEnd() && it->value.IsString()
                   ? std::string(it->value.GetString(), it->value.GetStringLength())
                   : std::string();
    };
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        rapidjson::Document d;
        if (d.Parse(line.data(), line.size()).HasParseError() || !d.IsObject()) continue;
        corpus.url.push_back(member(d, "url"));
        corpus.source.push_back(member(d, "sourceUrl"));
        corpus.type.push_back(member(d, "type"));
    }
    return corpus;
}

}  // namespace sievra
