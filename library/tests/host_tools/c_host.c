/* A host written in C: loads libjov_sievra.so with dlopen, resolves the seven exports
 * with dlsym and drives the edge cases of each on a small fixture directory it writes
 * itself, then on a real resource directory when one is given. Ends with rounds of
 * create/check/free/destroy, so a leak checker sees the whole life of a handle.
 *
 *   jov_sievra_c_host LIBRARY [RESOURCE_DIR]      exit 0 when every check holds */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jov_sievra.h"

static Handle* (*create)(const char*, char**);
static int32_t (*check)(Handle*, const char*, const char*, const char*, const char*, CheckOutput*);
static char* (*site)(const char*);
static char* (*host_script)(Handle*, const char*);
static char* (*generic_script)(Handle*);
static void (*text_free)(char*);
static void (*destroy)(Handle*);

static int failures = 0;

#define EXPECT(cond)                                                        \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond);   \
      ++failures;                                                           \
    }                                                                       \
  } while (0)

static int starts_with(const char* text, const char* prefix) {
  return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

static int equals(const char* text, const char* expected) {
  if (text != NULL && strcmp(text, expected) == 0) return 1;
  fprintf(stderr, "  got \"%s\", expected \"%s\"\n", text ? text : "(NULL)", expected);
  return 0;
}

static void write_file(const char* dir, const char* rel, const char* bytes, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, rel);
  FILE* f = fopen(path, "wb");
  if (f == NULL || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
}

static void make_dir(const char* dir, const char* rel) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, rel);
  mkdir(path, 0755);
}

/* The fixture: one list with a redirect, a block, an exception, a parameter removal and
 * a scriptlet whose text holds a NUL byte. */
static void write_fixture(const char* dir) {
  static const char list[] =
      "||ads.example^$script,redirect=noop.js\n"
      "||track.example^\n"
      "@@||track.example/allowed^\n"
      "$removeparam=utm_source\n"
      "example.com##+js(nul)\n"
      "example.com##.own-ad\n";
  /* base64 of "window.nul='a", NUL, "b';" */
  static const char scriptlets[] =
      "[{\"name\": \"nul.js\", \"kind\": \"template\", \"content\": \"d2luZG93Lm51bD0nYQBiJzs=\"}]";
  static const char module[] = "export default new Map([\n  [ 'noop.js', { alias: 'noopjs' } ],\n]);\n";
  static const char noop[] = "(function() {})();\n";
  make_dir(dir, "filters");
  make_dir(dir, "ubo");
  make_dir(dir, "ubo/src");
  make_dir(dir, "ubo/src/js");
  make_dir(dir, "ubo/src/web_accessible_resources");
  write_file(dir, "filters/index.json", "[[\"Fixture\", \"a.txt\", 0]]", 25);
  write_file(dir, "filters/a.txt", list, sizeof list - 1);
  write_file(dir, "ubo/src/js/redirect-resources.js", module, sizeof module - 1);
  write_file(dir, "ubo/src/web_accessible_resources/noop.js", noop, sizeof noop - 1);
  write_file(dir, "vordo-resources.json", "[]", 2);
  write_file(dir, "ubo-scriptlets.json", scriptlets, sizeof scriptlets - 1);
}

static void remove_fixture(const char* dir) {
  static const char* const files[] = {
      "filters/index.json", "filters/a.txt", "ubo/src/js/redirect-resources.js",
      "ubo/src/web_accessible_resources/noop.js", "vordo-resources.json", "ubo-scriptlets.json",
      "ubo/src/web_accessible_resources", "ubo/src/js", "ubo/src", "ubo", "filters", ""};
  char path[4096];
  for (size_t i = 0; i < sizeof files / sizeof *files; ++i) {
    snprintf(path, sizeof path, "%s/%s", dir, files[i]);
    remove(path);
  }
}

static void test_create(const char* dir) {
  char* msg = (char*)"untouched";
  EXPECT(create(NULL, &msg) == NULL);
  EXPECT(equals(msg, "sv_create: directory is not UTF-8"));
  text_free(msg);
  EXPECT(create(NULL, NULL) == NULL);
  msg = NULL;
  EXPECT(create("/tmp/\xFF", &msg) == NULL);
  EXPECT(equals(msg, "sv_create: directory is not UTF-8"));
  text_free(msg);
  msg = NULL;
  EXPECT(create("/nonexistent/sievra", &msg) == NULL);
  EXPECT(equals(msg, "/nonexistent/sievra/filters/index.json: No such file or directory (os error 2)"));
  text_free(msg);
  msg = NULL;
  Handle* h = create(dir, &msg);
  EXPECT(h != NULL);
  EXPECT(starts_with(msg, "lists=1 [Fixture] resources=2 generic_selectors=0 parse_ms="));
  text_free(msg);
  destroy(h);
}

