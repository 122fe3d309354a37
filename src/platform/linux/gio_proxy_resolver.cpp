#include <gio/gio.h>

#include "platform/proxy_resolver.hpp"

namespace pellcove {
namespace {

class GioProxyResolver final : public ProxyResolver {
 public:
  Result<std::vector<std::string>> lookup(const std::string& url) override {
    // The default resolver is made once and lives as long as the process; it
    // follows a change of the settings itself.
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
    if (!proxies) {
      std::string text = error ? error->message : "no answer";
      g_clear_error(&error);
      return fail("the desktop's proxy settings cannot be read: " + text);
    }
    std::vector<std::string> answer;
    for (gchar** proxy = proxies; *proxy; ++proxy) answer.emplace_back(*proxy);
    g_strfreev(proxies);
    return answer;
  }
};

}  // namespace

std::shared_ptr<ProxyResolver> make_desktop_proxy_resolver() { return std::make_shared<GioProxyResolver>(); }

}  // namespace pellcove
