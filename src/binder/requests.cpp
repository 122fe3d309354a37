/*
 * Holds the argument rules and the two authenticated request helpers used by the Binder commands.
 * Each request reads the device token first, then checks that an API client exists, and maps a
 * failed reply to its error code. Callers therefore see "not_connected", "unexpected" or the
 * service's code.
 */
#include "binder/requests.hpp"

#include "core/state.hpp"
#include "platform/credential_store.hpp"

namespace pellcove {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are the hyphen positions of the 8-4-4-4-12 layout. For example, a 36-byte text with a
    // digit at index 8 is refused.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_field_key(std::string_view text) {
  // Emptiness is tested first, so front() is never read on an empty text.
  if (text.empty() || text.size() > 80 || text.front() == '.') return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The limit counts bytes, not characters: 250 two-byte letters (500 bytes) pass, but 251 fail.
bool is_field_value(std::string_view text) { return text.size() <= 500; }

bool is_page_number(std::uint32_t number) { return number >= 1 && number <= 500; }

Result<void> ensure_valid(bool rules_passed) {
  if (!rules_passed) return fail("invalid_request");
  return {};
}

Result<std::string> require_device_token(AppState& state) {
  // A missing credential store counts as no token, so both cases answer "not_connected".
  auto token = state.credentials ? read_device_token(*state.credentials) : std::nullopt;
  if (!token) return fail("not_connected");
  return std::move(*token);
}

Result<JsonValue> binder_request(AppState& state, std::string_view method, std::string_view path,
                                 const QueryPairs& query, const std::optional<nlohmann::json>& body) {
  auto token = require_device_token(state);
  if (!token) return fail(token.error());
  // The token is read before the client is checked, so without a token the answer is
  // "not_connected" even when there is no client.
  if (!state.api) return fail("unexpected");
  auto reply = api_request_json(*state.api, token.value(), method, path, query, body);
  if (!reply) return fail(error_code(reply.error()));
  return std::move(reply).value();
}

Result<std::string> bytes_request(AppState& state, std::string_view path, const QueryPairs& query) {
  auto token = require_device_token(state);
  if (!token) return fail(token.error());
  if (!state.api) return fail("unexpected");
  auto reply = api_get_bytes(*state.api, token.value(), path, query);
  if (!reply) return fail(error_code(reply.error()));
  return std::move(reply).value();
}

}  // namespace pellcove
