/*
 * Checks how the navo configuration files are read, written and refused: navo.toml through
 * LoadAppConfig, navo.key through KeyFromSecret, WriteKeyFile and LoadKeyFile, and admin.toml
 * through SaveAdmin, LoadAdmin and AdminConfigPath, along with the helpers TomlStr and IsName.
 * ConfigTest owns a temporary folder, and its helpers write a file there and return the loader's
 * message with the file's path cut down to "P". KeyFileTest and AdminTest build on that folder.
 * AdminTest points APPDATA at it and can load any of the five TOML files alone. Most tests compare
 * whole messages from tables of cases, so each text must trip exactly the check its message names.
 */
#include "nvo_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "nvo_base.h"
#include "nvo_state.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

// 128 lowercase hex digits pass the pubkey check. The same length in uppercase is refused in
// MessagesInCheckOrder.
const std::string PUB(128, 'a');

class ConfigTest : public ::testing::Test {
protected:

  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
  // any loader reads the file. Binary mode writes the bytes exactly as given, with no newline
  // translation.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file byte for byte, so an exact-text comparison also covers line endings and
    // non-ASCII bytes.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The message LoadAppConfig raises for TEXT, with the file's path replaced by "P".
  std::string ErrorOf(const std::string& text) {
    Write("navo.toml", text);
    try {
      LoadAppConfig(dir);
      // A load that succeeds yields "", which is how the tables spell "accepted".
      return "";
    } catch (const ENavo& e) {
      std::string msg = e.what();
      const std::string path = dir + "/navo.toml";
      // Replaces every occurrence of the path, in case a message names it more than once. The loop
      // ends because "P" can never contain the path.
      for (size_t at; (at = msg.find(path)) != std::string::npos;) msg.replace(at, path.size(), "P");
      return msg;
    }
  }

  // tmp is declared before dir, so it is constructed first. dir's initializer reads tmp.path(),
  // and swapping the two declarations would read an unbuilt member.
  TestDir tmp;
  const std::string dir = tmp.path();
};

// Base is the smallest accepted navo.toml, with three lines of top-level keys. MORE goes after
// them, so a "[publish]" or "[[sync]]" header in MORE moves every later line into that table.
std::string Base(const std::string& more = "") {
  return "app = \"jov\"\nchannel = \"stable\"\npubkey = \"" + PUB + "\"\n" + more;
}

}  // namespace

