/*
 * Checks how settings are stored on disk. serialize_settings must write one fixed JSON layout with
 * two-space indents, and parse_settings must take either an object or a positional array and
 * refuse the whole file on any bad field. load_settings falls back to a default Config and leaves
 * a bad file alone, while read_settings_file marks such a file as rejected so that save_settings
 * can move it aside before its first write. Writes go through write_file_atomic and its temporary
 * sibling, and every failure carries the system's message and error number.
 */
#include <gtest/gtest.h>

#include "support/param_name.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/settings.hpp"
#include "core/state.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using test::TempDir;

// Every Config field gets a value that differs from its default, including backslashes, an
// embedded quote and non-ASCII text, so a mistake in any one field shows up in the layout and
// round-trip checks.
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
  // Keys follow a fixed order, each array element or object opens on its own line, and backslashes
  // and quotes are escaped, so Windows-style paths come back unchanged.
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
  // The equality check holds only if every field that is written is also read back.
  auto read = parse_settings(serialize_settings(config));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, config);
}

// The label names the generated test, and accepted says whether parse_settings succeeds on the
// whole input.
struct ReaderCase {
  const char* label;
  std::string input;
  bool accepted;
};

class SettingsReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(SettingsReader, AcceptsOrRejectsTheWholeFile) {
  const auto& c = GetParam();
  // Only success or failure is checked here; the parsed values are checked in the test that
  // follows.
  EXPECT_EQ(parse_settings(c.input).ok(), c.accepted);
}

