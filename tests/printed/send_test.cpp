/*
 * Tests the commands for a printed document waiting in the app folder. send_printed_via uploads it
 * through an injected PrintedUpload, then deletes it and records one activity entry;
 * discard_printed deletes it without uploading. The fixture writes one document under kId and
 * pairs the workstation in SetUp. It replaces the real upload with a recorder whose outcome
 * upload_failure chooses. Replies carry either an error code or a JSON snapshot of the state, both
 * read back through test::text_of.
 */
#include "printed/send.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>

#include "printed/commands.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

constexpr const char* kId = "2025-03-04_10-11-12";
using namespace std::string_view_literals;
// The sv literal keeps the embedded NUL in the view's length, where a plain char pointer would end
// it there. Together with the 0xff byte, this checks that uploads carry the bytes unchanged.
constexpr std::string_view kPdf = "%PDF-1.7\n\x00\xff binary\n%%EOF"sv;

struct Upload {
  std::string token, client_id, file_name, content;
};

class PrintedCommands : public testing::Test {
 protected:
  test::TempDir app;
  std::shared_ptr<test::MemoryCredentialStore> credentials =
      std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<AppState> state = test::make_state(app.path(), {}, credentials);
  std::filesystem::path document = app.write(std::string("printed/") + kId + ".pdf", kPdf);

  std::mutex mutex;
  std::vector<Upload> uploads;
  std::optional<std::string> upload_failure;  // the code every upload fails with; none: they succeed
  // Reads the file during the call, so each record holds the content even though a successful send
  // deletes the document afterwards.
  PrintedUpload upload = [this](const std::string& token, const std::string& client_id,
                                const std::filesystem::path& path, std::string_view file_name) {
    std::lock_guard lock(mutex);
    uploads.push_back({token, client_id, std::string(file_name), test::read_text(path)});
    if (upload_failure) return Result<void>(fail(*upload_failure));
    return Result<void>();
  };

  void SetUp() override { credentials->set_token("device-token-1"); }
  CommandReply send(const std::string& id, const std::string& name) {
    return send_printed_via(*state, upload, id, "client-7", "Acme Ltd", name);
  }
  std::vector<ActivityEntry> activity() { return state->runtime->activity.copy(); }
};

TEST_F(PrintedCommands, SendUploadsUnderTheCleanedNameThenDeletesAndRecords) {
  // Leading and trailing spaces are dropped and the colon and slash become spaces, as
  // clean_printed_name does.
  const auto reply = send(kId, " Invoice: May/June ");
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].token, "device-token-1");
  EXPECT_EQ(uploads[0].client_id, "client-7");
  EXPECT_EQ(uploads[0].file_name, "Invoice May June.pdf");
  EXPECT_EQ(uploads[0].content, kPdf);
  EXPECT_FALSE(std::filesystem::exists(document));

  const auto entries = activity();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file, "Invoice May June.pdf");
  EXPECT_EQ(entries[0].client, "Acme Ltd");
  EXPECT_EQ(entries[0].outcome, "sent");
  EXPECT_EQ(entries[0].code, std::nullopt);

  // On success the reply is the state as JSON: printed no longer lists the sent document, and the
  // first event names the cleaned file.
  const auto snapshot = nlohmann::json::parse(test::text_of(reply));
  EXPECT_EQ(snapshot["printed"], nlohmann::json::array());
  EXPECT_EQ(snapshot["events"][0]["file"], "Invoice May June.pdf");
}

TEST_F(PrintedCommands, FailedUploadAnswersTheCodeAndKeepsEverything) {
  // Every upload now fails with this code, which the reply passes on as its text.
  upload_failure = "invalid_token";
  const auto reply = send(kId, "Invoice");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "invalid_token");
  EXPECT_TRUE(std::filesystem::exists(document));
  EXPECT_TRUE(activity().empty());
  // Unlike the scanner, a refused send does not sign the workstation out.
  EXPECT_EQ(credentials->token(), "device-token-1");
}

// Not being paired is answered before anything else. Once paired, an empty id, one reaching
// outside the printed folder, or one naming no file answers not_found. None of these calls the
// upload or removes the document.
TEST_F(PrintedCommands, RefusalsComeBeforeAnyUpload) {
  credentials->set_token(std::nullopt);
  // Not paired: the id is not even looked at.
  EXPECT_EQ(test::text_of(send("../not an id", "x")), "not_connected");
  EXPECT_EQ(test::text_of(send(kId, "x")), "not_connected");
  credentials->set_token("device-token-1");
  for (const char* id : {"", "../printed/2025", "2000-01-01_00-00-00"}) {
    const auto reply = send(id, "x");
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(test::text_of(reply), "not_found") << id;
  }
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(std::filesystem::exists(document));
}

TEST_F(PrintedCommands, SecondSendWhileTheFirstUploadsSendsNothing) {
  // entered tells the test the first upload has begun; release, waited on through a shared future,
  // lets it finish.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  const PrintedUpload slow = [&](const std::string&, const std::string&,
                                 const std::filesystem::path&,
                                 std::string_view) -> Result<void> {
    // Only the first call blocks; calls counts every call, so a second upload would show as 2.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return {};
  };
  auto first = std::async(std::launch::async, [&] {
    return send_printed_via(*state, slow, kId, "client-7", "Acme Ltd", "a");
  });
  // Makes the second send start while the first is still inside its upload, holding the document.
  entered.get_future().wait();
  const auto second = send_printed_via(*state, slow, kId, "client-7", "Acme Ltd", "a");
  // The second send answers ok yet uploads nothing, as the call count and the single activity
  // entry confirm.
  EXPECT_TRUE(second.ok());
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(activity().size(), 1u);
  // Once the first is done, the document is gone for good.
  EXPECT_EQ(test::text_of(send_printed_via(*state, slow, kId, "client-7", "Acme Ltd", "a")), "not_found");
}

TEST_F(PrintedCommands, DiscardDeletesEvenWhenNotPaired) {
  credentials->set_token(std::nullopt);
  // A path in place of an id is refused even here, and the document stays.
  EXPECT_EQ(test::text_of(discard_printed(*state, "../printed/" + std::string(kId))), "not_found");
  EXPECT_TRUE(std::filesystem::exists(document));

  const auto reply = discard_printed(*state, kId);
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  EXPECT_FALSE(std::filesystem::exists(document));
  EXPECT_EQ(nlohmann::json::parse(test::text_of(reply))["printed"], nlohmann::json::array());
  // Discarding records no activity, and a second discard of the same id finds nothing.
  EXPECT_TRUE(activity().empty());
  EXPECT_EQ(test::text_of(discard_printed(*state, kId)), "not_found");
}

}  // namespace
}  // namespace pellcove
