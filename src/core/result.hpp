// The one shape of every operation that can fail: its value, or an error. The
// error is, as a rule, the short text a command answers with ("network",
// "not_connected", "Permission denied (os error 13)"), so that a failure
// travels from where it happens to the page without being renamed on the way.
#pragma once

#include <string>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellcove {

// What went wrong, as the command that meets it would answer.
struct Error {
  std::string text;

  // The operating system's message for `errno_value`, then " (os error N)".
  static Error from_errno(int errno_value);
  bool operator==(const Error&) const = default;
};

// Wraps an error so that a `Result` can be built from it unambiguously.
template <class E>
struct Failure {
  E error;
};

inline Failure<Error> fail(std::string text) { return {Error{std::move(text)}}; }
// A literal is a text too: without this it would be wrapped as a bare pointer,
// which only compilers that build aggregates from parentheses turn into an Error.
inline Failure<Error> fail(const char* text) { return {Error{text}}; }
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

// `what`, then the text of the current errno: "cannot open x: <os message> (os error N)".
Failure<Error> os_failure(const std::string& what);

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// An operation that gives nothing back but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Failure<F> failure) : error_(std::in_place, std::move(failure.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace pellcove
