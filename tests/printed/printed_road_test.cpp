// A document printed to the virtual printer, all the way to the service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <thread>

#include "api/api_client.hpp"
#include "app/pause_language.hpp"
#include "local_service.hpp"
#include "printed/commands.hpp"
#include "printed/intake.hpp"
#include "printer/account_folder.hpp"
#include "printer/printer.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;

// Where the backend put the document: the printing account's own folder, or,
// while the machine keeps the print folder earlier versions shared between
// every account, the port at its top, as those versions left it.
class PrintedRoad : public testing::TestWithParam<bool> {};

TEST_P(PrintedRoad, PrintedPdfIsTakenInAnnouncedSentAndRemoved) {
  const bool shared = GetParam();
  test::TempDir temp;
  test::ScopedEnv program_data("ProgramData", (temp.path() / "ProgramData").string());
  local_service::LocalService service;
  service.add_device_token("device-token-1");

  Config config;
  config.server = service.server_url();
  config.language = "fr";
  auto credentials = std::make_shared<test::MemoryCredentialStore>();
  credentials->set_token("device-token-1");
  auto state = test::make_state(temp.path() / "app", config, credentials);
  state->api = make_api_client(config.server);
  auto app = std::make_shared<test::RecordingAppHandle>();
  auto notifier = std::make_shared<test::RecordingNotifier>();
  const std::jthread intake = start_printed_intake(state, app, notifier);

  const auto self = local_account_of(::geteuid());
  ASSERT_TRUE(self);
  const auto own = print_folder() / self->name;
  std::filesystem::create_directories(shared ? print_folder() : own);
  if (shared) {
    std::filesystem::permissions(print_folder(), std::filesystem::perms::all);
  } else {
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  }
  // Under the name the backend gives each document in the account's folder.
  const auto port = shared ? print_folder() / "pellcove-print.pdf" : own / waiting_document_name(1);
  EXPECT_EQ(nlohmann::json::parse(test::text_of(get_state(*state)))["print_folder_shared"], shared);
  const std::string pdf = "%PDF-1.7\nprinted page\n%%EOF\n";
  temp.write(port.lexically_relative(temp.path()), pdf);
  // One look a second and a 2-second settle: about three seconds.
  for (int waited = 0; waited < 200 && app->main_window_shown() == 0; ++waited) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(app->main_window_shown(), 1);
  EXPECT_FALSE(std::filesystem::exists(port));

  const auto listed = nlohmann::json::parse(test::text_of(get_state(*state)))["printed"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["bytes"], pdf.size());
  const std::string id = listed[0]["id"];
  ASSERT_EQ(notifier->notifications().size(), 1u);
  EXPECT_EQ(notifier->notifications()[0].title, "Document imprim\u00e9 re\u00e7u");
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "pellcove://printed");
  EXPECT_EQ(nlohmann::json::parse(*app->events()[0].payload), listed[0]);

  const std::string client_id = service.clients().at(0).id;
  const auto reply = send_printed(*state, id, client_id, "Acme", " Relev\u00e9: mars ");
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].client_id, client_id);
  EXPECT_EQ(uploads[0].file_name, "Relev\u00e9 mars.pdf");
  EXPECT_EQ(uploads[0].content, pdf);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "app" / "printed"));
  EXPECT_EQ(nlohmann::json::parse(test::text_of(reply))["events"][0]["file"], "Relev\u00e9 mars.pdf");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PrintedRoad, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& layout) {
                           return layout.param ? "SharedFolderOfEarlierVersions" : "OwnFolder";
                         });

}  // namespace
}  // namespace pellcove
