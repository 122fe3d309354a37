/*
 * Builds the local service's demo data: a fixed list of clients, the slips, receipts and notices
 * each one holds for the current and previous tax years, and a GIFI trial-balance export for
 * corporations. demo_documents takes a client's kind from its position via client_kind, then runs
 * the matching seed function once per year through a Builder. The Builder draws each document id
 * from next_id, lays the boxes out on a page grid and stamps previous-year review marks, and take
 * hands the documents back. Amounts come from fixed bases scaled by client index and year, so a
 * given index and year always produce the same figures.
 */
#include "demo_practice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace pellcove::local_service {
namespace {

// Row spacing in page-relative units; with eight fields to a page, four rows of two, the last
// row's top is 0.22 + 3 × 0.085 = 0.475.
constexpr double kRowStep = 0.085;
constexpr std::size_t kFieldsPerPage = 8;

// A slip entry before layout. Because amount defaults to true, a box braced from five strings
// counts as an amount, while sin_box and text_box clear it.
struct Box {
  std::string code;  // empty for a field that is no box
  std::string key;
  std::string en;
  std::string fr;
  std::string value;
  bool amount = true;
  bool sensitive = false;
};

// Rounds to cents before formatting; for example 66600 × 0.0595 becomes "3962.70".
std::string money(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", std::round(value * 100.0) / 100.0);
  return buffer;
}

// Every SIN box shares the key recipient_sin and is sensitive and not an amount; the code is empty
// on slips that print the SIN without a box number.
Box sin_box(std::string code, std::string sin) {
  return {std::move(code), "recipient_sin", "Social insurance number", "Numéro d'assurance sociale",
          std::move(sin), false, true};
}

// A text field carries no box code, so it is neither a numbered box nor an amount.
Box text_box(std::string key, std::string en, std::string fr, std::string value) {
  return {"", std::move(key), std::move(en), std::move(fr), std::move(value), false, false};
}

// Two boxes to a row below the header, the way slips print them, spilling
// onto a second page when there are many.
void lay_out(Document& doc, const std::vector<Box>& boxes) {
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& box = boxes[i];
    GridField field;
    field.key = box.key;
    field.box_code = box.code;
    field.name_en = box.en;
    field.name_fr = box.fr;
    field.value = box.value;
    // The extracted value starts equal to the value; a later edit of value alone, as on the
    // donation receipt, leaves the scan's reading here.
    field.extracted_value = box.value;
    field.amount = box.amount;
    field.sensitive = box.sensitive;
    // Index i goes to page i / 8 + 1 and to column i % 2 within its row; for example i = 9 lands
    // on page 2, right column (0.53), top row (0.22).
    const std::size_t on_page = i % kFieldsPerPage;
    field.page = static_cast<int>(i / kFieldsPerPage) + 1;
    field.left = on_page % 2 == 0 ? 0.07 : 0.53;
    field.top = 0.22 + static_cast<double>(on_page / 2) * kRowStep;
    field.width = 0.40;
    field.height = 0.05;
    doc.grid.push_back(std::move(field));
    // Raises the page count to the highest page used; a document with no boxes leaves it
    // unchanged.
    doc.pages = std::max(doc.pages, doc.grid.back().page);
  }
}

Mark mark_by(std::string user, std::string at, std::string value) {
  return {std::move(user), std::move(at), std::move(value)};
}

struct Person {
  std::string sin;
  std::string employer;
  std::string bank;
  bool quebec = false;
};

// The index walks the five SINs, six employers and four banks independently, so index 5 gets the
// first SIN, the sixth employer and the second bank. seed_employee flags any SIN whose last
// character is 7.
Person person_for(std::size_t index, bool quebec) {
  static const char* employers[] = {"Hydro-Québec", "Shopify Inc.", "CHU de Québec", "City of Ottawa",
                                    "Bombardier Inc.", "Loblaw Companies Ltd."};
  static const char* banks[] = {"Desjardins", "RBC Royal Bank", "Banque Nationale", "TD Canada Trust"};
  // Valid check digits, but one client's SIN is misread, as happens in scans.
  static const char* sins[] = {"046 454 286", "130 692 544", "527 856 318", "193 456 787", "046 454 287"};
  return {sins[index % 5], employers[index % 6], banks[index % 4], quebec};
}

