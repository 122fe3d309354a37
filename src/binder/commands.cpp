/*
 * Runs the Binder window's commands. Each one checks its arguments against the rules in requests,
 * splices them into a service path and answers with the service's reply or an error code. JSON
 * replies pass through json_answer unchanged, while a page image is fetched as raw bytes and
 * returned as a PNG data-URL string. The checks always come before the request, so a refused
 * argument never reaches the credential store or the service.
 */
#include "binder/commands.hpp"

#include "binder/requests.hpp"
#include "core/base64.hpp"
#include "core/state.hpp"
#include "platform/app_handle.hpp"

namespace pellcove {
namespace {

constexpr std::string_view kPageImagePrefix = "data:image/png;base64,";

// The reply of the five JSON commands: the service's value, unchanged.
CommandReply json_answer(const Result<JsonValue>& reply) {
  if (!reply) return fail(reply.error());
  return json_reply(reply.value().to_json());
}

// The caller evaluates the argument rules and passes them in as one bool, so a failure answers
// only "invalid_request" without naming which rule broke.
CommandReply document_request(AppState& state, bool rules_passed, std::string_view method,
                              const std::string& path,
                              const std::optional<nlohmann::json>& body = std::nullopt) {
  if (auto valid = ensure_valid(rules_passed); !valid) return fail(valid.error());
  return json_answer(binder_request(state, method, path, {}, body));
}

}  // namespace

CommandReply open_binder(AppHandle& app) {
  app.open_binder_window();
  return null_reply();
}

CommandReply binder_tree(AppState& state, std::string client_id, std::optional<std::int32_t> tax_year) {
  // client_id must pass before it is joined into the path. tax_year is optional and is added only
  // when present; for example, 2023 adds the pair ("tax_year", "2023").
  if (auto valid = ensure_valid(is_uuid(client_id)); !valid) return fail(valid.error());
  QueryPairs query;
  if (tax_year) query.emplace_back("tax_year", int_to_string(*tax_year));
  return json_answer(binder_request(state, "GET", "/clients/" + client_id + "/binder", query));
}

CommandReply binder_document(AppState& state, std::string document_id) {
  return document_request(state, is_uuid(document_id), "GET", "/binder/documents/" + document_id);
}

CommandReply binder_page(AppState& state, std::string document_id, std::uint32_t number) {
  if (auto valid = ensure_valid(is_uuid(document_id) && is_page_number(number)); !valid) {
    return fail(valid.error());
  }
  const std::string path = "/documents/" + document_id + "/pages/" + std::to_string(number);
  // The page is fetched as raw bytes rather than JSON. It is then base64-encoded after the
  // data-URL prefix, so a 3-byte image becomes 4 characters.
  auto image = bytes_request(state, path, {});
  if (!image) return fail(image.error());
  std::string url(kPageImagePrefix);
  url += base64_encode(image.value());
  return json_reply(nlohmann::json(std::move(url)));
}

CommandReply binder_review(AppState& state, std::string document_id, bool on) {
  // on chooses PUT to set the review mark and DELETE to clear it, on the same path.
  return document_request(state, is_uuid(document_id), on ? "PUT" : "DELETE",
                          "/binder/documents/" + document_id + "/review");
}

CommandReply binder_correct(AppState& state, std::string document_id, std::string key,
                            std::string value) {
  // The rules are evaluated before value is moved into body. Swapping these two lines would check
  // a moved-from string.
  const bool rules = is_uuid(document_id) && is_field_key(key) && is_field_value(value);
  nlohmann::json body = {{"value", std::move(value)}};
  return document_request(state, rules, "PUT", "/binder/documents/" + document_id + "/fields/" + key,
                          std::move(body));
}

CommandReply binder_verify(AppState& state, std::string document_id, std::string key, bool on) {
  // key must pass is_field_key before it is spliced into the path, so only a-z, 0-9, "_" and "."
  // (not leading) can appear there.
  return document_request(state, is_uuid(document_id) && is_field_key(key), on ? "PUT" : "DELETE",
                          "/binder/documents/" + document_id + "/fields/" + key + "/verify");
}

}  // namespace pellcove
