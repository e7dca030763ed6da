/*
 * Checks how YAML settings are loaded, looked up, converted and written back. Apart from the
 * conversion table, the tests write a file under a temporary root, load it into a Settings object,
 * and compare either lookups or the exact text of the rewritten file. Keys fold to lower case
 * while values keep theirs, and several expectations depend on that difference. The last test also
 * keeps copies of good files in a folder set for the whole process, so it takes that folder out
 * again when it is done.
 */
#include "common/settings/settings.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/settings/last_good.h"
#include "tests/peers/temp_root.h"

namespace varnu::settings {
namespace {

using ::testing::HasSubstr;

// A missing file also reads as "", so comparing with "" alone does not prove that the file exists.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so a
// ReadFile() right after sees all of the text.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Settings, CreatingRunTakesEnvironmentThenLaterRunsIgnoreIt) {
  testing::TempRoot root;
  const std::string path = root / "bufferConfig.yaml";
  ::setenv("MEMORYBUFFER", "100", 1);
  {
    Settings s;
    s.SetDefault("memorybuffer", Value::Int(2000));
    s.SetDefault("memorybuffer_enabled", Value::Bool(true));
    s.SetDefault("debugmode", Value::Bool(false));
    // From here MEMORYBUFFER counts for the key memorybuffer and wins over the default of 2000, so
    // WriteFile() puts 100 in the file.
    s.EnableEnvOverrides();
    ASSERT_TRUE(s.WriteFile(path).ok());
  }
  // The keys come out sorted, and the number is quoted because an environment value is text.
  EXPECT_EQ(Read(path), "debugmode: false\nmemorybuffer: \"100\"\nmemorybuffer_enabled: true\n");
  // This object never enables overrides, as in a later run: the file's 100 holds even after the
  // variable changes to 7.
  Settings again;
  ASSERT_TRUE(again.ReadFile(path).ok());
  EXPECT_EQ(*again.GetInt("MemoryBuffer"), 100);  // a quoted number is still a number
  ::setenv("MEMORYBUFFER", "7", 1);
  EXPECT_EQ(*again.GetInt("memorybuffer"), 100);
  ::unsetenv("MEMORYBUFFER");
}

TEST(Settings, MissingKeysAreFilledAndTheFileRewrittenSortedAndFolded) {
  testing::TempRoot root;
  const std::string path = root / "bufferConfig.yaml";
  WriteText(path,
            "# operator's note\nMemoryBuffer: 500\ndebugmode: ~\ncategory_patterns:\n  Energy:\n    - \"*kWh*\"\n");
  Settings s;
  ASSERT_TRUE(s.ReadFile(path).ok());
  EXPECT_TRUE(s.IsSet("memorybuffer"));
  EXPECT_FALSE(s.IsSet("debugmode"));  // present, but null
  EXPECT_FALSE(s.IsSet("valuethreshold"));
  s.Set("debugmode", Value::Bool(true));
  s.SetDefault("valuethreshold", Value::Int(128));
  // A default only fills a gap: the file's 500 stays and 2000 is not used.
  s.SetDefault("memorybuffer", Value::Int(2000));
  ASSERT_TRUE(s.WriteFile(path).ok());
  // The rewrite drops the operator's comment and folds the nested key Energy as well, but leaves
  // the pattern "*kWh*" in its own case.
  EXPECT_EQ(Read(path),
            "category_patterns:\n  energy:\n    - \"*kWh*\"\ndebugmode: true\nmemorybuffer: 500\n"
            "valuethreshold: 128\n");
  EXPECT_EQ(*s.GetBool("DebugMode"), true);
  EXPECT_EQ(*s.GetStringList("category_patterns.energy"), std::vector<std::string>{"*kWh*"});
}

TEST(Settings, NodeIdentifiersStayWholeUnderTheDoubleColonDelimiter) {
  testing::TempRoot root;
  const std::string path = root / "opcuaConfig_1.yaml";
  WriteText(path,
            "OpcuaOption:\n  ReadCycle: \"*/5 * * * * *\"\n  Nodes:\n    ns=3;s=Oven.TempZone1:\n"
            "      nodeid: ns=3;s=Oven.TempZone1\n      mongoid: abc\n");
  // The identifier contains a dot. With a dot as the delimiter, as in category_patterns.energy
  // above, the path would be cut inside Oven.TempZone1; with "::" it remains one key.
  Settings s("::");
  ASSERT_TRUE(s.ReadFile(path).ok());
  EXPECT_EQ(*s.GetString("opcuaoption::readcycle"), "*/5 * * * * *");
  auto nodes = s.Get("OpcuaOption::Nodes");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->kind(), Value::Kind::kMap);
  ASSERT_EQ(nodes->as_map().size(), 1u);
  EXPECT_EQ(nodes->as_map()[0].first, "ns=3;s=oven.tempzone1");  // the key folds
  // OPC UA string identifiers are case-sensitive, so the exact one has to be taken from the nodeid
  // value, not from the folded map key.
  EXPECT_EQ(*s.GetString("opcuaoption::nodes::ns=3;s=oven.tempzone1::nodeid"), "ns=3;s=Oven.TempZone1");
}

