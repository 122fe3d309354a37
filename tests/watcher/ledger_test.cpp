#include <gtest/gtest.h>

#include <ctime>

#include "support/doubles.hpp"
#include "support/param_name.hpp"
#include "support/scoped_env.hpp"
#include "watcher/file_io.hpp"
#include "watcher/ledger.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// What a pass does for one sent file and at its end.
bool enter_and_fold(LoadedLedger& loaded, const std::string& digest, const std::string& at,
                    const fs::path& app_dir) {
  return journal_entry(loaded, digest, at, app_dir) && fold_ledger(loaded, app_dir);
}

// Thrown by a step hook: the process ends there as if killed.
struct Killed {};

std::map<std::string, std::string> entries(const LoadedLedger& loaded) {
  return {loaded.ledger.sent.begin(), loaded.ledger.sent.end()};
}

struct ReaderCase {
  const char* label;
  std::string bytes;
  std::optional<std::map<std::string, std::string>> expected;  // nothing: invalid
};

class LedgerReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(LedgerReader, AcceptsOnlyALedger) {
  const auto& c = GetParam();
  const auto ledger = parse_ledger(c.bytes);
  ASSERT_EQ(ledger.ok(), c.expected.has_value());
  if (!ledger) return;
  const std::map<std::string, std::string> entries(ledger->sent.begin(), ledger->sent.end());
  EXPECT_EQ(entries, *c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerReader,
    testing::Values(
        ReaderCase{"empty ledger", R"({"sent":{}})", std::map<std::string, std::string>{}},
        ReaderCase{"entries with white space around", " \n{\"sent\":{\"d\":\"t\"}}\t",
                   std::map<std::string, std::string>{{"d", "t"}}},
        ReaderCase{"extra key of any type ignored", R"({"n":5,"sent":{"d":"t"}})",
                   std::map<std::string, std::string>{{"d", "t"}}},
        ReaderCase{"repeated digest: the later wins", R"({"sent":{"d":"1","d":"2"}})",
                   std::map<std::string, std::string>{{"d", "2"}}},
        ReaderCase{"positional form", R"([{"d":"t"}])",
                   std::map<std::string, std::string>{{"d", "t"}}},
        ReaderCase{"upper-case digest kept as text", R"({"sent":{"ABC":"t"}})",
                   std::map<std::string, std::string>{{"ABC", "t"}}},
        ReaderCase{"empty object has no sent", "{}", std::nullopt},
        ReaderCase{"number as a value", R"({"sent":{"d":1}})", std::nullopt},
        ReaderCase{"repeated sent", R"({"sent":{},"sent":{}})", std::nullopt},
        ReaderCase{"sent not an object", R"({"sent":[]})", std::nullopt},
        ReaderCase{"another JSON type", "\"sent\"", std::nullopt},
        ReaderCase{"broken JSON", R"({"sent":{)", std::nullopt},
        ReaderCase{"trailing bytes", R"({"sent":{}}x)", std::nullopt},
        ReaderCase{"byte-order mark", "\xEF\xBB\xBF{\"sent\":{}}", std::nullopt},
        ReaderCase{"empty file", "", std::nullopt}),
    test::LabelName{});

TEST(LedgerWriter, WritesCompactJsonWithStandardEscapes) {
  EXPECT_EQ(serialize_ledger({}), R"({"sent":{}})");
  Ledger ledger;
  ledger.sent[kDigestA] = "2026-03-09T14:05:07.123456700+01:00";
  EXPECT_EQ(serialize_ledger(ledger),
            "{\"sent\":{\"" + kDigestA + "\":\"2026-03-09T14:05:07.123456700+01:00\"}}");
  ledger.sent = {{"q\"\\\n\x01", "é"}};
  EXPECT_EQ(serialize_ledger(ledger), "{\"sent\":{\"q\\\"\\\\\\n\\u0001\":\"é\"}}");
  ledger.sent = {{kDigestA, "1"}, {kDigestB, "2"}};
  EXPECT_EQ(parse_ledger(serialize_ledger(ledger))->sent, ledger.sent);
}

TEST(LedgerFile, OnlyAMissingFileIsAnEmptyLedger) {
  TempDir dir;
  EXPECT_EQ(load_ledger(dir.path()).status, LedgerStatus::missing);
  EXPECT_EQ(load_ledger(dir.path() / "no such folder").status, LedgerStatus::missing);

  dir.write("sent.json", R"({"sent":{"d":"t"}})");
  const auto loaded = load_ledger(dir.path());
  EXPECT_EQ(loaded.status, LedgerStatus::loaded);
  EXPECT_TRUE(loaded.ledger.sent.contains("d"));

  dir.write("sent.json", "{}");
  EXPECT_EQ(load_ledger(dir.path()).status, LedgerStatus::invalid);

  fs::remove(dir.path() / "sent.json");
  fs::create_directory(dir.path() / "sent.json");
  EXPECT_EQ(load_ledger(dir.path()).status, LedgerStatus::unreadable);

  fs::remove(dir.path() / "sent.json");
  fs::create_directory(dir.path() / "sent.journal");
  EXPECT_EQ(load_ledger(dir.path()).status, LedgerStatus::unreadable);
}

TEST(LedgerFile, FirstSaveCreatesTheFolderAndTheFile) {
  TempDir dir;
  const auto app_dir = dir.path() / "roaming" / "app";
  LoadedLedger loaded = load_ledger(app_dir);
  EXPECT_TRUE(enter_and_fold(loaded, kDigestA, "T1", app_dir));
  EXPECT_EQ(test::read_text(app_dir / "sent.json"), "{\"sent\":{\"" + kDigestA + "\":\"T1\"}}");
  EXPECT_FALSE(fs::exists(app_dir / "sent.tmp"));
  EXPECT_FALSE(fs::exists(app_dir / "sent.journal"));

  // An equal digest gets the new time; the next save keeps what was loaded.
  loaded = load_ledger(app_dir);
  EXPECT_TRUE(enter_and_fold(loaded, kDigestA, "T2", app_dir));
  EXPECT_EQ(parse_ledger(test::read_text(app_dir / "sent.json"))->sent.at(kDigestA), "T2");
}

TEST(LedgerFile, AnInvalidFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  dir.write("sent.invalid.json", "older");
  dir.write("sent.json", R"({"sent":{"d":1},"lost":"entries"})");
  LoadedLedger loaded = load_ledger(dir.path());
  ASSERT_EQ(loaded.status, LedgerStatus::invalid);
  EXPECT_TRUE(enter_and_fold(loaded, kDigestA, "T", dir.path()));

  EXPECT_EQ(test::read_text(dir.path() / "sent.json"), "{\"sent\":{\"" + kDigestA + "\":\"T\"}}");
  EXPECT_EQ(test::read_text(dir.path() / "sent.invalid.json"), "older");
  EXPECT_EQ(test::read_text(dir.path() / "sent.invalid (1).json"),
            R"({"sent":{"d":1},"lost":"entries"})");
}

TEST(LedgerFile, AnUnreadableFileIsNeverOverwritten) {
  TempDir dir;
  fs::create_directory(dir.path() / "sent.json");
  LoadedLedger loaded = load_ledger(dir.path());
  ASSERT_EQ(loaded.status, LedgerStatus::unreadable);
  EXPECT_FALSE(journal_entry(loaded, kDigestA, "T", dir.path()));
  EXPECT_FALSE(fold_ledger(loaded, dir.path()));
  EXPECT_TRUE(fs::is_directory(dir.path() / "sent.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
  EXPECT_TRUE(loaded.ledger.sent.contains(kDigestA));  // still remembered for the pass
}

TEST(LedgerJournal, EntriesBetweenFoldsAreReadWithTheFileAndLeaveItUntouched) {
  TempDir dir;
  dir.write("sent.json", "{\"sent\":{\"" + kDigestA + "\":\"T1\"}}");
  LoadedLedger loaded = load_ledger(dir.path());
  ASSERT_TRUE(journal_entry(loaded, kDigestB, "T2", dir.path()));
  ASSERT_TRUE(journal_entry(loaded, kDigestA, "T3", dir.path()));
  EXPECT_EQ(test::read_text(dir.path() / "sent.json"), "{\"sent\":{\"" + kDigestA + "\":\"T1\"}}");

  // The later entry wins, as a rewrite of the file would have it.
  const std::map<std::string, std::string> expected = {{kDigestA, "T3"}, {kDigestB, "T2"}};
  EXPECT_EQ(entries(load_ledger(dir.path())), expected);
  ASSERT_TRUE(fold_ledger(loaded, dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
  EXPECT_EQ(parse_ledger(test::read_text(dir.path() / "sent.json"))->sent,
            (std::unordered_map<std::string, std::string>(expected.begin(), expected.end())));
}

// A kill during an append leaves a torn last line: it is not an entry (its
// file was never filed), and the next append does not grow it.
TEST(LedgerJournal, ATornLastLineIsSkippedAndCutOffByTheNextAppend) {
  TempDir dir;
  LoadedLedger first = load_ledger(dir.path());
  ASSERT_TRUE(journal_entry(first, kDigestA, "T1", dir.path()));
  const std::string whole = test::read_text(dir.path() / "sent.journal");
  for (const std::string& torn : {std::string("[\"") + kDigestB.substr(0, 20), "[\"" + kDigestB + "\",\"T2\"]"}) {
    SCOPED_TRACE(torn);
    dir.write("sent.journal", whole + torn);
    LoadedLedger loaded = load_ledger(dir.path());
    EXPECT_EQ(entries(loaded), (std::map<std::string, std::string>{{kDigestA, "T1"}}));
    ASSERT_TRUE(journal_entry(loaded, kDigestC, "T3", dir.path()));
    EXPECT_EQ(entries(load_ledger(dir.path())),
              (std::map<std::string, std::string>{{kDigestA, "T1"}, {kDigestC, "T3"}}));
    EXPECT_EQ(test::read_text(dir.path() / "sent.journal"), whole + "[\"" + kDigestC + "\",\"T3\"]\n");
  }
}

// A whole line is read as strictly as "sent.json": one with a NUL byte or a
// byte-order mark is no entry, skipped like a torn line, and the lines after
// it still count.
TEST(LedgerJournal, ALineTheStrictReaderRefusesIsSkipped) {
  const std::string a = "[\"" + kDigestA + "\",\"T1\"]\n";
  const std::string c = "[\"" + kDigestC + "\",\"T3\"]\n";
  const std::string b = "[\"" + kDigestB + "\",\"T2\"]";
  for (const std::string& refused : {b + std::string("\0", 1) + "junk\n",
                                     "\xEF\xBB\xBF" + b + "\n",
                                     "[\"" + kDigestB + std::string("\0", 1) + "\",\"T2\"]\n",
                                     b + "]\n"}) {
    SCOPED_TRACE(refused);
    TempDir dir;
    dir.write("sent.journal", a + refused + c);
    LoadedLedger loaded = load_ledger(dir.path());
    EXPECT_EQ(entries(loaded), (std::map<std::string, std::string>{{kDigestA, "T1"}, {kDigestC, "T3"}}));
    // Whole lines, the refused one too: the next append goes after them.
    EXPECT_EQ(loaded.journal_size, a.size() + refused.size() + c.size());
  }
}

// A fold killed at any of its steps leaves the ledger whole for the next
// pass, which then finishes the fold; an invalid file set aside stays kept.
TEST(LedgerJournal, AFoldKilledAtEachStepLosesNothing) {
  struct Case {
    const char* label;
    std::optional<LedgerStep> kill_at;
    bool torn_temporary;  // the kill came while "sent.tmp" was being written
  };
  for (const auto& c : {Case{"before the invalid file is set aside", LedgerStep::folding, false},
                        Case{"while the new file is written", LedgerStep::set_aside, true},
                        Case{"after the new file replaced the old", LedgerStep::replaced, false},
                        Case{"after the journal was removed", LedgerStep::journal_emptied, false}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("sent.json", R"({"sent":{"d":1}})");
    LoadedLedger loaded = load_ledger(dir.path());
    ASSERT_TRUE(journal_entry(loaded, kDigestA, "T1", dir.path()));
    ASSERT_TRUE(journal_entry(loaded, kDigestB, "T2", dir.path()));
    if (c.kill_at) {
      const LedgerStepHook kill = [&](LedgerStep step) {
        if (step == *c.kill_at) throw Killed{};
      };
      EXPECT_THROW((void)fold_ledger(loaded, dir.path(), kill), Killed);
    }
    if (c.torn_temporary) dir.write("sent.tmp", "{\"sent\":{\"");

    const std::map<std::string, std::string> expected = {{kDigestA, "T1"}, {kDigestB, "T2"}};
    LoadedLedger next = load_ledger(dir.path());
    EXPECT_EQ(entries(next), expected);
    ASSERT_TRUE(fold_ledger(next, dir.path()));
    EXPECT_EQ(entries(load_ledger(dir.path())), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
    EXPECT_FALSE(fs::exists(dir.path() / "sent.tmp"));
    EXPECT_EQ(test::read_text(dir.path() / "sent.invalid.json"), R"({"sent":{"d":1}})");
    EXPECT_FALSE(fs::exists(dir.path() / "sent.invalid (1).json"));
  }
}

struct NumberedCase {
  const char* name;
  const char* second;
};

TEST(NumberedName, PutsTheCounterBeforeTheLastExtension) {
  for (const auto& c : {NumberedCase{"scan.pdf", "scan (1).pdf"},
                        NumberedCase{"archive.tar.pdf", "archive.tar (1).pdf"},
                        NumberedCase{"README", "README (1)"},
                        NumberedCase{".profile", ".profile (1)"},
                        NumberedCase{"odd.", "odd (1)."}}) {
    EXPECT_EQ(numbered_name(c.name, 1), c.second) << c.name;
  }
}

class Filing : public testing::Test {
 protected:
  // 2025-04-01 03:30 UTC: still March in a zone five hours behind.
  const std::chrono::system_clock::time_point march_night =
      std::chrono::sys_days{std::chrono::year{2025} / std::chrono::April / 1} +
      std::chrono::hours{3} + std::chrono::minutes{30};

  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }

  fs::path month(const char* name) const { return dir_.path() / "Sent to Pellcove" / name; }

  std::optional<test::ScopedEnv> tz_{std::in_place, "TZ", "EST5"};
  TempDir dir_;
};

TEST_F(Filing, MonthFolderFollowsTheLocalDateOfEachMove) {
  const auto first = dir_.write("a.pdf", "a");
  const auto second = dir_.write("b.pdf", "b");
  EXPECT_TRUE(move_to_sent(dir_.path(), first, march_night));
  EXPECT_TRUE(move_to_sent(dir_.path(), second, march_night + std::chrono::hours{2}));
  EXPECT_EQ(test::read_text(month("2025-03") / "a.pdf"), "a");
  EXPECT_EQ(test::read_text(month("2025-04") / "b.pdf"), "b");
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(Filing, TakesTheNextFreeNameAndNeverReplaces) {
  fs::create_directories(month("2025-03") / "folder.pdf");
  dir_.write("Sent to Pellcove/2025-03/scan.pdf", "old");
  dir_.write("Sent to Pellcove/2025-03/scan (1).pdf", "old 1");

  EXPECT_TRUE(move_to_sent(dir_.path(), dir_.write("scan.pdf", "new"), march_night));
  EXPECT_TRUE(move_to_sent(dir_.path(), dir_.write("folder.pdf", "file"), march_night));
  EXPECT_TRUE(move_to_sent(dir_.path(), dir_.write("README", "1"), march_night));
  EXPECT_TRUE(move_to_sent(dir_.path(), dir_.write("README", "2"), march_night));

  EXPECT_EQ(test::read_text(month("2025-03") / "scan.pdf"), "old");
  EXPECT_EQ(test::read_text(month("2025-03") / "scan (1).pdf"), "old 1");
  EXPECT_EQ(test::read_text(month("2025-03") / "scan (2).pdf"), "new");
  EXPECT_EQ(test::read_text(month("2025-03") / "folder (1).pdf"), "file");
  EXPECT_EQ(test::read_text(month("2025-03") / "README"), "1");
  EXPECT_EQ(test::read_text(month("2025-03") / "README (1)"), "2");
}

TEST_F(Filing, AFailedMoveLeavesTheFileInPlace) {
  dir_.write("Sent to Pellcove", "a file where the folder should be");
  const auto file = dir_.write("scan.pdf", "x");
  EXPECT_FALSE(move_to_sent(dir_.path(), file, march_night));
  EXPECT_EQ(test::read_text(file), "x");
  EXPECT_FALSE(move_to_sent(dir_.path(), dir_.path() / "gone.pdf", march_night));
}

}  // namespace
}  // namespace pellcove
