/*
 * Keeps an in-memory practice (clients, their documents, uploaded files, a pairing code and device
 * and access tokens) and answers the local API from it. handle is the one entry point: it checks
 * the API prefix, splits and decodes the path, demands the CSRF header on every non-GET, lets the
 * two device routes through without a token, then requires a live bearer access token and
 * dispatches on segment count and method. A device pairs with the code to get a long-lived device
 * token, which session trades for an access token that expires. The binder routes read documents
 * and change their grid: correct edits a value and bumps the revision, verify and review stamp a
 * Mark holding the value or revision of that moment, so later edits make those marks stale. The
 * slip export includes only accepted income slips whose every box has a fresh verification mark.
 */
#include "practice.hpp"

#include "demo_practice.hpp"
#include "page_image.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

namespace pellcove::local_service {
namespace {

using Json = nlohmann::ordered_json;

// The only name ever stamped on review and verify marks; requests carry no user identity here.
constexpr std::string_view kReviewer = "Local Reviewer";

Reply json_reply(int status, const Json& body) { return Reply::json(status, body.dump()); }

// Absent values become JSON null rather than an empty string, so a reader can tell missing from
// blank.
Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Splits before decoding, so an encoded slash stays inside its segment; e.g. "clients/a%2Fb" gives
// ["clients", "a/b"]. A trailing slash adds an empty final segment, and '+' stays a plus in paths.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(percent_decode(path.substr(start, end - start), false));
    start = end + 1;
  }
  return segments;
}

// "limit=5&flag" gives limit -> "5" and flag -> ""; emplace keeps the first value when a name
// repeats, and '+' decodes to a space in both name and value.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    pairs.emplace(std::move(name), std::move(value));
    start = end + 1;
  }
  return pairs;
}

// At most 12 characters with an optional leading minus and digits only, so stoll cannot overflow
// or throw; "-", "+5", " 5" and "" give nullopt.
std::optional<long long> parse_int(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  }
  return std::stoll(text);
}

