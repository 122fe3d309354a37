#include "practice.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

namespace pellcove::local_service {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kReviewer = "Local Reviewer";

Reply json_reply(int status, const Json& body) { return Reply::json(status, body.dump()); }

Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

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

std::optional<long long> parse_int(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  }
  return std::stoll(text);
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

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

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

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

bool field_stale(const GridField& field) {
  return field.verified && field.verified->value_then != field.value.value_or("");
}

bool review_stale(const Document& doc) {
  return doc.reviewed && doc.reviewed->value_then != std::to_string(doc.revision);
}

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

GridField amount_field(std::string key, std::string box, std::string en, std::string fr,
                       std::string value, double top) {
  GridField field;
  field.key = std::move(key);
  field.box_code = std::move(box);
  field.name_en = std::move(en);
  field.name_fr = std::move(fr);
  field.value = value;
  field.extracted_value = std::move(value);
  field.amount = true;
  field.top = top;
  return field;
}

// ---- a page image: a grey-lined white sheet, as a PNG ----

void append_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  append_be32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  auto crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  append_be32(png, static_cast<std::uint32_t>(crc));
}

std::string page_png(int page_number) {
  constexpr std::uint32_t width = 612, height = 792;
  std::string raw;
  raw.reserve((width + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    bool text_line = y > 60 && y < 740 && (y / 6) % 4 == 0;
    std::uint32_t line_end = 80 + ((y * 37 + static_cast<std::uint32_t>(page_number) * 101) % 400);
    for (std::uint32_t x = 0; x < width; ++x) {
      bool ink = text_line && x > 60 && x < line_end;
      raw += static_cast<char>(ink ? 0xa0 : 0xff);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  append_be32(header, width);
  append_be32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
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

std::optional<std::vector<Part>> parse_multipart(std::string_view content_type, std::string_view body) {
  auto at = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || at == std::string_view::npos) {
    return std::nullopt;
  }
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
    pos = content_end + 2 + boundary.size();
    if (body.substr(pos) == "--" || body.substr(pos) == "--\r\n") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
  }
}

bool is_amount(std::string_view text) {
  static const std::regex pattern("-?[0-9]+(\\.[0-9]+)?");
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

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

Practice::Practice(const Options& options)
    : pairing_code_(options.pairing_code), token_lifetime_(options.token_lifetime_seconds) {
  if (options.demo_clients) {
    set_clients({{"3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01", "Tremblay Consulting Inc.", "Tremblay Conseil"},
                 {"7d41e9b2-8c3a-4f5e-b6d7-1a2b3c4d5e02", "Gagnon, Marie", std::nullopt},
                 {"c09a7f3e-2d6b-4e8a-a1c5-9f8e7d6c5b03", "Northwind Renovations Ltd.", "Northwind"}});
  }
}

void Practice::revoke_all_tokens() {
  device_tokens_.clear();
  access_tokens_.clear();
}

void Practice::set_clients(std::vector<Client> clients) {
  clients_ = std::move(clients);
  documents_.clear();
  for (const auto& client : clients_) seed_documents(client);
}

std::string Practice::next_id() {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(++counter_));
  return buffer;
}

Document Practice::new_document(const Client& client, std::string section, std::optional<std::string> doc_type,
                                std::string issuer, std::string status, int tax_year, std::string filename) {
  Document doc;
  doc.id = next_id();
  doc.client_id = client.id;
  doc.section = std::move(section);
  doc.doc_type = std::move(doc_type);
  doc.issuer = std::move(issuer);
  doc.status = std::move(status);
  doc.tax_year = tax_year;
  doc.filename = std::move(filename);
  doc.editable = doc.status == "accepted";
  return doc;
}

void Practice::seed_documents(const Client& client) {
  Document t4a = new_document(client, "income", "t4a", "Sun Life Assurance", "accepted", 2024, "T4A 2024 Sun Life.pdf");
  t4a.pages = 2;
  GridField sin;
  sin.key = "recipient_sin";
  sin.name_en = "Social insurance number";
  sin.name_fr = "Numéro d'assurance sociale";
  sin.value = sin.extracted_value = "046 454 286";
  sin.box_code = "12";
  sin.sensitive = true;
  t4a.grid.push_back(sin);
  t4a.grid.push_back(amount_field("box_016", "016", "Pension or superannuation",
                                  "Prestations de retraite", "12500.00", 0.3));
  t4a.grid.push_back(amount_field("box_022", "022", "Income tax deducted", "Impôt retenu",
                                  "1875.00", 0.36));
  auto fees = amount_field("box_048", "048", "Fees for services", "Honoraires", "-40.00", 0.42);
  fees.checks = {"negative_amount"};
  fees.page = 2;
  t4a.grid.push_back(fees);
  documents_.push_back(t4a);

  Document gift = new_document(client, "deductions", "donation_receipt", "Centraide", "accepted", 2024,
                               "Centraide receipt.jpg");
  gift.grid.push_back(amount_field("amount", "", "Eligible amount", "Montant admissible", "250.00", 0.5));
  documents_.push_back(gift);

  // Read, but still waiting for review in the service: nothing can be changed.
  Document t5 = new_document(client, "income", "t5", "RBC Royal Bank", "extracted", 2024, "T5 RBC.pdf");
  t5.grid.push_back(amount_field("box_013", "013", "Interest from Canadian sources",
                                 "Intérêts de source canadienne", "312.45", 0.3));
  documents_.push_back(t5);

  documents_.push_back(new_document(client, "notices", std::nullopt, "Canada Revenue Agency", "processing", 2023,
                                    "Notice of assessment 2023.pdf"));
}

const Client* Practice::find_client(const std::string& id) const {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.id == id; });
  return it == clients_.end() ? nullptr : &*it;
}

