// Which proxy the desktop's settings name for an address, so that the program
// reaches the service the way the workstation's other programs do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace pellcove {

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The proxies to try for `url`, in order, each as a URI such as
  // "http://proxy:3128" or "socks://proxy:1080"; "direct://" stands for a
  // connection without one. An error when the desktop's settings cannot be
  // read or its configuration script fails. May block; safe from any thread.
  virtual Result<std::vector<std::string>> lookup(const std::string& url) = 0;
};

// GIO's default resolver: GNOME's proxy settings on GNOME, libproxy or the
// environment elsewhere, each read again at every lookup.
std::shared_ptr<ProxyResolver> make_desktop_proxy_resolver();

}  // namespace pellcove
