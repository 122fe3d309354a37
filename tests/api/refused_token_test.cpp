// A refused access token is not a refused device: a request whose cached
// access token the service refuses is made once more after a new exchange,
// and only a refusal of the device token, or of the new access token, is
// the caller's "invalid_token".
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "core/sha256.hpp"
#include "service_fixture.hpp"

namespace pellcove::test {
namespace {

constexpr const char* kClient = "c-1";
constexpr const char* kDeviceToken = "device-token-1";  // the fixture's paired device
const std::string kDocument = "%PDF-1.7 " + std::string(200'000, 'x') + " %%EOF";

struct Request {
  const char* name;
  std::function<std::string(ApiClient&, const std::filesystem::path& document)> make;  // "ok" or the code
};

std::string code_of(const ApiFailure& failure) { return error_code(failure); }

const Request kRequests[] = {
    {"get bytes",
     [](ApiClient& api, const std::filesystem::path&) {
       auto bytes = api_get_bytes(api, kDeviceToken, "/clients", {});
       return bytes ? std::string("ok") : code_of(bytes.error());
     }},
    {"request json",
     [](ApiClient& api, const std::filesystem::path&) {
       auto json = api_request_json(api, kDeviceToken, "GET", "/clients", {}, std::nullopt);
       return json ? std::string("ok") : code_of(json.error());
     }},
    {"upload",
     [](ApiClient& api, const std::filesystem::path& document) {
       auto sent = upload_document(api, kDeviceToken, kClient, document, "scan.pdf", sha256_hex(kDocument));
       return sent ? std::string("ok") : sent.error().text;
     }},
};

struct Refusal {
  const char* name;
  std::function<void(ls::LocalService&)> at_the_service;  // after the token was cached
  bool from_the_cache;                                     // a token was cached before the request
  std::string answer;
  std::size_t exchanges;  // in all, the first one's included
  std::size_t requests;   // of the request itself
};

const Refusal kRefusals[] = {
    // It forgot its tokens, or their lifetime ran out while the workstation slept.
    {"the access token expired", [](ls::LocalService& s) { s.expire_access_tokens(); }, true, "ok", 2, 2},
    {"the device revoked", [](ls::LocalService& s) { s.revoke_all_tokens(); }, true, "invalid_token", 2, 1},
    {"the new access token refused too",
     [](ls::LocalService& s) { s.script({"*", "/api/v1/clients*", ls::Reply::error(401, "invalid_token"), 0, 2}); },
     true, "invalid_token", 2, 2},
    {"a token fresh from its exchange refused",
     [](ls::LocalService& s) { s.script({"*", "/api/v1/clients*", ls::Reply::error(401, "invalid_token"), 0, 1}); },
     false, "invalid_token", 1, 1},
    {"another refusal", [](ls::LocalService& s) { s.script({"*", "/api/v1/clients*", ls::Reply::error(403, "forbidden"), 0, 1}); },
     true, "forbidden", 1, 1},
};

class RefusedToken : public ServiceTest, public ::testing::WithParamInterface<std::tuple<Request, Refusal>> {
 protected:
  std::size_t exchanges() const { return service.requests_to("POST", "/api/v1/devices/session").size(); }
  TempDir dir;
};

TEST_P(RefusedToken, IsRenewedOnceWhenItCameFromTheCache) {
  const auto& [request, refusal] = GetParam();
  const auto document = dir.write("scan.pdf", kDocument);
  if (refusal.from_the_cache) {
    ASSERT_TRUE(access_token(*api, kDevice).ok());
  }
  refusal.at_the_service(service);

  EXPECT_EQ(request.make(*api, document), refusal.answer);
  EXPECT_EQ(exchanges(), refusal.exchanges);
  EXPECT_EQ(service_requests().size(), refusal.requests);
  if (std::string(request.name) == "upload" && refusal.answer == "ok") {
    ASSERT_EQ(service.uploads().size(), 1u);
    EXPECT_EQ(service.uploads()[0].content, kDocument) << "the whole file, sent again";
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedToken,
                         ::testing::Combine(::testing::ValuesIn(kRequests), ::testing::ValuesIn(kRefusals)),
                         [](const auto& param_info) {
                           std::string name = std::string(std::get<0>(param_info.param).name) + "_when_" +
                                              std::get<1>(param_info.param).name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The real transport, with a look at the files between two requests.
class AfterEachRequest final : public HttpTransport {
 public:
  AfterEachRequest(std::shared_ptr<HttpTransport> inner, std::function<void(const HttpRequest&)> after)
      : inner_(std::move(inner)), after_(std::move(after)) {}
  HttpResult send(const HttpRequest& request) override {
    auto result = inner_->send(request);
    after_(request);
    return result;
  }

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::function<void(const HttpRequest&)> after_;
};

// A document rewritten between the two tries is not sent the second time:
// what goes out must still be what was fingerprinted.
TEST_F(ServiceTest, AnUploadMadeAgainStillSendsOnlyWhatWasDigested) {
  TempDir dir;
  const auto document = dir.write("scan.pdf", kDocument);
  std::string changed = kDocument;
  changed[100] = 'y';  // the same size
  bool rewritten = false;
  ApiClient client(service.server_url(),
                   std::make_shared<AfterEachRequest>(make_curl_transport(),
                                                      [&](const HttpRequest& request) {
                                                        if (rewritten || request.url.find("/clients/") == std::string::npos) return;
                                                        rewritten = true;
                                                        std::ofstream(document, std::ios::binary | std::ios::in) << changed;
                                                      }),
                   clock);
  ASSERT_TRUE(access_token(client, kDevice).ok());
  service.expire_access_tokens();
  auto file = open_regular_file(document);
  ASSERT_TRUE(file);

  auto sent = upload_document(client, kDevice, kClient, std::move(*file), "scan.pdf", sha256_hex(kDocument));
  ASSERT_TRUE(rewritten);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, kContentChanged);
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_EQ(service.requests_to("POST", "/api/v1/devices/session").size(), 2u)
      << "made again after a new exchange, and cut off before its end";
}

}  // namespace
}  // namespace pellcove::test