// UTC to the second in ISO 8601 form with a trailing Z; gmtime_r is the POSIX re-entrant call.
std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Codes are shown in capitals, and a user types what they read in either
// case: letters match regardless of case, everything else exactly.
bool same_code(std::string_view typed, std::string_view code) {
  return std::equal(typed.begin(), typed.end(), code.begin(), code.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
}

// Two lowercase hex digits per byte, so 16 bytes give a 32-character string.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded with '=', plus a terminating NUL;
// the extra byte holds that NUL and the resize drops it, e.g. 5 bytes give 8 characters.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Covers element text and double-quoted attributes, which is how the export writes every value;
// apostrophes pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The scheme prefix must match exactly, with a capital B and one space; everything after it is the
// token.
std::optional<std::string> bearer(const LoggedRequest& request) {
  auto value = request.header("Authorization");
  if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
  return value->substr(7);
}

// ---- documents as the binder API shows them ----

Json mark_json(const std::optional<Mark>& mark, bool stale) {
  if (!mark) return nullptr;
  return Json{{"stale", stale}, {"user_name", mark->user_name}, {"at", mark->at}};
}

// verify stores the value it saw in value_then, so any later correction to this field makes the
// mark stale; a missing value compares as "".
bool field_stale(const GridField& field) {
  return field.verified && field.verified->value_then != field.value.value_or("");
}

// review stores the revision number as text and correct bumps the revision, so any correction
// after a review, on any field, makes the review stale even if the value is later set back.
bool review_stale(const Document& doc) {
  return doc.reviewed && doc.reviewed->value_then != std::to_string(doc.revision);
}

// verified counts every field with a mark, stale ones included; ready also needs an accepted
// status and a review that is not stale.
Json summary_json(const Document& doc) {
  std::size_t verified = 0;
  for (const auto& field : doc.grid) verified += field.verified ? 1U : 0U;
  bool ready = doc.status == "accepted" && doc.reviewed && !review_stale(doc);
  return Json{{"id", doc.id},
              {"doc_type", text_or_null(doc.doc_type)},
              {"issuer", text_or_null(doc.issuer)},
              {"status", doc.status},
              {"tax_year", doc.tax_year ? Json(*doc.tax_year) : Json(nullptr)},
              {"filename", doc.filename},
              {"ready", ready},
              {"reviewed", mark_json(doc.reviewed, review_stale(doc))},
              {"verified", verified},
              {"fields", doc.grid.size()}};
}

// corrected compares the optionals directly, so a value present on one side and absent on the
// other also counts as corrected.
Json detail_json(const Document& doc) {
  Json detail = summary_json(doc);
  Json grid = Json::array();
  std::size_t stale = 0;
  for (const auto& field : doc.grid) {
    bool is_stale = field_stale(field);
    stale += is_stale ? 1U : 0U;
    Json checks = Json::array();
    for (const auto& check : field.checks) checks.push_back(check);
    grid.push_back(Json{{"key", field.key},
                        {"names", {{"en", field.name_en}, {"fr", field.name_fr}}},
                        {"value", text_or_null(field.value)},
                        {"box_code", field.box_code},
                        {"page", field.page},
                        {"bbox",
                         {{"left", field.left},
                          {"top", field.top},
                          {"width", field.width},
                          {"height", field.height}}},
                        {"verified", mark_json(field.verified, is_stale)},
                        {"corrected", field.value != field.extracted_value},
                        {"extracted_value", text_or_null(field.extracted_value)},
                        {"checks", checks},
                        {"sensitive", field.sensitive}});
  }
  detail["grid"] = grid;
  detail["editable"] = doc.editable;
  detail["client_id"] = doc.client_id;
  detail["pages"] = doc.pages;
  detail["stale"] = stale;
  return detail;
}

// ---- the multipart upload body ----

struct Part {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string content;
};

// Reads a quoted parameter value, undoing backslash escapes.
std::optional<std::string> quoted_param(std::string_view header, std::string_view param) {
  std::string needle = std::string(param) + "=\"";
  std::size_t at = 0;
  while ((at = header.find(needle, at)) != std::string_view::npos) {
    bool starts_word = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    if (starts_word) break;
    at += needle.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + needle.size(); i < header.size(); ++i) {
    char c = header[i];
    if (c == '\\' && i + 1 < header.size()) {
      value += header[++i];
    } else if (c == '"') {
      return value;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

// Expects the body to open directly with the delimiter and CRLF; each part's headers run to the
// blank line and its content to CRLF plus the next delimiter, and a delimiter followed by "--"
// ends the body.
std::optional<std::vector<Part>> parse_multipart(std::string_view content_type, std::string_view body) {
  auto at = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || at == std::string_view::npos) {
    return std::nullopt;
  }
  // The boundary is everything after "boundary=" taken exactly as written, with no unquoting.
  std::string boundary = "--" + std::string(content_type.substr(at + 9));
  std::vector<Part> parts;
  if (body.rfind(boundary + "\r\n", 0) != 0) return std::nullopt;
  std::size_t pos = boundary.size() + 2;
  while (true) {
    auto headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) return std::nullopt;
    Part part;
    std::string_view headers = body.substr(pos, headers_end - pos);
    std::size_t line_start = 0;
    // The <= also handles a last header line without a trailing CRLF; header names must be spelled
    // exactly, with this case.
    while (line_start <= headers.size()) {
      auto line_end = headers.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = headers.size();
      auto line = headers.substr(line_start, line_end - line_start);
      if (line.rfind("Content-Disposition: form-data;", 0) == 0) {
        part.name = quoted_param(line, "name").value_or("");
        part.file_name = quoted_param(line, "filename");
      } else if (line.rfind("Content-Type: ", 0) == 0) {
        part.content_type = std::string(line.substr(14));
      }
      line_start = line_end + 2;
    }
    auto content_start = headers_end + 4;
    auto content_end = body.find("\r\n" + boundary, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    // Steps past the CRLF and the delimiter; what follows must be "--" to finish or CRLF to start
    // another part, and anything else fails the whole parse.
    pos = content_end + 2 + boundary.size();
    if (body.substr(pos) == "--" || body.substr(pos) == "--\r\n") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
  }
}

// Optional minus, digits, and optionally a dot followed by at least one digit; "12.", ".5",
// "1,000" and "+3" are rejected.
bool is_amount(std::string_view text) {
  static const std::regex pattern("-?[0-9]+(\\.[0-9]+)?");
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

// A '%' without two hex digits after it is copied as it stands, so "%zz" stays "%zz".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// With demo_clients set, the client list and their documents are filled at construction through
// set_clients.
Practice::Practice(const Options& options)
    : pairing_code_(options.pairing_code), token_lifetime_(options.token_lifetime_seconds) {
  if (options.demo_clients) set_clients(demo_clients());
}

// Clearing device tokens as well means every device must pair again, whereas expire_access_tokens
// lets devices call session for a new access token.
void Practice::revoke_all_tokens() {
  device_tokens_.clear();
  access_tokens_.clear();
}

void Practice::expire_access_tokens() { access_tokens_.clear(); }

// Replaces all documents, uploaded ones included; ids come from next_id, so they keep rising
// across calls instead of restarting.
void Practice::set_clients(std::vector<Client> clients) {
  clients_ = std::move(clients);
  documents_.clear();
  const std::function<std::string()> next = [this] { return next_id(); };
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    for (auto& doc : demo_documents(clients_[i], i, next)) documents_.push_back(std::move(doc));
  }
}

// UUID-shaped text with the counter in the last 12 hex digits; e.g. counter 26 gives a tail of
// 00000000001a. pair bumps the same counter, so ids skip the numbers it uses.
std::string Practice::next_id() {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(++counter_));
  return buffer;
}

std::optional<std::size_t> Practice::client_index(const std::string& id) const {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].id == id) return i;
  }
  return std::nullopt;
}

