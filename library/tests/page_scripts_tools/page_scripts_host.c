/* page-scripts-host DIR HOST...
 *
 * Loads the resource directory DIR through libjov_sievra's exports, as the application
 * does, and prints as one JSON object the generic script and the script of each host:
 *   {"generic":"...","hosts":{"HOST":"...",...}}
 * The browser test serves these scripts to pages under the hosts' names. */
#include <stdio.h>
#include <stdlib.h>

#include "jov_sievra.h"

/* A JSON string literal of TEXT; bytes from 0x80 up go through (the texts are UTF-8). */
static void put_json(const char* text) {
  putchar('"');
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      printf("\\%c", *p);
    } else if (*p < 0x20) {
      printf("\\u%04x", *p);
    } else {
      putchar(*p);
    }
  }
  putchar('"');
}

/* Prints the text an export returned and gives it back; NULL is a failure. */
static int put_script(char* script) {
  if (script == NULL) return 0;
  put_json(script);
  sv_free(script);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: page-scripts-host DIR HOST...\n");
    return 2;
  }
  char* msg = NULL;
  Handle* handle = sv_create(argv[1], &msg);
  if (handle == NULL) {
    fprintf(stderr, "page-scripts-host: %s\n", msg ? msg : "sv_create failed");
    sv_free(msg);
    return 1;
  }
  fprintf(stderr, "page-scripts-host: %s\n", msg);
  sv_free(msg);

  int ok = 1;
  fputs("{\"generic\":", stdout);
  ok = put_script(sv_generic_script(handle)) && ok;
  fputs(",\"hosts\":{", stdout);
  for (int i = 2; i < argc; ++i) {
    if (i > 2) putchar(',');
    put_json(argv[i]);
    putchar(':');
    ok = put_script(sv_host_script(handle, argv[i])) && ok;
  }
  fputs("}}\n", stdout);
  sv_destroy(handle);
  return ok ? 0 : 1;
}
