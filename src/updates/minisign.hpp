// Verification of minisign signatures: the update-signing public key is
// built into the program, and a package is trusted only when its signature
// verifies against it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> ed25519{};
};

// Reads the key as the build carries it: the standard base64 text of a whole
// minisign public-key file (an "untrusted comment:" line, then the key line).
// White space around the text is ignored.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

// Checks `signature_file` (the whole text of a ".minisig" file) over
// `message`: the key ids must match, the signature must verify over the
// message (prehashed with BLAKE2b-512, or the legacy form over the message
// itself) and the global signature over the signature and the trusted
// comment must verify too.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                             std::string_view message);

}  // namespace pellcove
