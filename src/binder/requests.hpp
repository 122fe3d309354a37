// The argument rules and the requests of the Binder commands, shared with
// the TaxCycle hand-off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "core/result.hpp"

namespace pellcove {

struct AppState;

// 36 bytes, "-" at 8, 13, 18 and 23, ASCII hexadecimal digits (either case)
// everywhere else.
bool is_uuid(std::string_view text);

// 1 to 80 of a-z, 0-9, "_" and ".", not beginning with ".".
bool is_field_key(std::string_view text);

// A corrected value: at most 500 bytes.
bool is_field_value(std::string_view text);

// A page number: 1 to 500.
bool is_page_number(std::uint32_t number);

// Nothing when the argument rules passed, else "invalid_request".
Result<void> ensure_valid(bool rules_passed);

// The stored device token, or "not_connected" when none can be read.
Result<std::string> require_device_token(AppState& state);

// One authenticated JSON request: the reply's value, or the error code.
Result<JsonValue> binder_request(AppState& state, std::string_view method, std::string_view path,
                                 const QueryPairs& query,
                                 const std::optional<nlohmann::json>& body = std::nullopt);

// One authenticated GET of raw bytes (no CSRF header): the reply body, or the
// error code.
Result<std::string> bytes_request(AppState& state, std::string_view path, const QueryPairs& query);

}  // namespace pellcove
