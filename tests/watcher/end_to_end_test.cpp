// The whole road of a scan: the real loop, real inotify, the real service
// client and the local stand-in of the service on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>

#include "api/api_client.hpp"
#include "app/outcomes.hpp"
#include "core/fd.hpp"
#include "local_service.hpp"
#include "support/doubles.hpp"
#include "support/waiting.hpp"
#include "watcher/scanner.hpp"

namespace pellcove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

// A scan copied into a folder in one go, last written a minute ago.
void drop_scan(const fs::path& path, std::string_view content) {
  const auto temporary = path.parent_path() / ("~" + path.filename().string());
  {
    std::ofstream out(temporary, std::ios::binary);
    out << content;
  }
  ASSERT_TRUE(test::set_written(temporary, std::chrono::system_clock::now() - 1min));
  fs::rename(temporary, path);
}

class EndToEnd : public testing::Test {
 protected:
  EndToEnd() {
    service_.add_device_token("device-token-1");
    service_.set_clients({{"client-a", "Alpha Inc.", std::nullopt}, {"client-b", "Beta Ltd.", std::nullopt}});
    fs::create_directories(alpha_);
    fs::create_directories(beta_);
    store_->set_token("device-token-1");
    Config config;
    config.server = service_.server_url();
    config.folders = {{alpha_.string(), "client-a", "Alpha Inc."}, {beta_.string(), "client-b", "Beta Ltd."}};
    state_ = test::make_state(dir_.path() / "app", config, store_);
    state_->api = make_api_client(service_.server_url());
    scanner_.emplace(services());
  }

  ScannerServices services() {
    return scanner_services(state_, make_outcome_callbacks(state_, app_, notifier_));
  }

  fs::path filed(const fs::path& folder, const std::string& name) const {
    return folder / "Sent to Pellcove" / test::local_month(std::chrono::system_clock::now()) / name;
  }

  // The loop with a short timer, so that a scan's second sighting comes soon.
  void start_loop() {
    loop_ = std::jthread([this](std::stop_token stop) {
      scan_loop(state_, *scanner_, {.period = 300ms, .after_wake = 50ms}, stop);
    });
    ASSERT_TRUE(eventually([&] { return state_->watcher.copy() != nullptr; }));
  }

  local_service::LocalService service_;
  test::TempDir dir_;
  const fs::path alpha_ = dir_.path() / "Alpha scans";
  const fs::path beta_ = dir_.path() / "Beta scans";
  std::shared_ptr<test::MemoryCredentialStore> store_ = std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<test::RecordingAppHandle> app_ = std::make_shared<test::RecordingAppHandle>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::optional<Scanner> scanner_;
  std::jthread loop_;  // last: stopped and joined first
};

TEST_F(EndToEnd, ScansReachTheirClientsOnceAndAreFiledByMonth) {
  start_loop();
  drop_scan(alpha_ / "invoice.pdf", "%PDF-1.7 invoice");
  drop_scan(beta_ / "receipt.jpg", "JPEG receipt");
  ASSERT_TRUE(service_.wait_for_uploads(2, 15s));
  const auto month = test::local_month(std::chrono::system_clock::now());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(alpha_ / "Sent to Pellcove" / month / "invoice.pdf") &&
           fs::exists(beta_ / "Sent to Pellcove" / month / "receipt.jpg");
  }));

  // The same content again, under another name and in the other folder.
  drop_scan(alpha_ / "receipt copy.jpg", "JPEG receipt");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(alpha_ / "Sent to Pellcove" / month / "receipt copy.jpg");
  }));
  loop_.request_stop();
  loop_.join();

  auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  std::sort(uploads.begin(), uploads.end(),
            [](const auto& a, const auto& b) { return a.client_id < b.client_id; });
  EXPECT_EQ(uploads[0].client_id, "client-a");
  EXPECT_EQ(uploads[0].file_name, "invoice.pdf");
  EXPECT_EQ(uploads[0].content, "%PDF-1.7 invoice");
  EXPECT_EQ(uploads[1].client_id, "client-b");
  EXPECT_EQ(uploads[1].file_name, "receipt.jpg");
  EXPECT_EQ(uploads[1].content, "JPEG receipt");

  const auto activity = state_->runtime->activity.copy();
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity[0].file, "receipt copy.jpg");
  EXPECT_EQ(activity[0].outcome, "duplicate");
  EXPECT_EQ(activity[0].client, "Alpha Inc.");
  EXPECT_EQ(notifier_->notifications().size(), 2u) << "sent files only";
  EXPECT_EQ(app_->events().size(), 2u);
}

