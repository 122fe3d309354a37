// The authenticated request helpers on the wire, and how every kind of
// failure becomes a code.
#include <gtest/gtest.h>

#include <climits>

#include "service_fixture.hpp"

namespace pellcove::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDocPath = "/binder/documents/00000000-0000-4000-8000-000000000001";
constexpr const char* kWireDocPath = "/api/v1/binder/documents/00000000-0000-4000-8000-000000000001";

class Helpers : public ServiceTest {};

TEST_F(Helpers, GetBytesSendsOnlyTheBearerAndAnswersTheBytesExactly) {
  // The explicit length of 18 keeps the embedded zero bytes, which the C-string constructor would
  // stop at, so the check shows the body comes back whole rather than cut at the first zero.
  const std::string image("\x89PNG\r\n\x1a\n\0\0\xff binary", 18);
  service.script({"GET", "/api/v1/documents/*", ls::Reply::text(200, image, "image/jpeg")});
  // The query pair needs form encoding: the space becomes +, the & and = are escaped, and each of
  // the two UTF-8 bytes of é becomes its own percent escape.
  auto bytes = api_get_bytes(*api, kDevice, "/documents/d/pages/1", {{"a b", "c&d=é"}});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(bytes.value(), image);

  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/documents/d/pages/1");
  EXPECT_EQ(requests[0].query, "a+b=c%26d%3D%C3%A9");
  // A GET carries neither the csrf header nor any header describing a body; the only credential
  // added is the Authorization bearer.
  EXPECT_EQ(requests[0].header("x-kelvo-csrf"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Length"), std::nullopt);
  auto access = access_token(*api, kDevice);  // the cached token the request used
  ASSERT_TRUE(access.ok());
  // The bearer is the access token from the session exchange, not the device token.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + access.value());
}

TEST_F(Helpers, RequestJsonWithoutBodySendsNoBodyAndNoContentType) {
  // Even a DELETE through the JSON helper carries the csrf header set to 1; std::nullopt as the
  // body means no body and no Content-Type, and an empty query list adds no ? to the path.
  auto detail = api_request_json(*api, kDevice, "DELETE", std::string(kDocPath) + "/review", {}, std::nullopt);
  ASSERT_TRUE(detail.ok()) << detail.error().text();
  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("x-kelvo-csrf"), "1");
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

TEST_F(Helpers, RequestJsonBodyIsCompactJson) {
  struct Case {
    std::optional<nlohmann::json> body;
    const char* wire;
  };
  // A JSON null still counts as a body: it goes out as the four characters null with a JSON
  // content type, unlike std::nullopt. The object case shows compact serialization, with no spaces
  // added and string values keeping their own.
  for (const auto& c : {Case{nlohmann::json(nullptr), "null"},
                        Case{nlohmann::json{{"value", " 12.50 "}}, R"({"value":" 12.50 "})"}}) {
    // Clearing the log on each pass keeps the one-request check to this case's PUT.
    service.clear_log();
    auto reply = api_request_json(*api, kDevice, "PUT", std::string(kDocPath) + "/fields/box_016", {}, c.body);
    auto requests = service_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.wire);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // No Expect header is sent, so the body goes out at once rather than after a 100-continue
    // answer.
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  }
}

// A top-level array with mixed member types and a null passes through as it came; the helper does
// not require an object.
TEST_F(Helpers, RequestJsonAnswersAnyJsonValueUnchanged) {
  service.script({"GET", kWireDocPath, ls::Reply::json(200, R"([1,"two",{"k":null}])")});
  auto value = api_request_json(*api, kDevice, "GET", kDocPath, {}, std::nullopt);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value().to_json(), nlohmann::json::parse(R"([1,"two",{"k":null}])"));
}

// An unknown device token fails the session exchange with the service's invalid_token code, and
// the document request is then never sent; service_requests leaves out the failed exchange itself.
TEST_F(Helpers, NoRequestWhenTheSessionFails) {
  auto value = api_request_json(*api, "unknown-device", "GET", kDocPath, {}, std::nullopt);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(error_code(value.error()), "invalid_token");
  EXPECT_TRUE(service_requests().empty());
}

TEST(QueryEncoding, FollowsTheFormRules) {
  // No pairs give the empty string, not a lone ?; otherwise the result starts with ? and the pairs
  // keep their order, joined by &.
  EXPECT_EQ(encode_query({}), "");
  EXPECT_EQ(encode_query({{"limit", "200"}, {"offset", "0"}}), "?limit=200&offset=0");
  EXPECT_EQ(encode_query({{"q", "a b&c"}}), "?q=a+b%26c");
  // Letters, digits and * - . _ stay as they are, while ~ and / are escaped, following form
  // encoding rather than the looser path rules.
  EXPECT_EQ(encode_query({{"x", "*-._~/"}}), "?x=*-._%7E%2F");
  // The most negative 32-bit value converts with its sign and without overflow.
  EXPECT_EQ(int_to_string(INT32_MIN), "-2147483648");
  EXPECT_EQ(int_to_string(2024), "2024");
}