// Holds references to the client and to next_id, so both must outlive the builder, as they do
// inside demo_documents.
class Builder {
 public:
  Builder(const Client& client, std::size_t index, const std::function<std::string()>& next_id)
      : client_(client), index_(index), next_id_(next_id) {}

  // The returned reference points into documents_ and is only good until the next add, which may
  // reallocate the vector; each seed function finishes editing a document before adding another.
  Document& add(int year, std::string section, std::optional<std::string> type, std::string issuer,
                std::string status, std::string filename, const std::vector<Box>& boxes = {}) {
    Document doc;
    doc.id = next_id_();
    doc.client_id = client_.id;
    doc.section = std::move(section);
    doc.doc_type = std::move(type);
    doc.issuer = std::move(issuer);
    doc.status = std::move(status);
    doc.tax_year = year;
    doc.filename = std::move(filename);
    // Only accepted documents can be edited.
    doc.editable = doc.status == "accepted";
    lay_out(doc, boxes);
    // Last year's file was handed off long ago: every box checked and stamped.
    if (year == kPreviousTaxYear && doc.status == "accepted") {
      for (auto& field : doc.grid) {
        field.verified = mark_by("Sophie Lavoie", "2024-04-11T15:42:10Z", field.value.value_or(""));
      }
      doc.reviewed = mark_by("Sophie Lavoie", "2024-04-12T09:03:27Z", "0");
    }
    documents_.push_back(std::move(doc));
    return documents_.back();
  }

  // An amount that differs from client to client and grows a little each year.
  double scaled(double base, int year) const {
    // index % 5 gives factors 1.0, 1.13, 1.26, 1.39 or 1.52, and the previous year takes a further
    // 0.95; for example index 1's previous-year T4 income is 68450 × 1.13 × 0.95 = 73481.075.
    const double client = 1.0 + 0.13 * static_cast<double>(index_ % 5);
    return base * client * (year == kPreviousTaxYear ? 0.95 : 1.0);
  }

  // Moves the documents out, leaving the builder empty.
  std::vector<Document> take() { return std::move(documents_); }

 private:
  const Client& client_;
  std::size_t index_;
  const std::function<std::string()>& next_id_;
  std::vector<Document> documents_;
};

// Ten boxes, so lay_out puts eight on page 1 and two on page 2. Pensionable amounts cap at 66600
// and insurable ones at 63200; at index 0 the income of 68450 gives box 16 = 3962.70 and box 24 =
// 63200.00.
std::vector<Box> t4_boxes(const Builder& b, const Person& p, int year) {
  const double income = b.scaled(68450.00, year);
  std::vector<Box> boxes = {
      sin_box("12", p.sin),
      text_box("employer_name", "Employer's name", "Nom de l'employeur", p.employer),
      {"14", "box_14", "Employment income", "Revenus d'emploi", money(income)},
  };
  // A Quebec resident reports QPP in box 17 instead of CPP in box 16, at a different rate, and
  // their EI and tax rates differ too.
  if (p.quebec) {
    boxes.push_back({"17", "box_17", "Employee's QPP contributions", "Cotisations de l'employé au RRQ",
                     money(std::min(income, 66600.0) * 0.064)});
  } else {
    boxes.push_back({"16", "box_16", "Employee's CPP contributions", "Cotisations de l'employé au RPC",
                     money(std::min(income, 66600.0) * 0.0595)});
  }
  boxes.push_back({"18", "box_18", "Employee's EI premiums", "Cotisations de l'employé à l'AE",
                   money(std::min(income, 63200.0) * (p.quebec ? 0.0132 : 0.0166))});
  boxes.push_back({"22", "box_22", "Income tax deducted", "Impôt sur le revenu retenu",
                   money(income * (p.quebec ? 0.118 : 0.187))});
  boxes.push_back({"24", "box_24", "EI insurable earnings", "Gains assurables d'AE", money(std::min(income, 63200.0))});
  boxes.push_back({"26", "box_26", "CPP/QPP pensionable earnings", "Gains ouvrant droit à pension – RPC/RRQ",
                   money(std::min(income, 66600.0))});
  boxes.push_back({"44", "box_44", "Union dues", "Cotisations syndicales", money(b.scaled(612.00, year))});
  boxes.push_back({"46", "box_46", "Charitable donations", "Dons de bienfaisance", money(260.00)});
  return boxes;
}