// Locked at start: the scan waits quietly, and the first pass after the
// unlock sends it with the token stored before.
TEST_F(EndToEnd, ALockedKeyringHoldsScansBackUntilItIsUnlocked) {
  state_->config->with([](Config& c) { c.device_id = "device-1"; });
  store_->locked = true;
  start_loop();
  drop_scan(alpha_ / "invoice.pdf", "%PDF-1.7 invoice");
  ASSERT_TRUE(eventually([&] { return !store_->unlock_asks().empty(); }));
  // Several passes' worth of waiting: nothing is sent, shown or told.
  EXPECT_FALSE(service_.wait_for_uploads(1, 1s));
  EXPECT_TRUE(state_->runtime->activity.copy().empty());
  EXPECT_TRUE(notifier_->notifications().empty());
  EXPECT_TRUE(fs::exists(alpha_ / "invoice.pdf"));

  store_->unlock();
  ASSERT_TRUE(service_.wait_for_uploads(1, 15s));
  ASSERT_TRUE(eventually([&] { return fs::exists(filed(alpha_, "invoice.pdf")); }));
  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(store_->token(), "device-token-1");
  for (auto why : store_->unlock_asks()) EXPECT_EQ(why, UnlockAsk::on_its_own);
}

TEST_F(EndToEnd, ARefusedDeviceSignsOutOnce) {
  service_.revoke_all_tokens();
  start_loop();
  drop_scan(alpha_ / "a.pdf", "a");
  drop_scan(alpha_ / "b.pdf", "b");
  ASSERT_TRUE(eventually([&] { return !store_->token(); }));
  loop_.request_stop();
  loop_.join();

  const auto activity = state_->runtime->activity.copy();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].outcome, "signed_out");
  EXPECT_EQ(activity[0].code, "invalid_token");
  EXPECT_TRUE(service_.uploads().empty());
  EXPECT_TRUE(fs::exists(alpha_ / "a.pdf"));
  EXPECT_TRUE(fs::exists(alpha_ / "b.pdf"));
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pellcove://event");
  EXPECT_EQ(events[1].name, "pellcove://changed");
}

// Scanners, and the shares they write through, often make the file first
// and write it later: the empty file is no scan, and the scan goes out whole.
TEST_F(EndToEnd, AScanMadeFirstAndWrittenLaterIsSentWhole) {
  const auto late = alpha_ / "late.pdf";
  std::ofstream{late};
  ASSERT_TRUE(test::set_written(late, std::chrono::system_clock::now() - 1min));
  const Fd scanner(::open(late.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(scanner);
  start_loop();
  // The passes that send this scan look at the empty file too.
  drop_scan(alpha_ / "first.pdf", "%PDF-1.7 first");
  ASSERT_TRUE(eventually([&] { return fs::exists(filed(alpha_, "first.pdf")); }));
  EXPECT_TRUE(fs::exists(late));
  EXPECT_EQ(service_.uploads().size(), 1u);

  ASSERT_EQ(::write(scanner.get(), "%PDF-1.7 late", 13), 13);
  ASSERT_TRUE(test::set_written(late, std::chrono::system_clock::now() - 1min));
  ASSERT_TRUE(eventually([&] { return fs::exists(filed(alpha_, "late.pdf")); }));
  loop_.request_stop();
  loop_.join();

  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].file_name, "late.pdf");
  EXPECT_EQ(uploads[1].content, "%PDF-1.7 late");
  const auto activity = state_->runtime->activity.copy();
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[0].outcome, "sent");
}

// A scanner that pauses and writes on while the service's answer is awaited:
// the part sent first is not filed as the whole; the whole goes out, then is
// filed.
TEST_F(EndToEnd, AScanWrittenToWhileItsUploadIsAnsweredIsSentWholeThenFiled) {
  const auto grow = alpha_ / "grow.pdf";
  auto services = this->services();
  services.upload = [grow, upload = services.upload, written = false](
                        const std::string& token, const std::string& client_id, std::string_view name,
                        OpenedFile file, const std::string& digest) mutable -> Result<void> {
    auto sent = upload(token, client_id, name, std::move(file), digest);
    if (!std::exchange(written, true)) {
      std::ofstream(grow, std::ios::app) << ", page 2";
      EXPECT_TRUE(test::set_written(grow, std::chrono::system_clock::now() - 1min));
    }
    return sent;
  };
  scanner_.emplace(std::move(services));
  start_loop();
  drop_scan(grow, "page 1");
  ASSERT_TRUE(eventually([&] { return fs::exists(filed(alpha_, "grow.pdf")); }));
  loop_.request_stop();
  loop_.join();

  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].content, "page 1");
  EXPECT_EQ(uploads[1].content, "page 1, page 2");
  std::ifstream in(filed(alpha_, "grow.pdf"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "page 1, page 2");
  EXPECT_FALSE(fs::exists(grow));
}

}  // namespace
}  // namespace pellcove
