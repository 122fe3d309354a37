#include <gtest/gtest.h>

#include "support/param_name.hpp"
#include <sys/stat.h>

#include "core/settings.hpp"
#include "core/state.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using test::TempDir;

Config sample_config() {
  Config c;
  c.server = "https://example.test";
  c.user_email = "ana@example.test";
  c.device_id = "dev-1";
  c.folders = {{"C:\\Scans\\Tremblay", "c1", "Tremblay \"Inc\""}, {"/home/ana/scans", "c2", "Côté"}};
  c.paused = true;
  c.language = "fr";
  c.taxcycle_dir = "D:\\Hand-off";
  c.taxcycle_returns = {{"c1:2024", "D:\\r.T1"}};
  return c;
}

TEST(SettingsWriter, WritesTheExactFileLayout) {
  const std::string expected =
      "{\n"
      "  \"server\": \"https://example.test\",\n"
      "  \"user_email\": \"ana@example.test\",\n"
      "  \"device_id\": \"dev-1\",\n"
      "  \"folders\": [\n"
      "    {\n"
      "      \"path\": \"C:\\\\Scans\\\\Tremblay\",\n"
      "      \"client_id\": \"c1\",\n"
      "      \"client_name\": \"Tremblay \\\"Inc\\\"\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"/home/ana/scans\",\n"
      "      \"client_id\": \"c2\",\n"
      "      \"client_name\": \"Côté\"\n"
      "    }\n"
      "  ],\n"
      "  \"paused\": true,\n"
      "  \"language\": \"fr\",\n"
      "  \"taxcycle_dir\": \"D:\\\\Hand-off\",\n"
      "  \"taxcycle_returns\": {\n"
      "    \"c1:2024\": \"D:\\\\r.T1\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(serialize_settings(sample_config()), expected);
}

TEST(SettingsWriter, WritesDefaultsWithNullsAndEmptyContainers) {
  Config c;
  c.server = "s\x01\n";
  const std::string expected =
      "{\n"
      "  \"server\": \"s\\u0001\\n\",\n"
      "  \"user_email\": null,\n"
      "  \"device_id\": null,\n"
      "  \"folders\": [],\n"
      "  \"paused\": false,\n"
      "  \"language\": null,\n"
      "  \"taxcycle_dir\": null,\n"
      "  \"taxcycle_returns\": {}\n"
      "}";
  EXPECT_EQ(serialize_settings(c), expected);
}

TEST(SettingsWriter, RoundTrips) {
  auto config = sample_config();
  EXPECT_EQ(parse_settings(serialize_settings(config)), config);
}

struct ReaderCase {
  const char* label;
  std::string input;
  bool accepted;
};

class SettingsReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(SettingsReader, AcceptsOrRejectsTheWholeFile) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_settings(c.input).has_value(), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReader,
    testing::Values(
        ReaderCase{"empty object", "{}", true},
        ReaderCase{"unknown keys skipped", R"({"extra":[1,{"x":null}],"paused":true})", true},
        ReaderCase{"null language", R"({"language":null})", true},
        ReaderCase{"empty language", R"({"language":""})", true},
        ReaderCase{"single text array", R"(["https://x"])", true},
        ReaderCase{"eight elements", R"(["s",null,null,[],false,null,null,{}])", true},
        ReaderCase{"nine elements", R"(["s",null,null,[],false,null,null,{},1])", false},
        ReaderCase{"paused as text", R"({"paused":"true"})", false},
        ReaderCase{"null folders", R"({"folders":null})", false},
        ReaderCase{"null server", R"({"server":null})", false},
        ReaderCase{"null returns", R"({"taxcycle_returns":null})", false},
        ReaderCase{"null return value", R"({"taxcycle_returns":{"a":null}})", false},
        ReaderCase{"repeated return key", R"({"taxcycle_returns":{"a":"1","a":"2"}})", true},
        ReaderCase{"repeated key", R"({"paused":true,"paused":false})", false},
        ReaderCase{"folder without client_name", R"({"folders":[{"path":"p","client_id":"c"}]})", false},
        ReaderCase{"folder with repeated key",
                   R"({"folders":[{"path":"p","path":"q","client_id":"c","client_name":"n"}]})", false},
        ReaderCase{"folder with extra key",
                   R"({"folders":[{"path":"p","client_id":"c","client_name":"n","x":1}]})", true},
        ReaderCase{"folder array of three", R"({"folders":[["p","c","n"]]})", true},
        ReaderCase{"folder array of two", R"({"folders":[["p","c"]]})", false},
        ReaderCase{"folder array of four", R"({"folders":[["p","c","n","x"]]})", false},
        ReaderCase{"byte-order mark", "\xEF\xBB\xBF{}", false},
        ReaderCase{"trailing bytes", "{} //", false},
        ReaderCase{"trailing white space", "{}\r\n\t ", true},
        ReaderCase{"empty file", "", false},
        ReaderCase{"not an object or array", "true", false}),
    test::LabelName{});

