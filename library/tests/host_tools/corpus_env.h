// The data the host-side tests share: the resource directory made by the update tool
// and the peers' request corpus, named by the environment that ctest sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "benchtool/request_corpus.h"

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The corpus, or nullopt when the peers' harness was not there to make it.
inline std::optional<sievra::RequestCorpus> test_corpus() {
  const std::string path = env_or_empty("SIEVRA_REQUESTS");
  if (path.empty()) return std::nullopt;
  auto corpus = sievra::read_request_corpus(path);
  if (!corpus || corpus->url.empty()) return std::nullopt;
  return corpus;
}
