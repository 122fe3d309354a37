/*
 * Serves the commands that send or discard a printed document waiting in the app folder. Sending
 * reads the device token, resolves the id to its file, and holds a process-wide claim on that path
 * for the whole upload, so a second press meanwhile answers with the current list instead of
 * uploading again. After a successful upload the file is removed and the send is recorded as
 * activity. send_printed uploads through the API client; send_printed_via takes any upload
 * function.
 */
#include "printed/commands.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "api/api_client.hpp"
#include "api/snapshot.hpp"
#include "core/state.hpp"
#include "platform/credential_store.hpp"
#include "printed/names.hpp"
#include "printed/send.hpp"

namespace pellcove {
namespace {

// The documents whose upload is under way. A second press while the first
// is still uploading must not send the document a second time.
class SendsUnderWay {
 public:
  // True only for the first claimer of a path; a path already in the set gives false and leaves
  // the set unchanged.
  bool claim(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    return files_.insert(file).second;
  }
  void release(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    files_.erase(file);
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

SendsUnderWay& sends_under_way() {
  static SendsUnderWay sends;
  return sends;
}

class SendClaim {
 public:
  // file_ is declared before owned_, so it is already moved in when the claim reads it.
  explicit SendClaim(std::filesystem::path file)
      : file_(std::move(file)), owned_(sends_under_way().claim(file_)) {}
  // Only the owner releases, so a refused second press never frees the first press's claim.
  ~SendClaim() {
    if (owned_) sends_under_way().release(file_);
  }
  SendClaim(const SendClaim&) = delete;
  SendClaim& operator=(const SendClaim&) = delete;
  bool owned() const { return owned_; }

 private:
  std::filesystem::path file_;
  bool owned_;
};

constexpr const char* kNotFound = "not_found";

}  // namespace

CommandReply send_printed_via(AppState& state, const PrintedUpload& upload, const std::string& id,
                              const std::string& client_id, const std::string& client_name,
                              const std::string& name) {
  const auto token = read_device_token(*state.credentials);
  if (!token) return fail("not_connected");
  const auto file = resolve_printed(state.app_dir, id);
  if (!file) return fail(kNotFound);

  const SendClaim claim(*file);
  // The first press is sending it already; this one answers with the list as it stands.
  if (!claim.owned()) return snapshot_reply(state);

  const std::string file_name = clean_printed_name(name, id);
  if (auto sent = upload(*token, client_id, *file, file_name); !sent) return fail(sent.error());
  // A failed removal is ignored: the upload already succeeded, so the reply still reports the
  // send.
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
  record_activity(*state.runtime, ActivityEntry{now_rfc3339(), file_name, client_name, "sent", {}});
  return snapshot_reply(state);
}

CommandReply send_printed(AppState& state, std::string id, std::string client_id,
                          std::string client_name, std::string name) {
  const PrintedUpload upload = [&state](const std::string& device_token,
                                        const std::string& to_client,
                                        const std::filesystem::path& path,
                                        std::string_view file_name) -> Result<void> {
    // Without an API client the upload fails as unexpected.
    if (!state.api) return fail("unexpected");
    return upload_document(*state.api, device_token, to_client, path, file_name);
  };
  return send_printed_via(state, upload, id, client_id, client_name, name);
}

CommandReply discard_printed(AppState& state, std::string id) {
  const auto file = resolve_printed(state.app_dir, id);
  if (!file) return fail(kNotFound);
  std::error_code ec;
  // remove gives false with no error when nothing was there; that case is reported as a missing
  // file rather than as success.
  if (!std::filesystem::remove(*file, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return fail(ec.message());
  return snapshot_reply(state);
}

}  // namespace pellcove
