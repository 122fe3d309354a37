// The pair, disconnect and list_clients commands against the local service.
#include <gtest/gtest.h>

#include "api/clients.hpp"
#include "api/pairing.hpp"
#include "api/commands.hpp"
#include "service_fixture.hpp"
#include "support/scoped_env.hpp"

namespace pellcove::test {
namespace {

using nlohmann::json;

// Runs the pair, disconnect and list_clients commands against the local service fixture and checks
// what each leaves behind: the reply text, the requests the service logged, the token in the
// credential store and the settings.json in a temporary directory. Each test starts from an
// AppState with one watched folder, language "fr", an empty in-memory credential store and the
// fixture's api client, so that session exchanges can be counted on the service. Parameterised and
// table-driven cases reuse that same state, which is why some tests count requests relative to a
// value taken before each case.
class Commands : public ServiceTest {
 protected:
  // The config is filled in before make_state so that the state reads the service URL, the folder
  // and the language from it. Setting state->api makes the commands use the same client whose
  // cached access token the tests inspect.
  Commands() {
    Config config;
    config.server = service.server_url();
    config.folders = {{"/scans", "c1", "Client One"}};
    config.language = "fr";
    state = make_state(dir.path(), config, store);
    state->api = api;
  }

  // Uses EXPECT rather than ASSERT, so a failed reply is reported with its text and the test still
  // goes on to parse that text.
  json snapshot_of(const CommandReply& reply) {
    EXPECT_TRUE(reply.ok()) << test::text_of(reply);
    return json::parse(test::text_of(reply));
  }

  // Each access-token exchange is one POST to the session path. A count that stays the same shows
  // that a cached access token was reused, and a count that goes up shows that the cache was
  // dropped.
  std::size_t exchanges() const { return service.requests_to("POST", "/api/v1/devices/session").size(); }

