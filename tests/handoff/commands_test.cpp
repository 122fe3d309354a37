// The hand-off root, its folder commands and the linked returns.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "handoff/commands.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "handoff/handoff.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// A lower-case hex identifier. The key checks below refuse one whose last character is not hex,
// and treat an upper-case copy as a different key.
constexpr const char* kClient = "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01";

// The text a command answered, as a JSON string.
std::string string_answer(const CommandReply& reply) {
  // The reply must succeed and its text is read as a JSON string. On failure the test records the
  // error and returns an empty string, so the caller's comparison fails too.
  EXPECT_TRUE(reply.ok()) << test::text_of(reply);
  return reply.ok() ? json::parse(test::text_of(reply)).get<std::string>() : std::string();
}

// Each test gets its own home, config, cache and temporary folders through environment variables.
// The opener stored in the state records what it is asked to open instead of opening it.
class HandOffCommands : public testing::Test {
 protected:
  HandOffCommands() { state->opener = opener; }

  void write_user_dirs(const std::string& text) { dir.write("config/user-dirs.dirs", text); }

  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  // Where the shared temporary folder would be: never the root's place.
  ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
  // The fallback parent is a tmp folder in the application's own cache folder, not the TMPDIR
  // folder.
  const std::string private_temporary = (dir.path() / "cache" / "com.pellcove.desktop" / "tmp").string();
  std::shared_ptr<AppState> state = test::make_state(dir.path() / "app");
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
};