// ---- error mapping, through both helpers ----

struct ErrorCase {
  // name becomes the test's suffix through the generator given to INSTANTIATE_TEST_SUITE_P, so it
  // may hold only letters, digits and underscores.
  const char* name;
  ls::Reply reply;
  const char* json_code;   // api_request_json
  const char* bytes_code;  // api_get_bytes; nullptr: success
};

class ErrorMapping : public ServiceTest, public ::testing::WithParamInterface<ErrorCase> {};

// Both helpers meet the same scripted reply. The JSON helper must parse a body, so an empty or
// non-JSON 2xx fails there as network, while the bytes helper accepts any 2xx body.
TEST_P(ErrorMapping, GivesTheCode) {
  service.script({"GET", kWireDocPath, GetParam().reply});
  auto json = api_request_json(*api, kDevice, "GET", kDocPath, {}, std::nullopt);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(error_code(json.error()), GetParam().json_code);

  auto bytes = api_get_bytes(*api, kDevice, kDocPath, {});
  if (GetParam().bytes_code) {
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(error_code(bytes.error()), GetParam().bytes_code);
  } else {
    EXPECT_TRUE(bytes.ok());
  }
}

// A code is taken only from an error object holding a string code, and extra members are ignored.
// An empty string passes through as an empty code. Any other non-2xx reply, a redirect included,
// becomes http_error, and a dropped connection is network for both helpers.
INSTANTIATE_TEST_SUITE_P(
    Replies, ErrorMapping,
    ::testing::Values(
        ErrorCase{"coded", ls::Reply::error(403, "forbidden"), "forbidden", "forbidden"},
        ErrorCase{"extra_members",
                  ls::Reply::json(404, R"({"message":"x","error":{"code":"not_found","detail":[1]}})"),
                  "not_found", "not_found"},
        ErrorCase{"html_500", ls::Reply::text(500, "<html><body>Oops</body></html>", "text/html"),
                  "http_error", "http_error"},
        ErrorCase{"empty_500", ls::Reply::text(500, ""), "http_error", "http_error"},
        ErrorCase{"error_is_string", ls::Reply::json(500, R"({"error":"boom"})"), "http_error", "http_error"},
        ErrorCase{"code_is_number", ls::Reply::json(400, R"({"error":{"code":17}})"), "http_error",
                  "http_error"},
        ErrorCase{"code_is_empty", ls::Reply::json(400, R"({"error":{"code":""}})"), "", ""},
        ErrorCase{"redirect", ls::Reply::text(302, ""), "http_error", "http_error"},
        ErrorCase{"empty_2xx", ls::Reply::text(200, ""), "network", nullptr},
        ErrorCase{"empty_204", ls::Reply::text(204, ""), "network", nullptr},
        ErrorCase{"garbage_2xx", ls::Reply::text(200, "garbage"), "network", nullptr},
        ErrorCase{"dropped", ls::Reply::dropped(), "network", "network"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The client's 2-second limit is far below the 60-second delay, so the request ends on its own
// time-out and reports network.
TEST_F(Helpers, TimeOutGivesNetwork) {
  // Patient enough for the session exchange on a loaded machine; the reply
  // below comes far later, and the service lets it go when it stops.
  auto impatient = client_with_timeout(2s);
  // Getting the token first caches it, so the slow reply meets only the document request and the
  // time-out is not spent in the exchange.
  ASSERT_TRUE(access_token(*impatient, kDevice).ok());
  service.script({"GET", kWireDocPath, ls::Reply::slow(60s, ls::Reply::json(200, "{}"))});
  auto value = api_request_json(*impatient, kDevice, "GET", kDocPath, {}, std::nullopt);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(error_code(value.error()), "network");
}

TEST_F(Helpers, AReplyLongerThanTheLimitIsANetworkFailure) {
  const struct {
    const char* label;
    std::size_t limit;
    std::size_t length;
    bool ok;
  } cases[] = {
      {"at the limit", 4096, 4096, true},
      {"one byte over", 4096, 4097, false},
      {"over the program's own limit", kMaxReplyBytes, kMaxReplyBytes + 1, false},
  };
  // The default cap is the program's own limit, so the last case checks the limit a transport
  // built with default options uses.
  ASSERT_EQ(CurlOptions{}.max_reply_bytes, kMaxReplyBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new client with its own cap, which also makes its own session exchange,
    // whose short reply stays under 4096 bytes.
    ApiClient capped(service.server_url(), make_curl_transport({.max_reply_bytes = c.limit}), clock);
    // The session's own reply is small; only the page image is long.
    service.script({"GET", "/api/v1/documents/*",
                    ls::Reply::text(200, std::string(c.length, 'x'), "image/jpeg")});
    auto bytes = api_get_bytes(capped, kDevice, "/documents/d/pages/1", {});
    EXPECT_EQ(bytes.ok(), c.ok);
    if (!bytes.ok()) {
      EXPECT_EQ(error_code(bytes.error()), "network");
    }
    // The JSON body is exactly c.length bytes: for 4096, one bracket, 4094 spaces and one bracket.
    // That is still valid JSON, so only the length decides the outcome.
    service.script({"GET", kWireDocPath, ls::Reply::json(200, "[" + std::string(c.length - 2, ' ') + "]")});
    auto value = api_request_json(capped, kDevice, "GET", kDocPath, {}, std::nullopt);
    EXPECT_EQ(value.ok(), c.ok);
    if (!value.ok()) {
      EXPECT_EQ(error_code(value.error()), "network");
    }
    // Scripts are cleared so that none from this case answers the next one.
    service.clear_scripts();
  }
}

TEST_F(Helpers, ReplyLongerThanTheRequestAcceptsIsAnError) {
  service.script({"GET", "/big", ls::Reply::text(200, std::string(4096, 'x'))});
  auto transport = make_curl_transport();
  // At the transport itself, max_body_bytes is an inclusive cap: a 4096-byte body fails with 4095
  // and passes with 4096.
  for (std::size_t limit : {std::size_t{4095}, std::size_t{4096}}) {
    HttpRequest request;
    request.method = "GET";
    request.url = service.server_url() + "/big";
    request.max_body_bytes = limit;
    auto result = transport->send(request);
    EXPECT_EQ(result.ok(), limit == 4096) << limit;
  }
}

TEST_F(Helpers, JsonTooLongToReadIsANetworkFailureUnread) {
  // One bracket, kMaxJsonReplyBytes - 1 spaces and one bracket make kMaxJsonReplyBytes + 1 bytes,
  // one over the JSON limit, so the reply is refused although it is valid JSON.
  const std::string too_long = "[" + std::string(kMaxJsonReplyBytes - 1, ' ') + "]";
  service.script({"GET", kWireDocPath, ls::Reply::json(200, too_long)});
  auto value = api_request_json(*api, kDevice, "GET", kDocPath, {}, std::nullopt);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(error_code(value.error()), "network");
  // A refusal that long says only its status.
  service.clear_scripts();
  // The error object comes first, but the padding pushes the body past the JSON limit. Its code is
  // therefore not read, and only the 409 status shows, as http_error rather than conflict.
  service.script({"GET", kWireDocPath,
                  ls::Reply::json(409, R"({"error":{"code":"conflict"}})" + std::string(kMaxJsonReplyBytes, ' '))});
  value = api_request_json(*api, kDevice, "GET", kDocPath, {}, std::nullopt);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(error_code(value.error()), "http_error");
}

TEST_F(Helpers, RefusedConnectionGivesNetwork) {
  // The service is destroyed at the end of the inner block, so nothing listens at its address and
  // the connection is refused. The failure shows in the session exchange, the first request a
  // client makes.
  std::string closed_server;
  {
    ls::LocalService gone;
    closed_server = gone.server_url();
  }
  ApiClient nowhere(closed_server, make_curl_transport(), clock);
  auto token = access_token(nowhere, kDevice);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(error_code(token.error()), "network");
}

TEST(ServiceAddress, OnlyHttpsOrPlainHttpToThisMachine) {
  EXPECT_TRUE(is_permitted_url("https://ca.api.pellcove.com/api/v1/clients"));
  EXPECT_TRUE(is_permitted_url("http://127.0.0.1:8080/api/v1"));
  EXPECT_TRUE(is_permitted_url("http://127.3.2.1/api/v1"));
  EXPECT_TRUE(is_permitted_url("http://[::1]:9/x"));
  EXPECT_TRUE(is_permitted_url("http://localhost:9/x"));
  EXPECT_FALSE(is_permitted_url("http://ca.api.pellcove.com/api/v1"));
  EXPECT_FALSE(is_permitted_url("http://127.0.0.1.example.com/x"));
  EXPECT_FALSE(is_permitted_url("http://10.0.0.1/x"));
  EXPECT_FALSE(is_permitted_url("ftp://127.0.0.1/x"));
  EXPECT_FALSE(is_permitted_url("not an address/api/v1"));
}

TEST(ServiceAddress, BaseAddressDropsTrailingSlashes) {
  // Both trailing slashes are removed before /api/v1 is appended, so no empty segment ends up in
  // the base address.
  ApiClient client("https://ca.api.pellcove.com//", make_curl_transport(), std::make_shared<ManualClock>());
  EXPECT_EQ(client.base_url(), "https://ca.api.pellcove.com/api/v1");
}

}  // namespace
}  // namespace pellcove::test