// Each row gives one value and what the three conversions make of it, with "error" for a refusal.
// A conversion never loses anything silently: 3.0 becomes 3 but 3.5 is refused rather than
// rounded. Null converts to 0, false and an empty list, while a map converts to nothing.
TEST(Settings, LenientConversions) {
  const struct {
    Value in;
    const char* as_int;
    const char* as_bool;
    const char* as_list;
  } cases[] = {
      {Value::Int(5), "5", "true", "[5]"},
      {Value::String(" 42 "), "42", "error", "[42]"},
      {Value::String("true"), "error", "true", "[true]"},
      {Value::String("0"), "0", "false", "[0]"},
      {Value::Float(3.0), "3", "error", "[3.0]"},
      {Value::Float(3.5), "error", "error", "[3.5]"},
      {Value(), "0", "false", "[]"},
      {Value::String("a, b,c"), "error", "error", "[a|b|c]"},
      {Value::List({Value::String("x"), Value::Int(1), Value::Bool(true)}), "error", "error", "[x|1|true]"},
      {Value::Map(), "error", "error", "error"},
  };
  for (const auto& c : cases) {
    auto i = ToInt(c.in);
    EXPECT_EQ(i.ok() ? std::to_string(*i) : "error", c.as_int) << payload::DebugString(c.in);
    auto b = ToBool(c.in);
    // std::string makes this compare the text; two char pointers would be compared by address.
    EXPECT_EQ(b.ok() ? (*b ? "true" : "false") : "error", std::string(c.as_bool)) << payload::DebugString(c.in);
    auto l = ToStringList(c.in);
    std::string shown = "error";
    if (l.ok()) {
      shown = "[";
      // Items are joined with "|" so that the split shows: "a, b,c" must give [a|b|c], three
      // trimmed items, not one item holding commas.
      for (size_t k = 0; k < l->size(); ++k) shown += (k ? "|" : "") + (*l)[k];
      shown += "]";
    }
    EXPECT_EQ(shown, c.as_list) << payload::DebugString(c.in);
  }
}

TEST(Settings, ReadErrorsAreClear) {
  testing::TempRoot root;
  Settings s;
  // No such file exists, yet the complaint is about its type: the extension decides before the
  // file matters.
  auto st = s.ReadFile(root / "bufferConfig.json");
  EXPECT_EQ(st.message(), "Unsupported Config Type \"json\"");
  EXPECT_FALSE(s.ReadFile(root / "missing.yaml").ok());
  WriteText(root / "bad.yaml", "a: [1, 2\n");
  st = s.ReadFile(root / "bad.yaml");
  EXPECT_THAT(st.message(), HasSubstr("While parsing config: "));
  WriteText(root / "list.yaml", "- a\n- b\n");
  // Valid YAML, but a list at the top level has no keys to look up.
  EXPECT_FALSE(s.ReadFile(root / "list.yaml").ok());
  // An empty file is what a power cut leaves of one, not a file of defaults.
  WriteText(root / "empty.yaml", "");
  EXPECT_EQ(s.ReadFile(root / "empty.yaml").message(), root / "empty.yaml" + " is empty");
  WriteText(root / "typed.yaml", "port: {a: 1}\n");
  // Reading does not check types. The mismatch shows only when GetInt() asks for a number, and the
  // message then names the key.
  ASSERT_TRUE(s.ReadFile(root / "typed.yaml").ok());
  EXPECT_THAT(s.GetInt("port").status().message(), HasSubstr("key \"port\": cannot use"));
}

