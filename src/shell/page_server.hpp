// Serves the embedded pages on the private scheme of a web context, each file
// with its content type and every page with its security policy header.
#pragma once

#include <webkit2/webkit2.h>

#include "app/app_context.hpp"

namespace pellcove::gtk {

class PageServer {
 public:
  explicit PageServer(const AppContext& context) : context_(context) {}
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Registers the scheme, as a secure one, on `web_context`, which must not
  // outlive the server.
  void serve_on(WebKitWebContext* web_context);

 private:
  static void answer(WebKitURISchemeRequest* request, gpointer server);

  AppContext context_;
};

}  // namespace pellcove::gtk
