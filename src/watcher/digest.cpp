#include "watcher/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "watcher/file_io.hpp"

namespace pellcove {
namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An incremental SHA-256 through OpenSSL, which uses the CPU's SHA
// instructions where there are any.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  }

  std::string finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::optional<std::string> digest_file(const std::filesystem::path& path) {
  try {
    Sha256 sha;
    if (stream_file(path, [&](std::string_view chunk) { sha.update(chunk); }) != 0) return std::nullopt;
    return sha.finish_hex();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<FileContent> read_and_digest(const std::filesystem::path& path) {
  try {
    Sha256 sha;
    WholeFile file = read_whole_file(path, [&](std::string_view chunk) { sha.update(chunk); });
    if (file.error != 0) return std::nullopt;
    return FileContent{std::move(file.bytes), sha.finish_hex()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pellcove