// The file holds a password, so a rewrite must not open it to others. 0600 differs from the 0644 a
// new file gets under the common umask of 022, so a lost mode would show.
TEST(Settings, RewriteKeepsTheFilesPermissions) {
  testing::TempRoot root;
  const std::string path = root / "amqpConfig.yaml";
  WriteText(path, "password: secret\n");
  ::chmod(path.c_str(), 0600);
  Settings s;
  ASSERT_TRUE(s.ReadFile(path).ok());
  s.SetDefault("debug", Value::Bool(false));
  ASSERT_TRUE(s.WriteFile(path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // String values are written in quotes, even when they were read without them.
  EXPECT_EQ(Read(path), "debug: false\npassword: \"secret\"\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A settings file read while copies are kept: a good one leaves its copy (as private as
// the file), a damaged one is put back from it, and what is not damage (a missing file, a
// file of comments, one the process may not read) is left to the callers as before.
TEST(LastGoodCopy, ADamagedFileIsPutBackAndAGoodOneKept) {
  testing::TempRoot root;
  const std::string etc = root / "etc/varnu-gateway";
  const std::string kept = root / "var/lib/varnu-gateway/settings/test";
  // Only the settings folder is made here; the folder for the copies has to be created by the code
  // under test.
  std::filesystem::create_directories(etc);
  const std::string path = etc + "/amqpConfig.yaml";
  // Has to come before the first ReadFile(), since that call is what makes the copy.
  KeepLastGoodCopiesIn(kept);
  WriteText(path, "gatewayuid: 3f2b8c1e\nurl:\n  amqp_host: broker.plant\n");
  ::chmod(path.c_str(), 0640);
  {
    Settings s;
    ASSERT_TRUE(s.ReadFile(path).ok());
  }
  // Nothing was written through Settings: a successful read alone leaves the copy.
  EXPECT_EQ(Read(kept + "/amqpConfig.yaml"), Read(path));
  struct stat st {};
  ASSERT_EQ(::stat((kept + "/amqpConfig.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const struct {
    const char* what;
    std::string text;
    const char* said;
  } damages[] = {{"empty", "", "is empty"},
                 {"only blanks", " \n\n", "is empty"},
                 {"NUL bytes", std::string(40, '\0'), "holds NUL bytes"}};
  // Each pass damages the file that the previous pass had restored, so the one copy must survive
  // all three repairs and never be replaced by damaged text.
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    WriteText(path, d.text);
    ::testing::internal::CaptureStderr();
    Settings s;
    // The read succeeds although the file is damaged: restoring and loading happen within this one
    // call, and the caller sees only good values.
    ASSERT_TRUE(s.ReadFile(path).ok());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*s.GetString("gatewayuid"), "3f2b8c1e");
    // The file on disk is repaired too, not just the values in memory, so the next start finds it
    // whole.
    EXPECT_EQ(Read(path), "gatewayuid: 3f2b8c1e\nurl:\n  amqp_host: broker.plant\n");
    EXPECT_THAT(log, HasSubstr("Settings file " + path + " " + d.said + ": put back the last good copy " + kept +
                               "/amqpConfig.yaml"));
  }

  // Not damage: a file of comments is read as it is, and replaces no copy.
  WriteText(path, "# all defaults, please\n");
  {
    Settings s;
    ASSERT_TRUE(s.ReadFile(path).ok());
    EXPECT_FALSE(s.IsSet("gatewayuid"));
  }
  // Had the comments replaced the copy, a later damage would bring back a file without the
  // gateway's uid.
  EXPECT_THAT(Read(kept + "/amqpConfig.yaml"), HasSubstr("3f2b8c1e"));

  // Without a copy: an error that names the file and what to do; the file stays as it is.
  std::filesystem::remove(kept + "/amqpConfig.yaml");
  WriteText(path, "");
  Settings s;
  // With nothing to restore from, the read fails instead of going on with defaults, which would
  // quietly drop the gateway's uid and broker.
  const Status st2 = s.ReadFile(path);
  ASSERT_FALSE(st2.ok());
  EXPECT_THAT(st2.message(), HasSubstr(path + " is empty and there is no good copy of it in " + kept +
                                       ": restore it from a backup, or remove it to have one made with defaults"));
  EXPECT_EQ(Read(path), "");
  // The folder setting outlives the Settings objects, so it is replaced before TempRoot deletes
  // the folder.
  KeepLastGoodCopiesIn("");
}

}  // namespace
}  // namespace varnu::settings
