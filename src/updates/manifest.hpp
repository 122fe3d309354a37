// The release manifest that the update host publishes, one JSON object:
//
//   {
//     "version": "0.4.0",                       SemVer of the release
//     "notes": "...",                            optional, not shown
//     "pub_date": "2026-12-01T12:00:00Z",        optional, RFC 3339
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://.../pellcove-desktop-0.4.0-linux-x86_64.tar.gz",
//         "signature": "untrusted comment: ...\n...\ntrusted comment: ...\n...\n"
//       }
//     }
//   }
//
// `signature` holds the whole text of the package's minisign signature file.
// The package is a gzip-compressed tar of the program's install tree (what
// `cmake --install` lays out); tools/release.sh builds, signs and describes it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

// The platform key of this build's packages.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct PlatformRelease {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease> platforms;
};

// Strict reading: a repeated or missing required member, or a member of the
// wrong type, is an error.
Result<ReleaseManifest> parse_release_manifest(std::string_view json);

}  // namespace pellcove