Document* Practice::find_document(const std::string& id) {
  auto it = std::find_if(documents_.begin(), documents_.end(), [&](const Document& d) { return d.id == id; });
  return it == documents_.end() ? nullptr : &*it;
}

Reply Practice::handle(const LoggedRequest& request, std::chrono::steady_clock::time_point now) {
  const std::string& method = request.method;
  if (request.path.rfind(std::string(kApiPrefix) + "/", 0) != 0) return Reply::error(404, "not_found");
  auto s = split_path(std::string_view(request.path).substr(kApiPrefix.size() + 1));

  if (method != "GET" && request.header("x-kelvo-csrf") != "1") {
    return Reply::error(403, "csrf_failed");
  }
  if (s.size() == 2 && s[0] == "devices" && method == "POST") {
    if (s[1] == "pair") return pair(request);
    if (s[1] == "session") return session(request, now);
  }

  auto token = bearer(request);
  auto access = token ? access_tokens_.find(*token) : access_tokens_.end();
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

Reply Practice::pair(const LoggedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
      !body.contains("device_name") || !body["device_name"].is_string()) {
    return Reply::error(400, "invalid_request");
  }
  if (body["code"].get<std::string>() != pairing_code_) return Reply::error(400, "pairing_code_invalid");
  ++counter_;
  std::string device_token = "pcd_" + std::to_string(counter_) + "_" + random_hex(16);
  device_tokens_.insert(device_token);
  return json_reply(200, Json{{"device_token", device_token},
                              {"device_id", "device-" + std::to_string(counter_)},
                              {"user_email", "owner@practice.example"}});
}

Reply Practice::session(const LoggedRequest& request, std::chrono::steady_clock::time_point now) {
  auto token = bearer(request);
  if (!token || !device_tokens_.contains(*token)) return Reply::error(401, "invalid_token");
  std::string access = "pca_" + random_hex(16);
  auto lifetime = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(token_lifetime_, 10ULL * 365 * 86400)));
  access_tokens_[access] = now + lifetime;
  return json_reply(200, Json{{"access_token", access}, {"expires_in", token_lifetime_}});
}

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

