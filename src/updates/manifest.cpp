/*
 * Gives the JSON record reader the member tables of a release manifest and of each platform entry,
 * then reads the manifest through them, prefixing any failure with what was being read.
 */
#include "updates/manifest.hpp"

#include "core/json_record.hpp"

namespace pellcove {

template <>
struct Record<PlatformRelease> {
  static const std::vector<Field<PlatformRelease>>& fields() {
    // Built once on the first call and shared by every later read.
    static const std::vector<Field<PlatformRelease>> fields = {
        required_field("url", &PlatformRelease::url),
        required_field("signature", &PlatformRelease::signature),
    };
    return fields;
  }
};

template <>
struct Record<ReleaseManifest> {
  static const std::vector<Field<ReleaseManifest>>& fields() {
    static const std::vector<Field<ReleaseManifest>> fields = {
        required_field("version", &ReleaseManifest::version),
        optional_field("notes", &ReleaseManifest::notes),
        optional_field("pub_date", &ReleaseManifest::pub_date),
        required_field("platforms", &ReleaseManifest::platforms),
    };
    return fields;
  }
};

Result<ReleaseManifest> parse_release_manifest(std::string_view json) {
  auto manifest = read_json_as<ReleaseManifest>(json);
  // The reader's own message follows the prefix, so its cause still shows.
  if (!manifest) return fail("the release manifest cannot be read: " + manifest.error().text);
  return std::move(*manifest);
}

}  // namespace pellcove
