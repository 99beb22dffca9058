// The exported C functions of jov_sievra; only the names of jov_sievra.h leave the library.
// Each export catches everything: an exception (exhausted memory included) gives that
// export's "nothing" answer instead of ending the host.
#include "jov_sievra.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "handle.h"
#include "resource_dir.h"
#include "sievra/large_block.h"
#include "sievra/page_scripts.h"
#include "sievra/request.h"
#include "sievra/utils_domain.h"
#include "text_args.h"

namespace {

constexpr std::string_view kPanicPrefix = "sievrakern panicked while loading: ";

// Every text an export returns sits after a header that tells sv_free how it was made.
// A text of a megabyte or more (a URL without a parameter, the script of a huge host)
// is a large block (large_block.h): the one a call just freed when there is one, whose
// pages are written already, else a fresh one in huge pages. Others come from malloc.
struct TextHeader {
  size_t block_bytes;  // the whole block, header included
  size_t unused;       // keeps the text on malloc's alignment
};
static_assert(sizeof(TextHeader) == 16);

// Room for a text of `size` bytes and its NUL; NULL only when memory is exhausted.
char* new_text(size_t size) {
  if (size > SIZE_MAX - sizeof(TextHeader) - 1) return nullptr;
  const size_t bytes = sizeof(TextHeader) + size + 1;
  void* block = nullptr;
  if (bytes >= sievra::kLargeBlockBytes) {
    try {
      block = sievra::large_block_allocate(bytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  } else {
    block = std::malloc(bytes);
    if (block == nullptr) return nullptr;
  }
  auto* header = static_cast<TextHeader*>(block);
  *header = TextHeader{bytes, 0};
  return reinterpret_cast<char*>(header + 1);
}

void free_text(char* text) {
  if (text == nullptr) return;
  auto* header = reinterpret_cast<TextHeader*>(text) - 1;
  const size_t bytes = header->block_bytes;
  if (bytes >= sievra::kLargeBlockBytes) {
    sievra::large_block_free(header, bytes);
  } else {
    std::free(header);
  }
}

// A returned copy of the text without its NUL bytes; NULL only when memory is exhausted.
// Texts reach tens of kilobytes (data URLs of redirect resources) and rarely hold a NUL:
// copied in runs between NULs, not byte by byte.
char* out_string(std::string_view text) {
  char* out = new_text(text.size());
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

// A data URL as a returned text, written in place; NULL only when memory is exhausted.
// Its parts (a fixed scheme, a known type, base64) hold no NUL byte.
char* out_data_url(const sievra::ResourceStorage::DataUrl& url) {
  char* out = new_text(url.size());
  if (out == nullptr) return nullptr;
  *url.write(out) = '\0';
  return out;
}

void clear(CheckOutput* out) {
  free_text(out->redirect);
  free_text(out->rewritten);
  *out = CheckOutput{0, nullptr, nullptr};
}

}  // namespace

extern "C" {

Handle* sv_create(const char* dir, char** msg) {
  Handle* handle = nullptr;
  std::string message;
  try {
    const std::optional<std::string_view> path = sievra::text_arg(dir);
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
    const std::optional<sievra::CheckArgs> args = sievra::check_args(url, source_url, request_type, method);
    if (!args) return 0;
    std::optional<sievra::Request> request =
        sievra::Request::new_(args->url, args->source_url, args->request_type, args->method);
    if (!request) return 0;
    // The engine's check without its redirect lookup: the data URL, often kilobytes of
    // base64, is written only for a blocked request, and straight into the returned text.
    const sievra::BlockerResult result = handle->engine.blocker().check(*request);
    if (result.should_block()) {
      out->blocked = 1;
      if (result.redirect_name) {
        if (const auto data_url = handle->engine.resources().redirect_data_url(*result.redirect_name)) {
          out->redirect = out_data_url(*data_url);
          if (out->redirect == nullptr) throw std::bad_alloc();
        }
      }
    } else if (result.stripped_url) {
      // The request's texts go first: the copy of a URL of megabytes then reuses their
      // block, already written, instead of faulting in a fresh one.
      request.reset();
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
    const std::optional<std::string_view> text = sievra::text_arg(host);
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
    const std::optional<std::string_view> text = sievra::text_arg(host);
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

void sv_free(char* text) { free_text(text); }

void sv_destroy(Handle* handle) { delete handle; }

}  // extern "C"