Reply Practice::upload(const LoggedRequest& request, const std::string& client_id) {
  auto parts = parse_multipart(request.header("Content-Type").value_or(""), request.body);
  if (!parts || parts->size() != 1 || (*parts)[0].name != "file" || !(*parts)[0].file_name) {
    return Reply::error(400, "invalid_request");
  }
  Part& part = (*parts)[0];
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
  std::set<int, std::greater<>> years;
  for (const auto& doc : documents_) {
    if (doc.client_id == client_id && doc.tax_year) years.insert(*doc.tax_year);
  }
  if (years.empty()) years.insert(2024);
  int year = *years.begin();
  auto query = parse_query(request.query);
  if (query.count("tax_year")) {
    auto asked = parse_int(query["tax_year"]);
    if (!asked) return Reply::error(400, "invalid_request");
    year = static_cast<int>(*asked);
  }
  Json sections = Json::array();
  for (std::string_view key : {"income", "deductions", "statements", "notices", "other"}) {
    Json docs = Json::array();
    for (const auto& doc : documents_) {
      bool this_year = doc.tax_year ? *doc.tax_year == year : year == *years.begin();
      if (doc.client_id == client_id && doc.section == key && this_year) docs.push_back(summary_json(doc));
    }
    if (!docs.empty()) sections.push_back(Json{{"key", key}, {"documents", docs}});
  }
  Json year_list = Json::array();
  for (int y : years) year_list.push_back(y);
  return json_reply(200, Json{{"tax_years", year_list},
                              {"tax_year", year},
                              {"client_name", client->legal_name},
                              {"sections", sections}});
}

Reply Practice::taxcycle(const LoggedRequest& request, const std::string& client_id) {
  if (!find_client(client_id)) return Reply::error(404, "not_found");
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("tax_year") || !body["tax_year"].is_number_integer()) {
    return Reply::error(400, "invalid_request");
  }
  int year = body["tax_year"].get<int>();
  if (year < 2019 || year > 2024) return Reply::error(400, "taxcycle_year_unsupported");
  Json files = Json::array();
  Json left_out = Json::array();
  std::uint32_t slips = 0;
  bool reviewed = true;
  std::string notes = "Pellcove slip package, tax year " + std::to_string(year) + "\r\n";
  for (const auto& doc : documents_) {
    if (doc.client_id != client_id || doc.section != "income" || doc.tax_year != year) continue;
    if (doc.status != "accepted") {
      left_out.push_back(summary_json(doc));
      notes += "Left out: " + doc.filename + " (" + doc.status + ")\r\n";
      continue;
    }
    ++slips;
    reviewed = reviewed && doc.reviewed && !review_stale(doc);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<slip type=\"" +
                      doc.doc_type.value_or("") + "\" year=\"" + std::to_string(year) + "\">\n";
    for (const auto& field : doc.grid) {
      if (field.sensitive || field.box_code.empty()) continue;
      xml += "  <box code=\"" + field.box_code + "\">" + field.value.value_or("") + "</box>\n";
    }
    xml += "</slip>\n";
    std::string name = doc.doc_type.value_or("slip");
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    name += "-" + std::to_string(slips) + ".xml";
    files.push_back(Json{{"name", name}, {"content_base64", base64(xml)}});
  }
  files.push_back(Json{{"name", "NOTES.txt"}, {"content_base64", base64(notes)}});
  return json_reply(200, Json{{"slips", slips}, {"reviewed", reviewed && slips > 0},
                              {"left_out", left_out}, {"files", files}});
}

Reply Practice::gifi(const LoggedRequest& request, const std::string& client_id) {
  if (!find_client(client_id)) return Reply::error(404, "not_found");
  auto query = parse_query(request.query);
  static const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  if (!query.count("as_of") || !std::regex_match(query["as_of"], date)) {
    return Reply::error(400, "invalid_request");
  }
  std::string csv =
      "GIFI,Description,Amount\r\n1000,Cash and deposits,15234.10\r\n1060,Accounts receivable,"
      "4820.00\r\n2620,Amounts payable and accrued liabilities,-3110.25\r\n3500,Common shares,-100.00\r\n";
  return Reply::text(200, csv, "text/csv");
}

Reply Practice::page_image(const std::string& document_id, const std::string& number) {
  Document* doc = find_document(document_id);
  auto page = parse_int(number);
  if (!doc || !page || *page < 1 || *page > doc->pages) return Reply::error(404, "not_found");
  return Reply::text(200, page_png(static_cast<int>(*page)), "image/png");
}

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
  ++doc->revision;
  return json_reply(200, detail_json(*doc));
}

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