const Client* Practice::find_client(const std::string& id) const {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.id == id; });
  return it == clients_.end() ? nullptr : &*it;
}

// The pointer is used only within one request; push_back in upload or set_clients can move the
// vector's elements.
Document* Practice::find_document(const std::string& id) {
  auto it = std::find_if(documents_.begin(), documents_.end(), [&](const Document& d) { return d.id == id; });
  return it == documents_.end() ? nullptr : &*it;
}

// Checks run in a fixed order: prefix, CSRF header, the unauthenticated device routes, then the
// access token, and only then the data routes.
Reply Practice::handle(const LoggedRequest& request, std::chrono::steady_clock::time_point now) {
  const std::string& method = request.method;
  if (request.path.rfind(std::string(kApiPrefix) + "/", 0) != 0) return Reply::error(404, "not_found");
  // Drops the prefix and its slash, so prefix + "/clients" splits into ["clients"].
  auto s = split_path(std::string_view(request.path).substr(kApiPrefix.size() + 1));

  // Every method other than GET, the pairing and session calls included, must carry this header
  // with the value "1".
  if (method != "GET" && request.header("x-kelvo-csrf") != "1") {
    return Reply::error(403, "csrf_failed");
  }
  if (s.size() == 2 && s[0] == "devices" && method == "POST") {
    if (s[1] == "pair") return pair(request);
    if (s[1] == "session") return session(request, now);
  }

  auto token = bearer(request);
  auto access = token ? access_tokens_.find(*token) : access_tokens_.end();
  // The token must be known and its expiry strictly after now; expired entries stay in the map and
  // simply fail here.
  if (access == access_tokens_.end() || access->second <= now) return Reply::error(401, "invalid_token");

  if (s.size() == 1 && s[0] == "clients" && method == "GET") return list_clients(request);
  if (s.size() == 3 && s[0] == "clients" && s[2] == "documents" && method == "POST") {
    return upload(request, s[1]);
  }
  if (s.size() == 3 && s[0] == "clients" && s[2] == "binder" && method == "GET") {
    return binder_tree(request, s[1]);
  }
  if (s.size() == 4 && s[0] == "clients" && s[2] == "binder" && s[3] == "taxcycle" && method == "POST") {
    return taxcycle(request, s[1]);
  }
  if (s.size() == 4 && s[0] == "clients" && s[2] == "gifi" && s[3] == "export" && method == "GET") {
    return gifi(request, s[1]);
  }
  // Page images live under documents/, not binder/, and take the page number as the last segment.
  if (s.size() == 4 && s[0] == "documents" && s[2] == "pages" && method == "GET") {
    return page_image(s[1], s[3]);
  }
  if (s.size() >= 3 && s[0] == "binder" && s[1] == "documents") {
    if (s.size() == 3 && method == "GET") {
      Document* doc = find_document(s[2]);
      return doc ? json_reply(200, detail_json(*doc)) : Reply::error(404, "not_found");
    }
    if (s.size() == 4 && s[3] == "review" && (method == "PUT" || method == "DELETE")) {
      return review(method, s[2]);
    }
    if (s.size() == 5 && s[3] == "fields" && method == "PUT") return correct(request, s[2], s[4]);
    if (s.size() == 6 && s[3] == "fields" && s[5] == "verify" && (method == "PUT" || method == "DELETE")) {
      return verify(method, s[2], s[4]);
    }
  }
  return Reply::error(404, "not_found");
}

