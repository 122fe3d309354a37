// How the service client's operations fail, and how a failure becomes the
// short code a command answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace pellcove {

// A refusal by the service: a reply outside 2xx.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;  // the reply's error.code, else "http_error"

  // "invalid_token (401)".
  std::string text() const;
  bool operator==(const ApiError&) const = default;
};

class ApiFailure {
 public:
  enum class Kind {
    service,   // an ApiError
    network,   // the request could not be sent or answered
    decoding,  // a 2xx reply whose body is not what was expected
    other,     // anything else (a file that cannot be read, ...)
    cleared,   // the session was cleared while the exchange ran
  };

  static ApiFailure service(ApiError error);
  // `cause` describes the transport failure; the failure's text is "network".
  static ApiFailure network(std::string cause);
  static ApiFailure decoding(std::string description);
  static ApiFailure other(std::string description);
  // An exchange whose device token was deleted or replaced before it ended;
  // its code is "not_connected".
  static ApiFailure cleared();

  Kind kind() const { return kind_; }
  // The refusal; meaningful for Kind::service only.
  const ApiError& api_error() const { return api_; }
  std::string text() const;
  const std::string& cause() const { return cause_; }

 private:
  ApiFailure(Kind kind, ApiError api, std::string cause)
      : kind_(kind), api_(std::move(api)), cause_(std::move(cause)) {}

  Kind kind_ = Kind::other;
  ApiError api_;
  std::string cause_;
};

// The code a command answers with: the service's code for a refusal,
// "network" for a transport or decoding failure, "not_connected" for an
// exchange the session's clearing overtook, else "unexpected".
std::string error_code(const ApiFailure& failure);

// The refusal a reply outside 2xx stands for.
ApiError api_error_from_response(std::uint16_t status, std::string_view body);

// A value or the reason there is none.
template <class T>
using ApiResult = Result<T, ApiFailure>;

}  // namespace pellcove
