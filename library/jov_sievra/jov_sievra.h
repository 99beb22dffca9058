/* jov_sievra: the ad-block library's plain C interface.
 * Every text in either direction is UTF-8 and NUL-terminated; a text argument that is
 * NULL or not valid UTF-8 counts as missing. Every text the library returns is a fresh
 * copy that belongs to the caller until it is given back with sv_free (and only with
 * sv_free, which knows how each was made); it stays valid after sv_destroy. No call
 * lets an exception out or writes to any stream.
 *
 * Threads: calls on one handle must not overlap (sv_check and sv_host_script update the
 * handle's expression cache); different handles may be used from different threads at
 * once. sv_site and sv_free need no handle. */
#ifndef JOV_SIEVRA_H
#define JOV_SIEVRA_H

#include <stdint.h>

/* SV_EXPORT marks the seven functions as the exports of the library's own build (on
 * Linux, exports.map keeps every other symbol local). A host includes this header as it
 * is and links the library; on Windows it imports the functions through the library's
 * import library. */
#if defined(_WIN32)
#define SV_EXPORT __declspec(dllexport)
#else
#define SV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The engine built from one resource directory; opaque. */
typedef struct Handle Handle;

/* The answer of sv_check. A blocked request may carry `redirect` (a "data:" URL) and
 * never `rewritten`; a request that is not blocked may carry `rewritten` (the URL
 * without the removed query parameters) and never `redirect`. */
typedef struct CheckOutput {
  int32_t blocked;
  char* redirect;
  char* rewritten;
} CheckOutput;

/* Loads the resource directory `dir`. Returns the handle, or NULL. When `msg` is not
 * NULL it receives one text to free: the build summary on success, else the failure. */
SV_EXPORT Handle* sv_create(const char* dir, char** msg);

/* Checks one request. Returns 1 when the check ran (the answer is in `out`), 0 for a
 * NULL handle or out (out untouched), a missing text or a URL that does not parse (out
 * cleared to {0, NULL, NULL}).
 *
 * `out` is overwritten without freeing what it held: when a record is used again, give
 * its `redirect` and `rewritten` from the last call to sv_free first.
 *
 * `source_url` is the URL of the page or frame that makes the request. An empty one, or
 * one that does not parse, makes the request third-party (rules with $third-party apply
 * to it, rules with $~third-party do not); NULL counts as missing, like any text.
 *
 * `request_type` is one of these names, written exactly so (lower case):
 *   "main_frame", "document"            the page itself
 *   "sub_frame", "subdocument"          a frame
 *   "script", "stylesheet", "image", "imageset", "font", "media", "object",
 *   "object_subrequest", "websocket", "csp_report"
 *   "xmlhttprequest", "xhr"             a fetch or XMLHttpRequest
 *   "ping", "beacon"                    a ping or sendBeacon
 * Any other name (an upper-case one, "other", "") is taken as "other": only rules
 * without a type option, or with $other, apply to it.
 * `method` is an HTTP method in any case ("GET", "post"). Rules with $method name only
 * GET, HEAD and POST; a request with another method, or with "", is matched only by
 * rules without $method. */
SV_EXPORT int32_t sv_check(Handle* handle, const char* url, const char* source_url,
                           const char* request_type, const char* method, CheckOutput* out);

/* The registrable domain of a host (lower case, without trailing dots); an IP address
 * is its own. NULL only for a missing host. */
SV_EXPORT char* sv_site(const char* host);

/* The page scripts. A page needs both, the generic script first, then its host's: the
 * host script holds only what the host adds, its own hiding rules and its scriptlets;
 * where the host's rules turn generic hiding off or except a generic selector, it
 * replaces the page's style sheets, the generic script's included, with one sheet of
 * what that page hides. Either may be "" when it has nothing to do.
 *
 * The script for pages of `host`; NULL only for a NULL handle or a missing host. */
SV_EXPORT char* sv_host_script(Handle* handle, const char* host);

/* The script for every page; NULL only for a NULL handle. */
SV_EXPORT char* sv_generic_script(Handle* handle);

/* Frees a text an export returned; NULL is ignored. */
SV_EXPORT void sv_free(char* text);

/* Releases a handle; NULL is ignored. Texts returned earlier stay valid. */
SV_EXPORT void sv_destroy(Handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* JOV_SIEVRA_H */
