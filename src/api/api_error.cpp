/*
 * Builds and renders API failures. Each ApiFailure carries either an ApiError, for the service
 * kind, or a cause text for the other kinds. text() renders a failure for messages, and error_code
 * maps each kind onto the short codes callers report. api_error_from_response reads the service's
 * error code out of a refusal's JSON body.
 */
#include "api/api_error.hpp"

#include "core/json_record.hpp"

namespace pellcove {

// A code with its status, such as "invalid_token (401)".
std::string ApiError::text() const { return code + " (" + std::to_string(status) + ")"; }

ApiFailure ApiFailure::service(ApiError error) { return {Kind::service, std::move(error), {}}; }

ApiFailure ApiFailure::network(std::string cause) { return {Kind::network, {}, std::move(cause)}; }

ApiFailure ApiFailure::decoding(std::string description) { return {Kind::decoding, {}, std::move(description)}; }

ApiFailure ApiFailure::other(std::string description) { return {Kind::other, {}, std::move(description)}; }

// The cause "not_connected" is also what error_code gives for this kind.
ApiFailure ApiFailure::cleared() { return {Kind::cleared, {}, "not_connected"}; }

std::string ApiFailure::text() const {
  switch (kind_) {
    case Kind::service:
      return api_.text();
    case Kind::network:
      return "network";
    case Kind::decoding:
    case Kind::other:
    case Kind::cleared:
      break;
  }
  return cause_;
}

// A decoding failure is reported as "network", and only the other kind gives "unexpected".
std::string error_code(const ApiFailure& failure) {
  switch (failure.kind()) {
    case ApiFailure::Kind::service:
      return failure.api_error().code;
    case ApiFailure::Kind::network:
    case ApiFailure::Kind::decoding:
      return "network";
    case ApiFailure::Kind::cleared:
      return "not_connected";
    case ApiFailure::Kind::other:
      break;
  }
  return "unexpected";
}

// Falls back to "http_error" when the body is not JSON, is not an object, lacks an "error" object,
// or has a code that is not a string. A 401 body of {"error":{"code":"invalid_token"}} gives the
// code "invalid_token".
ApiError api_error_from_response(std::uint16_t status, std::string_view body) {
  ApiError error{status, "http_error"};
  auto value = parse_json_strict(body);
  if (!value) return error;
  // As a JSON writer reads it: of two equal keys the later one counts.
  auto json = value->to_json();
  if (!json.is_object()) return error;
  auto inner = json.find("error");
  if (inner == json.end() || !inner->is_object()) return error;
  auto code = inner->find("code");
  if (code != inner->end() && code->is_string()) error.code = code->get<std::string>();
  return error;
}

}  // namespace pellcove
