#include <cstdint>
#include <cstdio>
#include <random>

#include "api/api_client.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace pellcove {
namespace {

// The filename parameter's value: quotes and backslashes escaped; a line
// break is written as its percent form, so that it cannot end the header.
std::string escape_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> send_document(ApiClient& api, const std::string& access,
                                         const std::string& client_id, std::string_view file_name,
                                         std::string_view content) {
  std::string boundary = random_boundary();
  HttpRequest request =
      make_request(api, "POST", "/clients/" + encode_path_segment(client_id) + "/documents");
  add_csrf_header(request);
  add_bearer(request, access);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = multipart_body(boundary, file_name, media_type_for(file_name), content);
  // The reply's body is of no interest: any 2xx is success, even one whose
  // body then broke off (the document has arrived; sending it again would
  // file it twice).
  auto reply = send_request(api, request, /*body_needed=*/false);
  if (!reply) return error_code(reply.error());
  return std::nullopt;
}

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
  auto slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  if (extension == "pdf") return "application/pdf";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "tif" || extension == "tiff") return "image/tiff";
  if (extension == "heic") return "image/heic";
  return "application/octet-stream";
}

std::string multipart_body(std::string_view boundary, std::string_view file_name,
                           std::string_view media_type, std::string_view content) {
  std::string body;
  body.reserve(content.size() + file_name.size() + 2 * boundary.size() + 160);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escape_file_name(file_name))
      .append("\"\r\n");
  body.append("Content-Type: ").append(media_type).append("\r\n\r\n");
  body.append(content).append("\r\n");
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

std::string random_boundary() {
  std::random_device random;
  std::string boundary;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t number = (std::uint64_t{random()} << 32) | random();
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
    if (i > 0) boundary += '-';
    boundary += digits;
  }
  return boundary;
}

std::optional<std::string> upload_document(ApiClient& api, const std::string& device_token,
                                           const std::string& client_id, std::string_view file_name,
                                           std::string_view content) {
  auto access = access_token(api, device_token);
  if (!access) return error_code(access.error());
  return send_document(api, access.value(), client_id, file_name, content);
}

std::optional<std::string> upload_document_file(ApiClient& api, const std::string& device_token,
                                                const std::string& client_id,
                                                const std::filesystem::path& path,
                                                std::string_view file_name) {
  auto access = access_token(api, device_token);
  if (!access) return error_code(access.error());
  auto content = read_file(path);
  if (!content) return error_code(ApiFailure::other("the file cannot be read"));
  return send_document(api, access.value(), client_id, file_name, *content);
}

}  // namespace pellcove
