// The slip package and the GIFI export, from the command to files on disk,
// against the local service.
#include <gtest/gtest.h>

#include "api/service_fixture.hpp"
#include "app/dispatch.hpp"
#include "core/base64.hpp"
#include "handoff/commands.hpp"
#include "core/thread_pool.hpp"

namespace pellcove::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The client used across the tests. Its package is asked for with a POST under
// /api/v1/clients/<id>/binder/taxcycle.
constexpr const char* kClient = "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01";
// A corporation of the demo practice, whose books have a GIFI export.
constexpr const char* kCorporation = "c09a7f3e-2d6b-4e8a-a1c5-9f8e7d6c5b03";

// Builds app state against the local service, with the hand-off root under a temporary folder,
// credentials kept in memory and an opener that only records. A test can then check folders on
// disk and what was opened.
class HandOffRoad : public ServiceTest {
 protected:
  // The device token is set last, after state, api and opener are in place, so any command run
  // afterwards sees a connected device.
  HandOffRoad() {
    Config config;
    config.server = service.server_url();
    // With taxcycle_dir set to root, the tests can assert that root was never created when a
    // hand-off fails.
    config.taxcycle_dir = root.string();
    state = make_state(dir.path() / "app", config, store);
    state->api = api;
    state->opener = opener;
    store->set_token(kDevice);
  }

  // Runs the command through the dispatcher as the app would. An unknown name fails the test and
  // returns a failed reply, so later assertions fail instead of crashing on an empty reply.
  CommandReply call(std::string_view name, const json& args) {
    auto reply = dispatcher.run_now(name, json_value_of(args), Caller{std::make_shared<RecordingAppHandle>()});
    EXPECT_TRUE(reply) << name;
    return reply ? std::move(*reply) : CommandReply(fail("no such command"));
  }

  // dir is declared before root because root's initializer uses it, and members are initialized in
  // declaration order.
  TempDir dir;
  fs::path root = dir.path() / "hand-off";
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<AppState> state;
  // The dispatcher starts without state, with lanes of one and two threads. Tests that dispatch
  // call set_state first.
  Dispatcher dispatcher{nullptr, {}, CommandLanes{std::make_shared<ThreadPool>(1), std::make_shared<ThreadPool>(2)}};
};

TEST_F(HandOffRoad, ASlipPackageIsWrittenOpenedAndAnswered) {
  dispatcher.set_state(state);
  // The colon in the client name becomes a hyphen in the folder name.
  auto reply = call("taxcycle_send", {{"clientId", kClient}, {"clientName", "Tremblay: Conseil"}, {"taxYear", 2024}});
  ASSERT_TRUE(reply.ok()) << text_of(reply);
  auto result = json::parse(text_of(reply));

  // What the service was asked and what it sent.
  auto requests = service.requests_to("POST", std::string("/api/v1/clients/") + kClient + "/binder/taxcycle");
  // Exactly one POST, carrying the tax year and the CSRF header.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body, R"({"tax_year":2024})");
  EXPECT_EQ(requests[0].header("x-kelvo-csrf"), "1");
  // The log is cleared, then the same package is fetched again so the written files can be
  // compared with what the service sends for this request.
  service.clear_log();
  auto package = api_request_json(*api, kDevice, "POST", std::string("/clients/") + kClient + "/binder/taxcycle",
                                  {}, json{{"tax_year", 2024}});
  ASSERT_TRUE(package);
  const json sent = package->to_json();

  const fs::path folder = result["folder"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), root / "Tremblay- Conseil");
  // rfind(prefix, 0) == 0 checks only the prefix, since the timestamp after it varies.
  EXPECT_EQ(folder.filename().string().rfind("TaxCycle 2024 - ", 0), 0U) << folder;
  EXPECT_EQ(opener->opened(), std::vector<fs::path>{folder});
  EXPECT_EQ(result["slips"], sent["slips"]);
  EXPECT_EQ(result["reviewed"], sent["reviewed"]);
  EXPECT_EQ(result["left_out"], sent["left_out"]);
  ASSERT_EQ(result["files"].size(), sent["files"].size());
  ASSERT_FALSE(sent["files"].empty());
  // Files are listed in package order, and each file on disk holds the strict base64 decode of its
  // content.
  for (std::size_t i = 0; i < sent["files"].size(); ++i) {
    const std::string name = sent["files"][i]["name"];
    EXPECT_EQ(result["files"][i], name);
    EXPECT_EQ(read_text(folder / name), base64_decode_strict(sent["files"][i]["content_base64"].get<std::string>()).value())
        << name;
  }
}

