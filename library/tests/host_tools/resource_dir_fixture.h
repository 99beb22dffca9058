// A small resource directory in a temporary folder, complete by default, which a test
// changes file by file; removed at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// Owns a fresh directory under /tmp, filled by the constructor with a working set of resource
// files; the destructor deletes the whole tree, so every test starts from the same files and
// leaves none behind.
class ResourceDirFixture {
 public:
  ResourceDirFixture() {
    char tmpl[] = "/tmp/sievra-dir-XXXXXX";
    // mkdtemp rewrites the X's in tmpl in place and creates the directory; if that fails the
    // constructor throws, so a fixture never exists without its directory.
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    write("filters/index.json", R"([{"title": "A", "file": "a.txt", "permission": 0}])");
    write("filters/a.txt", "||ads.example^\n");
    write("ubo/src/web_accessible_resources/noop.js", "(function() {})();\n");
    write("ubo/src/js/redirect-resources.js",
          "export default new Map([\n  [ 'noop.js', { alias: 'noopjs' } ],\n]);\n");
    write("vordo-resources.json", "[]");
    write("ubo-scriptlets.json", "[]");
  }
  ~ResourceDirFixture() { std::filesystem::remove_all(dir_); }

  // Creates missing parent directories, then truncates the file, so writing an existing path
  // replaces its bytes instead of appending.
  void write(const std::string& rel, std::string_view bytes) {
    const std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // remove_all also drops whole subdirectories such as "ubo"; a missing path is not an error.
  void remove(const std::string& rel) { std::filesystem::remove_all(dir_ / rel); }
  // An empty rel gives the directory itself, ready to pass as the resource directory.
  std::string path(const std::string& rel = "") const { return rel.empty() ? dir_.string() : (dir_ / rel).string(); }

 private:
  std::filesystem::path dir_;
};