TEST(SettingsReader, LaterRepeatedReturnKeyWinsAndArrayFormFillsInOrder) {
  auto config = parse_settings(R"({"taxcycle_returns":{"a":"1","a":"2"}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->taxcycle_returns.at("a"), "2");

  config = parse_settings(R"(["https://x",null,"dev"])");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server, "https://x");
  EXPECT_EQ(config->device_id, "dev");
  EXPECT_FALSE(config->paused);
}

TEST(LoadSettings, FallsBackToDefaultsAndLeavesTheFileAlone) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir.path()), Config{});
  EXPECT_EQ(Config{}.server.size(), 27u);

  const std::string corrupt = R"({"paused":"yes"})";
  dir.write("settings.json", corrupt);
  EXPECT_EQ(load_settings(dir.path()), Config{});
  EXPECT_EQ(test::read_text(dir.path() / "settings.json"), corrupt);

  dir.write("settings.json", R"({"paused":true})");
  EXPECT_TRUE(load_settings(dir.path()).paused);
}

TEST(WriteFileAtomic, NamesTheTemporarySibling) {
  EXPECT_EQ(temporary_path_for("/a/settings.json"), "/a/settings.tmp");
  EXPECT_EQ(temporary_path_for("/a/sent.json"), "/a/sent.tmp");
  EXPECT_EQ(temporary_path_for("/a/archive.tar.gz"), "/a/archive.tar.tmp");
  EXPECT_EQ(temporary_path_for("/a/noext"), "/a/noext.tmp");
}

TEST(WriteFileAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.write("settings.json", "old");
  dir.write("settings.tmp", "stale leftover of a failed save");
  ASSERT_FALSE(write_file_atomic(target, "new"));
  EXPECT_EQ(test::read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
}

TEST(WriteFileAtomic, FailureKeepsTheTargetUnchanged) {
  if (::geteuid() == 0) {
    // root ignores folder permissions; a missing folder still fails.
    TempDir dir;
    auto error = write_file_atomic(dir.path() / "missing" / "settings.json", "x");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("could not create"), std::string::npos);
    return;
  }
  TempDir dir;
  auto target = dir.write("settings.json", "old");
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_TRUE(write_file_atomic(target, "new"));
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(test::read_text(target), "old");
}

TEST(SaveSettings, CreatesTheFolderAndWritesCurrentSettings) {
  TempDir dir;
  auto app_dir = dir.path() / "config" / "com.pellcove.desktop";
  auto state = test::make_state(app_dir, sample_config());
  ASSERT_FALSE(save_settings(*state));
  EXPECT_EQ(test::read_text(app_dir / "settings.json"), serialize_settings(sample_config()));
  EXPECT_EQ(load_settings(app_dir), sample_config());
}

TEST(SaveSettings, ReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  dir.write("blocker", "a file where the folder should be");
  auto state = test::make_state(dir.path() / "blocker" / "app");
  auto error = save_settings(*state);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

}  // namespace
}  // namespace pellcove
