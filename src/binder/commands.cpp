#include "binder/commands.hpp"

#include "api/api_client.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "platform/app_handle.hpp"

namespace pellcove {
namespace {

constexpr std::string_view kPageImagePrefix = "data:image/png;base64,";

// 1 to 80 of a-z, 0-9, "_" and ".", not beginning with ".".
bool is_field_key(std::string_view text) {
  if (text.empty() || text.size() > 80 || text.front() == '.') return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// A corrected value: at most 500 bytes.
bool is_field_value(std::string_view text) { return text.size() <= 500; }

bool is_page_number(std::uint32_t number) { return number >= 1 && number <= 500; }

// The reply of the five JSON commands: the service's value, unchanged.
CommandReply json_answer(const Result<JsonValue>& reply) {
  if (!reply) return fail(reply.error());
  return json_reply(reply.value().to_json());
}

CommandReply document_request(AppState& state, bool rules_passed, std::string_view method,
                              const std::string& path,
                              const std::optional<nlohmann::json>& body = std::nullopt) {
  if (!rules_passed) return fail("invalid_request");
  return json_answer(device_request_json(state, method, path, {}, body));
}

}  // namespace

CommandReply open_binder(AppHandle& app) {
  app.open_binder_window();
  return null_reply();
}

CommandReply binder_tree(AppState& state, std::string client_id, std::optional<std::int32_t> tax_year) {
  if (!is_uuid(client_id)) return fail("invalid_request");
  QueryPairs query;
  if (tax_year) query.emplace_back("tax_year", int_to_string(*tax_year));
  return json_answer(device_request_json(state, "GET", "/clients/" + client_id + "/binder", query));
}

CommandReply binder_document(AppState& state, std::string document_id) {
  return document_request(state, is_uuid(document_id), "GET", "/binder/documents/" + document_id);
}

CommandReply binder_page(AppState& state, std::string document_id, std::uint32_t number) {
  if (!is_uuid(document_id) || !is_page_number(number)) return fail("invalid_request");
  const std::string path = "/documents/" + document_id + "/pages/" + std::to_string(number);
  auto image = device_get_bytes(state, path, {});
  if (!image) return fail(image.error());
  std::string url(kPageImagePrefix);
  url += base64_encode(image.value());
  return json_reply(nlohmann::json(std::move(url)));
}

CommandReply binder_review(AppState& state, std::string document_id, bool on) {
  return document_request(state, is_uuid(document_id), on ? "PUT" : "DELETE",
                          "/binder/documents/" + document_id + "/review");
}

CommandReply binder_correct(AppState& state, std::string document_id, std::string key,
                            std::string value) {
  const bool rules = is_uuid(document_id) && is_field_key(key) && is_field_value(value);
  nlohmann::json body = {{"value", std::move(value)}};
  return document_request(state, rules, "PUT", "/binder/documents/" + document_id + "/fields/" + key,
                          std::move(body));
}

CommandReply binder_verify(AppState& state, std::string document_id, std::string key, bool on) {
  return document_request(state, is_uuid(document_id) && is_field_key(key), on ? "PUT" : "DELETE",
                          "/binder/documents/" + document_id + "/fields/" + key + "/verify");
}

}  // namespace pellcove
