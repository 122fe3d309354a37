// The six Binder commands against the local service.
#include <gtest/gtest.h>

#include <functional>

#include "api/service_fixture.hpp"
#include "core/base64.hpp"
#include "binder/commands.hpp"

namespace pellcove::test {
namespace {

using nlohmann::json;

// Ids in the lowercase hyphenated hex form that the argument rules accept; the rule cases below
// vary this shape (upper case, moved hyphen, a non-hex letter, braces, one digit short) to find
// what is refused.
constexpr const char* kDoc = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kClient = "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01";

// Builds an AppState that points at the local service and has a device token in a memory store, so
// each command reaches the service unless a test clears the token or breaks an argument rule.
class BinderCommands : public ServiceTest {
 protected:
  BinderCommands() {
    Config config;
    config.server = service.server_url();
    // The state gets the same store object the test keeps, so later set_token and fail_reads calls
    // change what the commands read.
    state = make_state(dir.path(), config, store);
    // Sharing the fixture's api lets clear_session(*api) in a test act on the session the commands
    // use.
    state->api = api;
    store->set_token(kDevice);
  }

  // Parses the text of a successful reply as JSON. On failure it records a test failure with the
  // reply text and returns a null json, so later checks fail instead of the parse throwing.
  json json_of(const CommandReply& reply) {
    EXPECT_TRUE(reply.ok()) << text_of(reply);
    return reply.ok() ? json::parse(text_of(reply)) : json();
  }

  // The first document of the client's tree that the service lets us change.
  std::string editable_document() {
    auto tree = json_of(binder_tree(*state, kClient, std::nullopt));
    for (const auto& section : tree["sections"]) {
      for (const auto& doc : section["documents"]) {
        auto detail = json_of(binder_document(*state, doc["id"]));
        // Skips read-only documents and those with one grid entry or fewer; the round trip below
        // expects the stamp to be refused until it has verified every grid entry.
        if (detail["editable"] == true && detail["grid"].size() > 1) return doc["id"];
      }
    }
    // Returns an empty id after recording the failure, and the caller's ASSERT_FALSE(doc.empty())
    // stops the test there.
    ADD_FAILURE() << "no editable document in the demo practice";
    return {};
  }

