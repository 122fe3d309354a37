#include "api/api_error.hpp"

#include "app/json_record.hpp"

namespace pellcove {

std::string ApiError::text() const { return code + " (" + std::to_string(status) + ")"; }

ApiFailure ApiFailure::service(ApiError error) {
  ApiFailure failure;
  failure.kind_ = Kind::service;
  failure.api_ = std::move(error);
  return failure;
}

ApiFailure ApiFailure::network(std::string cause) {
  ApiFailure failure;
  failure.kind_ = Kind::network;
  failure.cause_ = std::move(cause);
  return failure;
}

ApiFailure ApiFailure::decoding(std::string description) {
  ApiFailure failure;
  failure.kind_ = Kind::decoding;
  failure.cause_ = std::move(description);
  return failure;
}

ApiFailure ApiFailure::other(std::string description) {
  ApiFailure failure;
  failure.kind_ = Kind::other;
  failure.cause_ = std::move(description);
  return failure;
}

std::string ApiFailure::text() const {
  switch (kind_) {
    case Kind::service:
      return api_.text();
    case Kind::network:
      return "network";
    case Kind::decoding:
    case Kind::other:
      break;
  }
  return cause_;
}

std::string error_code(const ApiFailure& failure) {
  switch (failure.kind()) {
    case ApiFailure::Kind::service:
      return failure.api_error().code;
    case ApiFailure::Kind::network:
    case ApiFailure::Kind::decoding:
      return "network";
    case ApiFailure::Kind::other:
      break;
  }
  return "unexpected";
}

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
