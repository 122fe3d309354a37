#include "api/api_client.hpp"

namespace pellcove {

// Placeholder until the service client lands.
class ApiClient {};

std::shared_ptr<ApiClient> make_api_client(std::string_view) { return std::make_shared<ApiClient>(); }

std::optional<std::string> upload_document(ApiClient&, const std::string&, const std::string&,
                                           std::string_view, std::string_view) {
  return "network";
}

void clear_session(ApiClient&) {}

}  // namespace pellcove