  TempDir dir;
  // Held by shared pointer so the fixture and the state hold the same store.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AppState> state;
};

// One call and whether its arguments pass the rules: with no token, valid calls stop at
// not_connected and invalid ones at invalid_request.
struct RuleCase {
  const char* label;
  std::function<CommandReply(AppState&)> call;
  bool valid;
};

TEST_F(BinderCommands, ArgumentRulesComeFirstThenTheDeviceToken) {
  const std::string doc = kDoc;
  // An 80-character key starting with a letter; correct_key_81 adds one more character, so 80 is
  // the longest key accepted.
  const std::string key80 = "a" + std::string(79, '.');
  std::string euros;
  // 200 euro signs are 200 characters but 600 bytes in UTF-8. The value is refused even though 500
  // nines pass, so the value limit counts bytes, not characters.
  for (int i = 0; i < 200; ++i) euros += "\u20ac";
  const std::vector<RuleCase> cases = {
      {"tree", [](AppState& s) { return binder_tree(s, kClient, 2024); }, true},
      {"tree_upper_case", [](AppState& s) { return binder_tree(s, "3F8C2A10-5B7E-4C1D-9A2F-0E6B7D4C1A01", std::nullopt); }, true},
      {"tree_hyphen_moved", [](AppState& s) { return binder_tree(s, "3f8c2a1-05b7e-4c1d-9a2f-0e6b7d4c1a01", 2024); }, false},
      {"tree_letter_g", [](AppState& s) { return binder_tree(s, "3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0g", 2024); }, false},
      {"tree_braces", [](AppState& s) { return binder_tree(s, "{3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a0}", 2024); }, false},
      {"document", [&](AppState& s) { return binder_document(s, doc); }, true},
      {"document_short", [](AppState& s) { return binder_document(s, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"); }, false},
      {"page_1", [&](AppState& s) { return binder_page(s, doc, 1); }, true},
      {"page_500", [&](AppState& s) { return binder_page(s, doc, 500); }, true},
      {"page_0", [&](AppState& s) { return binder_page(s, doc, 0); }, false},
      {"page_501", [&](AppState& s) { return binder_page(s, doc, 501); }, false},
      {"review", [&](AppState& s) { return binder_review(s, doc, true); }, true},
      {"review_bad_id", [](AppState& s) { return binder_review(s, "not-an-id", false); }, false},
      {"correct_key_80", [&](AppState& s) { return binder_correct(s, doc, key80, "1"); }, true},
      {"correct_key_81", [&](AppState& s) { return binder_correct(s, doc, key80 + "a", "1"); }, false},
      {"correct_key_dot_underscore", [&](AppState& s) { return binder_correct(s, doc, "box_016.a", "1"); }, true},
      {"correct_key_upper", [&](AppState& s) { return binder_correct(s, doc, "Box_016", "1"); }, false},
      {"correct_key_hyphen", [&](AppState& s) { return binder_correct(s, doc, "box-016", "1"); }, false},
      {"correct_key_blank", [&](AppState& s) { return binder_correct(s, doc, "box 016", "1"); }, false},
      {"correct_key_leading_dot", [&](AppState& s) { return binder_correct(s, doc, ".box", "1"); }, false},
      {"correct_key_empty", [&](AppState& s) { return binder_correct(s, doc, "", "1"); }, false},
      {"correct_value_500", [&](AppState& s) { return binder_correct(s, doc, "box", std::string(500, '9')); }, true},
      {"correct_value_501", [&](AppState& s) { return binder_correct(s, doc, "box", std::string(501, '9')); }, false},
      {"correct_value_600_bytes", [&](AppState& s) { return binder_correct(s, doc, "box", euros); }, false},
      {"correct_value_empty", [&](AppState& s) { return binder_correct(s, doc, "box", ""); }, true},
      {"verify", [&](AppState& s) { return binder_verify(s, doc, "box_016", false); }, true},
      {"verify_bad_key", [&](AppState& s) { return binder_verify(s, doc, "Box", true); }, false},
  };
  // With no token stored, invalid calls still report invalid_request, not not_connected, so the
  // arguments are checked before the token.
  store->set_token(std::nullopt);
  for (const auto& c : cases) {
    auto reply = c.call(*state);
    EXPECT_FALSE(reply.ok()) << c.label;
    EXPECT_EQ(text_of(reply), c.valid ? "not_connected" : "invalid_request") << c.label;
  }
  // Invalid input never reads the token: a broken store changes nothing.
  store->fail_reads = true;
  for (const auto& c : cases) {
    if (!c.valid) {
      EXPECT_EQ(text_of(c.call(*state)), "invalid_request") << c.label;
    }
  }
  // No case reached the service: neither refused arguments nor a missing token sends a request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(BinderCommands, EachCommandMakesExactlyItsOneRequest) {
  // The method "*" matches any method, so GET, PUT and DELETE all get this reply and only the
  // built request differs between cases.
  service.script({"*", "/api/v1/clients/*", ls::Reply::json(200, R"({"ok":1})")});
  service.script({"*", "/api/v1/binder/*", ls::Reply::json(200, R"({"ok":1})")});
  struct Case {
    std::function<CommandReply(AppState&)> call;
    const char* method;
    std::string path;
    const char* query;
    const char* body;
  };
  const std::string doc = kDoc;
  // The -7 case shows tax_year is sent as written, with no range check. binder_correct sends the
  // value untrimmed, spaces included, and an empty value still goes out as a JSON body.
  for (const auto& c : std::vector<Case>{
           {[](AppState& s) { return binder_tree(s, kClient, std::nullopt); }, "GET",
            std::string("/api/v1/clients/") + kClient + "/binder", "", ""},
           {[](AppState& s) { return binder_tree(s, kClient, 2024); }, "GET",
            std::string("/api/v1/clients/") + kClient + "/binder", "tax_year=2024", ""},
           {[](AppState& s) { return binder_tree(s, kClient, -7); }, "GET",
            std::string("/api/v1/clients/") + kClient + "/binder", "tax_year=-7", ""},
           {[&](AppState& s) { return binder_document(s, doc); }, "GET", "/api/v1/binder/documents/" + doc, "", ""},
           {[&](AppState& s) { return binder_review(s, doc, true); }, "PUT",
            "/api/v1/binder/documents/" + doc + "/review", "", ""},
           {[&](AppState& s) { return binder_review(s, doc, false); }, "DELETE",
            "/api/v1/binder/documents/" + doc + "/review", "", ""},
           {[&](AppState& s) { return binder_correct(s, doc, "box_016", " 12.50 "); }, "PUT",
            "/api/v1/binder/documents/" + doc + "/fields/box_016", "", R"({"value":" 12.50 "})"},
           {[&](AppState& s) { return binder_correct(s, doc, "box_016", ""); }, "PUT",
            "/api/v1/binder/documents/" + doc + "/fields/box_016", "", R"({"value":""})"},
           {[&](AppState& s) { return binder_verify(s, doc, "box_016", true); }, "PUT",
            "/api/v1/binder/documents/" + doc + "/fields/box_016/verify", "", ""},
           {[&](AppState& s) { return binder_verify(s, doc, "box_016", false); }, "DELETE",
            "/api/v1/binder/documents/" + doc + "/fields/box_016/verify", "", ""},
       }) {
    // Clears the log so each case sees only its own request.
    service.clear_log();
    EXPECT_EQ(json_of(c.call(*state)), json::parse(R"({"ok":1})")) << c.path;
    auto requests = service_requests();
    ASSERT_EQ(requests.size(), 1U) << c.path;
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].query, c.query);
    EXPECT_EQ(requests[0].body, c.body);
    // Every Binder JSON command sends x-kelvo-csrf: 1; the page image request in the next test
    // does not.
    EXPECT_EQ(requests[0].header("x-kelvo-csrf"), "1");
    // Content-Type is present exactly when a body is sent, which here means only the two
    // binder_correct cases.
    EXPECT_EQ(requests[0].header("Content-Type").has_value(), *c.body != '\0') << c.path;
  }
}

TEST_F(BinderCommands, RepliesPassThroughUnchanged) {
  // The body has a member the program has no field for and mixed nested values. The reply must
  // come back equal as JSON, so the command neither filters nor reshapes it.
  const char* body = R"({"tax_years":[2024,2023],"tax_year":2024,"sections":[],"future_key":{"deep":[1,2.5,null,"é"]}})";
  service.script({"GET", "/api/v1/clients/*", ls::Reply::json(200, body)});
  EXPECT_EQ(json_of(binder_tree(*state, kClient, std::nullopt)), json::parse(body));
}

TEST_F(BinderCommands, APageIsAPngDataUrl) {
  // Eleven bytes with NUL and 0xff in them, built with an explicit length so the embedded zeros
  // are kept.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\xff", 11);
  // The service labels these bytes image/jpeg, yet the data URL below says image/png: the media
  // type in the URL does not come from the reply.
  service.script({"GET", "/api/v1/documents/*", ls::Reply::text(200, png, "image/jpeg"), 0, 1});
  service.script({"GET", "/api/v1/documents/*", ls::Reply::text(200, "", "image/png"), 0, 1});
  EXPECT_EQ(json_of(binder_page(*state, kDoc, 3)), "data:image/png;base64," + base64_encode(png));
  // The second call gets an empty image body and yields the bare prefix rather than an error.
  EXPECT_EQ(json_of(binder_page(*state, kDoc, 3)), "data:image/png;base64,");
  auto requests = service_requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, std::string("/api/v1/documents/") + kDoc + "/pages/3");
  // The page request carries Authorization but no csrf header.
  EXPECT_EQ(requests[0].header("x-kelvo-csrf"), std::nullopt);
  EXPECT_TRUE(requests[0].header("Authorization").has_value());
}

TEST_F(BinderCommands, FailuresBecomeCodes) {
  struct Case {
    ls::Reply reply;
    const char* code;
  };
  // A 200 with non-JSON text, a 204 with no body and a dropped connection all become network;
  // error replies pass their code through; an HTML 500 becomes http_error.
  for (const auto& c : {
           Case{ls::Reply::text(200, "not json"), "network"},
           Case{ls::Reply::text(204, ""), "network"},
           Case{ls::Reply::error(404, "not_found"), "not_found"},
           Case{ls::Reply::error(409, "binder_not_verified"), "binder_not_verified"},
           Case{ls::Reply::text(500, "<html>oops</html>", "text/html"), "http_error"},
           Case{ls::Reply::dropped(), "network"},
       }) {
    // Clears the previous case's script so only this case's reply can match.
    service.clear_scripts();
    service.script({"*", "/api/v1/binder/*", c.reply});
    EXPECT_EQ(text_of(binder_review(*state, kDoc, false)), c.code);
  }
  service.clear_scripts();
  service.script({"GET", "/api/v1/documents/*", ls::Reply::error(404, "not_found")});
  EXPECT_EQ(text_of(binder_page(*state, kDoc, 1)), "not_found");
  // A refused device token is only reported; the token stays stored.
  service.revoke_all_tokens();
  // Together with revoke_all_tokens, this makes the next command fail with invalid_token.
  clear_session(*api);
  EXPECT_EQ(text_of(binder_document(*state, kDoc)), "invalid_token");
  EXPECT_EQ(store->token(), kDevice);
}

TEST_F(BinderCommands, AReviewRoundTripAgainstTheDemoPractice) {
  const std::string doc = editable_document();
  ASSERT_FALSE(doc.empty());
  // Read before any verification, so its grid lists every field the loop below must verify.
  auto detail = json_of(binder_document(*state, doc));
  // Not every box is verified yet: the service refuses the stamp.
  EXPECT_EQ(text_of(binder_review(*state, doc, true)), "binder_not_verified");
  for (const auto& field : detail["grid"]) {
    // Each verify reply must be a non-empty JSON value.
    auto after = json_of(binder_verify(*state, doc, field["key"], true));
    EXPECT_FALSE(after.empty());
  }
  auto reviewed = json_of(binder_review(*state, doc, true));
  EXPECT_EQ(reviewed["reviewed"]["stale"], false);
  // Once stamped, the review is not stale and the verified value equals the fields value.
  EXPECT_EQ(reviewed["verified"], reviewed["fields"]);

  auto image = json_of(binder_page(*state, doc, 1)).get<std::string>();
  // rfind at position 0 tests the prefix. The 22 characters of data:image/png;base64, are cut off
  // before strict decoding.
  ASSERT_EQ(image.rfind("data:image/png;base64,", 0), 0U);
  auto bytes = base64_decode_strict(image.substr(22));
  ASSERT_TRUE(bytes);
  // The decoded image must start with the eight-byte PNG signature.
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace pellcove::test
