// The application context fixed when the program is built: identity, the
// main window, the pages with their security policy and the commands of the
// shell that the windows may call. The data itself is generated from config/
// and ui/ at build time (see cmake/shell.cmake); nothing here reads a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellcove {

// One embedded file: its key ("/" + path in the front-end folder) and its
// bytes as one Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

struct PageScriptDigests {
  std::string_view page;
  std::span<const std::string_view> digests;
};

class AssetTable {
 public:
  constexpr AssetTable(std::span<const AssetEntry> entries,
                       std::span<const std::string_view> global_script_digests,
                       std::span<const PageScriptDigests> page_script_digests)
      : entries_(entries), global_(global_script_digests), pages_(page_script_digests) {}

  // The decompressed bytes of the file with exactly this key; nothing for an
  // unknown key or a stream that does not decompress. Nothing is cached.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // The digests every page allows, then the page's own.
  std::vector<std::string_view> script_digests(std::string_view page_key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_;
  std::span<const PageScriptDigests> pages_;
};

// The shell's own commands ("plugin:" names) that the windows may call.
class CommandAllowList {
 public:
  constexpr CommandAllowList() = default;
  constexpr CommandAllowList(std::span<const std::string_view> commands,
                             std::span<const std::string_view> windows)
      : commands_(commands), windows_(windows) {}
  bool allows(std::string_view command, std::string_view window_label) const;

 private:
  std::span<const std::string_view> commands_;
  std::span<const std::string_view> windows_;
};

struct WindowSettings {
  std::string_view label;
  std::string_view page;  // file name in the front-end folder
  std::string_view title;
  int width = 0;
  int height = 0;
  bool visible = false;
};

// The updater's build-time settings. The endpoint and the key come from the
// CMake cache (PELLCOVE_UPDATE_ENDPOINT, PELLCOVE_UPDATE_PUBKEY); a build
// with an empty key has no updater.
struct UpdaterConfig {
  // The one address of the release manifest (".../desktop/latest.json").
  std::span<const std::string_view> endpoints;
  // The minisign public-key file as standard base64 (152 characters).
  std::string_view pubkey;
  // How the Windows installer runs ("passive"); the Linux updater installs
  // its packages itself and has no use for it.
  std::string_view install_mode;
};

struct PackageVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// The program's identity as a package; its version is the one the WebDriver
// session reports.
struct PackageInfo {
  std::string_view name;
  PackageVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  WindowSettings main_window;
  std::string_view security_policy;
  const AssetTable* assets = nullptr;
  // The default window icon as PNG bytes, rendered when the program is built.
  std::span<const unsigned char> window_icon;
  CommandAllowList allow_list;
  UpdaterConfig updater;
  PackageInfo package;
};

// The pages and the context generated from config/ and ui/.
const AssetTable& embedded_assets();
AppContext build_context(const AssetTable& assets);

// The Content-Type of a served file, by its extension.
std::string_view content_type_for(std::string_view key);

// True for the files sent with the Content-Security-Policy header.
bool is_page(std::string_view key);

// The header value for a page: the configured policy with a script-src that
// allows the pages' own origin and the page's script digests.
std::string page_security_policy(std::string_view policy, const AssetTable& assets,
                                 std::string_view page_key);

}  // namespace pellcove