// Parsing with exceptions off returns a discarded value on bad JSON, which is not an object and so
// gives 400.
Reply Practice::pair(const LoggedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
      !body.contains("device_name") || !body["device_name"].is_string()) {
    return Reply::error(400, "invalid_request");
  }
  if (!same_code(body["code"].get<std::string>(), pairing_code_)) return Reply::error(400, "pairing_code_invalid");
  // The device token and the reported device id share this counter value, and the random suffix
  // makes each token distinct.
  ++counter_;
  std::string device_token = "pcd_" + std::to_string(counter_) + "_" + random_hex(16);
  device_tokens_.insert(device_token);
  return json_reply(200, Json{{"device_token", device_token},
                              {"device_id", "device-" + std::to_string(counter_)},
                              {"user_email", "owner@practice.example"}});
}

// Only a paired device token is accepted; each call mints a fresh access token and leaves earlier
// ones valid until they expire.
Reply Practice::session(const LoggedRequest& request, std::chrono::steady_clock::time_point now) {
  auto token = bearer(request);
  if (!token || !device_tokens_.contains(*token)) return Reply::error(401, "invalid_token");
  std::string access = "pca_" + random_hex(16);
  auto lifetime = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(token_lifetime_, 10ULL * 365 * 86400)));
  access_tokens_[access] = now + lifetime;
  return json_reply(200, Json{{"access_token", access}, {"expires_in", token_lifetime_}});
}

// Defaults to limit 200 and offset 0; limit must be 1 to 500. An offset past the end gives an
// empty list, and offset 2 with limit 1 returns only the third client.
Reply Practice::list_clients(const LoggedRequest& request) {
  auto query = parse_query(request.query);
  auto limit = parse_int(query.count("limit") ? query["limit"] : "200");
  auto offset = parse_int(query.count("offset") ? query["offset"] : "0");
  if (!limit || !offset || *limit < 1 || *limit > 500 || *offset < 0) {
    return Reply::error(400, "invalid_request");
  }
  Json items = Json::array();
  auto begin = static_cast<std::size_t>(*offset);
  for (std::size_t i = begin; i < clients_.size() && i < begin + static_cast<std::size_t>(*limit); ++i) {
    const auto& c = clients_[i];
    items.push_back(Json{{"id", c.id}, {"legal_name", c.legal_name}, {"operating_name", text_or_null(c.operating_name)}});
  }
  return json_reply(200, Json{{"items", items}});
}

// Needs exactly one part, named "file", that carries a filename; the raw bytes are kept in
// uploads_ and a new document is listed with status received.
Reply Practice::upload(const LoggedRequest& request, const std::string& client_id) {
  auto parts = parse_multipart(request.header("Content-Type").value_or(""), request.body);
  if (!parts || parts->size() != 1 || (*parts)[0].name != "file" || !(*parts)[0].file_name) {
    return Reply::error(400, "invalid_request");
  }
  Part& part = (*parts)[0];
  // The document gets no type, year or grid, so it appears in the binder only under the latest
  // year, in the "other" section.
  uploads_.push_back({client_id, *part.file_name, part.content_type, part.content});
  Document doc;
  doc.id = next_id();
  doc.client_id = client_id;
  doc.section = "other";
  doc.status = "received";
  doc.filename = *part.file_name;
  documents_.push_back(doc);
  return json_reply(201, Json{{"id", doc.id}, {"status", "received"}});
}

