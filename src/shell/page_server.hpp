// Serves the embedded pages on the private scheme of a web context, each file
// with its content type and every page with its security policy header, and
// hands the pages' posts to the bridge address to whoever answers them.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_context.hpp"

namespace pellcove::gtk {

// Finishes `request` with status 200 and `body`, UTF-8 text of
// `content_type`, under `security_policy` when one is given.
void answer_with_text(WebKitURISchemeRequest* request, std::string_view body, const std::string& content_type,
                      const std::optional<std::string>& security_policy = std::nullopt);

class PageServer {
 public:
  explicit PageServer(const AppContext& context) : context_(context) {}
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Registers the scheme, as a secure one, on `web_context`, which must not
  // outlive the server.
  void serve_on(WebKitWebContext* web_context);
  // Called on the main thread with each POST to the bridge address; it must
  // finish the request, now or later.
  using BridgeCall = std::function<void(WebKitURISchemeRequest*)>;
  void on_bridge_call(BridgeCall call) { bridge_call_ = std::move(call); }

 private:
  static void answer(WebKitURISchemeRequest* request, gpointer server);

  AppContext context_;
  BridgeCall bridge_call_;
};

}  // namespace pellcove::gtk
