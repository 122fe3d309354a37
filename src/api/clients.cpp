/*
 * Fetches every client page by page, sorts them by a Unicode lower-case key of the legal name and
 * writes them as JSON. fetch_clients decodes each reply through the Record<Page> field list, whose
 * items field decodes each element through Record<ClientItem>. sort_clients and serialize_clients
 * then work on the gathered vector.
 */
#include "api/clients.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace pellcove {
namespace {

// The reply of one page request; items is its one declared field and is required, so a reply
// without it fails to decode.
struct Page {
  std::vector<ClientItem> items;
};

// The full lower-case mapping, without the rules of any language.
std::string lower_case_key(const std::string& text) {
  std::string key;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(key);
  return key;
}

}  // namespace

const std::vector<Field<ClientItem>>& Record<ClientItem>::fields() {
  static const std::vector<Field<ClientItem>> list = {
      required_field("id", &ClientItem::id),
      required_field("legal_name", &ClientItem::legal_name),
      optional_field("operating_name", &ClientItem::operating_name),
  };
  return list;
}

template <>
struct Record<Page> {
  static const std::vector<Field<Page>>& fields() {
    static const std::vector<Field<Page>> list = {required_field("items", &Page::items)};
    return list;
  }
};

ApiResult<std::vector<ClientItem>> fetch_clients(ApiClient& api, const std::string& access,
                                                 std::size_t max_pages) {
  std::vector<ClientItem> clients;
  std::int32_t offset = 0;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before each request, so max_pages full pages are fetched and the next turn fails; a
    // max_pages of zero fails before any request is made.
    if (pages == max_pages) return fail(ApiFailure::other("the client list does not end"));
    HttpRequest request = make_request(
        api, "GET", "/clients",
        {{"limit", int_to_string(kClientPageSize)}, {"offset", int_to_string(offset)}});
    add_bearer(request, access);
    auto page = fetch_record<Page>(api, request);
    if (!page) return fail(page.error());
    auto& items = page.value().items;
    // A page shorter than kClientPageSize ends the list. With 450 clients the pages at offsets 0,
    // 200 and 400 hold 200, 200 and 50; the third is not full, so the 450 are returned. With
    // exactly 400 clients a third, empty page is asked for.
    bool full = items.size() >= static_cast<std::size_t>(kClientPageSize);
    std::move(items.begin(), items.end(), std::back_inserter(clients));
    if (!full) return clients;
    offset += kClientPageSize;
  }
}

void sort_clients(std::vector<ClientItem>& clients) {
  std::vector<std::pair<std::string, ClientItem>> keyed;
  keyed.reserve(clients.size());
  // Each key is computed once per client; the client is moved into the pair and moved back after
  // sorting.
  for (auto& client : clients) keyed.emplace_back(lower_case_key(client.legal_name), std::move(client));
  // std::string compares bytes as unsigned char: UTF-8 byte order is code point order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  clients.clear();
  for (auto& [key, client] : keyed) clients.push_back(std::move(client));
}

std::string serialize_clients(const std::vector<ClientItem>& clients) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& client : clients) {
    nlohmann::ordered_json item;
    item["id"] = client.id;
    item["legal_name"] = client.legal_name;
    item["operating_name"] = client.operating_name ? nlohmann::ordered_json(*client.operating_name)
                                                   : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  // Compact output with non-ASCII text kept as UTF-8; bytes that are not valid UTF-8 are replaced
  // rather than making dump throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pellcove