  TempDir dir;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AppState> state;
};

// ---- pair ----

TEST_F(Commands, PairSendsTheTrimmedCodeAndTheDeviceName) {
  // The trailing space in the machine name is kept in device_name ("…on Front Desk "). Only the
  // pairing code is trimmed.
  ScopedEnv name("COMPUTERNAME", "Front Desk ");
  service.set_pairing_code("ab CD-12");
  // The surrounding space, tab and newline are trimmed away, but the inner space and the mixed
  // case are kept, so the body carries exactly "ab CD-12".
  auto reply = pair(*state, " \t ab CD-12\n");
  auto snapshot = snapshot_of(reply);
  EXPECT_EQ(snapshot["connected"], true);
  EXPECT_EQ(snapshot["user_email"], "owner@practice.example");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/devices/pair");
  EXPECT_EQ(r.body, R"({"code":"ab CD-12","device_name":"Pellcove Desktop on Front Desk "})");
  EXPECT_EQ(r.header("x-kelvo-csrf"), "1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // No token exists before pairing, so the request carries no Authorization header, only the CSRF
  // header and a JSON content type.
  EXPECT_EQ(r.header("Authorization"), std::nullopt);

  ASSERT_TRUE(store->token().has_value());
  // rfind with position 0 acts as a starts-with check. It checks only the prefix and not the rest
  // of the token.
  EXPECT_EQ(store->token()->rfind("pcd_", 0), 0u);
  auto saved = json::parse(read_text(dir.path() / "settings.json"));
  EXPECT_EQ(saved["user_email"], "owner@practice.example");
  EXPECT_EQ(saved["device_id"].get<std::string>().rfind("device-", 0), 0u);
  EXPECT_EQ(saved["folders"].size(), 1u);
}

TEST_F(Commands, PairForgetsTheCachedAccessToken) {
  store->set_token(kDevice);
  // The first access_token call does exchange number 1. If pair kept the cached access token, the
  // call after it would reuse that token and the count would stay at 1.
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  ASSERT_TRUE(pair(*state, "ABCD-1234").ok());
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(Commands, RefusedCodeChangesNothing) {
  store->set_token("old-token");
  auto reply = pair(*state, "WRONG");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "pairing_code_invalid");
  EXPECT_EQ(store->token(), "old-token");
  // A refused code must write nothing: the old token stays and no settings file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

// The code field shows capitals whatever is typed; the program sends what was
// typed, and the stand-in service takes it as the user read it.
TEST_F(Commands, TheLocalServiceTakesTheCodeInAnyCaseButNoOtherCode) {
  service.set_pairing_code("W3JT-6RCY");
  for (const char* typed : {"w3jt-6rcy", "W3jT-6rCy"}) {
    ASSERT_TRUE(pair(*state, typed).ok()) << typed;
    // Both spellings succeed, and the body holds the code as typed, so the program does no case
    // folding of its own.
    EXPECT_EQ(json::parse(service.requests().back().body)["code"], typed);
  }
  // Cases: one wrong last character, a missing dash and an extra trailing dash. Each one is
  // refused even though its letters match.
  for (const char* typed : {"w3jt-6rcz", "w3jt6rcy", "w3jt-6rcy-"}) {
    auto reply = pair(*state, typed);
    EXPECT_EQ(test::text_of(reply), "pairing_code_invalid") << typed;
  }
}

struct PairReplyCase {
  const char* name;
  ls::Reply reply;
  // When failure is nullptr, the case expects success and a stored token "t".
  const char* failure;  // nullptr: success
};

class PairReply : public Commands, public ::testing::WithParamInterface<PairReplyCase> {};

TEST_P(PairReply, IsReadStrictly) {
  service.script({"POST", "/api/v1/devices/pair", GetParam().reply});
  auto reply = pair(*state, "ABCD-1234");
  if (GetParam().failure) {
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(test::text_of(reply), GetParam().failure);
    // The fixture store starts with no token, so a failed pair must leave it empty.
    EXPECT_FALSE(store->token().has_value());
  } else {
    EXPECT_TRUE(reply.ok()) << test::text_of(reply);
    EXPECT_EQ(store->token(), "t");
  }
}

// Traced cases: status 201 counts as success; unknown members are ignored; an array reply is read
// by position as token, id, email; a null email or a missing device_id gives "network"; status 300
// gives "http_error"; a dropped connection gives "network". The last lambda turns each case's name
// into the test name.
INSTANTIATE_TEST_SUITE_P(
    Replies, PairReply,
    ::testing::Values(
        PairReplyCase{"created", ls::Reply::json(201, R"({"device_token":"t","device_id":"d","user_email":"e"})"),
                      nullptr},
        PairReplyCase{"extra_members",
                      ls::Reply::json(200, R"({"x":{"y":[1]},"device_token":"t","device_id":"d","user_email":"e"})"),
                      nullptr},
        PairReplyCase{"array_form", ls::Reply::json(200, R"(["t","d","e"])"), nullptr},
        PairReplyCase{"email_null", ls::Reply::json(200, R"({"device_token":"t","device_id":"d","user_email":null})"),
                      "network"},
        PairReplyCase{"id_missing", ls::Reply::json(200, R"({"device_token":"t","user_email":"e"})"), "network"},
        PairReplyCase{"status_300", ls::Reply::json(300, R"({"device_token":"t","device_id":"d","user_email":"e"})"),
                      "http_error"},
        PairReplyCase{"dropped", ls::Reply::dropped(), "network"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Commands, RefusedCredentialWriteLeavesSettingsAndSession) {
  state->config->with([](Config& c) { c.user_email = "before@x"; });
  store->set_token(kDevice);
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  store->fail_writes = true;

  auto reply = pair(*state, "ABCD-1234");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "credential_store");
  EXPECT_EQ(state->config->copy().user_email, "before@x");
  ASSERT_TRUE(access_token(*api, kDevice).ok());
  EXPECT_EQ(exchanges(), 1u);
}

// The service spends a code once it answers: a keyring that could not keep
// the token never sees the code sent. A locked one is asked for.
TEST_F(Commands, PairSendsTheCodeOnlyWhenTheKeyringCanKeepTheToken) {
  struct Case {
    const char* name;
    bool locked;
    bool failing;
    bool paired;
    std::vector<UnlockAsk> asks;
  };
  const Case cases[] = {
      {"locked", true, false, false, {UnlockAsk::to_pair}},
      {"store failing", false, true, false, {}},
      {"unlocked", false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_shared<MemoryCredentialStore>();
    own->set_token("old-token");
    own->locked = c.locked;
    own->fail_writes = c.failing;
    state->credentials = own;
    const auto sent = service.requests_to("POST", "/api/v1/devices/pair").size();

    auto reply = pair(*state, "ABCD-1234");
    EXPECT_EQ(reply.ok(), c.paired) << test::text_of(reply);
    EXPECT_EQ(service.requests_to("POST", "/api/v1/devices/pair").size(), sent + (c.paired ? 1 : 0));
    // Only the locked store asks to be unlocked, and it asks with the reason to_pair. The failing
    // store is not asked at all.
    EXPECT_EQ(own->unlock_asks(), c.asks);
    if (!c.paired) {
      EXPECT_EQ(test::text_of(reply), "credential_store");
      EXPECT_EQ(own->token(), "old-token");
      EXPECT_FALSE(state->config->copy().device_id.has_value());
    }
  }
}

TEST(Pairing, CodeLosesUnicodeWhiteSpaceAtBothEndsOnly) {
  // The characters trimmed here include no-break space, em space, ideographic space, next line and
  // line separator, all of which are Unicode White_Space.
  EXPECT_EQ(trim_white_space(" \t\r\n\v\f\u00a0\u2003\u3000\u0085AB cd-12\u2028 "), "AB cd-12");
  EXPECT_EQ(trim_white_space("a\u00a0b"), "a\u00a0b");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
}

TEST(Pairing, DeviceNameFallsBackWhenTheNameIsMissingOrNotText) {
  EXPECT_EQ(device_name_for("Front Desk"), "Pellcove Desktop on Front Desk");
  // An empty name is still a name and gets no fallback. Only a missing name, or one that is not
  // valid UTF-8 (the \xff byte), becomes the fallback "Windows PC".
  EXPECT_EQ(device_name_for(""), "Pellcove Desktop on ");
  EXPECT_EQ(device_name_for(std::nullopt), "Pellcove Desktop on Windows PC");
  EXPECT_EQ(device_name_for(std::string("bad\xff")), "Pellcove Desktop on Windows PC");
}

// ---- disconnect ----

TEST_F(Commands, DisconnectForgetsTheWorkstationButKeepsTheRest) {
  store->set_token(kDevice);
  state->config->with([](Config& c) {
    c.user_email = "owner@x";
    c.device_id = "device-1";
  });
  ASSERT_TRUE(access_token(*api, kDevice).ok());

  // Disconnect clears the token, device_id and user_email, but the folders and the language from
  // the constructor stay in both the snapshot and the saved settings.
  auto snapshot = snapshot_of(disconnect(*state));
  EXPECT_EQ(snapshot["connected"], false);
  EXPECT_TRUE(snapshot["user_email"].is_null());
  EXPECT_EQ(snapshot["folders"].size(), 1u);
  EXPECT_EQ(snapshot["language"], "fr");
  EXPECT_FALSE(store->token().has_value());
  auto saved = json::parse(read_text(dir.path() / "settings.json"));
  EXPECT_TRUE(saved["device_id"].is_null());
  EXPECT_EQ(saved["folders"].size(), 1u);

  ASSERT_TRUE(access_token(*api, kDevice).ok());  // the old session is gone
  EXPECT_EQ(exchanges(), 2u);
  // Running a second disconnect with nothing paired is not an error.
  EXPECT_TRUE(disconnect(*state).ok());  // unpaired: still fine
}

// A token in a locked keyring cannot be removed: the workstation stays as it
// was, and the user is asked to unlock it and disconnect again.
TEST_F(Commands, DisconnectFromALockedKeyringChangesNothingAndAsksForIt) {
  store->set_token(kDevice);
  store->locked = true;
  state->config->with([](Config& c) {
    c.user_email = "owner@x";
    c.device_id = "device-1";
  });
  auto reply = disconnect(*state);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "credential_store");
  EXPECT_EQ(store->unlock_asks(), std::vector<UnlockAsk>{UnlockAsk::by_user});
  EXPECT_EQ(store->token(), kDevice);
  EXPECT_EQ(state->config->copy().device_id, "device-1");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

  // Once the store is unlocked, the same disconnect call that failed before succeeds, with nothing
  // else changed.
  store->unlock();
  auto snapshot = snapshot_of(disconnect(*state));
  EXPECT_EQ(snapshot["connected"], false);
  EXPECT_FALSE(store->token().has_value());
}

// ---- list_clients ----

std::vector<ls::Client> numbered_clients(std::size_t count) {
  std::vector<ls::Client> clients;
  for (std::size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    clients.push_back({"id-" + number, "client " + std::string(4 - number.size(), '0') + number, std::nullopt});
  }
  return clients;
}

TEST_F(Commands, ListClientsNeedsADeviceToken) {
  auto reply = list_clients(*state);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "not_connected");
  // With no device token, no request reaches the service at all.
  EXPECT_TRUE(service.requests().empty());
}

// A refused access token is made good by a new exchange; only the device's
// refusal answers "invalid_token", and the device token stays either way:
// deleting it is the scanner's word alone.
TEST_F(Commands, ListClientsAnswersInvalidTokenOnlyForARefusedDevice) {
  struct Case {
    const char* name;
    // A pointer to a LocalService member function, called through `.*`, lets one loop apply either
    // kind of refusal.
    void (ls::LocalService::*refuse)();
    std::string answer;
  };
  const Case cases[] = {
      {"access token expired", &ls::LocalService::expire_access_tokens, "ok"},
      {"device revoked", &ls::LocalService::revoke_all_tokens, "invalid_token"},
  };
  store->set_token(kDevice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device token is added again in each case, because the "device revoked" case revokes it
    // and a later case would otherwise start refused.
    service.add_device_token(kDevice);
    ASSERT_TRUE(list_clients(*state).ok());
    (service.*c.refuse)();
    auto reply = list_clients(*state);
    EXPECT_EQ(reply.ok() ? "ok" : test::text_of(reply), c.answer);
    EXPECT_EQ(read_device_token(*store), kDevice);
  }
}

TEST_F(Commands, ListClientsPagesBy200) {
  store->set_token(kDevice);
  struct Case {
    std::size_t clients;
    std::vector<std::string> queries;
  };
  // Pages hold 200 clients. With 199 clients one short page ends the listing. With 200, a full
  // page needs a request at offset 200, which comes back empty. With 201, that second page holds
  // the last client.
  for (const auto& c : {Case{199, {"limit=200&offset=0"}},
                        Case{200, {"limit=200&offset=0", "limit=200&offset=200"}},
                        Case{201, {"limit=200&offset=0", "limit=200&offset=200"}}}) {
    service.set_clients(numbered_clients(c.clients));
    service.clear_log();
    auto reply = list_clients(*state);
    ASSERT_TRUE(reply.ok()) << test::text_of(reply);
    EXPECT_EQ(json::parse(test::text_of(reply)).size(), c.clients);
    auto pages = service.requests_to("GET", "/api/v1/clients");
    std::vector<std::string> queries;
    for (const auto& page : pages) {
      queries.push_back(page.query);
      EXPECT_EQ(page.header("x-kelvo-csrf"), std::nullopt);
      // Client pages are sent with a bearer access token and, unlike pairing, without the CSRF
      // header.
      EXPECT_EQ(page.header("Authorization")->rfind("Bearer pca_", 0), 0u);
    }
    EXPECT_EQ(queries, c.queries) << c.clients << " clients";
  }
}

TEST_F(Commands, ListClientsSortsByLowerCaseCodePointsAndKeepsTies) {
  store->set_token(kDevice);
  // Ids 2, 4 and 6 lower-case to the same "alpha" and come back in input order, which shows a
  // stable sort. "Émile" lower-cases to U+00E9, which is above every ASCII letter, so it sorts
  // after "zed".
  service.set_clients({{"1", "beta", "B"},
                       {"2", "Alpha", std::nullopt},
                       {"3", "\u00c9mile", std::nullopt},
                       {"4", "ALPHA", std::nullopt},
                       {"5", "zed", std::nullopt},
                       {"6", "alpha", std::nullopt}});
  auto reply = list_clients(*state);
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  EXPECT_EQ(test::text_of(reply),
            R"([{"id":"2","legal_name":"Alpha","operating_name":null},)"
            R"({"id":"4","legal_name":"ALPHA","operating_name":null},)"
            R"({"id":"6","legal_name":"alpha","operating_name":null},)"
            R"({"id":"1","legal_name":"beta","operating_name":"B"},)"
            R"({"id":"5","legal_name":"zed","operating_name":null},)"
            "{\"id\":\"3\",\"legal_name\":\"\u00c9mile\",\"operating_name\":null}]");
}

TEST(ClientSort, UsesTheFullLowerCaseMapping) {
  // U+0130 lower-cases to "i" and a combining dot (not to a bare "i"), so it
  // sorts after "ic"; a final capital sigma becomes the final small sigma
  // U+03C2, so "ΣΑΣ" is a prefix of "σαςb" and comes first.
  std::vector<ClientItem> clients = {{"1", "ja", {}}, {"2", "\u0130b", {}}, {"3", "ic", {}},
                                     {"4", "\u03c3\u03b1\u03c2b", {}}, {"5", "\u03a3\u0391\u03a3", {}}};
  sort_clients(clients);
  std::vector<std::string> order;
  for (const auto& c : clients) order.push_back(c.id);
  // "ic" sorts before "i" + U+0307 + "b" because 'c' (U+0063) is below U+0307. "ja" follows both
  // because 'j' is above 'i'.
  EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "1", "5", "4"}));
}

TEST_F(Commands, ListClientsReadsEitherRecordForm) {
  store->set_token(kDevice);
  // The page here is an array of items instead of an object. Items may be positional arrays with
  // an optional third operating name, or objects with extra members. A missing operating name
  // comes out as null.
  service.script({"GET", "/api/v1/clients",
                  ls::Reply::json(200, R"([[["b1","Bee"],["a1","Ant","A"],{"id":"c1","legal_name":"Cat","x":[]}]])")});
  auto reply = list_clients(*state);
  ASSERT_TRUE(reply.ok()) << test::text_of(reply);
  EXPECT_EQ(test::text_of(reply),
            R"([{"id":"a1","legal_name":"Ant","operating_name":"A"},)"
            R"({"id":"b1","legal_name":"Bee","operating_name":null},)"
            R"({"id":"c1","legal_name":"Cat","operating_name":null}])");
}

TEST_F(Commands, ListClientsFailsAsAWhole) {
  store->set_token(kDevice);
  // 450 clients take three pages of 200, so a failure on any page makes the whole call fail and no
  // part of the list is returned.
  service.set_clients(numbered_clients(450));
  struct Case {
    ls::Script script;
    const char* code;
  };
  // Traced cases: a service error gives its own code ("boom"); a numeric id or a missing
  // legal_name gives "network"; a 401 is passed on as "invalid_token".
  for (const auto& c : {Case{{"GET", "/api/v1/clients", ls::Reply::error(500, "boom"), 2, 1}, "boom"},
                        Case{{"GET", "/api/v1/clients", ls::Reply::json(200, R"({"items":[{"id":7,"legal_name":"x"}]})")},
                             "network"},
                        Case{{"GET", "/api/v1/clients", ls::Reply::json(200, R"({"items":[{"id":"7"}]})")}, "network"},
                        Case{{"GET", "/api/v1/clients", ls::Reply::error(401, "invalid_token")}, "invalid_token"}}) {
    service.clear_scripts();
    service.script(c.script);
    auto reply = list_clients(*state);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(test::text_of(reply), c.code);
  }
  EXPECT_EQ(store->token(), kDevice);  // a refusal is only reported
}

TEST_F(Commands, ClientPagingEndsWhenTheServiceIgnoresTheOffset) {
  json full_page = {{"items", json::array()}};
  for (int i = 0; i < 200; ++i) full_page["items"].push_back({{"id", std::to_string(i)}, {"legal_name", "n"}});
  service.script({"GET", "/api/v1/clients", ls::Reply::json(200, full_page.dump())});
  auto access = access_token(*api, kDevice);
  ASSERT_TRUE(access.ok());
  // The service answers every request with the same full page, so offsets never run out. With 3
  // passed here, paging stops after three requests with "unexpected" instead of asking forever.
  auto clients = fetch_clients(*api, access.value(), 3);
  ASSERT_FALSE(clients.ok());
  EXPECT_EQ(error_code(clients.error()), "unexpected");
  EXPECT_EQ(service.requests_to("GET", "/api/v1/clients").size(), 3u);
}

}  // namespace
}  // namespace pellcove::test