TEST_F(HandOffRoad, AGifiExportIsWrittenByteForByte) {
  dispatcher.set_state(state);
  // CRLF line ends and byte-order-mark bytes show the CSV is written as received, not re-encoded.
  const std::string csv = "GIFI,Amount\r\n1000,15234.10\r\n\xef\xbb\xbf\0raw";
  service.script({"GET", "/api/v1/clients/*", ls::Reply::text(200, csv, "text/csv"), 0, 1});
  // An empty client name gives the "Client" folder.
  auto reply = call("gifi_send", {{"clientId", kClient}, {"clientName", ""}, {"asOf", "2024-12-31"}});
  ASSERT_TRUE(reply.ok()) << text_of(reply);
  auto result = json::parse(text_of(reply));
  const fs::path folder = result["folder"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), root / "Client");
  EXPECT_EQ(folder.filename().string().rfind("GIFI 2024-12-31 - ", 0), 0U) << folder;
  EXPECT_EQ(result["files"], json::array({"GIFI-2024-12-31.csv"}));
  EXPECT_EQ(result["slips"], 0);
  EXPECT_EQ(result["reviewed"], false);
  EXPECT_EQ(result["left_out"], json::array());
  EXPECT_EQ(read_text(folder / "GIFI-2024-12-31.csv"), csv);
  EXPECT_EQ(opener->opened(), std::vector<fs::path>{folder});

  auto requests = service.requests_to("GET", std::string("/api/v1/clients/") + kClient + "/gifi/export");
  ASSERT_EQ(requests.size(), 1U);
  // The date travels as a query parameter, and this GET carries no CSRF header, unlike the POST.
  EXPECT_EQ(requests[0].query, "as_of=2024-12-31");
  EXPECT_EQ(requests[0].header("x-kelvo-csrf"), std::nullopt);

  // The demo practice's own export of a corporation is a CSV too.
  auto again = gifi_send(*state, kCorporation, "Northwind", "2024-12-31");
  ASSERT_TRUE(again.ok()) << text_of(again);
  auto own = read_text(fs::path(json::parse(text_of(again))["folder"].get<std::string>()) / "GIFI-2024-12-31.csv");
  EXPECT_EQ(own.rfind("GIFI", 0), 0U) << own;
}

// The demo practice's people keep no books: their GIFI export is written like
// any other, with no account in it, on any date.
TEST_F(HandOffRoad, TheDemoPracticeGivesAPersonAnExportWithoutAccounts) {
  // Three people times two dates. Each gets a CSV with only its header row.
  for (const char* person : {kClient, "7d41e9b2-8c3a-4f5e-b6d7-1a2b3c4d5e02", "5e2d8c71-4a9b-4f3e-8d2c-6b1a0f9e8d04"}) {
    for (const char* as_of : {"2024-12-31", "2024-06-30"}) {
      auto reply = gifi_send(*state, person, "Person", as_of);
      ASSERT_TRUE(reply.ok()) << person << " " << as_of << ": " << text_of(reply);
      const fs::path folder = json::parse(text_of(reply))["folder"].get<std::string>();
      EXPECT_EQ(read_text(folder / (std::string("GIFI-") + as_of + ".csv")), "GIFI,Description,Amount\r\n");
    }
  }
}

// Bad arguments are refused locally as invalid_request: a year outside 1990..2100, a braced
// identifier, and dates not in YYYY-MM-DD form.
TEST_F(HandOffRoad, BadArgumentsAndAMissingTokenSendNothing) {
  struct Case {
    std::function<CommandReply()> call;
    const char* code;
  };
  for (const auto& c : std::vector<Case>{
           {[&] { return taxcycle_send(*state, kClient, "A", 1989); }, "invalid_request"},
           {[&] { return taxcycle_send(*state, kClient, "A", 2101); }, "invalid_request"},
           {[&] { return taxcycle_send(*state, "{3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0}", "A", 2024); }, "invalid_request"},
           {[&] { return gifi_send(*state, "{3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0}", "A", "bad"); }, "invalid_request"},
           {[&] { return gifi_send(*state, kClient, "A", "2024-1-31"); }, "invalid_request"},
           {[&] { return gifi_send(*state, kClient, "A", "2024/12/31"); }, "invalid_request"},
           {[&] { return gifi_send(*state, kClient, "A", "20241231"); }, "invalid_request"},
           {[&] { return gifi_send(*state, kClient, "A", ""); }, "invalid_request"},
       }) {
    EXPECT_EQ(text_of(c.call()), c.code);
  }
  // Without a token, both commands answer not_connected.
  store->set_token(std::nullopt);
  EXPECT_EQ(text_of(taxcycle_send(*state, kClient, "A", 2024)), "not_connected");
  EXPECT_EQ(text_of(gifi_send(*state, kClient, "A", "0000-00-00")), "not_connected");
  // No request reached the service and no folder was made, so every refusal happened before any
  // network or disk work.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(root));
}

