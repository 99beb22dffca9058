// No exception crosses an export: with the Nth allocation made to throw std::bad_alloc,
// for every N the call reaches, the export gives its "nothing" answer (0 and a cleared
// record, or NULL) or, where the failure was absorbed inside (a sort falls back to less
// memory), its full answer; never a partial one. The next call answers in full.
//
// Only calls that grow no Abseil hash table are driven so: a table whose growth fails
// is left broken (its capacity is set before its new slots are allocated), and freeing
// it then aborts the process. Loading, the regular-expression cache and the per-page
// cosmetic answer all grow such tables, so an allocation failure there cannot be
// survived, whatever the exports catch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "jov_sievra.h"
#include "resource_dir_fixture.h"

namespace {
// Allocations until the failing one; 0 when off. Counted only on the test's thread.
thread_local long countdown = 0;
thread_local bool fired = false;

void* allocate(size_t n) {
  if (countdown > 0 && --countdown == 0) {
    fired = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// Replaces the process's allocation functions, the library's included.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
// The forms that answer nullptr (a stable sort's temporary buffer uses them), so that
// every block is made and freed by the functions here.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// Runs `call` with the Nth allocation failing, for N = 1, 2, ... until a run makes no
// failing allocation; `check(fired)` judges each run. Returns the number of runs.
long for_each_fault(const std::function<void()>& call, const std::function<void(bool)>& check) {
  long n = 1;
  for (;; ++n) {
    fired = false;
    countdown = n;
    call();
    countdown = 0;
    check(fired);
    if (!fired) return n;
  }
}

class NoThrow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("filters/a.txt",
               "||ads.example^$script,redirect=noopjs\n$removeparam=utm_source\n"
               "/rx\\.example\\/ad[0-9]+\\//$script\n/banner[0-9]+x[0-9]+/$image\n"
               "example.com##.own\nexample.com##+js(set, x, 1)\n##div[data-ad]\n");
    dir_.write("ubo-scriptlets.json",
               R"([{"name": "set.js", "kind": "template", "content": "d2luZG93Lnt7MX19PXt7Mn19Ow=="}])");
    char* msg = nullptr;
    handle_ = sv_create(dir_.path().c_str(), &msg);
    ASSERT_NE(handle_, nullptr) << msg;
    sv_free(msg);
  }
  void TearDown() override { sv_destroy(handle_); }

  ResourceDirFixture dir_;
  Handle* handle_ = nullptr;
};

TEST_F(NoThrow, Check) {
  struct Case {
    const char *url, *type;
    int32_t blocked;
    bool redirect, rewritten;
  } cases[] = {
      {"https://ads.example/a.js", "script", 1, true, false},
      {"https://site.example/p?utm_source=x&id=1", "main_frame", 0, false, true},
      {"https://cdn.example/fine.png", "image", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CheckOutput out{};
    int32_t result = -1;
    const long runs = for_each_fault(
        [&] {
          out = CheckOutput{5, nullptr, nullptr};
          result = sv_check(handle_, c.url, "https://page.example/", c.type, "GET", &out);
        },
        [&](bool faulted) {
          if (faulted && result == 0) {
            EXPECT_EQ(out.blocked, 0);
            EXPECT_EQ(out.redirect, nullptr);
            EXPECT_EQ(out.rewritten, nullptr);
          } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(out.blocked, c.blocked);
            EXPECT_EQ(out.redirect != nullptr, c.redirect);
            EXPECT_EQ(out.rewritten != nullptr, c.rewritten);
          }
          sv_free(out.redirect);
          sv_free(out.rewritten);
        });
    // Answers with a text allocate, so faults were met.
    if (c.redirect || c.rewritten) {
      EXPECT_GT(runs, 1);
    }
  }
}

TEST_F(NoThrow, TextExports) {
  struct Case {
    const char* what;
    std::function<char*()> call;
  } cases[] = {
      {"site", [] { return sv_site("A.www.Example.CO.UK."); }},
      {"generic script", [&] { return sv_generic_script(handle_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char* full = c.call();
    ASSERT_NE(full, nullptr);
    const std::string expected = full;
    sv_free(full);
    char* text = nullptr;
    const long runs = for_each_fault([&] { text = c.call(); },
                   [&](bool faulted) {
                     if (!faulted || text != nullptr) {
                       EXPECT_EQ(text != nullptr ? std::string(text) : "(NULL)", expected);
                     }
                     sv_free(text);
                   });
    EXPECT_GT(runs, 1);
  }
}

}  // namespace
