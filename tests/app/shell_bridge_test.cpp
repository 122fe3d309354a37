// The bridge's message forms, the shell's allow list and the embedded pages
// as the build made them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/bridge.hpp"
#include "app/pages.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using nlohmann::json;

// A missing args key becomes an empty object. Every refusal, from empty input to a repeated cmd
// key or text after the object, starts with "invalid call", and a message one byte over
// kMaxBridgeMessageBytes is refused even though it is only spaces.
TEST(BridgeCall, ReadsCallsAndRefusesEverythingElse) {
  auto call = read_bridge_call(R"({"cmd":"add_folder","args":{"path":"/x","clientId":"c"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call.value().cmd, "add_folder");
  EXPECT_EQ(call.value().args.to_json(), json({{"path", "/x"}, {"clientId", "c"}}));

  auto bare = read_bridge_call(R"({"cmd":"get_state"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.value().args.to_json(), json::object());

  for (std::string_view bad : {"", "null", "{}", R"({"cmd":1})", R"({"cmd":"a","cmd":"b"})",
                               R"({"cmd":"get_state"} trailing)"}) {
    auto refused = read_bridge_call(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text.starts_with("invalid call")) << bad;
  }
  EXPECT_FALSE(read_bridge_call(std::string(kMaxBridgeMessageBytes + 1, ' ')));
}

// A successful reply's text is embedded as parsed JSON under value, not as a string, so
// "</script>" arrives as data. An error becomes a bare string under error, and the invalid 0xFF
// byte becomes U+FFFD so the envelope stays valid JSON.
TEST(BridgeReply, ResultsPassThroughAndErrorsStayBareStrings) {
  EXPECT_EQ(json::parse(reply_envelope(CommandReply(R"({"a":[1,"</script>"]})"))),
            json({{"ok", true}, {"value", {{"a", {1, "</script>"}}}}}));
  EXPECT_EQ(json::parse(reply_envelope(null_reply())), json({{"ok", true}, {"value", nullptr}}));
  // Quotes, a line separator and bytes that are not UTF-8 in an error text.
  const auto failure = json::parse(reply_envelope(CommandReply(fail("say \"no\"\u2028\xff"))));
  EXPECT_EQ(failure, json({{"ok", false}, {"error", "say \"no\"\u2028\uFFFD"}}));
}

// The allow list checks command and window label together: listen, unlisten, the open dialog and
// clipboard writing are granted on the windows listed. Clipboard reading, other dialog kinds,
// updater calls and emitting events are refused, as is listen on a window labelled other.
TEST(ShellServices, OnlyTheGrantedServicesForTheProgramsWindows) {
  const AppContext context = build_context(embedded_assets());
  struct Case {
    std::string_view command;
    std::string_view window;
    bool allowed;
  };
  for (const Case& c : {
           Case{kListenCommand, "main", true},
           Case{kUnlistenCommand, "binder", true},
           Case{kOpenDialogCommand, "binder", true},
           Case{kOpenDialogCommand, "main", true},
           Case{kWriteClipboardCommand, "binder", true},
           Case{"plugin:clipboard|read_text", "binder", false},
           Case{kListenCommand, "other", false},
           Case{"plugin:dialog|message", "main", false},
           Case{"plugin:dialog|save", "main", false},
           Case{"plugin:updater|check", "main", false},
           Case{"plugin:updater|install", "binder", false},
           Case{"plugin:event|emit", "main", false},
       }) {
    EXPECT_EQ(context.allow_list.allows(c.command, c.window), c.allowed)
        << c.command << " on " << c.window;
  }
  EXPECT_EQ(not_allowed_text("plugin:updater|check", "main"),
            "plugin:updater|check not allowed on window main");
}

// A listen request needs a string event and an id; a negative id is refused for unlisten, so ids
// are read as unsigned. Dialog options default missing keys to false, accept a null title and
// refuse a string for multiple.
TEST(ShellServices, ArgumentsAreReadStrictly) {
  const auto args = [](const json& value) { return test::json_value_of(value); };
  auto listen = read_listen_request(args(json{{"event", "pellcove://event"}, {"id", 3}}));
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen.value().id, 3u);
  EXPECT_FALSE(read_listen_request(args(json{{"event", 1}, {"id", 3}})));
  EXPECT_FALSE(read_unlisten_request(args(json{{"id", -1}})));

  auto options = read_open_dialog_options(args(json{{"directory", true}, {"title", nullptr}}));
  ASSERT_TRUE(options);
  EXPECT_TRUE(options.value().directory);
  EXPECT_FALSE(options.value().multiple);
  EXPECT_TRUE(read_open_dialog_options(args(json())));
  EXPECT_FALSE(read_open_dialog_options(args(json{{"multiple", "yes"}})));

  // No choice gives null, one path with default options gives a single JSON string with its quotes
  // escaped, and options allowing several give an array.
  EXPECT_EQ(test::text_of(open_dialog_reply({}, {})), "null");
  EXPECT_EQ(test::text_of(open_dialog_reply({}, {"/a \"b\""})), R"("/a \"b\"")");
  EXPECT_EQ(test::text_of(open_dialog_reply({false, true, {}}, {"/a", "/b"})), R"(["/a","/b"])");
}

// A chosen path that is not UTF-8 would reach the page, and the commands,
// as another path: the picker answers that its name cannot be used.
TEST(ShellServices, APickedPathThatIsNotTextIsRefusedByName) {
  struct Case {
    const char* label;
    std::string path;
    bool text;
  };
  // Options in the order directory, multiple, then title, as the earlier array case uses them; the
  // kind chosen decides between folder_name_unusable and file_name_unusable.
  const OpenDialogOptions folder{true, false, {}};
  const OpenDialogOptions file{false, false, {}};
  const OpenDialogOptions files{false, true, {}};
  // Bad bytes are refused rather than replaced, so a path is never silently changed, and one bad
  // path among several fails the whole reply. A literal U+FFFD already in the path is valid UTF-8
  // and passes.
  for (const auto& c : {Case{"Latin-1", "/srv/Re\xE7us partag\xE9s", false},
                        Case{"a lone continuation byte", "/srv/scans\x80", false},
                        Case{"an overlong form of \"/\"", "/srv/a\xC0\xAF" "b", false},
                        Case{"valid UTF-8", "/srv/Re\xC3\xA7us \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
                        Case{"a real U+FFFD", "/srv/\xEF\xBF\xBD", true}}) {
    SCOPED_TRACE(c.label);
    const auto as_folder = open_dialog_reply(folder, {c.path});
    const auto as_file = open_dialog_reply(file, {c.path});
    const auto among_files = open_dialog_reply(files, {"/srv/ok", c.path});
    if (c.text) {
      EXPECT_EQ(test::text_of(as_folder), json(c.path).dump());
      EXPECT_EQ(test::text_of(as_file), json(c.path).dump());
      EXPECT_EQ(test::text_of(among_files), json({"/srv/ok", c.path}).dump());
    } else {
      ASSERT_FALSE(as_folder.ok());
      EXPECT_EQ(test::text_of(as_folder), "folder_name_unusable");
      ASSERT_FALSE(as_file.ok());
      EXPECT_EQ(test::text_of(as_file), "file_name_unusable");
      ASSERT_FALSE(among_files.ok());
      EXPECT_EQ(test::text_of(among_files), "file_name_unusable");
    }
  }
}

TEST(EmbeddedPages, ServedByExactKeyWithTheirTypeAndPolicy) {
  const AssetTable& assets = embedded_assets();
  const auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<script src=\"app.js\"></script>"), std::string::npos);
  EXPECT_TRUE(assets.get("/binder.html"));
  // Keys match exactly: a missing leading slash, a change of case or a trailing slash finds
  // nothing, and the root is not a page.
  for (std::string_view missing : {"index.html", "/INDEX.html", "/index.html/", "/", "/nope.js"})
    EXPECT_FALSE(assets.get(missing)) << missing;

  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/style.css"), "text/css");
  // Only the final name counts: /dir.js/file gets the octet-stream fallback.
  EXPECT_EQ(content_type_for("/dir.js/file"), "application/octet-stream");
  EXPECT_TRUE(is_page("/binder.html"));
  EXPECT_FALSE(is_page("/app.js"));

  // Every script file has its digest; pages add none of their own.
  std::size_t scripts = 0;
  // Counts embedded files ending in .js; the index page's digest list must have one entry for
  // each.
  for (const auto& entry : assets.entries()) scripts += entry.key.ends_with(".js") ? 1u : 0u;
  const auto digests = assets.script_digests("/index.html");
  EXPECT_EQ(digests.size(), scripts);
  for (auto digest : digests) {
    // 53 characters: the prefix 'sha256- is 8, the base64 of a 32-byte SHA-256 digest is 44 with
    // padding, and the closing quote is 1.
    EXPECT_EQ(digest.size(), 53u);
    EXPECT_TRUE(digest.starts_with("'sha256-"));
  }

  const AppContext context = build_context(assets);
  const auto policy = page_security_policy(context.security_policy, assets, "/index.html");
  // The page policy starts with the fixed directives, and script-src lists the script hashes after
  // 'self'.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; "
                                 "img-src 'self' data:; connect-src 'self'; script-src 'self' 'sha256-"))
      << policy;
}