// Eight boxes, exactly filling one page; the SIN carries no box code on this slip.
std::vector<Box> rl1_boxes(const Builder& b, const Person& p, int year) {
  const double income = b.scaled(68450.00, year);
  return {
      sin_box("", p.sin),
      {"A", "box_a", "Employment income", "Revenus d'emploi", money(income)},
      {"B.A", "box_b.a", "QPP contributions", "Cotisation au RRQ", money(std::min(income, 66600.0) * 0.064)},
      {"C", "box_c", "EI premiums", "Cotisation à l'assurance emploi", money(std::min(income, 63200.0) * 0.0132)},
      {"E", "box_e", "Québec income tax withheld", "Impôt du Québec retenu", money(income * 0.152)},
      {"G", "box_g", "Pensionable salary under the QPP", "Salaire admissible au RRQ", money(std::min(income, 66600.0))},
      {"H", "box_h", "QPIP premiums", "Cotisation au RQAP", money(std::min(income, 94000.0) * 0.00494)},
      {"I", "box_i", "Salary eligible under the QPIP", "Salaire admissible au RQAP", money(income)},
  };
}

// Box 25 grosses box 24 up by 1.38 and box 26 is 15.0198 % of that; at a base of 1240.00 they come
// to 1711.20 and 257.02.
std::vector<Box> t5_boxes(const Builder& b, const Person& p, int year) {
  const double eligible = b.scaled(1240.00, year);
  return {
      sin_box("", p.sin),
      {"13", "box_13", "Interest from Canadian sources", "Intérêts de source canadienne", money(b.scaled(312.45, year))},
      {"24", "box_24", "Actual amount of eligible dividends", "Montant réel des dividendes déterminés", money(eligible)},
      {"25", "box_25", "Taxable amount of eligible dividends", "Montant imposable des dividendes déterminés",
       money(eligible * 1.38)},
      {"26", "box_26", "Dividend tax credit for eligible dividends", "Crédit d'impôt pour dividendes déterminés",
       money(eligible * 1.38 * 0.150198)},
  };
}