// Unknown keys are skipped, and so are a folder's extra keys. A repeated top-level or folder key
// fails, but a repeated key inside taxcycle_returns does not. language may be null or empty, but
// server, folders and returns may not be null. The array form takes at most eight values and a
// folder array exactly three. A byte-order mark, an empty file and any trailing bytes other than
// white space all fail.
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
  // Inside taxcycle_returns a duplicate key is allowed, and the later value replaces the earlier
  // one, so "a" ends up as "2".
  auto config = parse_settings(R"({"taxcycle_returns":{"a":"1","a":"2"}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->taxcycle_returns.at("a"), "2");

  // Positions follow the order of the serialized keys: element 0 is server and element 2 is
  // device_id. Elements left off the end keep their defaults, so paused stays false.
  config = parse_settings(R"(["https://x",null,"dev"])");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server, "https://x");
  EXPECT_EQ(config->device_id, "dev");
  EXPECT_FALSE(config->paused);
}

TEST(LoadSettings, FallsBackToDefaultsAndLeavesTheFileAlone) {
  TempDir dir;
  // With no settings file at all, the result is the default Config.
  EXPECT_EQ(load_settings(dir.path()), Config{});

  const std::string corrupt = R"({"paused":"yes"})";
  dir.write("settings.json", corrupt);
  // A file that fails to parse also gives defaults, and the file itself must stay byte for byte as
  // it was.
  EXPECT_EQ(load_settings(dir.path()), Config{});
  EXPECT_EQ(test::read_text(dir.path() / "settings.json"), corrupt);

  dir.write("settings.json", R"({"paused":true})");
  EXPECT_TRUE(load_settings(dir.path()).paused);
}

TEST(WriteFileAtomic, NamesTheTemporarySibling) {
  // Only the last extension is replaced by .tmp, so archive.tar.gz becomes archive.tar.tmp, and a
  // name with no extension just gets .tmp appended.
  EXPECT_EQ(temporary_path_for("/a/settings.json"), "/a/settings.tmp");
  EXPECT_EQ(temporary_path_for("/a/sent.json"), "/a/sent.tmp");
  EXPECT_EQ(temporary_path_for("/a/archive.tar.gz"), "/a/archive.tar.tmp");
  EXPECT_EQ(temporary_path_for("/a/noext"), "/a/noext.tmp");
}

TEST(WriteFileAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.write("settings.json", "old");
  // A temporary file left over from an earlier attempt must not stop the save, and it must be gone
  // afterwards.
  dir.write("settings.tmp", "stale leftover of a failed save");
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(test::read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
}

TEST(WriteFileAtomic, FailureKeepsTheTargetUnchanged) {
  // Folder permissions do not stop root, so for root the write is made to fail through a parent
  // folder that does not exist. The error text must be the system message followed by its error
  // number.
  if (::geteuid() == 0) {
    // root ignores folder permissions; a missing folder still fails.
    TempDir dir;
    auto written = write_file_atomic(dir.path() / "missing" / "settings.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "No such file or directory (os error 2)");
    return;
  }
  TempDir dir;
  auto target = dir.write("settings.json", "old");
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_FALSE(write_file_atomic(target, "new"));
  ::chmod(dir.path().c_str(), 0700);
  // A failed write must leave the existing target exactly as it was.
  EXPECT_EQ(test::read_text(target), "old");
}

TEST(SaveSettings, CreatesTheFolderAndWritesCurrentSettings) {
  TempDir dir;
  // Neither this folder nor its parent exists yet; save_settings has to create them.
  auto app_dir = dir.path() / "config" / "com.pellcove.desktop";
  auto state = test::make_state(app_dir, sample_config());
  ASSERT_TRUE(save_settings(*state));
  // The saved bytes must match serialize_settings for the same Config, and load_settings must read
  // them back into an equal Config.
  EXPECT_EQ(test::read_text(app_dir / "settings.json"), serialize_settings(sample_config()));
  EXPECT_EQ(load_settings(app_dir), sample_config());
}

TEST(SaveSettings, AnswersTheOperatingSystemsMessage) {
  // Each case puts a file or folder in the way of one step of the save, and expects the system's
  // message for that step.
  const struct {
    const char* label;
    const char* in_the_way;  // a file or folder that makes the save fail
    bool folder;
    std::string app;
    const char* text;
  } cases[] = {
      {"application folder cannot be created", "blocker", false, "blocker/app",
       "Not a directory (os error 20)"},
      {"temporary file cannot be created", "app/settings.tmp", true, "app",
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // A folder named settings.tmp blocks the temporary file, and a plain file named blocker blocks
    // creating the application folder beneath it.
    if (c.folder) {
      std::filesystem::create_directories(dir.path() / c.in_the_way);
    } else {
      dir.write(c.in_the_way, "x");
    }
    auto state = test::make_state(dir.path() / c.app);
    auto saved = save_settings(*state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.text);
  }
}

// Directory iteration order is not specified, so the names are sorted to make the comparison
// deterministic.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveSettings, SetsARejectedFileAsideBeforeTheFirstSave) {
  TempDir dir;
  // A missing file and a valid file both count as not rejected; only a file that exists but fails
  // to parse is rejected.
  EXPECT_FALSE(read_settings_file(dir.path()).rejected);
  dir.write("settings.json", serialize_settings(sample_config()));
  EXPECT_FALSE(read_settings_file(dir.path()).rejected);

  // One stray byte from a hand edit.
  const std::string hand_edited = serialize_settings(sample_config()) + ",";
  dir.write("settings.json", hand_edited);
  auto loaded = read_settings_file(dir.path());
  ASSERT_TRUE(loaded.rejected);
  auto state = test::make_state(dir.path(), loaded.config);
  // The state is built as the program would build it at start-up, carrying the rejected flag from
  // the read.
  state->settings_rejected = loaded.rejected;

  state->config->with([](Config& c) { c.paused = true; });
  // The first save must keep the hand-edited file under another name before writing the new
  // settings.
  ASSERT_TRUE(save_settings(*state));
  EXPECT_TRUE(load_settings(dir.path()).paused);
  // A second save must not set anything aside again, so the folder ends with exactly two files.
  ASSERT_TRUE(save_settings(*state));
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "settings.json");
  // The middle of the set-aside name varies, so only its settings.rejected- prefix, its .json
  // ending and its contents are checked.
  EXPECT_EQ(names[1].rfind("settings.rejected-", 0), 0u) << names[1];
  EXPECT_EQ(names[1].substr(names[1].size() - 5), ".json");
  EXPECT_EQ(test::read_text(dir.path() / names[1]), hand_edited);
}

TEST(SaveSettings, KeepsARejectedFileItCannotSetAside) {
  // A folder so deep that the set-aside name is too long for the system,
  // while "settings.json" and "settings.tmp" still fit.
  TempDir dir;
  auto app_dir = dir.path();
  // The path to settings.json is built to exactly 4095 bytes. settings.tmp is shorter, so the
  // temporary file still fits, but the longer set-aside name does not. The path is made of
  // 200-byte parts so that no single folder name is too long.
  const std::size_t target = 4095 - std::string("/settings.json").size();
  while (app_dir.string().size() + 201 <= target) app_dir /= std::string(200, 'd');
  // The minus one leaves room for the separator that /= inserts before the last part.
  app_dir /= std::string(target - app_dir.string().size() - 1, 'e');
  ASSERT_EQ((app_dir / "settings.json").string().size(), 4095u);
  std::filesystem::create_directories(app_dir);
  const std::string hand_edited = "{\"paused\":tru}";
  { std::ofstream(app_dir / "settings.json") << hand_edited; }

  auto loaded = read_settings_file(app_dir);
  ASSERT_TRUE(loaded.rejected);
  auto state = test::make_state(app_dir, loaded.config);
  state->settings_rejected = true;
  state->config->with([](Config& c) { c.paused = true; });
  // Setting the file aside fails, so the save stops. The hand-edited file stays untouched, and the
  // change to paused is kept in memory.
  auto saved = save_settings(*state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "File name too long (os error 36)");
  EXPECT_EQ(test::read_text(app_dir / "settings.json"), hand_edited);
  EXPECT_TRUE(state->config->copy().paused);
}

}  // namespace
}  // namespace pellcove
