// The client of the service's API. (Interface fixed here so that the other
// subsystems can build against it; the implementation grows in src/api.)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellcove {

class ApiClient;

// The one service client of the process, speaking to `server` (its trailing
// "/" removed, "/api/v1" appended) over the real HTTPS transport.
std::shared_ptr<ApiClient> make_api_client(std::string_view server);

// Uploads `content` to the client as a document named `file_name`. Gives
// nothing on success, else the error code ("network", "invalid_token", ...).
std::optional<std::string> upload_document(ApiClient& api, const std::string& device_token,
                                           const std::string& client_id, std::string_view file_name,
                                           std::string_view content);

// Forgets the cached access token.
void clear_session(ApiClient& api);

}  // namespace pellcove