// An entry whose bytes cannot be read as a stream gives no file, rather than the raw bytes.
TEST(EmbeddedPages, ABrokenStreamGivesNoFile) {
  static constexpr unsigned char kGarbage[] = {1, 2, 3, 4, 5};
  static constexpr AssetEntry kEntries[] = {{"/x.html", kGarbage}};
  const AssetTable table(kEntries, {}, {});
  EXPECT_FALSE(table.get("/x.html"));
}

TEST(Pages, OnlyTheOriginsFilesWithTheirTypeAndPolicy) {
  const AppContext context = build_context(embedded_assets());
  EXPECT_EQ(page_address("binder.html"), "pellcove://localhost/binder.html");

  auto index = find_page_file(context, "pellcove://localhost/index.html", "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, *context.assets->get("/index.html"));
  EXPECT_EQ(index->content_type, "text/html");
  ASSERT_TRUE(index->security_policy);
  EXPECT_TRUE(index->security_policy->starts_with("default-src 'self'")) << *index->security_policy;
  auto script = find_page_file(context, "pellcove://localhost/app.js", "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->security_policy);

  struct Case {
    std::string_view address;
    std::string_view path;
  };
  // An unknown file, another host, a host that only begins with localhost and the bare origin with
  // no path all give the same "not found" error.
  for (const Case& c : {Case{"pellcove://localhost/nope.html", "/nope.html"},
                        Case{"pellcove://elsewhere/index.html", "/index.html"},
                        Case{"pellcove://localhost.evil/index.html", "/index.html"},
                        Case{"pellcove://localhost", ""}}) {
    auto missing = find_page_file(context, c.address, c.path);
    ASSERT_FALSE(missing) << c.address;
    EXPECT_EQ(missing.error().text, "not found");
  }
}

TEST(Context, IdentityAndMainWindowAsConfigured) {
  const AppContext context = build_context(embedded_assets());
  EXPECT_EQ(context.product_name, "Pellcove Desktop");
  EXPECT_EQ(context.version, "0.3.0");
  EXPECT_EQ(context.identifier, "com.pellcove.desktop");
  EXPECT_EQ(context.main_window.label, "main");
  EXPECT_EQ(context.main_window.page, "index.html");
  EXPECT_EQ(context.main_window.title, "Pellcove Desktop");
  EXPECT_EQ(context.main_window.width, 720);
  EXPECT_EQ(context.main_window.height, 640);
  // The main window is configured hidden, so it appears only when setup shows it.
  EXPECT_FALSE(context.main_window.visible);
  // At least four bytes are needed before reading bytes 1 to 3, which in a PNG file spell PNG.
  ASSERT_GE(context.window_icon.size(), 4u);
  // A PNG image.
  EXPECT_EQ(context.window_icon.subspan(1, 3)[0], 'P');
}

}  // namespace
}  // namespace pellcove