Reply Practice::binder_tree(const LoggedRequest& request, const std::string& client_id) {
  const Client* client = find_client(client_id);
  if (!client) return Reply::error(404, "not_found");
  // Sorted newest first, so years.begin() is the latest year, and 2024 stands in when no document
  // has one.
  std::set<int, std::greater<>> years;
  for (const auto& doc : documents_) {
    if (doc.client_id == client_id && doc.tax_year) years.insert(*doc.tax_year);
  }
  if (years.empty()) years.insert(2024);
  int year = *years.begin();
  auto query = parse_query(request.query);
  // A requested year need not be in the list; it just yields no sections.
  if (query.count("tax_year")) {
    auto asked = parse_int(query["tax_year"]);
    if (!asked) return Reply::error(400, "invalid_request");
    year = static_cast<int>(*asked);
  }
  Json sections = Json::array();
  for (std::string_view key : {"income", "deductions", "statements", "notices", "other"}) {
    Json docs = Json::array();
    for (const auto& doc : documents_) {
      // A document without a year counts as belonging to the latest year.
      bool this_year = doc.tax_year ? *doc.tax_year == year : year == *years.begin();
      if (doc.client_id == client_id && doc.section == key && this_year) docs.push_back(summary_json(doc));
    }
    // Sections keep the fixed order above, and those with no documents are left out.
    if (!docs.empty()) sections.push_back(Json{{"key", key}, {"documents", docs}});
  }
  Json year_list = Json::array();
  for (int y : years) year_list.push_back(y);
  return json_reply(200, Json{{"tax_years", year_list},
                              {"tax_year", year},
                              {"client_name", client->legal_name},
                              {"sections", sections}});
}

// Builds one XML worksheet per qualifying income slip plus a NOTES.txt summary, each returned
// base64-encoded.
Reply Practice::taxcycle(const LoggedRequest& request, const std::string& client_id) {
  const Client* client = find_client(client_id);
  if (!client) return Reply::error(404, "not_found");
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("tax_year") || !body["tax_year"].is_number_integer()) {
    return Reply::error(400, "invalid_request");
  }
  int year = body["tax_year"].get<int>();
  // Years outside 2019 to kCurrentTaxYear are rejected before any document is looked at.
  if (year < 2019 || year > kCurrentTaxYear) return Reply::error(400, "taxcycle_year_unsupported");

  Json files = Json::array();
  Json left_out = Json::array();
  std::uint32_t slips = 0;
  bool reviewed = true;
  std::string included_notes;
  std::string left_out_notes;
  std::string corrections;
  for (const auto& doc : documents_) {
    // Comparing the optional year with an int is false for a missing year, so undated documents
    // are skipped.
    if (doc.client_id != client_id || doc.section != "income" || doc.tax_year != year || !doc.doc_type) continue;
    // Only a slip whose every box a person has checked goes to TaxCycle.
    const bool all_verified = std::all_of(doc.grid.begin(), doc.grid.end(), [](const GridField& f) {
      return f.verified && !field_stale(f);
    });
    // An empty grid is also left out, since all_of is true for no fields and would otherwise let
    // it through.
    if (doc.status != "accepted" || doc.grid.empty() || !all_verified) {
      left_out.push_back(summary_json(doc));
      left_out_notes += "  - " + doc.filename + " (" +
                        (doc.status != "accepted" ? doc.status : std::string("boxes not verified")) + ")\r\n";
      continue;
    }
    ++slips;
    // The reply's reviewed flag is true only if every included slip has a review that is not stale
    // and at least one slip was included.
    reviewed = reviewed && doc.reviewed && !review_stale(doc);
    std::string type;
    // The type keeps only letters and digits, upper-cased; the number counts all included slips,
    // so a T4 then an RL-1 become T4-1.xml and RL1-2.xml.
    for (char c : *doc.doc_type) {
      if (std::isalnum(static_cast<unsigned char>(c))) type += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string name = type + "-" + std::to_string(slips) + ".xml";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<slip type=\"" + type + "\" year=\"" +
                      std::to_string(year) + "\" issuer=\"" + xml_escape(doc.issuer.value_or("")) + "\">\n";
    for (const auto& field : doc.grid) {
      // Sensitive boxes and boxes without a code go neither into the XML nor into the corrections
      // list.
      if (field.sensitive || field.box_code.empty()) continue;
      xml += "  <box code=\"" + xml_escape(field.box_code) + "\">" + xml_escape(field.value.value_or("")) + "</box>\n";
      if (field.value != field.extracted_value) {
        corrections += "  - " + doc.filename + ", box " + field.box_code + ": " + field.extracted_value.value_or("") +
                       " -> " + field.value.value_or("") + "\r\n";
      }
    }
    xml += "</slip>\n";
    files.push_back(Json{{"name", name}, {"content_base64", base64(xml)}});
    included_notes += "  - " + name + ": " + doc.filename + "\r\n";
  }
  // The notes use CRLF line endings throughout and say "(none)" when no slip was included.
  std::string notes = "Pellcove slip package\r\nClient: " + client->legal_name + "\r\nTax year: " +
                      std::to_string(year) + "\r\n\r\nImport these worksheets into the return:\r\n" +
                      (included_notes.empty() ? "  (none)\r\n" : included_notes);
  if (!corrections.empty()) notes += "\r\nValues corrected by the reviewer:\r\n" + corrections;
  if (!left_out_notes.empty()) notes += "\r\nLeft out, to enter by hand or review first:\r\n" + left_out_notes;
  files.push_back(Json{{"name", "NOTES.txt"}, {"content_base64", base64(notes)}});
  return json_reply(200, Json{{"slips", slips}, {"reviewed", reviewed && slips > 0},
                              {"left_out", left_out}, {"files", files}});
}

