// The stand-in service's data and its answers, free of any HTTP plumbing:
// one practice with clients, devices, access tokens and the documents of each
// client's binder. Not thread-safe: the server serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local_service.hpp"

namespace pellcove::local_service {

struct Mark {
  std::string user_name;
  std::string at;
  std::string value_then;  // the field's value (or the document's revision) when given
};

struct GridField {
  std::string key;
  std::string name_en;
  std::string name_fr;
  std::optional<std::string> value;
  std::optional<std::string> extracted_value;
  std::string box_code;
  int page = 1;
  double left = 0.1, top = 0.1, width = 0.3, height = 0.04;
  bool amount = false;
  bool sensitive = false;
  std::vector<std::string> checks;
  std::optional<Mark> verified;
};

struct Document {
  std::string id;
  std::string client_id;
  std::string section;  // income, deductions, statements, notices, other
  std::optional<std::string> doc_type;
  std::optional<std::string> issuer;
  std::string status;  // received, processing, extracted, accepted, failed
  std::optional<int> tax_year;
  std::string filename;
  bool editable = false;
  int pages = 1;
  std::uint64_t revision = 0;  // raised by every correction
  std::vector<GridField> grid;
  std::optional<Mark> reviewed;
};

class Practice {
 public:
  explicit Practice(const Options& options);

  // The answer to one request (path and query as sent).
  Reply handle(const LoggedRequest& request, std::chrono::steady_clock::time_point now);

  void set_pairing_code(std::string code) { pairing_code_ = std::move(code); }
  void add_device_token(std::string token) { device_tokens_.insert(std::move(token)); }
  void revoke_all_tokens();
  // Every access token handed out so far stops working; device tokens still do.
  void expire_access_tokens();
  void set_token_lifetime(std::uint64_t seconds) { token_lifetime_ = seconds; }
  void set_clients(std::vector<Client> clients);
  const std::vector<Client>& clients() const { return clients_; }
  const std::vector<ReceivedUpload>& uploads() const { return uploads_; }
  void clear_uploads() { uploads_.clear(); }

 private:
  Reply pair(const LoggedRequest& request);
  Reply session(const LoggedRequest& request, std::chrono::steady_clock::time_point now);
  Reply list_clients(const LoggedRequest& request);
  Reply upload(const LoggedRequest& request, const std::string& client_id);
  Reply binder_tree(const LoggedRequest& request, const std::string& client_id);
  Reply taxcycle(const LoggedRequest& request, const std::string& client_id);
  Reply gifi(const LoggedRequest& request, const std::string& client_id);
  Reply page_image(const std::string& document_id, const std::string& number);
  Reply review(const std::string& method, const std::string& document_id);
  Reply correct(const LoggedRequest& request, const std::string& document_id,
                const std::string& key);
  Reply verify(const std::string& method, const std::string& document_id, const std::string& key);

  const Client* find_client(const std::string& id) const;
  Document* find_document(const std::string& id);
  // The position of the client in the practice's list, which decides its kind.
  std::optional<std::size_t> client_index(const std::string& id) const;
  std::string next_id();

  std::string pairing_code_;
  std::uint64_t token_lifetime_;
  std::set<std::string> device_tokens_;
  std::map<std::string, std::chrono::steady_clock::time_point> access_tokens_;
  std::vector<Client> clients_;
  std::vector<Document> documents_;
  std::vector<ReceivedUpload> uploads_;
  std::uint64_t counter_ = 0;
};

// Percent-decodes one path segment or, with `plus_is_space`, a query part.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace pellcove::local_service
