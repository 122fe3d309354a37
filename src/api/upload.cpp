#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

#include "api/api_client.hpp"
#include "core/regular_file.hpp"
#include "core/sha256.hpp"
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

// The multipart body made while it is sent: the part's head, the file read
// from disk, then the closing boundary. When an expected digest is given,
// the file's bytes are hashed on the way, and the closing boundary goes out
// only when the file ended at its opened size and had that digest; else the
// request is cut off, so that the service never holds a whole document that
// differs from what the ledger will record.
class StreamedBody {
 public:
  StreamedBody(std::string head, OpenedFile file, std::string tail,
               std::optional<std::string> expected_digest)
      : head_(std::move(head)),
        file_(std::move(file)),
        tail_(std::move(tail)),
        expected_digest_(std::move(expected_digest)) {
    restart();
  }

  std::uint64_t size() const { return head_.size() + file_.size + tail_.size(); }
  // Whether the file cut the body off: unreadable, or not as opened or expected.
  bool cut_off_by_file() const { return cut_off_; }

  std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
    try {
      return fill(buffer, capacity);
    } catch (const std::exception&) {  // the hash failed: nothing may throw into the transport
      return cut_off();
    }
  }

  bool restart() {
    if (::lseek(file_.fd.get(), 0, SEEK_SET) != 0) return false;
    at_ = 0;
    checked_ = false;
    if (expected_digest_) sha_.emplace();
    return true;
  }

 private:
  std::optional<std::size_t> fill(char* buffer, std::size_t capacity) {
    std::size_t out = 0;
    while (out < capacity) {
      if (at_ < head_.size()) {
        out += take(head_, at_, buffer + out, capacity - out);
      } else if (const std::uint64_t in_file = at_ - head_.size(); in_file < file_.size) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - out, file_.size - in_file));
        auto got = read_some(file_.fd.get(), buffer + out, wanted);
        if (!got || *got == 0) return cut_off();  // unreadable, or shorter than when opened
        if (sha_) sha_->update(std::string_view(buffer + out, *got));
        out += *got;
        at_ += *got;
      } else if (!checked_) {
        if (!file_ended_as_opened()) return cut_off();
        checked_ = true;
      } else if (const std::uint64_t in_tail = at_ - head_.size() - file_.size; in_tail < tail_.size()) {
        out += take(tail_, in_tail, buffer + out, capacity - out);
      } else {
        break;
      }
    }
    return out;
  }

  std::size_t take(const std::string& from, std::uint64_t offset, char* buffer, std::size_t capacity) {
    const std::size_t n = std::min<std::size_t>(capacity, from.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, from.data() + offset, n);
    at_ += n;
    return n;
  }

  bool file_ended_as_opened() {
    char extra = 0;
    auto more = read_some(file_.fd.get(), &extra, 1);
    if (!more || *more != 0) return false;  // grew since it was opened
    return !sha_ || sha_->finish_hex() == *expected_digest_;
  }

  std::optional<std::size_t> cut_off() {
    cut_off_ = true;
    return std::nullopt;
  }

  const std::string head_;
  const OpenedFile file_;
  const std::string tail_;
  const std::optional<std::string> expected_digest_;
  std::optional<Sha256> sha_;
  std::uint64_t at_ = 0;
  bool checked_ = false;
  bool cut_off_ = false;
};

// The multipart/form-data body of an upload is its head, the file's bytes
// and its tail: one part "file", ending with "--" boundary "--".
std::string multipart_head(std::string_view boundary, std::string_view file_name,
                           std::string_view media_type) {
  std::string head;
  head.append("--").append(boundary).append("\r\n");
  head.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escape_file_name(file_name))
      .append("\"\r\n");
  head.append("Content-Type: ").append(media_type).append("\r\n\r\n");
  return head;
}

std::string multipart_tail(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--";
}

// A fresh boundary: four random 64-bit numbers in hex, joined by "-".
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

namespace {

// Sends the document, made again once when the service refuses a cached
// access token: the body starts over from the file's first byte, and what it
// sends is hashed afresh against the digest.
Result<void> send_document(ApiClient& api, const std::string& device_token, const std::string& client_id,
                           const std::function<std::optional<OpenedFile>()>& open_file,
                           std::string_view file_name,
                           const std::optional<std::string>& expected_digest) {
  const auto unreadable = fail(expected_digest ? std::string(kContentChanged) : "unexpected");
  const std::string boundary = random_boundary();
  std::shared_ptr<StreamedBody> body;
  bool cut_off = false;
  auto sent = with_access_token<bool>(api, device_token, [&](const std::string& access) -> ApiResult<bool> {
    if (!body) {
      // Opened only once a token is at hand.
      auto file = open_file();
      if (!file) {
        cut_off = true;
        return fail(ApiFailure::other("the document cannot be opened"));
      }
      body = std::make_shared<StreamedBody>(multipart_head(boundary, file_name, media_type_for(file_name)),
                                            std::move(*file), multipart_tail(boundary), expected_digest);
    } else if (!body->restart()) {
      cut_off = true;
      return fail(ApiFailure::other("the document cannot be read again"));
    }
    HttpRequest request =
        make_request(api, "POST", "/clients/" + encode_path_segment(client_id) + "/documents");
    add_csrf_header(request);
    add_bearer(request, access);
    request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body_stream = BodyStream{
        body->size(), [body](char* buffer, std::size_t capacity) { return body->read(buffer, capacity); },
        [body] { return body->restart(); }};
    // The reply's body is of no interest, so a 2xx whose body then broke off
    // is still success (the document has arrived; sending it again would
    // file it twice). But only the service's own answer, JSON, says so: a
    // page from something in front of it means the document never reached
    // it, and taken for sent the scan would be filed away and lost.
    auto reply = send_request(api, request, /*body_needed=*/false);
    if (body->cut_off_by_file()) {
      cut_off = true;
      return fail(ApiFailure::other("the document was not as expected"));
    }
    if (!reply) return fail(reply.error());
    if (!is_json_reply(reply.value())) {
      return fail(ApiFailure::network("the upload was answered by something other than the service"));
    }
    return true;
  });
  if (cut_off) return unreadable;
  if (!sent) return fail(error_code(sent.error()));
  return {};
}

}  // namespace

Result<void> upload_document(ApiClient& api, const std::string& device_token,
                             const std::string& client_id, const std::filesystem::path& path,
                             std::string_view file_name,
                             const std::optional<std::string>& expected_digest) {
  return send_document(
      api, device_token, client_id, [&]() -> std::optional<OpenedFile> {
        auto file = open_regular_file(path);
        if (!file) return std::nullopt;
        return std::move(*file);
      },
      file_name, expected_digest);
}

Result<void> upload_document(ApiClient& api, const std::string& device_token,
                             const std::string& client_id, OpenedFile file,
                             std::string_view file_name, const std::string& expected_digest) {
  return send_document(
      api, device_token, client_id, [&]() -> std::optional<OpenedFile> { return std::move(file); },
      file_name, expected_digest);
}

}  // namespace pellcove