struct CheckCase {
  const char *url, *source, *type, *method;
  int32_t result, blocked;
  const char* redirect;   /* expected prefix, or NULL for none */
  const char* rewritten;  /* expected text, or NULL for none */
};

static void test_check(Handle* h) {
  static const struct CheckCase cases[] = {
      /* missing texts and a URL that does not parse: 0 and a cleared record */
      {NULL, "https://a.example/", "script", "GET", 0, 0, NULL, NULL},
      {"https://ads.example/a.js", NULL, "script", "GET", 0, 0, NULL, NULL},
      {"https://ads.example/a.js", "https://a.example/", NULL, "GET", 0, 0, NULL, NULL},
      {"https://ads.example/a.js", "https://a.example/", "script", NULL, 0, 0, NULL, NULL},
      {"https://ads.example/\xC3(", "https://a.example/", "script", "GET", 0, 0, NULL, NULL},
      {"not a url", "https://a.example/", "script", "GET", 0, 0, NULL, NULL},
      /* the check ran */
      {"https://www.example.org/", "https://www.example.org/", "main_frame", "GET", 1, 0, NULL, NULL},
      {"https://ads.example/a.js", "https://a.example/", "script", "GET", 1, 1,
       "data:application/javascript;base64,KGZ1bmN0aW9uKCkge30pKCk7Cg==", NULL},
      {"https://track.example/pixel", "https://a.example/", "image", "GET", 1, 1, NULL, NULL},
      {"https://track.example/allowed/pixel", "https://a.example/", "image", "GET", 1, 0, NULL, NULL},
      {"https://site.example/p?utm_source=news&id=7", "https://site.example/", "main_frame", "GET", 1, 0,
       NULL, "https://site.example/p?id=7"},
      /* blocked: the parameter removal is not handed out */
      {"https://track.example/p?utm_source=news", "https://site.example/", "main_frame", "GET", 1, 1, NULL, NULL},
      /* unknown type and method are no error */
      {"https://track.example/p", "https://site.example/", "no-such-type", "BREW", 1, 1, NULL, NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
    const struct CheckCase* c = &cases[i];
    /* a record holding old values, not the library's to free */
    CheckOutput out = {7, (char*)"old", (char*)"old"};
    const int32_t result = check(h, c->url, c->source, c->type, c->method, &out);
    if (result != c->result || out.blocked != c->blocked ||
        (c->redirect == NULL) != (out.redirect == NULL) || (c->rewritten == NULL) != (out.rewritten == NULL) ||
        (c->redirect && strcmp(out.redirect, c->redirect) != 0) ||
        (c->rewritten && strcmp(out.rewritten, c->rewritten) != 0)) {
      fprintf(stderr, "check case %zu (%s): got %d {%d, %s, %s}\n", i, c->url ? c->url : "NULL", result,
              out.blocked, out.redirect ? out.redirect : "NULL", out.rewritten ? out.rewritten : "NULL");
      ++failures;
    }
    EXPECT(!(out.blocked && out.rewritten));
    EXPECT(!(!out.blocked && out.redirect));
    text_free(out.redirect);
    text_free(out.rewritten);
  }

  CheckOutput out = {7, (char*)"old", (char*)"old"};
  EXPECT(check(NULL, "https://ads.example/a.js", "https://a.example/", "script", "GET", &out) == 0);
  EXPECT(out.blocked == 7 && strcmp(out.redirect, "old") == 0);  /* untouched */
  EXPECT(check(h, "https://ads.example/a.js", "https://a.example/", "script", "GET", NULL) == 0);
}

/* Each text argument at every offset from an aligned block and at lengths around 16 and
 * 32 bytes, amid bytes that are not UTF-8 (0xFF) just before and just after it: only the
 * bytes up to the NUL count. A bad byte at the end or start of the text, or a sequence
 * cut short by the NUL, makes it missing; a whole two-byte character does not. */
static void test_check_texts(Handle* h) {
  static const char* const prefixes[4] = {"https://a.example/", "https://b.example/", "", ""};
  enum { kPad = 16, kLongest = 40 };
  static _Alignas(64) char buffers[4][kPad + 18 + kLongest + 1 + kPad];
  static const char* const defaults[4] = {"https://a.example/x", "https://b.example/", "script", "GET"};
  for (int arg = 0; arg < 4; ++arg) {
    const size_t prefix = strlen(prefixes[arg]);
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t tail = 0; tail <= kLongest; ++tail) {
        /* 0: ASCII; 1: 0xFF last; 2: a lead byte last; 3: "é" last; 4: a continuation byte first */
        for (int variant = 0; variant < 5; ++variant) {
          if (variant != 0 && tail == 0) continue;
          if (variant == 3 && tail < 2) continue;
          char* text = buffers[arg] + offset;
          memset(buffers[arg], 0xFF, sizeof buffers[arg]);
          memcpy(text, prefixes[arg], prefix);
          memset(text + prefix, 'a', tail);
          char* end = text + prefix + tail;
          *end = '\0';
          if (variant == 1) end[-1] = (char)0xFF;
          if (variant == 2) end[-1] = (char)0xC3;
          if (variant == 3) memcpy(end - 2, "\xC3\xA9", 2);
          if (variant == 4) text[prefix] = (char)0x80;
          const int32_t expected = variant == 0 || variant == 3;
          const char* args[4] = {defaults[0], defaults[1], defaults[2], defaults[3]};
          args[arg] = text;
          CheckOutput out = {7, NULL, NULL};
          const int32_t got = check(h, args[0], args[1], args[2], args[3], &out);
          if (got != expected || (got == 0 && out.blocked != 0)) {
            fprintf(stderr, "text argument %d at offset %zu, %zu bytes, variant %d: got %d\n", arg, offset,
                    prefix + tail, variant, got);
            ++failures;
          }
          text_free(out.redirect);
          text_free(out.rewritten);
        }
      }
    }
  }
}

