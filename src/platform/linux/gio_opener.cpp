#include <gio/gio.h>

#include "platform/opener.hpp"

namespace pellcove {
namespace {

// No shell and no program looked up on the search path: GIO hands the URI to
// the handler the desktop has registered for it.
class GioOpener final : public Opener {
 public:
  void open(const std::filesystem::path& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
  }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<GioOpener>(); }

}  // namespace pellcove
