// The exported C functions of jov_sievra; only the names of jov_sievra.h leave the library.
// Each export catches everything: an exception (exhausted memory included) gives that
// export's "nothing" answer instead of ending the host.
#include "jov_sievra.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "handle.h"
#include "resource_dir.h"
#include "sievra/page_scripts.h"
#include "sievra/request.h"
#include "sievra/utils_domain.h"
#include "sievra/utils_file.h"

namespace {

constexpr std::string_view kPanicPrefix = "sievrakern panicked while loading: ";

// A text argument: nullopt when NULL or not UTF-8.
std::optional<std::string_view> arg(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  if (sievra::first_invalid_utf8(view)) return std::nullopt;
  return view;
}

// A heap copy of the text without its NUL bytes; NULL only when memory is exhausted.
// Texts reach tens of kilobytes (data URLs of redirect resources) and rarely hold a NUL:
// copied in runs between NULs, not byte by byte.
char* out_string(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  char* p = out;
  while (!text.empty()) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    const size_t run = nul == nullptr ? text.size() : size_t(static_cast<const char*>(nul) - text.data());
    std::memcpy(p, text.data(), run);
    p += run;
    text.remove_prefix(nul == nullptr ? run : run + 1);
  }
  *p = '\0';
  return out;
}

void clear(CheckOutput* out) {
  std::free(out->redirect);
  std::free(out->rewritten);
  *out = CheckOutput{0, nullptr, nullptr};
}

}  // namespace

extern "C" {

Handle* sv_create(const char* dir, char** msg) {
  Handle* handle = nullptr;
  std::string message;
  try {
    const std::optional<std::string_view> path = arg(dir);
    if (!path) {
      message = "sv_create: directory is not UTF-8";
    } else {
      try {
        auto loaded = sievra::load(*path);
        if (auto* ok = std::get_if<sievra::LoadedHandle>(&loaded)) {
          message = std::move(ok->summary);
          handle = ok->handle.release();
        } else {
          message = std::get<std::string>(std::move(loaded));
        }
      } catch (const std::exception& e) {
        message = std::string(kPanicPrefix) + e.what();
      } catch (...) {
        message = std::string(kPanicPrefix) + "unknown panic";
      }
    }
  } catch (...) {
    // Not even the message could be made: no memory left.
    message.clear();
  }
  if (msg != nullptr) *msg = out_string(message);
  return handle;
}

int32_t sv_check(Handle* handle, const char* url, const char* source_url,
                 const char* request_type, const char* method, CheckOutput* out) {
  if (handle == nullptr || out == nullptr) return 0;
  // The caller's record may hold anything; it is not ours to free.
  *out = CheckOutput{0, nullptr, nullptr};
  try {
    const auto u = arg(url), s = arg(source_url), t = arg(request_type), m = arg(method);
    if (!u || !s || !t || !m) return 0;
    const std::optional<sievra::Request> request = sievra::Request::new_(*u, *s, *t, *m);
    if (!request) return 0;
    const sievra::BlockerResult result = handle->engine.check_network_request(*request);
    if (result.should_block()) {
      out->blocked = 1;
      if (result.redirect_data_url) {
        out->redirect = out_string(*result.redirect_data_url);
        if (out->redirect == nullptr) throw std::bad_alloc();
      }
    } else if (result.stripped_url) {
      out->rewritten = out_string(*result.stripped_url);
      if (out->rewritten == nullptr) throw std::bad_alloc();
    }
    return 1;
  } catch (...) {
    clear(out);
    return 0;
  }
}

char* sv_site(const char* host) {
  try {
    const std::optional<std::string_view> text = arg(host);
    if (!text) return nullptr;
    std::string_view trimmed = *text;
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    const std::string lowered = sievra::ascii_lowercase(trimmed);
    return out_string(sievra::registrable_domain(lowered));
  } catch (...) {
    return nullptr;
  }
}

char* sv_host_script(Handle* handle, const char* host) {
  if (handle == nullptr) return nullptr;
  try {
    const std::optional<std::string_view> text = arg(host);
    if (!text) return nullptr;
    return out_string(sievra::host_script(handle->engine, handle->generic_selectors, *text));
  } catch (...) {
    return nullptr;
  }
}

char* sv_generic_script(Handle* handle) {
  if (handle == nullptr) return nullptr;
  try {
    return out_string(sievra::generic_script(handle->generic_selectors));
  } catch (...) {
    return nullptr;
  }
}

void sv_free(char* text) { std::free(text); }

void sv_destroy(Handle* handle) { delete handle; }

}  // extern "C"