void seed_employee(Builder& b, const Person& p, int year) {
  const bool current = year == kCurrentTaxYear;
  const std::string y = std::to_string(year);
  Document& t4 = b.add(year, "income", "t4", p.employer, "accepted", "T4 " + y + " - " + p.employer + ".pdf",
                       t4_boxes(b, p, year));
  if (current) {
    // Half-way through the review: the first boxes are checked.
    for (std::size_t i = 0; i < t4.grid.size() / 2; ++i) {
      t4.grid[i].verified = mark_by("Marc-André Roy", "2025-03-03T10:15:00Z", t4.grid[i].value.value_or(""));
    }
    // Field 0 is always the SIN box, since t4_boxes lists it first.
    if (p.sin.back() == '7') t4.grid[0].checks = {"invalid_sin"};
  }
  if (p.quebec) {
    Document& rl1 = b.add(year, "income", "rl1", p.employer, "accepted", "Relevé 1 " + y + ".pdf",
                          rl1_boxes(b, p, year));
    if (current) {
      // Dereferencing value is sound here because lay_out gives every field a value.
      for (auto& field : rl1.grid) field.verified = mark_by("Marc-André Roy", "2025-03-03T10:32:41Z", *field.value);
      rl1.reviewed = mark_by("Marc-André Roy", "2025-03-03T10:33:05Z", "0");
    }
  }
  // Still waiting for review in the service when the current year is shown.
  b.add(year, "income", "t5", p.bank, current ? "extracted" : "accepted", "T5 " + y + " " + p.bank + ".pdf",
        t5_boxes(b, p, year));

  Document& gift = b.add(year, "deductions", "donation_receipt", p.quebec ? "Centraide du Grand Montréal" : "United Way",
                         "accepted", (p.quebec ? "Reçu Centraide " : "United Way receipt ") + y + ".jpg",
                         {{"", "amount", "Eligible amount of gift", "Montant admissible du don", money(250.00)},
                          text_box("date_received", "Date received", "Date de réception", y + "-12-02")});
  // Only value changes, so extracted_value keeps the scanned 250.00, and revision 1 records the
  // edit.
  if (current) {
    // The scan read 250.00 where the receipt says 350.00; a reviewer fixed it.
    gift.grid[0].value = money(350.00);
    gift.revision = 1;
    gift.grid[0].verified = mark_by("Marc-André Roy", "2025-03-03T10:40:12Z", money(350.00));
  }
  b.add(year, "deductions", "rrsp_receipt", p.quebec ? "Fonds de solidarité FTQ" : "Wealthsimple",
        "accepted", "RRSP " + y + ".pdf",
        {sin_box("", p.sin),
         {"", "contribution", "Contribution amount", "Montant de la cotisation", money(b.scaled(5000.00, year))},
         text_box("period", "Contribution period", "Période de cotisation", "March 1 - December 31, " + y)});
  // The notice is named for the year before the tax year, and the current one is still processing,
  // so add leaves it unstamped.
  b.add(year, "notices", p.quebec ? "notice_rq" : "notice_cra", p.quebec ? "Revenu Québec" : "Canada Revenue Agency",
        current ? "processing" : "accepted", "Notice of assessment " + std::to_string(year - 1) + ".pdf");
  // A failed upload with no type, issuer or boxes, present only in the current year.
  if (current) b.add(year, "other", std::nullopt, "", "failed", "IMG_2291.jpg");
}

// Always called with the Quebec flag set, but nothing here reads it; only the SIN and bank are
// used.
void seed_retiree(Builder& b, const Person& p, int year) {
  const bool current = year == kCurrentTaxYear;
  const std::string y = std::to_string(year);
  b.add(year, "income", "t4a_p", "Service Canada", "accepted", "T4A(P) " + y + ".pdf",
        {sin_box("12", p.sin),
         {"20", "box_20", "Taxable CPP benefits", "Prestations imposables du RPC", money(b.scaled(9840.00, year))},
         {"22", "box_22", "Income tax deducted", "Impôt sur le revenu retenu", money(b.scaled(984.00, year))}});
  Document& t4a = b.add(year, "income", "t4a", "Sun Life Assurance", "accepted", "T4A " + y + " Sun Life.pdf",
                        {sin_box("12", p.sin),
                         {"016", "box_016", "Pension or superannuation", "Prestations de retraite ou autres pensions",
                          money(b.scaled(12500.00, year))},
                         {"022", "box_022", "Income tax deducted", "Impôt sur le revenu retenu",
                          money(b.scaled(1875.00, year))},
                         {"048", "box_048", "Fees for services", "Honoraires ou autres sommes pour services rendus",
                          "-40.00"}});
  // Grid index 3 is box 048, the entry with the negative amount.
  if (current) t4a.grid[3].checks = {"negative_amount"};
  b.add(year, "income", "t3", "Fiducie Desjardins", current ? "extracted" : "accepted", "T3 " + y + ".pdf",
        {{"49", "box_49", "Actual amount of eligible dividends", "Montant réel des dividendes déterminés",
          money(b.scaled(820.00, year))},
         {"21", "box_21", "Capital gains", "Gains en capital", money(b.scaled(1460.30, year))},
         {"26", "box_26", "Other income", "Autres revenus", money(b.scaled(95.12, year))}});
  // The current-year T5008 is still processing and so has no boxes; the previous year's has three.
  b.add(year, "income", "t5008", p.bank, current ? "processing" : "accepted",
                          "T5008 " + y + ".pdf",
                          current ? std::vector<Box>{}
                                  : std::vector<Box>{{"16", "box_16", "Quantity", "Quantité", "150", true},
                                                     {"20", "box_20", "Cost or book value", "Coût ou valeur comptable",
                                                      money(6120.00)},
                                                     {"21", "box_21", "Proceeds of disposition", "Produit de disposition",
                                                      money(7344.50)}});
  b.add(year, "deductions", "donation_receipt", "Fondation du CHU de Québec", "accepted",
        "Reçu de don " + y + ".pdf",
        {{"", "amount", "Eligible amount of gift", "Montant admissible du don", money(b.scaled(500.00, year))}});
  b.add(year, "statements", "bank_statement", p.bank, "accepted", "Relevé de placement déc " + y + ".pdf");
}