// as_of must have the digit shape YYYY-MM-DD; the calendar date itself is not checked.
Reply Practice::gifi(const LoggedRequest& request, const std::string& client_id) {
  auto index = client_index(client_id);
  if (!index) return Reply::error(404, "not_found");
  auto query = parse_query(request.query);
  static const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  if (!query.count("as_of") || !std::regex_match(query["as_of"], date)) {
    return Reply::error(400, "invalid_request");
  }
  auto exported = gifi_export(client_kind(*index), *index, query["as_of"]);
  if (!exported.csv) return Reply::error(exported.status, exported.error_code);
  return Reply::text(200, *exported.csv, "text/csv");
}

// Any page number outside 1 to pages, or one that does not parse, gives 404 rather than 400.
Reply Practice::page_image(const std::string& document_id, const std::string& number) {
  Document* doc = find_document(document_id);
  auto page = parse_int(number);
  if (!doc || !page || *page < 1 || *page > doc->pages) return Reply::error(404, "not_found");
  return Reply::text(200, render_page_png(*doc, static_cast<int>(*page)), "image/png");
}

// PUT needs every field to have a verification mark that is not stale (an empty grid passes) and
// records the current revision; DELETE just drops the mark.
Reply Practice::review(const std::string& method, const std::string& document_id) {
  Document* doc = find_document(document_id);
  if (!doc) return Reply::error(404, "not_found");
  if (!doc->editable) return Reply::error(409, "binder_document_not_accepted");
  if (method == "DELETE") {
    doc->reviewed.reset();
  } else {
    for (const auto& field : doc->grid) {
      if (!field.verified || field_stale(field)) return Reply::error(409, "binder_not_verified");
    }
    doc->reviewed = Mark{std::string(kReviewer), utc_now(), std::to_string(doc->revision)};
  }
  return json_reply(200, detail_json(*doc));
}

// Checks run in order: document, field, editable, sensitive, body, amount format. Fields not
// marked as amounts accept any string.
Reply Practice::correct(const LoggedRequest& request, const std::string& document_id,
                        const std::string& key) {
  Document* doc = find_document(document_id);
  if (!doc) return Reply::error(404, "not_found");
  auto field = std::find_if(doc->grid.begin(), doc->grid.end(), [&](const GridField& f) { return f.key == key; });
  if (field == doc->grid.end()) return Reply::error(404, "not_found");
  if (!doc->editable) return Reply::error(409, "binder_document_not_accepted");
  if (field->sensitive) return Reply::error(400, "binder_field_sensitive");
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("value") || !body["value"].is_string()) {
    return Reply::error(400, "invalid_request");
  }
  auto value = body["value"].get<std::string>();
  if (field->amount && !is_amount(value)) return Reply::error(400, "binder_invalid_value");
  field->value = value;
  // Bumped even when the new value equals the old one, which stales the review but not this
  // field's verification mark.
  ++doc->revision;
  return json_reply(200, detail_json(*doc));
}

// PUT records the field's current value, so repeating it refreshes a stale mark; the revision is
// untouched, so a review stays valid.
Reply Practice::verify(const std::string& method, const std::string& document_id, const std::string& key) {
  Document* doc = find_document(document_id);
  if (!doc) return Reply::error(404, "not_found");
  auto field = std::find_if(doc->grid.begin(), doc->grid.end(), [&](const GridField& f) { return f.key == key; });
  if (field == doc->grid.end()) return Reply::error(404, "not_found");
  if (!doc->editable) return Reply::error(409, "binder_document_not_accepted");
  if (method == "DELETE") {
    field->verified.reset();
  } else {
    field->verified = Mark{std::string(kReviewer), utc_now(), field->value.value_or("")};
  }
  return json_reply(200, detail_json(*doc));
}

}  // namespace pellcove::local_service
