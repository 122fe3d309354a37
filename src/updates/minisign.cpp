/*
 * Parses a minisign public key and checks a minisign signature file against a message, using
 * OpenSSL for Ed25519 and BLAKE2b-512. parse_minisign_public_key base64-decodes the whole key
 * file, takes its second line and splits the decoded bytes into a key id and a 32-byte Ed25519
 * key. verify_minisign splits the signature file into lines and decodes the signature and global
 * signature lines. It then checks the key id and verifies the signature over the message, or over
 * its BLAKE2b-512 digest. Last, it verifies the global signature over the raw signature bytes
 * followed by the trusted comment.
 */
#include "updates/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace pellcove {
namespace {

// Matched with starts_with on the first and third lines of a signature file; the text after the
// trusted prefix is part of what the global signature covers.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Signature algorithms: "Ed" signs the message itself (the legacy form),
// "ED" signs its BLAKE2b-512 digest.
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// A decoded signature line is 2 algorithm bytes, 8 key-id bytes and these 64 bytes, 74 in all.
constexpr std::size_t kSignatureBytes = 64;

// Splits on '\n' and drops one trailing '\r' per line, so "a\r\nb\n" gives {"a", "b"}: a final
// newline adds no empty line, but blank lines in between stay. The views point into `text`, which
// must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Builds a key from the raw 32 bytes and runs one-shot EdDSA verification with no digest named, as
// Ed25519 needs none. Failing to make the key or context, or to initialise, returns false just
// like a bad signature.
bool ed25519_verify(const std::array<unsigned char, 32>& public_key, std::string_view signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

// The digest comes back as 64 raw bytes in a string, so it can be passed as the message to
// ed25519_verify.
Result<std::string> blake2b512(std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
    return fail("BLAKE2b-512 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  const auto file = base64_decode_strict(trim_ascii_space(base64_text));
  if (!file) return fail("the update key is not base64");
  const auto lines = split_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("the update key is not a minisign public key");
  const auto key = base64_decode_strict(trim_ascii_space(lines[1]));
  // The key line carries "Ed" even when signatures made with it use the prehashed form.
  if (!key || key->size() != 2 + 8 + 32 || key->substr(0, 2) != kLegacyAlgorithm)
    return fail("the update key is not a minisign public key");
  MinisignPublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.ed25519.begin());
  return out;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                             std::string_view message) {
  const auto lines = split_lines(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return fail("the signature is not a minisign signature");
  const auto signature = base64_decode_strict(lines[1]);
  const auto global_signature = base64_decode_strict(lines[3]);
  if (!signature || signature->size() != 2 + 8 + kSignatureBytes || !global_signature ||
      global_signature->size() != kSignatureBytes)
    return fail("the signature is not a minisign signature");

  // Bytes [0,2) name the algorithm, [2,10) the key id and [10,74) the Ed25519 signature.
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  const std::string_view key_id = std::string_view(*signature).substr(2, 8);
  const std::string_view ed25519 = std::string_view(*signature).substr(10);
  // The lambda casts each char to unsigned char, so key-id bytes of 0x80 and above compare equal
  // to the stored ones.
  if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin(), key.key_id.end(),
                  [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
    return fail("the package was signed with another key");

  bool verified = false;
  if (algorithm == kPrehashedAlgorithm) {
    const auto digest = blake2b512(message);
    verified = digest && ed25519_verify(key.ed25519, ed25519, *digest);
  } else if (algorithm == kLegacyAlgorithm) {
    verified = ed25519_verify(key.ed25519, ed25519, message);
  } else {
    return fail("the signature uses an unknown algorithm");
  }
  if (!verified) return fail("the package's signature does not verify");

  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. It is checked only after the message signature has verified.
  const std::string trusted =
      std::string(ed25519) + std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!ed25519_verify(key.ed25519, *global_signature, trusted))
    return fail("the signature's trusted comment does not verify");
  return {};
}

}  // namespace pellcove