// A corporation has no Person; its four documents per year carry boxes only on the T5.
void seed_corporation(Builder& b, int year) {
  const bool current = year == kCurrentTaxYear;
  const std::string y = std::to_string(year);
  b.add(year, "statements", "bank_statement", "Banque Nationale", "accepted", "Bank statement " + y + "-12.pdf");
  b.add(year, "statements", "other", "", "accepted", "Trial balance " + y + "-12-31.xlsx.pdf");
  b.add(year, "notices", "notice_cra", "Canada Revenue Agency", current ? "received" : "accepted",
        "GST-HST notice Q4 " + y + ".pdf");
  b.add(year, "income", "t5", "Banque Nationale", "accepted", "T5 " + y + " corporate account.pdf",
        {{"13", "box_13", "Interest from Canadian sources", "Intérêts de source canadienne",
          money(b.scaled(1804.22, year))}});
}

// A corporation's books at a year end, by GIFI code; the retained earnings
// line makes the trial balance add up to zero.
struct Account {
  const char* gifi;
  const char* description;
  double amount;
};

}  // namespace

// The seven-entry cycle lines up with the seven demo clients, so index 2 is a corporation and
// index 4 an unmapped one; index 7 would wrap to employee_quebec.
ClientKind client_kind(std::size_t index) {
  static constexpr ClientKind cycle[] = {ClientKind::employee_quebec, ClientKind::retiree, ClientKind::corporation,
                                         ClientKind::employee,        ClientKind::corporation_unmapped,
                                         ClientKind::employee,        ClientKind::retiree};
  return cycle[index % std::size(cycle)];
}

// The position of each client in this list is the index that picks its kind and scales its
// amounts.
std::vector<Client> demo_clients() {
  return {
      {"3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01", "Tremblay, Sophie", std::nullopt},
      {"7d41e9b2-8c3a-4f5e-b6d7-1a2b3c4d5e02", "Gagnon, Marie-Ève", std::nullopt},
      {"c09a7f3e-2d6b-4e8a-a1c5-9f8e7d6c5b03", "Northwind Renovations Ltd.", "Northwind"},
      {"5e2d8c71-4a9b-4f3e-8d2c-6b1a0f9e8d04", "Côté, Jean-François", std::nullopt},
      {"a4b3c2d1-e5f6-4a7b-9c8d-0e1f2a3b4c05", "Boulangerie Bouchard & Fils Ltée", "Boulangerie Bouchard"},
      {"9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e06", "O'Brien, Siobhan", std::nullopt},
      {"b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d07", "Nguyen, Thi Minh Anh", std::nullopt},
  };
}