// Every scripted failure must leave root absent, so the whole package is checked before any file
// is written. A bad second file proves this. Bad base64 or schema gives unexpected, a refused name
// gives invalid_request, non-JSON gives network, a coded error passes its code through, and an
// uncoded one gives http_error.
TEST_F(HandOffRoad, ABadPackageLeavesNoFolder) {
  struct Case {
    const char* label;
    ls::Reply reply;
    const char* code;
  };
  // Wraps a files array into an otherwise valid package record.
  const auto package = [](const std::string& files) {
    return ls::Reply::json(200, R"({"slips":1,"reviewed":false,"left_out":[],"files":)" + files + "}");
  };
  for (const auto& c : std::vector<Case>{
           {"line_break", package(R"([{"name":"a.csv","content_base64":"YWJj\nZGVm"}])"), "unexpected"},
           {"no_padding", package(R"([{"name":"a.csv","content_base64":"YQ"}])"), "unexpected"},
           {"second_file_bad", package(R"([{"name":"a.csv","content_base64":"YQ=="},{"name":"b.csv","content_base64":"*"}])"), "unexpected"},
           {"dot_dot_name", package(R"([{"name":"../x.csv","content_base64":"YQ=="}])"), "invalid_request"},
           {"hidden_name", package(R"([{"name":".hidden","content_base64":"YQ=="}])"), "invalid_request"},
           {"left_out_null", ls::Reply::json(200, R"({"slips":1,"reviewed":false,"left_out":null,"files":[]})"), "unexpected"},
           {"slips_fraction", ls::Reply::json(200, R"({"slips":2.0,"reviewed":false,"left_out":[],"files":[]})"), "unexpected"},
           {"not_json", ls::Reply::text(200, "<html/>"), "network"},
           {"year_refused", ls::Reply::error(400, "taxcycle_year_unsupported"), "taxcycle_year_unsupported"},
           {"no_code", ls::Reply::text(502, "bad gateway"), "http_error"},
       }) {
    // Scripts are cleared each round so one reply cannot answer the next case.
    service.clear_scripts();
    service.script({"POST", "/api/v1/clients/*", c.reply});
    EXPECT_EQ(text_of(taxcycle_send(*state, kClient, "Acme", 2024)), c.code) << c.label;
    EXPECT_FALSE(fs::exists(root)) << c.label;
  }
  service.clear_scripts();
  // A 422 with a code passes that code through, and nothing is opened.
  service.script({"GET", "/api/v1/clients/*", ls::Reply::error(422, "gifi_unmapped_accounts")});
  EXPECT_EQ(text_of(gifi_send(*state, kClient, "Acme", "2024-12-31")), "gifi_unmapped_accounts");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(opener->opened().empty());
}

// An unknown key is ignored, and an uppercase identifier and year 2100 are accepted. An empty
// folder is still made and opened once.
TEST_F(HandOffRoad, AnEmptyPackageStillMakesAndOpensItsFolder) {
  service.script({"POST", "/api/v1/clients/*",
                  ls::Reply::json(200, R"({"slips":0,"reviewed":false,"left_out":[],"files":[],"extra":true})")});
  auto reply = taxcycle_send(*state, "3F8C2A10-5B7E-4C1D-9A2F-0E6B7D4C1A01", "Acme", 2100);
  ASSERT_TRUE(reply.ok()) << text_of(reply);
  auto result = json::parse(text_of(reply));
  EXPECT_EQ(result["files"], json::array());
  EXPECT_TRUE(fs::is_empty(result["folder"].get<std::string>()));
  EXPECT_EQ(opener->opened().size(), 1U);
}

// A file where root should be is met only at writing time. The export was already downloaded once,
// and nothing is opened.
TEST_F(HandOffRoad, AnUnwritableRootIsReportedAfterTheDownload) {
  dir.write("hand-off", "a file in the way");
  EXPECT_EQ(text_of(gifi_send(*state, kCorporation, "Acme", "2024-12-31")), "folder_not_writable");
  EXPECT_EQ(service.requests_to("GET", std::string("/api/v1/clients/") + kCorporation + "/gifi/export").size(), 1U);
  EXPECT_TRUE(opener->opened().empty());
}

}  // namespace
}  // namespace pellcove::test
