#include "core/base64.hpp"

#include <openssl/evp.h>

#include <climits>

namespace pellcove {
namespace {

// The value of an alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// OpenSSL's decoder forgives blanks around the text and stray bits in the last
// character; a package whose content is not exactly base64 must be refused, so
// the form is checked here first.
bool is_strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i) {
    if (sextet(text[i]) < 0) return false;
  }
  if (padding == 0) return true;
  // One "=" leaves 2 bits of the last character unused, two leave 4.
  const int unused_mask = padding == 1 ? 0x3 : 0xF;
  return (sextet(text[data - 1]) & unused_mask) == 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  if (!is_strict_base64(text) || text.size() > static_cast<std::size_t>(INT_MAX)) return fail("not base64");
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return fail("not base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace pellcove