TEST_F(HandOffCommands, TheDefaultRootLiesInTheDocumentsFolderOfUserDirs) {
  // TMPDIR exists here, so a wrong fallback to it would succeed and show up as a wrong answer.
  fs::create_directories(dir.path() / "tmp");
  const std::string home_docs = (dir.path() / "home" / "Dokumente").string();
  struct Case {
    std::optional<std::string> user_dirs;
    std::string expected_parent;
  };
  // Only a line of the form XDG_DOCUMENTS_DIR="$HOME/..." or ="/..." counts. $HOME is replaced and
  // escaped quotes are unescaped. Blanks around the line are allowed, but not around the equals
  // sign or before \r. The last matching line decides, and when it is malformed the result is the
  // cache fallback.
  for (const auto& c : {
           Case{"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
                home_docs},
           Case{"XDG_DOCUMENTS_DIR=\"/srv/docs/Mes documents\"\n", "/srv/docs/Mes documents"},
           Case{"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second"},
           Case{"XDG_DOCUMENTS_DIR=\"/with \\\"quote\\\"\"\n", "/with \"quote\""},
           Case{"  XDG_DOCUMENTS_DIR=\"/blanks/around\"\t \nXDG_DOCUMENTS_DIR_OLD=\"/old\"\n", "/blanks/around"},
           Case{"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", (dir.path() / "home").string()},
           // Nothing usable: the user's own temporary folder.
           Case{"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"Documents\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", private_temporary},
           // Not of the file's two forms, "$HOME/..." and "/..." in double quotes.
           Case{std::string("XDG_DOCUMENTS_DIR=\"/a\0/b\"\n", 26), private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"${HOME}/Dokumente\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"$HOME\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"$HOME/$USER\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR='/single'\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=/bare\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"/unclosed\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"/a\"/b\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR = \"/spaced\"\n", private_temporary},
           Case{"XDG_DOCUMENTS_DIR=\"/crlf\"\r\n", private_temporary},
           // The last line decides, as the last assignment would.
           Case{"XDG_DOCUMENTS_DIR=\"/good\"\nXDG_DOCUMENTS_DIR=\"/a\"/b\n", private_temporary},
           Case{std::nullopt, private_temporary},
       }) {
    // The file is removed first so that the nullopt case sees no file at all.
    fs::remove(dir.path() / "config" / "user-dirs.dirs");
    if (c.user_dirs) write_user_dirs(*c.user_dirs);
    // The root is always the parent folder plus one fixed folder name.
    EXPECT_EQ(string_answer(taxcycle_folder(*state)), c.expected_parent + "/Pellcove for TaxCycle")
        << c.user_dirs.value_or("(no file)");
  }
}

TEST_F(HandOffCommands, WithoutXdgConfigHomeTheFileIsReadFromTheHomeConfigFolder) {
  // With XDG_CONFIG_HOME unset, user-dirs.dirs is looked for under $HOME/.config.
  ScopedEnv unset{"XDG_CONFIG_HOME", std::nullopt};
  dir.write("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(string_answer(taxcycle_folder(*state)), (dir.path() / "home/Docs/Pellcove for TaxCycle").string());
}

TEST_F(HandOffCommands, AChosenRootIsUsedAsStored) {
  // A stored root comes back exactly as stored, even empty, relative or with a trailing slash.
  for (const char* stored : {"/srv/returns/", "", "relative/place"}) {
    state->config->with([&](Config& config) { config.taxcycle_dir = stored; });
    EXPECT_EQ(string_answer(taxcycle_folder(*state)), stored);
  }
}

TEST_F(HandOffCommands, SetTaxcycleFolderTakesOnlyAbsolutePathsAndKeepsThemAsGiven) {
  // Only absolute POSIX paths are accepted; every refusal answers invalid_request and leaves the
  // setting unset.
  for (const char* bad : {"", "Returns", "./Returns", "C:\\Returns", "~/Returns"}) {
    auto reply = set_taxcycle_folder(*state, bad);
    EXPECT_FALSE(reply.ok()) << bad;
    EXPECT_EQ(test::text_of(reply), "invalid_request") << bad;
  }
  EXPECT_FALSE(state->config->copy().taxcycle_dir);

  // The path need not exist yet. It is kept with its trailing slash and written to settings.json
  // at once.
  EXPECT_EQ(string_answer(set_taxcycle_folder(*state, "/does/not/exist/yet/")), "/does/not/exist/yet/");
  EXPECT_EQ(string_answer(taxcycle_folder(*state)), "/does/not/exist/yet/");
  auto saved = parse_settings(test::read_text(dir.path() / "app" / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->taxcycle_dir, "/does/not/exist/yet/");
}

TEST_F(HandOffCommands, AFailedSaveIsReportedButTheNewRootIsInEffect) {
  // A plain file where the application folder should be makes the save fail.
  dir.write("app", "a file where the application folder should be");
  auto reply = set_taxcycle_folder(*state, "/srv/returns");
  EXPECT_FALSE(reply.ok());
  // The save's own text, unchanged.
  auto saved = save_settings(*state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::text_of(reply), saved.error().text);
  // The new root is still in effect in memory after the failed save.
  EXPECT_EQ(string_answer(taxcycle_folder(*state)), "/srv/returns");
}

TEST_F(HandOffCommands, OpenHandOffFolderOpensOnlyWhatLiesInsideTheRoot) {
  const fs::path root = dir.path() / "root";
  state->config->with([&](Config& config) { config.taxcycle_dir = root.string(); });
  // No hand-off yet: the root cannot be resolved.
  EXPECT_EQ(test::text_of(open_handoff_folder(*state, root.string())), "not_found");

  fs::create_directories(root / "Acme" / "TaxCycle 2024");
  fs::create_directories(dir.path() / "Other");
  dir.write("root/Acme/TaxCycle 2024/NOTES.txt", "n");
  // escape links from inside the root to a folder outside it, and into-root links from outside to
  // a folder inside it.
  fs::create_directory_symlink(dir.path() / "Other", root / "Acme" / "escape");
  fs::create_directory_symlink(root / "Acme", dir.path() / "Other" / "into-root");

  struct Case {
    fs::path path;
    std::string answer;
    std::optional<fs::path> opened;
  };
  // A path inside the root answers null, a path that resolves outside it answers invalid_request,
  // and a path that does not exist answers not_found. The opener is given the resolved path, so ..
  // parts and links are followed before the check.
  for (const auto& c : {
           Case{root, "null", root},
           Case{root / "Acme" / "TaxCycle 2024", "null", root / "Acme" / "TaxCycle 2024"},
           Case{root / "Acme" / "TaxCycle 2024" / "NOTES.txt", "null", root / "Acme" / "TaxCycle 2024" / "NOTES.txt"},
           Case{root / "Acme" / ".." / "Acme", "null", root / "Acme"},
           Case{dir.path() / "Other" / "into-root", "null", root / "Acme"},
           Case{root / ".." / "Other", "invalid_request", std::nullopt},
           Case{root / "Acme" / "escape", "invalid_request", std::nullopt},
           Case{dir.path() / "root-and-more", "not_found", std::nullopt},
           Case{root / "Acme" / "missing", "not_found", std::nullopt},
           Case{"", "not_found", std::nullopt},
       }) {
    // The count is taken before each call, so a refused path can be shown to open nothing.
    const auto before = opener->opened().size();
    auto reply = open_handoff_folder(*state, c.path.string());
    EXPECT_EQ(test::text_of(reply), c.answer) << c.path;
    auto opened = opener->opened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), before + 1) << c.path;
      EXPECT_EQ(opened.back(), *c.opened);
    } else {
      EXPECT_EQ(opened.size(), before) << c.path;
    }
  }
  // A sibling whose name merely begins like the root lies outside it.
  fs::create_directories(dir.path() / "root-and-more");
  // Earlier this path answered not_found because it did not exist; now that it exists it is
  // refused. This shows that a common string prefix with the root does not make it inside.
  EXPECT_EQ(test::text_of(open_handoff_folder(*state, (dir.path() / "root-and-more").string())), "invalid_request");
}

