// The demo practice: clients in French and English, two tax years of slips,
// receipts, statements and notices in every state a reviewer meets, and the
// books of the corporations for their GIFI export.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "practice.hpp"

namespace pellcove::local_service {

inline constexpr int kCurrentTaxYear = 2024;
inline constexpr int kPreviousTaxYear = 2023;

enum class ClientKind { employee_quebec, retiree, corporation, employee, corporation_unmapped };

// The kind of the client at `index` in the practice's list.
ClientKind client_kind(std::size_t index);

std::vector<Client> demo_clients();

// The documents of the client at `index`, with ids drawn from `next_id`.
std::vector<Document> demo_documents(const Client& client, std::size_t index,
                                     const std::function<std::string()>& next_id);

// The GIFI trial balance of a client at `as_of` (year-month-day) as CSV (for
// a person, who keeps no books, without a single account), or the service's
// error code.
struct GifiExport {
  std::optional<std::string> csv;
  int status = 200;
  std::string error_code;
};
GifiExport gifi_export(ClientKind kind, std::size_t index, const std::string& as_of);

}  // namespace pellcove::local_service