static void test_site(void) {
  static const char* const cases[][2] = {
      {"A.B.Example.COM.", "example.com"},
      {"www.bbc.co.uk", "bbc.co.uk"},
      {"a.b.c.example.co.uk...", "example.co.uk"},
      {"localhost", "localhost"},
      {"192.168.0.1", "192.168.0.1"},
      {"01.2.3.4", "3.4"},
      {"[::1]", "[::1]"},
      {"FE80::1", "fe80::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"...", ""},
      {"", ""},
      {"co.uk", "co.uk"},
      {"BÜCHER.Example.COM", "example.com"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
    char* got = site(cases[i][0]);
    if (!equals(got, cases[i][1])) {
      fprintf(stderr, "  sv_site(\"%s\")\n", cases[i][0]);
      ++failures;
    }
    text_free(got);
  }
  EXPECT(site(NULL) == NULL);
  EXPECT(site("a.\xFF.example") == NULL);
}

/* "https://" HOST PATH, in a fresh block. */
static char* url_of(const char* host, const char* path) {
  char* url = malloc(strlen(host) + strlen(path) + 9);
  if (url == NULL) exit(2);
  strcpy(url, "https://");
  strcat(url, host);
  strcat(url, path);
  return url;
}

/* Texts of megabytes (a URL without its parameter, the script of a huge host): each is
 * whole, several are alive at once without touching one another, and sv_free gives them
 * back in any order, with the blocks of later results made from those freed. */
static void test_large_texts(Handle* h) {
  const size_t labels = (size_t)2 << 20;
  char* host = malloc(labels + 16);
  if (host == NULL) exit(2);
  for (size_t i = 0; i < labels; i += 2) memcpy(host + i, "a.", 2);
  strcpy(host + labels, "example.com");
  const char* const paths[][2] = {
      {"/p?utm_source=x&id=1", "/p?id=1"}, {"/p?id=2&utm_source=x", "/p?id=2"}, {"/q?utm_source=x&id=3#f", "/q?id=3#f"}};
  char* kept[3] = {NULL, NULL, NULL};
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 3; ++i) {
      char* url = url_of(host, paths[i][0]);
      char* expected = url_of(host, paths[i][1]);
      CheckOutput out = {0, NULL, NULL};
      EXPECT(check(h, url, url, "main_frame", "GET", &out) == 1);
      EXPECT(out.blocked == 0 && out.redirect == NULL);
      EXPECT(out.rewritten != NULL && strcmp(out.rewritten, expected) == 0);
      /* The first round frees as it goes; the second keeps every text till the end. */
      if (round == 0) {
        text_free(out.rewritten);
      } else {
        kept[i] = out.rewritten;
      }
      free(expected);
      free(url);
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    char* expected = url_of(host, paths[i][1]);
    EXPECT(kept[i] != NULL && strcmp(kept[i], expected) == 0);
    free(expected);
  }
  text_free(kept[1]);
  char* script = host_script(h, host);
  EXPECT(script != NULL && strlen(script) > labels && strstr(script, ".own-ad") != NULL);
  text_free(kept[0]);
  text_free(script);
  text_free(kept[2]);
  free(host);
}

static void test_scripts(Handle* h) {
  EXPECT(host_script(NULL, "example.com") == NULL);
  EXPECT(host_script(h, NULL) == NULL);
  EXPECT(host_script(h, "\xFF" "example.com") == NULL);
  EXPECT(generic_script(NULL) == NULL);

  /* An empty answer is an empty text, not NULL. */
  char* none = host_script(h, "nothing.example");
  EXPECT(none != NULL && none[0] == '\0');
  text_free(none);
  char* generic = generic_script(h);
  EXPECT(generic != NULL && generic[0] == '\0');
  text_free(generic);

  /* The scriptlet's NUL byte is gone from the returned text, and what followed it stays. */
  char* script = host_script(h, "example.com");
  EXPECT(script != NULL && strstr(script, "window.nul='ab';") != NULL);
  EXPECT(script != NULL && strstr(script, ".own-ad") != NULL);

  /* Texts outlive the handle. */
  CheckOutput out = {0, NULL, NULL};
  EXPECT(check(h, "https://ads.example/a.js", "https://a.example/", "script", "GET", &out) == 1);
  char* summary = NULL;
  destroy(h);
  EXPECT(script != NULL && strstr(script, "window.nul='ab';") != NULL);
  EXPECT(out.redirect != NULL && starts_with(out.redirect, "data:application/javascript;base64,"));
  text_free(script);
  text_free(out.redirect);
  text_free(summary);

  text_free(NULL);
  destroy(NULL);
}

/* The real directory: it loads with its summary, and a few known requests. */
static void test_real(const char* dir) {
  char* msg = NULL;
  Handle* h = create(dir, &msg);
  EXPECT(h != NULL);
  EXPECT(starts_with(msg, "lists=8 [uBlock filters"));
  text_free(msg);
  if (h == NULL) return;
  CheckOutput out = {0, NULL, NULL};
  EXPECT(check(h, "https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js", "https://blog.example.org/",
               "script", "GET", &out) == 1);
  EXPECT(out.blocked == 1 && starts_with(out.redirect, "data:application/javascript;base64,"));
  text_free(out.redirect);
  text_free(out.rewritten);
  char* generic = generic_script(h);
  EXPECT(generic != NULL && strlen(generic) > 1000);
  text_free(generic);
  destroy(h);
}

static void resolve(void* lib) {
  struct {
    const char* name;
    void** slot;
  } names[] = {
      {"sv_create", (void**)&create},       {"sv_check", (void**)&check},
      {"sv_site", (void**)&site},           {"sv_host_script", (void**)&host_script},
      {"sv_generic_script", (void**)&generic_script}, {"sv_free", (void**)&text_free},
      {"sv_destroy", (void**)&destroy},
  };
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
    void* symbol = dlsym(lib, names[i].name);
    if (symbol == NULL) {
      fprintf(stderr, "missing export %s\n", names[i].name);
      exit(1);
    }
    memcpy(names[i].slot, &symbol, sizeof symbol);
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s LIBRARY [RESOURCE_DIR]\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  resolve(lib);

  char dir[] = "/tmp/sievra-c-host-XXXXXX";
  if (mkdtemp(dir) == NULL) return 2;
  write_fixture(dir);
  test_create(dir);
  Handle* h = create(dir, NULL);
  EXPECT(h != NULL);
  if (h != NULL) {
    test_check(h);
    test_check_texts(h);
    test_large_texts(h);
    test_scripts(h); /* destroys h */
  }
  test_site();
  if (argc == 3) test_real(argv[2]);

  /* Whole lives of handles, for the leak checker. */
  for (int round = 0; round < 3; ++round) {
    char* msg = NULL;
    Handle* cycle = create(dir, &msg);
    EXPECT(cycle != NULL);
    CheckOutput out = {0, NULL, NULL};
    check(cycle, "https://ads.example/a.js", "https://a.example/", "script", "GET", &out);
    text_free(out.redirect);
    check(cycle, "https://site.example/p?utm_source=news", "https://site.example/", "main_frame", "GET", &out);
    text_free(out.rewritten);
    text_free(host_script(cycle, "example.com"));
    text_free(generic_script(cycle));
    text_free(site("www.example.co.uk"));
    text_free(msg);
    destroy(cycle);
  }
  remove_fixture(dir);
  dlclose(lib);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