TEST_F(HandOffCommands, LinkedReturnsAreStoredPerClientAndYear) {
  const auto first = dir.write("returns/first.2024", "r");
  const auto second = dir.write("returns/second.2024", "r");
  fs::create_directories(dir.path() / "returns" / "folder");

  // Nothing linked yet.
  EXPECT_EQ(test::text_of(taxcycle_return(*state, kClient, 2024)), "null");
  // With nothing linked, the query answers null while opening answers not_linked.
  EXPECT_EQ(test::text_of(open_taxcycle_return(*state, kClient, 2024)), "not_linked");

  // Links that are refused leave no trace.
  for (const std::string& bad : {std::string("returns/first.2024"), (dir.path() / "returns/folder").string(),
                                 (dir.path() / "returns/none.2024").string(), std::string()}) {
    // A relative path, a folder, a missing file and an empty path all answer not_found, and none
    // of them is stored.
    EXPECT_EQ(test::text_of(link_taxcycle_return(*state, kClient, 2024, bad)), "not_found") << bad;
  }
  EXPECT_TRUE(state->config->copy().taxcycle_returns.empty());
  // An invalid key wins over a missing file.
  EXPECT_EQ(test::text_of(link_taxcycle_return(*state, "{bad}", 2024, "/nowhere")), "invalid_request");
  // Year 1989 is refused even though the file exists.
  EXPECT_EQ(test::text_of(link_taxcycle_return(*state, kClient, 1989, first.string())), "invalid_request");

  EXPECT_EQ(string_answer(link_taxcycle_return(*state, kClient, 2024, first.string())), first.string());
  // Linking again under the same client and year replaces the earlier file.
  EXPECT_EQ(string_answer(link_taxcycle_return(*state, kClient, 2024, second.string())), second.string());
  EXPECT_EQ(string_answer(taxcycle_return(*state, kClient, 2024)), second.string());
  // A refused relink keeps the link that is already there.
  EXPECT_EQ(test::text_of(link_taxcycle_return(*state, kClient, 2024, (dir.path() / "returns/folder").string())),
            "not_found");
  EXPECT_EQ(string_answer(taxcycle_return(*state, kClient, 2024)), second.string());
  auto saved = parse_settings(test::read_text(dir.path() / "app" / "settings.json"));
  ASSERT_TRUE(saved);
  // The link is stored in taxcycle_returns under the key client:year.
  EXPECT_EQ(saved->taxcycle_returns.at(std::string(kClient) + ":2024"), second.string());

  // Another year, and the same identifier in upper case, are other keys.
  EXPECT_EQ(test::text_of(taxcycle_return(*state, kClient, 2023)), "null");
  std::string upper = kClient;
  // Upper-casing the identifier gives a separate key, with nothing linked to it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(test::text_of(taxcycle_return(*state, upper, 2024)), "null");

  // Opening a linked return that exists sends its path to the opener and answers null.
  EXPECT_EQ(test::text_of(open_taxcycle_return(*state, kClient, 2024)), "null");
  EXPECT_EQ(opener->opened(), std::vector<fs::path>{second});

  // The file goes away; the link stays.
  fs::remove(second);
  // Once the file is gone, the query answers null while the stored link stays. Opening answers
  // return_missing and opens nothing.
  EXPECT_EQ(test::text_of(taxcycle_return(*state, kClient, 2024)), "null");
  EXPECT_EQ(test::text_of(open_taxcycle_return(*state, kClient, 2024)), "return_missing");
  EXPECT_EQ(state->config->copy().taxcycle_returns.size(), 1U);
  EXPECT_EQ(opener->opened().size(), 1U);
}

