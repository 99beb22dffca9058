/* A small host of the library, for the demo: loads a resource directory, prints the
 * build summary, checks a few requests, asks for the registrable domain of a few hosts
 * and prints the page script of one host.
 *
 *   sievra-demo-host RESOURCE_DIR */
#include <stdio.h>
#include <string.h>

#include "jov_sievra.h"

/* Runs one sv_check with method GET and prints one verdict line. Both returned texts are handed to
   sv_free afterwards, whether they were set or not. */
static void show_check(Handle* h, const char* what, const char* url, const char* source, const char* type) {
  /* The record starts cleared, so the redirect and rewritten tests below see NULL unless sv_check
     fills them in. */
  CheckOutput out = {0, NULL, NULL};
  const int ran = sv_check(h, url, source, type, "GET", &out);
  /* A zero from sv_check prints as "not checked" whatever the record holds. Any other result lets
     blocked choose between BLOCKED and allowed. */
  printf("\n  %s\n    %s %s (from %s)\n    -> %s", what, type, url, source,
         !ran ? "not checked" : out.blocked ? "BLOCKED" : "allowed");
  /* Only the first 72 characters of the redirect are printed, with its full length beside them. */
  if (out.redirect != NULL) printf(", redirected to %.72s... (%zu bytes)", out.redirect, strlen(out.redirect));
  if (out.rewritten != NULL) printf(", rewritten to %s", out.rewritten);
  printf("\n");
  sv_free(out.redirect);
  sv_free(out.rewritten);
}

/* Exits 2 on wrong usage, 1 when the directory does not load, and 0 after every part of the demo
   has run. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s RESOURCE_DIR\n", argv[0]);
    return 2;
  }
  char* msg = NULL;
  Handle* h = sv_create(argv[1], &msg);
  /* The message is printed before the handle is tested, so a failure shows its text as well as a
     success shows its summary. */
  printf("sv_create(\"%s\"):\n  %s\n", argv[1], msg ? msg : "(no message)");
  sv_free(msg);
  if (h == NULL) return 1;

  printf("\nsv_check:");
  show_check(h, "an ad server's tracking pixel", "https://ad.doubleclick.net/ddm/trackclk/N123", "https://news.example.com/", "image");
  show_check(h, "an analytics script, replaced by a harmless one", "https://www.google-analytics.com/analytics.js",
             "https://news.example.com/", "script");
  show_check(h, "a page whose address carries a tracking parameter", "https://shop.example.com/product?gbraid=0AAA&id=7",
             "https://shop.example.com/", "main_frame");
  show_check(h, "the same analytics script on a site whose lists make an exception",
             "https://www.google-analytics.com/analytics.js", "https://www.papajohns.com/", "script");
  show_check(h, "an ordinary page", "https://www.example.com/", "https://www.example.com/", "main_frame");

  printf("\nsv_site:\n");
  /* Mixed case with a trailing dot, a private-suite host, both IP literal forms and a single-label
     name, one of each to show sv_site's answers. */
  const char* hosts[] = {"News.BBC.co.uk.", "www.example.com", "user.github.io", "192.168.0.1", "[::1]", "localhost"};
  for (size_t i = 0; i < sizeof hosts / sizeof *hosts; ++i) {
    char* site = sv_site(hosts[i]);
    printf("  %-18s -> %s\n", hosts[i], site);
    sv_free(site);
  }

  char* generic = sv_generic_script(h);
  printf("\nsv_generic_script: %zu bytes, the same for every page\n", strlen(generic));
  sv_free(generic);
  const char* host = "www.youtube.com";
  char* script = sv_host_script(h, host);
  /* The %.*s precision caps the print at 1400 bytes. The "the beginning:" heading and the trailing
     "..." appear only when the script is longer than that. */
  const size_t shown = 1400;
  printf("\nsv_host_script(\"%s\"): %zu bytes%s\n%.*s%s\n", host, strlen(script),
         strlen(script) > shown ? ", the beginning:" : "", (int)shown, script, strlen(script) > shown ? "\n..." : "");
  sv_free(script);
  sv_destroy(h);
  return 0;
}