// Each text is built so that its first failing check is the one expected. For example, "channel =
// \"x\"" alone fails on the missing app before channel is looked at. An app of 33 letters is
// refused because IsName takes at most 32 characters.
TEST_F(ConfigTest, MessagesInCheckOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // One accepted [[sync]] entry. Later cases append keys to it, and those keys land inside this
  // table.
  const std::string sync = "[[sync]]\nspace = \"docs\"\nroot = \"data/docs\"\ninclude = [\"**\"]\n";
  const Case cases[] = {
      {Base(), ""},
      {"app = 1\n", "P: \"app\" must be a string"},
      {"channel = \"x\"\n", "P: \"app\" is missing"},
      {"app = \"jov\"\npubkey = \"x\"\n", "P: \"channel\" is missing"},
      {"app = \"Jov\"\nchannel = \"s\"\npubkey = \"x\"\n", "P: app \"Jov\" is not a name like jov"},
      {"app = \"" + std::string(33, 'a') + "\"\nchannel = \"s\"\npubkey = \"x\"\n",
       "P: app \"" + std::string(33, 'a') + "\" is not a name like jov"},
      {"app = \"jov\"\nchannel = \"-s\"\npubkey = \"x\"\n", "P: channel \"-s\" is not a name"},
      {"app = \"jov\"\nchannel = \"s\"\npubkey = \"" + std::string(128, 'A') + "\"\n", "P: pubkey must be 128 hex digits"},
      {Base("exe = \"../x.exe\"\n"), "P: exe: empty, . or .. segment"},
      {Base("hub = \"http://hub\"\n"), "P: hub must be an https:// address"},
      {Base("wait_images = [\"c:\\\\x\\\\a.exe\"]\n"), "P: wait_images are program file names like msedgewebview2.exe"},
      {Base("wait_images = \"a.exe\"\n"), "P: \"wait_images\" must be a list of strings"},
      {Base("publish = { exclude = [\"x\"] }\n"), "P: [publish] must be a table"},
      {Base("[publish]\nexclude = [\"/abs\"]\n"), "P [publish]: pattern \"/abs\" must be a relative path with /"},
      {Base("sync = 3\n"), "P: sync must be [[sync]] tables"},
      {Base("sync = [1]\n"), "P: sync must be [[sync]] tables"},
      {Base("[[sync]]\nspace = \"Docs\"\n"), "P: space \"Docs\" is not a name"},
      {Base("[[sync]]\nroot = \"x\"\n"), "P [[sync]]: \"space\" is missing"},
      {Base("[[sync]]\nspace = \"docs\"\n"), "P [[sync]] docs: \"root\" is missing"},
      {Base("[[sync]]\nspace = \"docs\"\nroot = \"con\"\n"), "P: [[sync]] docs root: device name"},
      {Base("[[sync]]\nspace = \"docs\"\nroot = \"d\"\ninclude = []\n"), "P: [[sync]] docs needs include"},
      {Base("[[sync]]\nspace = \"docs\"\nroot = \"d\"\n"), "P: [[sync]] docs needs include"},
      {Base(sync + "atomic = \"yes\"\n"), "P [[sync]] docs: \"atomic\" must be true or false"},
      {Base(sync + "live_quiet = [\"*.tmp\"]\n"), "P: [[sync]] docs: live_quiet is for a live space"},
      {Base(sync + "live = true\nlive_quiet = [\"a\\\\b\"]\n"),
       "P [[sync]] docs: pattern \"a\\b\" must be a relative path with /"},
      {Base(sync + "atomic = true\nlive = true\n"),
       "P: [[sync]] docs: an atomic space cannot be live (it is taken whole, while the app is closed)"},
      {Base(sync + "exclude = [\"\"]\n"), "P [[sync]] docs: pattern \"\" must be a relative path with /"},
      {Base(sync + sync), "P: space docs twice"},
      {Base(sync + "unknown = 1\n[[sync.more]]\nx = 1\n"), ""},
  };
  // Streaming the text names the failing case in the report.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

// The leading bytes are the UTF-8 byte order mark, which the reader must skip. The hub in capitals
// is accepted, and it is kept exactly as written rather than lowercased.
TEST_F(ConfigTest, ReadsEveryFieldAndAcceptsInlineSyncTablesAndABom) {
  Write("navo.toml", "\xEF\xBB\xBF" + Base("exe = \"bin/jov.exe\"\nhub = \"HTTPS://Hub.example\"\n"
                                           "wait_images = [\"msedgewebview2.exe\"]\n"
                                           "sync = [ { space = \"a-1\", root = \"data/a\", include = [\"**/*.json\"],"
                                           " json = [\"*.json\"], lines = [\"*.txt\"], lines_sort = \"asc\","
                                           " live = true, live_quiet = [\"*.tmp\"] } ]\n"
                                           "[publish]\nexclude = [\"logs/**\"]\n"));
  TAppConfig c = LoadAppConfig(dir);
  EXPECT_EQ(c.Dir, dir);
  EXPECT_EQ(c.App, "jov");
  EXPECT_EQ(c.Exe, "bin/jov.exe");
  EXPECT_EQ(c.Hub, "HTTPS://Hub.example");
  EXPECT_EQ(c.WaitImages, TStringArray{"msedgewebview2.exe"});
  EXPECT_EQ(c.PublishExclude, TStringArray{"logs/**"});
  ASSERT_EQ(c.Spaces.size(), 1u);
  EXPECT_EQ(c.Spaces[0].Name, "a-1");
  EXPECT_EQ(c.Spaces[0].JsonFiles, TStringArray{"*.json"});
  EXPECT_EQ(c.Spaces[0].LinesSort, "asc");
  EXPECT_TRUE(c.Spaces[0].Live);
  // The full name joins the app and the space with a dot: "jov" and "a-1" give "jov.a-1".
  EXPECT_EQ(c.SpaceFullName(0), "jov.a-1");
}

TEST_F(ConfigTest, MissingFileAndTomlErrors) {
  // Confirms that the valid file loads before it is removed. The missing-file message is compared
  // with the real path, because ErrorOf is not used for it.
  EXPECT_EQ(ErrorOf(Base()), "");
  fs::remove(dir + "/navo.toml");
  try {
    LoadAppConfig(dir);
    FAIL();
  } catch (const ENavo& e) {
    EXPECT_EQ(std::string(e.what()), dir + "/navo.toml is missing: this folder is not registered with navo");
  }
  // A key defined twice is the reader's error, after the path.
  std::string dup = ErrorOf(Base("app = \"x\"\n"));
  EXPECT_EQ(dup.rfind("P: ", 0), 0u) << dup;
  EXPECT_NE(dup.find("line 4"), std::string::npos) << dup;
}

TEST(TomlStr, Escapes) {
  EXPECT_EQ(TomlStr("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(TomlStr("\t\n\r"), "\"\\t\\n\\r\"");
  EXPECT_EQ(TomlStr(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001F\\u007F\"");
  // Non-ASCII text passes through unescaped.
  EXPECT_EQ(TomlStr("é 한"), "\"é 한\"");
  // What TomlStr writes, the reader reads back.
  std::string all;
  // Every ASCII byte from 1 to 127 goes in, with NUL left out, so the escaping can be checked
  // against the real reader.
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  toml::table t = ParseText("k = " + TomlStr(all), "t");
  EXPECT_EQ(Str(t, "k", "t", true), all);
}

TEST(IsName, Table) {
  // A name starts with a lowercase letter and continues with lowercase letters, digits or "-", up
  // to 32 characters. The 33-character string is refused.
  for (const char* yes : {"a", "jov", "a-1", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(IsName(yes)) << yes;
  for (const char* no : {"", "1a", "-a", "A", "a_b", "abcdefghijklmnopqrstuvwxyz0123456", "a.b"})
    EXPECT_FALSE(IsName(no)) << no;
}

// KeyFileTest reuses ConfigTest's folder and helpers unchanged.
class KeyFileTest : public ConfigTest {};

TEST_F(KeyFileTest, WriteThenLoadRoundTripsWithTheExactText) {
  std::string secret;
  // The secret bytes are i*7 for i from 0 to 31, that is 0, 7, …, 217. This includes a zero byte
  // and bytes above 127, so hex encoding has to treat the secret as binary.
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i * 7));
  TKeyFile k = KeyFromSecret("https://hub.example", "v0123456789abcdef", secret);
  WriteKeyFile(dir + "/navo.key", k);
  // The file text is compared in full: two comment lines, then hub, vault and the secret as
  // lowercase-agnostic hex from ToHex.
  EXPECT_EQ(Read(dir + "/navo.key"),
            "# navo 금고 키 — 이 파일을 가진 사람은 이 금고의 동기화 데이터를 읽고 바꿀 수 있다.\n"
            "# 앱 폴더에 두고 같이 복사한다. git·두벨·메일에 넣지 마라.\n"
            "hub = \"https://hub.example\"\nvault = \"v0123456789abcdef\"\nsecret = \"" +
                ToHex(secret) + "\"\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/navo.key").c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(HasKeyFile(dir));
  TKeyFile l = LoadKeyFile(dir);
  EXPECT_EQ(l.Hub, k.Hub);
  EXPECT_EQ(l.Secret, secret);
  // Auth, encryption and id keys are derived again on load from the secret, and must equal those
  // made at creation.
  EXPECT_EQ(l.AuthHex, k.AuthHex);
  EXPECT_EQ(l.EncKey, k.EncKey);
  EXPECT_EQ(l.IdKey, k.IdKey);
  EXPECT_EQ(k.EncKey.size(), 32u);
  EXPECT_NE(k.EncKey, k.IdKey);
  EXPECT_TRUE(IsHex(k.AuthHex, 64));
  // 86 = prefix + 17-character vault id + "_" + 64 hex digits, so VAULT_TOKEN_PREFIX must be 4
  // characters long.
  EXPECT_EQ(k.Token().size(), 86u);
  EXPECT_EQ(k.Token(), std::string(VAULT_TOKEN_PREFIX) + "v0123456789abcdef_" + k.AuthHex);
}

TEST_F(KeyFileTest, Refusals) {
  // 64 lowercase hex characters form an accepted secret.
  const std::string sec(64, 'a');
  struct Case {
    std::string text, error;
  };
  // A vault id must begin with a lowercase "v". The secret must be lowercase hex, and an uppercase
  // HTTPS hub is accepted.
  const Case cases[] = {
      {"vault = \"v0123456789abcdef\"\nsecret = \"" + sec + "\"\n", "P: \"hub\" is missing"},
      {"hub = \"http://h\"\nvault = \"v0123456789abcdef\"\nsecret = \"" + sec + "\"\n", "P: hub must be an https:// address"},
      {"hub = \"https://h\"\nvault = \"V0123456789abcdef\"\nsecret = \"" + sec + "\"\n", "P: vault is not a vault id"},
      {"hub = \"https://h\"\nvault = \"0123456789abcdef\"\nsecret = \"" + sec + "\"\n", "P: vault is not a vault id"},
      {"hub = \"https://h\"\nvault = \"v0123456789abcdef\"\nsecret = \"" + std::string(64, 'A') + "\"\n",
       "P: secret must be 64 hex digits"},
      {"hub = \"HTTPS://h\"\nvault = \"v0123456789abcdef\"\nsecret = \"" + sec + "\"\n", ""},
  };
  for (const Case& c : cases) {
    Write("navo.key", c.text);
    std::string got;
    try {
      LoadKeyFile(dir);
    } catch (const ENavo& e) {
      got = e.what();
      // dir.size() + 9 is the length of dir followed by "/navo.key". An accepted case never
      // reaches this line, because it throws nothing.
      got.replace(got.find(dir + "/navo.key"), dir.size() + 9, "P");
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
}

// The reader's messages quote the text they stumble on, which in these files is a secret:
// the error names the place only.
TEST_F(KeyFileTest, ATomlErrorQuotesNothingOfTheKey) {
  // 64 digits, used as an unquoted value that must not appear in the message.
  const std::string digits = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::string secret, error;
  };
  // Columns are traced from "secret = ", whose value starts at column 10. Bare digits take columns
  // 10 to 73, and the error is at 74. The quote and 40 digits run to 50, and the string is left
  // open at 51. In "98ab76cd" the first letter is at 12. In "0x98ab76zz" the first "z" is at 18.
  const Case cases[] = {
      {digits, "P: not valid TOML (line 3, column 74)"},
      {"\"" + digits.substr(0, 40), "P: not valid TOML (line 3, column 51)"},
      {"98ab76cd", "P: not valid TOML (line 3, column 12)"},
      {"0x98ab76zz", "P: not valid TOML (line 3, column 18)"},
  };
  for (const Case& c : cases) {
    Write("navo.key", "hub = \"https://h\"\nvault = \"v0123456789abcdef\"\nsecret = " + c.secret + "\n");
    std::string got;
    try {
      LoadKeyFile(dir);
    } catch (const ENavo& e) {
      got = e.what();
      got.replace(got.find(dir + "/navo.key"), dir.size() + 9, "P");
    }
    EXPECT_EQ(got, c.error) << c.secret;
    // Neither the start of a bad value nor the digits may leak into the message.
    EXPECT_EQ(got.find("98"), std::string::npos) << got;
    EXPECT_EQ(got.find("1234"), std::string::npos) << got;
  }
}

class AdminTest : public ConfigTest {
protected:
  // With APPDATA set to the temporary folder, AdminConfigPath resolves to dir +
  // "/navo/admin.toml". The two folders let files be written at navo/ and .navo/ paths.
  void SetUp() override {
    ConfigTest::SetUp();
    setenv("APPDATA", dir.c_str(), 1);
    fs::create_directories(dir + "/navo");
    fs::create_directories(dir + "/.navo");
  }
  void TearDown() override {
    // Unset so that later tests do not inherit the temporary folder.
    unsetenv("APPDATA");
    ConfigTest::TearDown();
  }

  // The five TOML files the agent reads, by their place below the folder.
  static constexpr const char* TOML_FILES[] = {"navo.toml", "navo.key", "navo/admin.toml", ".navo/state.toml",
                                              ".navo/client.toml"};

  // The message that reading TEXT as the file NAME (one of TOML_FILES) raises, or "".
  std::string LoadError(const std::string& name, const std::string& text) {
    // Each call starts from a folder that holds only NAME of the five files.
    for (const std::string other : TOML_FILES) fs::remove(dir + "/" + other);
    Write(name, text);
    try {
      // At most one branch matches. A name outside TOML_FILES loads nothing and yields "".
      if (name == "navo.toml") LoadAppConfig(dir);
      if (name == "navo.key") LoadKeyFile(dir);
      if (name == "navo/admin.toml") LoadAdmin();
      if (name == ".navo/state.toml") LoadState(dir);
      if (name == ".navo/client.toml") LoadClientId(dir);
    } catch (const ENavo& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(AdminTest, SaveSortsKeysAndRoundTrips) {
  TAdminConfig a;
  a.Path = AdminConfigPath();
  EXPECT_EQ(a.Path, dir + "/navo/admin.toml");
  a.Hub = "https://hub";
  a.Token = std::string(ADMIN_TOKEN_PREFIX) + std::string(64, 'b');
  SaveAdmin(a);
  // With no keys, the file is a comment line followed by hub and token only.
  EXPECT_EQ(Read(a.Path), "# navo 배포자 설정 — 관리자 토큰과 앱 서명 개인키. 이 PC 밖으로 내보내지 마라 (git·두벨 금지).\n"
                          "hub = \"https://hub\"\ntoken = \"" + a.Token + "\"\n");
  // Keys are set out of order, and "a" is set twice. Save writes each key once, with its last
  // value, sorted by name after a blank line and a [keys] header.
  a.SetKey("b", "kb");
  a.SetKey("a", "ka");
  a.SetKey("a-b", "kab");
  a.SetKey("we ird", "kw");  // not a bare key: written quoted so the file stays valid
  a.SetKey("a", "ka2");
  SaveAdmin(a);
  std::string text = Read(a.Path);
  EXPECT_NE(text.find("\n\n[keys]\na = \"ka2\"\na-b = \"kab\"\nb = \"kb\"\n\"we ird\" = \"kw\"\n"), std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(stat(a.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TAdminConfig l = LoadAdmin();
  EXPECT_EQ(l.Token, a.Token);
  EXPECT_EQ(l.KeyOf("a"), "ka2");
  EXPECT_EQ(l.KeyOf("we ird"), "kw");
  // Lookup is case-sensitive, and an unknown key yields "".
  EXPECT_EQ(l.KeyOf("A"), "");
}

TEST_F(AdminTest, Refusals) {
  const std::string tok = std::string(ADMIN_TOKEN_PREFIX) + std::string(64, 'c');
  struct Case {
    std::string text, error;
  };
  // A truncated admin token and a vault-prefixed token are both refused. Keys must be strings
  // under a real [keys] header, not an inline table.
  const Case cases[] = {
      {"hub = \"https://h\"\ntoken = \"" + tok.substr(0, 67) + "\"\n", "P: token is not an admin token"},
      {"hub = \"https://h\"\ntoken = \"" + std::string(VAULT_TOKEN_PREFIX) + std::string(64, 'c') + "\"\n",
       "P: token is not an admin token"},
      {"hub = \"https://h\"\ntoken = \"" + tok + "\"\n[keys]\njov = 5\n", "P: key jov must be a string"},
      {"hub = \"https://h\"\ntoken = \"" + tok + "\"\nkeys = { jov = \"x\" }\n", "P: [keys] must be a table"},
      {"hub = \"http://h\"\ntoken = \"" + tok + "\"\n", "P: hub must be an https:// address"},
      {"token = \"" + tok + "\"\n", "P: \"hub\" is missing"},
  };
  fs::create_directories(dir + "/navo");
  for (const Case& c : cases) {
    Write("navo/admin.toml", c.text);
    std::string got;
    try {
      LoadAdmin();
    } catch (const ENavo& e) {
      got = e.what();
      // 16 is the length of "/navo/admin.toml".
      got.replace(got.find(dir + "/navo/admin.toml"), dir.size() + 16, "P");
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
}

TEST_F(AdminTest, ATomlErrorQuotesNothingOfTheToken) {
  fs::create_directories(dir + "/navo");
  // "token = " is 8 characters, so the 68 digits take columns 9 to 76. The reported column 77 is
  // just past them, and no digit may be echoed.
  Write("navo/admin.toml", "hub = \"https://h\"\ntoken = 4711" + std::string(64, '9') + "\n");
  try {
    LoadAdmin();
    FAIL() << "a broken admin.toml was read";
  } catch (const ENavo& e) {
    EXPECT_EQ(std::string(e.what()), dir + "/navo/admin.toml: not valid TOML (line 2, column 77)");
  }
}

// The fallback order is APPDATA, then XDG_CONFIG_HOME/navo, then HOME/.config/navo. With none of
// them set, the call throws.
TEST_F(AdminTest, AppDataFallbacks) {
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(AdminConfigPath(), "/x/conf/navo/admin.toml");
  unsetenv("XDG_CONFIG_HOME");
  // HOME is saved so that it can be restored at the end for later tests.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(AdminConfigPath(), "/home/u/.config/navo/admin.toml");
  unsetenv("HOME");
  // The inner catch checks the message, then rethrows so EXPECT_THROW still sees an ENavo.
  EXPECT_THROW(
      {
        try {
          AdminConfigPath();
        } catch (const ENavo& e) {
          EXPECT_STREQ(e.what(), "APPDATA is not set");
          throw;
        }
      },
      ENavo);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

// Keys and headers of many parts build tables as deep as their parts; the reader would
// walk them recursively, so they are refused before it sees them.
TEST_F(AdminTest, DeepKeysAreRefusedInEveryFile) {
  // parts joins N copies of PART with DOT. For example, (3, "a", ".") gives "a.a.a".
  auto parts = [](size_t n, const std::string& part, const std::string& dot) {
    std::string s = part;
    for (size_t k = 1; k < n; ++k) s += dot + part;
    return s;
  };
  // inline_tables nests N inline tables, each opened by KEY, around the value 1.
  auto inline_tables = [](size_t n, const std::string& key) {
    std::string s = "v = ";
    for (size_t k = 0; k < n; ++k) s += "{" + key + " = ";
    return s + "1" + std::string(n, '}') + "\n";
  };
  struct Case {
    std::string text;
    bool deep;
  };
  // Depth adds up across header, key and inline tables. A 200-part header with a 100-part key
  // gives 300, which is over the limit. A 200-part header, a 50-part key and a 5-part inline key
  // give 255, which stays within 256. [a] and [b] with 250-part keys count separately, giving 251
  // each.
  const Case cases[] = {
      {parts(30000, "a", ".") + " = 1\n", true},
      {"[" + parts(30000, "a", ".") + "]\n", true},
      {"[[" + parts(30000, "a", ".") + "]]\n", true},
      {parts(30000, "\"a\"", " . ") + " = 1\n", true},
      {parts(30000, "1", ".") + " = 1\n", true},
      {"x = { " + parts(300, "'k'", ".") + " = 1 }\n", true},
      {"x = [ { y = 1 }, { " + parts(300, "z", ".") + " = 1 } ]\n", true},
      {"[" + parts(200, "t", ".") + "]\n" + parts(100, "k", ".") + " = 1\n", true},
      {inline_tables(200, parts(50, "k", ".")), true},
      {"v = " + std::string(300, '[') + std::string(300, ']') + "\n", true},
      // Dots in strings, comments and numbers are not key parts.
      {"s = \"" + parts(1000, "a", ".") + "\"\n'q.q' = '" + parts(1000, "b", ".") + "'\n", false},
      {"# " + parts(1000, "c", ".") + "\nm = \"\"\"\n" + parts(1000, "d", ".") + "\n\"\"\"\n", false},
      {"l = '''" + parts(1000, "e", ".") + "\n'''\nf = [" + parts(1000, "1.5", ", ") + "]\n", false},
      {"[" + parts(200, "t", ".") + "]\n" + parts(50, "k", ".") + " = { " + parts(5, "i", ".") + " = 1 }\n", false},
      {"[a]\n" + parts(250, "k", ".") + " = 1\n[b]\n" + parts(250, "k", ".") + " = 1\n", false},
  };
  for (const Case& c : cases)
    for (const std::string name : TOML_FILES) {
      SCOPED_TRACE(name + ": " + c.text.substr(0, 60));
      const std::string got = LoadError(name, c.text);
      // Only this prefix is compared, because the line number after it differs from case to case.
      const std::string deep = dir + "/" + name + ": a key or table nests deeper than 256 levels (line ";
      if (c.deep)
        EXPECT_EQ(got.rfind(deep, 0), 0u) << got;
      else
        EXPECT_EQ(got.find("deeper"), std::string::npos) << got;
    }
}

// The reader tests characters outside strings and comments (and after a backslash in a
// multi-line string) for non-ASCII white space, a test that reaches undefined behaviour for
// many characters. Such a character is refused before the reader sees the text, with its
// line and column, in every file; anywhere else a string or comment may hold one.
TEST_F(AdminTest, CharactersBeyondAsciiOutsideStringsAreRefusedInEveryFile) {
  // The two messages that tell a stray character outside strings from one after a line-ending
  // backslash.
  const std::string outside = "a character beyond ASCII stands outside a string or comment";
  const std::string escaped = "a character beyond ASCII follows a backslash in a multi-line string";
  const struct {
    std::string text;
    std::string error;  // "" when the text is not refused for such a character
  } cases[] = {
      {"app = \u00A1\"jov\"\n", outside + " (line 1, column 7)"},
      {"\u00A1 = 1\n", outside + " (line 1, column 1)"},
      {"# \u00E9\na = \"\u00E9\" \u00A1\n", outside + " (line 2, column 9)"},
      {"a = 1\u3002\n", outside + " (line 1, column 6)"},
      {"[t\u00A1]\n", outside + " (line 1, column 3)"},
      {"[[t]]\nk.\u0434 = 1\n", outside + " (line 2, column 3)"},
      {"a = [1, \u00A1]\n", outside + " (line 1, column 9)"},
      {"a = { b = 1 \u00A1}\n", outside + " (line 1, column 13)"},
      {"a = \"x\"\xFF\n", outside + " (line 1, column 8)"},
      // The reader reads a bare value on over quotes.
      {"channel = 22\"\u00A1\"\n", outside + " (line 1, column 14)"},
      {"a = [1979-05-27'\u00A1']\n", outside + " (line 1, column 17)"},
      // ... and over brackets, dots and "=", where a quote opens no string either.
      {"h=1[\"\xC2\xA1", outside + " (line 1, column 6)"},
      {"a = 1{\"\u00A1\"}\n", outside + " (line 1, column 8)"},
      {"a = 1.\"\u00A1\"\n", outside + " (line 1, column 8)"},
      {"a = 1=\"\u00A1\"\n", outside + " (line 1, column 8)"},
      {"a = 1979-05-27[\"\u00A1\"]\n", outside + " (line 1, column 17)"},
      {"a = 1979-05-27 07:32:00['\u00A1']\n", outside + " (line 1, column 26)"},
      {"a = [0x1F[\"\u00A1\"]]\n", outside + " (line 1, column 12)"},
      {"t = {k = true[\"\u00A1\"]}\n", outside + " (line 1, column 16)"},
      {"a = -inf{'\u00A1'}\n", outside + " (line 1, column 11)"},
      {"s = \"\"\"x\\\n  \u00A1\"\"\"\n", escaped + " (line 2, column 3)"},
      {"s = \"\"\"x\\ \r\n\r\n\t\u00E9\"\"\"\n", escaped + " (line 3, column 2)"},
      {"s = \"\"\"x\\\u00A1\"\"\"\n", escaped + " (line 1, column 10)"},
      {"s = \"\u00A1\u00E9\u6F22\"\nl = '\u00A1'\n# \u00A1 \u3002\n", ""},
      {"m = \"\"\"\n\u00A1\n\"\"\"\nn = '''\u00A1\\\n\u00A1'''\n", ""},
      {"\"\u00A1 key\" = 1\n'\u3002' = 2\n", ""},
      // Strings that start a value, a key or a key part after "[", "{", ",", "=" or "."
      // with or without white space between.
      {"a=[\"\u00A1\",'\u00E9',[\"\u3002\"]]\nb = {c=\"\u00A1\", d = { e = '\u00E9' }}\n", ""},
      {"\"\u00A1\".'\u00E9' = 1\n[\"\u00A1\" . '\u00E9']\nx = 1\n[[ '\u3002' ]]\n", ""},
      {"d = [1979-05-27,\"\u00A1\", 1.5 ,'\u00E9']\ne = 1979-05-27 # \u00A1\nf = [ # \u00A1\n 1, \"\u00A1\"\n]\n", ""},
      {"s = \"\"\"a\\\n   b \u00A1\"\"\"\n", ""},
      {"s = \"a\\\u00A1\"\n", ""},  // the reader refuses the escape itself
  };
  // Every case runs against all five files, so each loader must refuse these characters before the
  // reader parses the text.
  for (const auto& c : cases)
    for (const std::string name : TOML_FILES) {
      SCOPED_TRACE(name + ": " + c.text);
      const std::string got = LoadError(name, c.text);
      if (c.error.empty())
        EXPECT_EQ(got.find("beyond ASCII"), std::string::npos) << got;
      else
        EXPECT_EQ(got, dir + "/" + name + ": " + c.error);
    }
}