TEST_F(HandOffCommands, ALinkWhoseSaveFailsIsStillInEffect) {
  const auto file = dir.write("returns/r.2024", "r");
  dir.write("app", "a file where the application folder should be");
  // As with the root, the link is in effect in memory even though saving fails, and the reply
  // carries the save's own error.
  auto reply = link_taxcycle_return(*state, kClient, 2024, file.string());
  EXPECT_FALSE(reply.ok());
  // The save's own text, unchanged.
  auto saved = save_settings(*state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::text_of(reply), saved.error().text);
  EXPECT_EQ(string_answer(taxcycle_return(*state, kClient, 2024)), file.string());
}

// JSON carries a NUL as "\u0000", and the system's calls end a path there:
// such a path would name another file than it shows. It is refused, and
// nothing is written, opened or stored by it.
TEST_F(HandOffCommands, APathWithANulIsRefusedAndNothingIsWritten) {
  const fs::path root = dir.path() / "root";
  const auto linked = dir.write("returns/r.2024", "r");
  fs::create_directories(root / "Acme");
  // cut adds a NUL followed by /b, so the string is longer than the path the system calls would
  // receive.
  const auto cut = [](const fs::path& path) { return path.string() + std::string("\0/b", 3); };

  // Set by hand in the settings file.
  auto settings = parse_settings(
      R"({"taxcycle_dir":")" + (dir.path() / "hand-off").string() + R"(\u0000/b",)"
      R"("taxcycle_returns":{")" + kClient + R"(:2024":")" + linked.string() + R"(\u0000/b"}})");
  ASSERT_TRUE(settings);
  state->config->with([&](Config& config) { config = *settings; });
  const HandOffFolder folder = handoff_folder(handoff_root(*state), "Acme", "GIFI 2024-12-31");
  auto written = write_handoff_files(folder, {{"GIFI-2024-12-31.csv", "x"}});
  ASSERT_FALSE(written);
  // Writing under that root fails as folder_not_writable, and not even the hand-off folder is
  // created.
  EXPECT_EQ(written.error().text, "folder_not_writable");
  EXPECT_FALSE(fs::exists(dir.path() / "hand-off"));
  // A stored return path that contains a NUL reads as not linked and opens as missing.
  EXPECT_EQ(test::text_of(taxcycle_return(*state, kClient, 2024)), "null");
  EXPECT_EQ(test::text_of(open_taxcycle_return(*state, kClient, 2024)), "return_missing");

  // Given to a command.
  state->config->with([&](Config& config) { config = Config{}; config.taxcycle_dir = root.string(); });
  // The refused root leaves the earlier root in place.
  EXPECT_EQ(test::text_of(set_taxcycle_folder(*state, cut(dir.path() / "elsewhere"))), "invalid_request");
  EXPECT_EQ(state->config->copy().taxcycle_dir, root.string());
  EXPECT_EQ(test::text_of(link_taxcycle_return(*state, kClient, 2024, cut(linked))), "not_found");
  EXPECT_TRUE(state->config->copy().taxcycle_returns.empty());
  EXPECT_EQ(test::text_of(open_handoff_folder(*state, cut(root / "Acme"))), "not_found");
  // None of the refused commands wrote a settings file or opened anything.
  EXPECT_FALSE(fs::exists(dir.path() / "app" / "settings.json"));
  EXPECT_TRUE(opener->opened().empty());
}

