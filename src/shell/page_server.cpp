/*
 * Answers every request on the page scheme. A POST to the bridge address goes to the handler set
 * with on_bridge_call, if there is one. Any other request is looked up with find_page_file and
 * answered either as UTF-8 text with the page's security policy, or as a not-found error. serve_on
 * registers the static answer callback, with this server as its data.
 */
#include "shell/page_server.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "app/pages.hpp"

namespace pellcove::gtk {

void answer_with_text(WebKitURISchemeRequest* request, std::string_view body, const std::string& content_type,
                      const std::optional<std::string>& security_policy) {
  // g_bytes_new copies the body, so the response does not depend on the caller's string once this
  // returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response's content type carries only the MIME type; the header adds the charset, so that
  // non-ASCII text in pages is read as UTF-8.
  soup_message_headers_append(headers, "Content-Type", (content_type + "; charset=utf-8").c_str());
  if (security_policy) soup_message_headers_append(headers, "Content-Security-Policy", security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void PageServer::serve_on(WebKitWebContext* web_context) {
  const std::string scheme(kPageScheme);
  // No destroy function is given, so the context never frees the server it hands to answer.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), answer, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

void PageServer::answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const PageServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only an exact POST to kBridgePath with a handler set reaches the bridge. A GET to the same
  // path, or a POST before on_bridge_call, falls through to the page lookup.
  if (server->bridge_call_ && path && std::string_view(path) == kBridgePath && method &&
      std::string_view(method) == "POST") {
    server->bridge_call_(request);
    return;
  }
  const AppContext& context = server->context_;
  // A missing URI or path becomes an empty string, so the lookup always gets text.
  auto file = find_page_file(context, uri ? uri : "", path ? path : "");
  if (!file) {
    // Any failed lookup, whatever its cause, is reported as G_IO_ERROR_NOT_FOUND, carrying the
    // lookup's own message.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  answer_with_text(request, file->body, file->content_type, file->security_policy);
}

}  // namespace pellcove::gtk
