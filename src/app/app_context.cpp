/*
 * Serves the embedded front end built into the program. get finds a file by exact key and
 * decompresses its Brotli stream on every call. content_type_for and is_page classify a key by its
 * extension, and page_security_policy adds the page's script digests to the configured policy.
 * CommandAllowList answers whether a shell command may run on a window.
 */
#include "app/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace pellcove {
namespace {

// Far above any page file; a stream that claims more is not ours.
constexpr std::size_t kMaxAssetBytes = 32u << 20;

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decodes in 16 KiB chunks for as long as the decoder wants more room, and stops once the output
  // passes 32 MiB.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= kMaxAssetBytes) {
    std::uint8_t buffer[16384];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // Fails on a truncated or corrupt stream, on bytes left over after the stream's end, and on
  // output over the cap.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || out.size() > kMaxAssetBytes)
    return std::nullopt;
  return out;
}

std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // Only a dot after the last slash counts: "/app.js" gives "js", while "/v1.2/page" gives
  // nothing.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return decompress(entry.brotli);
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::script_digests(std::string_view page_key) const {
  std::vector<std::string_view> digests(global_.begin(), global_.end());
  for (const auto& page : pages_) {
    if (page.page == page_key) digests.insert(digests.end(), page.digests.begin(), page.digests.end());
  }
  return digests;
}

bool CommandAllowList::allows(std::string_view command, std::string_view window_label) const {
  // The command and the window are checked against separate lists, so any listed command is
  // allowed on any listed window.
  return std::find(commands_.begin(), commands_.end(), command) != commands_.end() &&
         std::find(windows_.begin(), windows_.end(), window_label) != windows_.end();
}

std::string_view content_type_for(std::string_view key) {
  const auto ext = extension_of(key);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "application/octet-stream";
}

bool is_page(std::string_view key) { return extension_of(key) == "html"; }

std::string page_security_policy(std::string_view policy, const AssetTable& assets,
                                 std::string_view page_key) {
  std::string header(policy);
  // For example, policy "default-src 'self'" with digests d1 and d2 gives "default-src 'self';
  // script-src 'self' d1 d2". Digests are appended exactly as stored.
  header += "; script-src 'self'";
  for (auto digest : assets.script_digests(page_key)) {
    header += ' ';
    header += digest;
  }
  return header;
}

}  // namespace pellcove
