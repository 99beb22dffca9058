// The real filter lists of the webext-ublock-origin-chromium package (installed by
// scripts/install-deps), for tests that run the engine on them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

inline const std::string kAssets = "/usr/share/chromium/extensions/ublock-origin/assets/";

// The whole file; a missing or empty list fails the calling test.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << path;
  return text.str();
}
