/*
 * Tests the ledger of sent files, which lives in an app folder as "sent.json" plus a
 * "sent.journal" of one JSON line per entry made since the last fold. parse_ledger,
 * serialize_ledger and read_ledger_bytes cover the text form, and load_ledger reads the file and
 * the journal together without changing either. SentLedger keeps the entries in memory: refresh
 * reads again from disk, enter appends to the journal, and fold writes file and journal into a new
 * file. Each test builds its ledgers on its own TempDir and calls refresh before entering or
 * folding, as a pass would.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "core/sha256.hpp"
#include "support/doubles.hpp"
#include "support/param_name.hpp"
#include "watcher/ledger.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Three distinct keys of the length of a SHA-256 hex digest, so they count as digests and never
// collide.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// What a pass does for one sent file, folding at once.
bool enter_and_fold(const std::string& digest, const std::string& at, const fs::path& app_dir) {
  // A new SentLedger on each call reads the disk again, as a new pass would. The refresh status is
  // dropped so that a missing file simply starts empty.
  SentLedger ledger(app_dir);
  (void)ledger.refresh();
  // The && makes fold run only after enter has succeeded.
  return ledger.enter(digest, at) && ledger.fold();
}

// Copies the entries into an ordered map, so they compare equal to the std::map literals below and
// failures print in a stable order.
std::map<std::string, std::string> entries(const LoadedLedger& loaded) {
  return {loaded.ledger.sent.begin(), loaded.ledger.sent.end()};
}

// Names one parse case for test::LabelName; an empty expected means parse_ledger must refuse the
// bytes.
struct ReaderCase {
  const char* label;
  std::string bytes;
  std::optional<std::map<std::string, std::string>> expected;  // nothing: invalid
};

class LedgerReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(LedgerReader, AcceptsOnlyALedger) {
  const auto& c = GetParam();
  // Whether parsing succeeded must match whether the case expects entries; only then are the
  // entries compared.
  const auto ledger = parse_ledger(c.bytes);
  ASSERT_EQ(ledger.ok(), c.expected.has_value());
  if (!ledger) return;
  const std::map<std::string, std::string> entries(ledger->sent.begin(), ledger->sent.end());
  EXPECT_EQ(entries, *c.expected);
}

// A repeated digest is allowed and the later one wins, but a repeated "sent" key is refused. The
// NUL case has an explicit length so the bytes after the NUL stay in the string. The 200-deep
// nesting is refused even inside a member that is otherwise ignored.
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
        ReaderCase{"empty file", "", std::nullopt},
        ReaderCase{"ignored member holding containers", R"({"x":{"sent":[1,{"a":[]}]},"sent":{"d":"t"},"y":[]})",
                   std::map<std::string, std::string>{{"d", "t"}}},
        ReaderCase{"NUL byte after the value", std::string("{\"sent\":{}}\0x", 14), std::nullopt},
        ReaderCase{"positional form with a second element", R"([{"d":"t"},{}])", std::nullopt},
        ReaderCase{"positional form without elements", "[]", std::nullopt},
        ReaderCase{"a container as a value", R"({"sent":{"d":{}}})", std::nullopt},
        ReaderCase{"nested deeper than the limit", "{\"x\":" + std::string(200, '[') + std::string(200, ']') +
                   ",\"sent\":{}}", std::nullopt}),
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

// Only a file that does not exist counts as empty (missing), even when the folder is gone too. A
// parse failure is invalid, and a directory in place of either the file or the journal is
// unreadable.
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

// The folder is two levels below the temp dir, so saving must create both, and a fold leaves
// neither a temporary file nor a journal behind.
TEST(LedgerFile, FirstSaveCreatesTheFolderAndTheFile) {
  TempDir dir;
  const auto app_dir = dir.path() / "roaming" / "app";
  EXPECT_TRUE(enter_and_fold(kDigestA, "T1", app_dir));
  EXPECT_EQ(test::read_text(app_dir / "sent.json"), "{\"sent\":{\"" + kDigestA + "\":\"T1\"}}");
  EXPECT_FALSE(fs::exists(app_dir / "sent.tmp"));
  EXPECT_FALSE(fs::exists(app_dir / "sent.journal"));

  // An equal digest gets the new time; the next save keeps what was loaded.
  EXPECT_TRUE(enter_and_fold(kDigestA, "T2", app_dir));
  // The second call reloads the file, and its new time replaces "T1" for the same digest.
  EXPECT_EQ(parse_ledger(test::read_text(app_dir / "sent.json"))->sent.at(kDigestA), "T2");
}

// A file larger than one read buffer, read whole and strictly: a NUL byte
// far into it still makes it invalid.
TEST(LedgerFile, ALargeFileIsReadWholeAndStrictly) {
  TempDir dir;
  Ledger ledger;
  // With 8000 entries of about 80 bytes each, the file passes 600 KiB, well over any single read.
  for (int i = 0; i < 8000; ++i) ledger.sent[sha256_hex(std::to_string(i))] = "2026-03-09T14:05:07.123456700+01:00";
  std::string bytes = serialize_ledger(ledger);
  ASSERT_GT(bytes.size(), std::size_t{600} << 10);
  dir.write("sent.json", bytes);
  EXPECT_EQ(load_ledger(dir.path()).ledger.sent, ledger.sent);
  SentLedger held(dir.path());
  EXPECT_EQ(held.refresh(), LedgerStatus::loaded);
  EXPECT_EQ(held.size(), ledger.sent.size());
  // Keys were made from "0" through "7999", so "7999" is held and "8000" is not.
  EXPECT_TRUE(held.holds(sha256_hex("7999")));
  EXPECT_FALSE(held.holds(sha256_hex("8000")));

  // A NUL byte 5000 bytes before the end must make the whole file invalid, not just cut it short.
  bytes[bytes.size() - 5000] = '\0';
  dir.write("sent.json", bytes);
  EXPECT_EQ(load_ledger(dir.path()).status, LedgerStatus::invalid);
  // The refresh sees the changed file, and the entries held before are dropped rather than kept.
  EXPECT_EQ(held.refresh(), LedgerStatus::invalid);
  EXPECT_FALSE(held.holds(sha256_hex("1")));
}

// "sent.invalid.json" is already taken, so the refused file is set aside under the next numbered
// name. The new file holds only the new entry, because the invalid file's entries were never read.
TEST(LedgerFile, AnInvalidFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  dir.write("sent.invalid.json", "older");
  dir.write("sent.json", R"({"sent":{"d":1},"lost":"entries"})");
  SentLedger ledger(dir.path());
  ASSERT_EQ(ledger.refresh(), LedgerStatus::invalid);
  EXPECT_TRUE(ledger.enter(kDigestA, "T") && ledger.fold());

  EXPECT_EQ(test::read_text(dir.path() / "sent.json"), "{\"sent\":{\"" + kDigestA + "\":\"T\"}}");
  EXPECT_EQ(test::read_text(dir.path() / "sent.invalid.json"), "older");
  EXPECT_EQ(test::read_text(dir.path() / "sent.invalid (1).json"),
            R"({"sent":{"d":1},"lost":"entries"})");
}

// With an unreadable file both enter and fold refuse, so the directory stays and no journal is
// made. The entry is still held in memory for this process.
TEST(LedgerFile, AnUnreadableFileIsNeverOverwritten) {
  TempDir dir;
  fs::create_directory(dir.path() / "sent.json");
  SentLedger ledger(dir.path());
  ASSERT_EQ(ledger.refresh(), LedgerStatus::unreadable);
  EXPECT_FALSE(ledger.enter(kDigestA, "T"));
  EXPECT_FALSE(ledger.fold());
  EXPECT_TRUE(fs::is_directory(dir.path() / "sent.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
  EXPECT_TRUE(ledger.holds(kDigestA));  // still remembered by the process
}

// enter only appends to the journal and leaves "sent.json" byte for byte as it was. load_ledger
// applies the journal lines in order on top of the file.
TEST(LedgerJournal, EntriesBetweenFoldsAreReadWithTheFileAndLeaveItUntouched) {
  TempDir dir;
  dir.write("sent.json", "{\"sent\":{\"" + kDigestA + "\":\"T1\"}}");
  SentLedger ledger(dir.path());
  ASSERT_EQ(ledger.refresh(), LedgerStatus::loaded);
  ASSERT_TRUE(ledger.enter(kDigestB, "T2"));
  ASSERT_TRUE(ledger.enter(kDigestA, "T3"));
  EXPECT_EQ(test::read_text(dir.path() / "sent.json"), "{\"sent\":{\"" + kDigestA + "\":\"T1\"}}");

  // The later entry wins, as a rewrite of the file would have it.
  const std::map<std::string, std::string> expected = {{kDigestA, "T3"}, {kDigestB, "T2"}};
  EXPECT_EQ(entries(load_ledger(dir.path())), expected);
  // Folding writes the merged entries into the file and removes the journal.
  ASSERT_TRUE(ledger.fold());
  EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
  EXPECT_EQ(parse_ledger(test::read_text(dir.path() / "sent.json"))->sent,
            (std::unordered_map<std::string, std::string>(expected.begin(), expected.end())));
}

// A kill during an append leaves a torn last line: it is not an entry (its
// file was never filed), and the next append does not grow it.
TEST(LedgerJournal, ATornLastLineIsSkippedAndCutOffByTheNextAppend) {
  TempDir dir;
  {
    // This ledger lives in its own block, so it is gone before the journal is read and copied.
    SentLedger first(dir.path());
    (void)first.refresh();
    ASSERT_TRUE(first.enter(kDigestA, "T1"));
  }
  const std::string whole = test::read_text(dir.path() / "sent.journal");
  // Two torn forms: a line cut inside the digest, and a complete entry that lacks its final
  // newline. Neither counts as an entry.
  for (const std::string& torn : {std::string("[\"") + kDigestB.substr(0, 20), "[\"" + kDigestB + "\",\"T2\"]"}) {
    SCOPED_TRACE(torn);
    dir.write("sent.journal", whole + torn);
    SentLedger ledger(dir.path());
    (void)ledger.refresh();
    EXPECT_TRUE(ledger.holds(kDigestA));
    EXPECT_FALSE(ledger.holds(kDigestB));
    EXPECT_EQ(entries(load_ledger(dir.path())), (std::map<std::string, std::string>{{kDigestA, "T1"}}));
    // The append first cuts the torn tail off, so the journal ends up as the whole lines plus the
    // new line, with no fragment left in between.
    ASSERT_TRUE(ledger.enter(kDigestC, "T3"));
    EXPECT_EQ(entries(load_ledger(dir.path())),
              (std::map<std::string, std::string>{{kDigestA, "T1"}, {kDigestC, "T3"}}));
    EXPECT_EQ(test::read_text(dir.path() / "sent.journal"), whole + "[\"" + kDigestC + "\",\"T3\"]\n");
  }
}

// A whole line is read as strictly as "sent.json": one with a NUL byte or a
// byte-order mark is no entry, skipped like a torn line, and the lines after
// it still count.
TEST(LedgerJournal, ALineTheStrictReaderRefusesIsSkipped) {
  // Lines a and c end with a newline but b does not, so each refused form below supplies its own
  // ending.
  const std::string a = "[\"" + kDigestA + "\",\"T1\"]\n";
  const std::string c = "[\"" + kDigestC + "\",\"T3\"]\n";
  const std::string b = "[\"" + kDigestB + "\",\"T2\"]";
  // The refused forms are a NUL with junk after the entry, a leading byte-order mark, a NUL inside
  // the digest, and an extra closing bracket.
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

// The fold streams the old file and the journal into the new one: what is
// never held in memory (time stamps, keys that are no digest) comes through,
// each key once with its latest time, in the file's own form.
TEST(LedgerFold, StreamsEveryEntryOnceWithItsLatestTime) {
  TempDir dir;
  // The old file uses the positional array form. It repeats kDigestA and has keys that are no
  // digest (upper case, escaped characters), and the journal adds "odd" and a later time for
  // kDigestB.
  dir.write("sent.json", "[{\"ABC\":\"t0\",\"" + kDigestA + "\":\"t1\",\"q\\\"\\n\":\"\\u00e9\",\"" + kDigestB +
                             "\":\"t2\",\"" + kDigestA + "\":\"t1b\"}]");
  dir.write("sent.journal", "[\"" + kDigestB + "\",\"t3\"]\n[\"odd\",\"t4\"]\n[\"" + kDigestB + "\",\"t5\"]\n");
  SentLedger ledger(dir.path());
  ASSERT_EQ(ledger.refresh(), LedgerStatus::loaded);
  ASSERT_TRUE(ledger.enter(kDigestC, "t6"));
  ASSERT_TRUE(ledger.fold());

  const std::string bytes = test::read_text(dir.path() / "sent.json");
  const std::map<std::string, std::string> expected = {
      {"ABC", "t0"}, {kDigestA, "t1b"}, {"q\"\n", "\xC3\xA9"}, {kDigestB, "t5"}, {"odd", "t4"}, {kDigestC, "t6"}};
  std::map<std::string, std::string> read;
  std::size_t count = 0;
  // read_ledger_bytes calls back once per key as written, so count sees repeats that the map
  // hides.
  ASSERT_TRUE(read_ledger_bytes(bytes, [&](std::string& digest, std::string& at) {
    ++count;
    read[digest] = at;
  }));
  EXPECT_EQ(read, expected);
  EXPECT_EQ(count, expected.size() + 1) << "the old file's own repeated key is kept as it stood";
  EXPECT_TRUE(bytes.starts_with("{\"sent\":{")) << bytes;
  EXPECT_EQ(bytes.find_first_of(" \n"), std::string::npos) << bytes;
  EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
  EXPECT_TRUE(ledger.holds(kDigestA) && ledger.holds(kDigestB) && ledger.holds(kDigestC));
  // Only the three lower-case digests are held in memory. "ABC", "odd" and the escaped key pass
  // through the fold but are not counted.
  EXPECT_EQ(ledger.size(), 3u);
}

// The fold is due once the journal's whole lines reach the share of the
// file (and the least size), and at once for a journal found at start.
TEST(LedgerFold, IsDueAtTheJournalsShareOrForAJournalFoundAtStart) {
  TempDir dir;
  // Each journal line of these entries is 73 bytes.
  dir.write("sent.json", "{\"sent\":{\"x\":\"" + std::string(786, 'y') + "\"}}");  // 803 bytes
  {
    // Here the share divides the file's 803 bytes by 8, about 100, and the least size is zero, so
    // the share alone decides.
    SentLedger ledger(dir.path(), FoldPolicy{8, 0});
    (void)ledger.refresh();
    EXPECT_FALSE(ledger.fold_due()) << "no journal";
    ASSERT_TRUE(ledger.enter(kDigestA, "T"));
    EXPECT_FALSE(ledger.fold_due()) << "73 of 100 bytes";
    ASSERT_TRUE(ledger.enter(kDigestB, "T"));
    EXPECT_TRUE(ledger.fold_due()) << "146 of 100 bytes";
  }
  {
    // The two entries left by the first block are a journal found at start, so the fold is due at
    // once. After folding, the file grows by two entries of 71 bytes to 945, and an eighth of that
    // is 118. So 146 journal bytes would pass the share, and only the least size of 200 holds the
    // fold back until 219.
    SentLedger ledger(dir.path(), FoldPolicy{8, 200});
    (void)ledger.refresh();
    EXPECT_TRUE(ledger.fold_due()) << "a journal found at start";
    ASSERT_TRUE(ledger.fold());
    EXPECT_FALSE(ledger.fold_due());
    ASSERT_TRUE(ledger.enter(kDigestC, "T"));
    ASSERT_TRUE(ledger.enter(kDigestA, "T"));
    EXPECT_FALSE(ledger.fold_due()) << "146 bytes, fewer than the least";
    ASSERT_TRUE(ledger.enter(kDigestB, "T"));
    EXPECT_TRUE(ledger.fold_due());
  }
}

// What was read is kept while the files on disk are as they were read; any
// change to either, even one that keeps the size and the modification time,
// is read again.
TEST(LedgerInStep, ReadsAgainOnlyWhatChangedOnDisk) {
  struct Case {
    const char* label;
    // Changes the file or its folder after the first read. reads lists the steps the next refresh
    // must report, and the two flags say which digests are held afterwards.
    std::function<void(const TempDir&, const fs::path&)> edit;
    std::vector<LedgerStep> reads;
    bool holds_a, holds_b;
  };
  const auto file_with = [](const std::string& digest) { return "{\"sent\":{\"" + digest + "\":\"T\"}}"; };
  const auto mtime = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  const auto set_mtime = [](const fs::path& path, timespec at) {
    // UTIME_OMIT leaves the access time alone, so only the modification time is set.
    const timespec times[2] = {{0, UTIME_OMIT}, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"nothing changed", [](const TempDir&, const fs::path&) {}, {}, true, false},
      {"replaced through a rename, same size and modification time",
       [&](const TempDir& dir, const fs::path& file) {
         const auto was = mtime(file);
         // kDigestB has the same length as kDigestA, so the new file is the same size. With its
         // time copied over too, only the rename to a new file can give it away.
         dir.write(file.string() + ".new", file_with(kDigestB));
         set_mtime(file.string() + ".new", was);
         fs::rename(file.string() + ".new", file);
       },
       {LedgerStep::read_file}, false, true},
      {"rewritten in place, same size, one nanosecond later",
       [&](const TempDir& dir, const fs::path& file) {
         auto was = mtime(file);
         dir.write(file, file_with(kDigestB));
         was.tv_nsec = (was.tv_nsec + 1) % 1'000'000'000;
         set_mtime(file, was);
       },
       {LedgerStep::read_file}, false, true},
      {"rewritten in place with another size, same modification time",
       [&](const TempDir& dir, const fs::path& file) {
         const auto was = mtime(file);
         // Two entries make the file longer, while the restored time stays the same.
         dir.write(file, "{\"sent\":{\"" + kDigestA + "\":\"T\",\"" + kDigestB + "\":\"T\"}}");
         set_mtime(file, was);
       },
       {LedgerStep::read_file}, true, true},
      {"removed", [](const TempDir&, const fs::path& file) { fs::remove(file); }, {}, false, false},
      {"a journal appeared",
       [](const TempDir& dir, const fs::path& file) {
         // Only the journal is new, so only the journal is read and the file stays as held.
         dir.write(file.parent_path() / "sent.journal", "[\"" + kDigestB + "\",\"T\"]\n");
       },
       {LedgerStep::read_journal}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto file = dir.write("sent.json", file_with(kDigestA));
    std::vector<LedgerStep> reads;
    // The third argument is a hook that is called at each step, here to record the reads.
    SentLedger ledger(dir.path(), {}, [&](LedgerStep step) { reads.push_back(step); });
    ASSERT_EQ(ledger.refresh(), LedgerStatus::loaded);
    EXPECT_EQ(reads, std::vector<LedgerStep>{LedgerStep::read_file});
    reads.clear();
    c.edit(dir, file);
    (void)ledger.refresh();
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(ledger.holds(kDigestA), c.holds_a);
    EXPECT_EQ(ledger.holds(kDigestB), c.holds_b);
  }
}

// A fold killed at any of its steps leaves the ledger whole for the next
// start, which then finishes the fold; an invalid file set aside stays kept.
// The kill is real: a child process folds and is killed at the step.
TEST(LedgerFold, AFoldKilledAtEachStepLosesNothing) {
  struct Case {
    const char* label;
    LedgerStep kill_at;
  };
  for (const auto& c : {Case{"before the invalid file is set aside", LedgerStep::folding},
                        Case{"before the new file is written", LedgerStep::set_aside},
                        Case{"while the new file is written", LedgerStep::writing},
                        Case{"after the new file replaced the old", LedgerStep::replaced},
                        Case{"after the journal was removed", LedgerStep::journal_emptied}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The file is invalid, so the fold has to set it aside first, which gives the kill a step to
    // land before.
    dir.write("sent.json", R"({"sent":{"d":1}})");
    {
      // This ledger ends with its block, so the two entries exist only in the journal before the
      // child starts.
      SentLedger ledger(dir.path());
      (void)ledger.refresh();
      ASSERT_TRUE(ledger.enter(kDigestA, "T1"));
      ASSERT_TRUE(ledger.enter(kDigestB, "T2"));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child refreshes and folds, and its hook sends SIGKILL to itself at the chosen step. The
    // _exit(0) runs only if that step never came, and the parent's signal check then fails.
    if (child == 0) {
      SentLedger ledger(dir.path(), {}, [&](LedgerStep step) {
        if (step == c.kill_at) ::kill(::getpid(), SIGKILL);
      });
      (void)ledger.refresh();
      (void)ledger.fold();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed at its step";

    const std::map<std::string, std::string> expected = {{kDigestA, "T1"}, {kDigestB, "T2"}};
    EXPECT_EQ(entries(load_ledger(dir.path())), expected);
    SentLedger next(dir.path());
    (void)next.refresh();
    // A journal is still on disk, and the fold is due at start, unless the child was killed after
    // removing it.
    EXPECT_EQ(next.fold_due(), c.kill_at != LedgerStep::journal_emptied) << "a journal found at start";
    ASSERT_TRUE(next.fold());
    EXPECT_EQ(entries(load_ledger(dir.path())), expected);
    EXPECT_EQ(parse_ledger(test::read_text(dir.path() / "sent.json"))->sent.size(), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "sent.journal"));
    EXPECT_FALSE(fs::exists(dir.path() / "sent.tmp"));
    // The set-aside copy exists once under its first name, so finishing the fold did not set the
    // file aside a second time.
    EXPECT_EQ(test::read_text(dir.path() / "sent.invalid.json"), R"({"sent":{"d":1}})");
    EXPECT_FALSE(fs::exists(dir.path() / "sent.invalid (1).json"));
  }
}

}  // namespace
}  // namespace pellcove
