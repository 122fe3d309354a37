// The practice's clients as the service lists them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "core/json_record.hpp"

namespace pellcove {

struct ClientItem {
  std::string id;
  std::string legal_name;
  std::optional<std::string> operating_name;

  bool operator==(const ClientItem&) const = default;
};

template <>
struct Record<ClientItem> {
  static const std::vector<Field<ClientItem>>& fields();
};

inline constexpr std::int32_t kClientPageSize = 200;
// A service that ignores the offset would otherwise be asked forever.
inline constexpr std::size_t kMaxClientPages = 1000;

// Every client, page by page, in the service's order, with `access` as the
// bearer token. More than `max_pages` full pages fail as "unexpected".
ApiResult<std::vector<ClientItem>> fetch_clients(ApiClient& api, const std::string& access,
                                                 std::size_t max_pages = kMaxClientPages);

// Sorts by the legal name in full Unicode lower case, compared by code
// points; clients with equal keys keep their order.
void sort_clients(std::vector<ClientItem>& clients);

// [{"id":..,"legal_name":..,"operating_name":..|null}, ...]
std::string serialize_clients(const std::vector<ClientItem>& clients);

}  // namespace pellcove