// Current-year documents are added before previous-year ones, so they take the earlier ids from
// next_id.
std::vector<Document> demo_documents(const Client& client, std::size_t index,
                                     const std::function<std::string()>& next_id) {
  Builder builder(client, index, next_id);
  const ClientKind kind = client_kind(index);
  // The switch lists every ClientKind that client_kind can return, so each client gets documents
  // in both years.
  for (int year : {kCurrentTaxYear, kPreviousTaxYear}) {
    switch (kind) {
      case ClientKind::employee_quebec:
      case ClientKind::employee:
        seed_employee(builder, person_for(index, kind == ClientKind::employee_quebec), year);
        break;
      case ClientKind::retiree:
        seed_retiree(builder, person_for(index, true), year);
        break;
      case ClientKind::corporation:
      case ClientKind::corporation_unmapped:
        seed_corporation(builder, year);
        break;
    }
  }
  return builder.take();
}

// Checks run in order. An unmapped corporation fails with 422 whatever the date; any other
// non-corporation gets the header alone with 200. A corporation passes only with a ten-character
// date ending in -12-31.
GifiExport gifi_export(ClientKind kind, std::size_t index, const std::string& as_of) {
  if (kind == ClientKind::corporation_unmapped) return {std::nullopt, 422, "gifi_unmapped_accounts"};
  std::string csv = "GIFI,Description,Amount\r\n";
  // A person keeps no books: their export is as empty as their trial balance.
  if (kind != ClientKind::corporation) return {csv, 200, ""};
  // The books close on December 31; on any other day the entries of the
  // period are not all posted and the trial balance does not balance.
  if (as_of.size() != 10 || as_of.substr(4) != "-12-31") return {std::nullopt, 422, "gifi_trial_balance_unbalanced"};
  // The year is read from the first four characters; any year other than the previous tax year is
  // scaled as the current one.
  const int year = std::atoi(as_of.substr(0, 4).c_str());
  // index % 3 gives 1.0, 1.08 or 1.16, times 0.9 for the previous year; at index 2 in the current
  // year, Cash becomes 48230.17 × 1.16 = 55947.00.
  const double scale = (1.0 + 0.08 * static_cast<double>(index % 3)) * (year == kPreviousTaxYear ? 0.9 : 1.0);
  const Account accounts[] = {
      {"1001", "Cash", 48230.17},
      {"1060", "Accounts receivable", 23410.00},
      {"1120", "Inventories", 8120.40},
      {"1740", "Machinery, equipment, furniture and fixtures", 61200.00},
      {"1741", "Accumulated amortization of machinery, equipment, furniture and fixtures", -18360.00},
      {"2620", "Amounts payable and accrued liabilities", -15904.55},
      {"2680", "Taxes payable", -4210.80},
      {"2781", "Due to individual shareholder(s)", -12000.00},
      {"3500", "Common shares", -100.00},
      {"8000", "Trade sales of goods and services", -412905.30},
      {"8518", "Cost of sales", 196420.75},
      {"9060", "Salaries and wages", 118300.00},
      {"9281", "Vehicle expenses", 9412.66},
      {"9270", "Other expenses", 6338.21},
  };
  double total = 0;
  for (const auto& account : accounts) {
    // Each line is rounded to cents before it is summed, so the balancing line cancels the printed
    // amounts exactly.
    const double amount = std::round(account.amount * scale * 100.0) / 100.0;
    total += amount;
    // Descriptions are quoted because several contain commas; lines end in CR LF like the header.
    csv += std::string(account.gifi) + ",\"" + account.description + "\"," + money(amount) + "\r\n";
  }
  // Retained earnings is the negated sum, making the column total zero; at scale 1.0 the accounts
  // sum to 7951.54, so this line reads -7951.54.
  csv += "3600,\"Retained earnings/deficit\"," + money(-total) + "\r\n";
  return {csv, 200, ""};
}

}  // namespace pellcove::local_service