// A folder whose name is not UTF-8 reaches a command only as lossy text
// (U+FFFD for each bad byte). As the root, that text would have the hand-off
// make a look-alike folder beside the chosen one and write the slips there.
TEST_F(HandOffCommands, ARootOfLossyTextIsRefusedAndNeverMade) {
  struct Case {
    const char* label;
    // on_disk holds the raw bytes of the name; given below is the text a command would receive
    // after lossy decoding.
    std::string on_disk;  // the chosen folder's name as the file system holds it
    bool taken;
  };
  // A Latin-1 é and a lone continuation byte both decode to U+FFFD and are refused. Valid UTF-8
  // and a real U+FFFD in the name are taken.
  for (const auto& c : {Case{"Latin-1", "Dossiers fiscaux \xE9t\xE9", false},
                        Case{"a lone continuation byte", "returns\x80", false},
                        Case{"valid UTF-8", "Dossiers fiscaux \xC3\xA9t\xC3\xA9", true},
                        Case{"a real U+FFFD", "returns \xEF\xBF\xBD", true}}) {
    SCOPED_TRACE(c.label);
    const fs::path place = dir.path() / "places" / c.label;
    const fs::path chosen = place / c.on_disk;
    fs::create_directories(chosen);
    const std::string given = to_utf8_lossy(chosen.native());
    // The root is cleared first, so a refusal can be seen to leave the setting unset.
    state->config->with([](Config& config) { config.taxcycle_dir.reset(); });
    const auto reply = set_taxcycle_folder(*state, given);
    if (c.taken) {
      EXPECT_EQ(string_answer(reply), chosen.string());
    } else {
      EXPECT_EQ(test::text_of(reply), "folder_name_unusable");
      EXPECT_FALSE(state->config->copy().taxcycle_dir);
      // One stored before this check, or by hand, is never made either.
      state->config->with([&](Config& config) { config.taxcycle_dir = given; });
    }
    const HandOffFolder folder = handoff_folder(handoff_root(*state), "Acme", "GIFI 2024-12-31");
    auto written = write_handoff_files(folder, {{"GIFI-2024-12-31.csv", "x"}});
    if (c.taken) {
      ASSERT_TRUE(written) << written.error().text;
      // The written folder sits two levels below the root, so its grandparent must be exactly the
      // chosen folder.
      EXPECT_EQ(written->folder.parent_path().parent_path(), chosen);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, "folder_name_unusable");
    }
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(place)) made.push_back(entry.path().filename().string());
    // The chosen folder must be the only entry in its place, which shows no look-alike folder was
    // made.
    EXPECT_EQ(made, std::vector<std::string>{c.on_disk}) << "no look-alike beside it";
  }
}

TEST_F(HandOffCommands, InvalidKeysAreRefusedByAllThreeReturnCommands) {
  // A return that exists, so that only the key can be refused.
  const std::string file = dir.write("returns/r.tax", "return").string();
  struct Key {
    std::string client;
    std::int32_t year;
  };
  // Years 1989, 2101, 0 and -1, and an identifier ending in a non-hex character, are refused alike
  // by the query, the link and the open commands.
  for (const auto& key : {Key{kClient, 1989}, Key{kClient, 2101}, Key{kClient, 0}, Key{kClient, -1},
                          Key{"3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0z", 2024}}) {
    SCOPED_TRACE(key.client + " " + std::to_string(key.year));
    EXPECT_EQ(test::text_of(taxcycle_return(*state, key.client, key.year)), "invalid_request");
    EXPECT_EQ(test::text_of(link_taxcycle_return(*state, key.client, key.year, file)), "invalid_request");
    EXPECT_EQ(test::text_of(open_taxcycle_return(*state, key.client, key.year)), "invalid_request");
  }
  // No refused command stored a link.
  EXPECT_TRUE(state->config->copy().taxcycle_returns.empty());
}

}  // namespace
}  // namespace pellcove
