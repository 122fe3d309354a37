// The demo practice's documents against the Binder page's text tables as the
// program serves them: every document type the demo sends is named in both
// languages, so the French Binder shows no English words for it.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/app_context.hpp"
#include "demo_practice.hpp"

namespace pellcove::test {
namespace {

namespace ls = pellcove::local_service;

// The keys of one language's map in the Binder's table script: the lines
// `    key: "text",` between `  <language>: {` and the map's closing `  },`.
std::set<std::string> table_keys(const std::string& script, const std::string& language) {
  std::set<std::string> keys;
  std::istringstream lines(script);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!inside) {
      inside = line == "  " + language + ": {";
      continue;
    }
    if (line == "  },") break;
    const auto colon = line.find(':');
    if (line.rfind("    ", 0) != 0 || colon == std::string::npos) continue;
    keys.insert(line.substr(4, colon - 4));
  }
  return keys;
}

// A slip's form code (t4, rl1, t4a_p, t5008): the Binder writes it as the
// code itself, the same in both languages.
bool is_form_code(const std::string& type) {
  std::size_t letters = 0;
  while (letters < type.size() && std::islower(static_cast<unsigned char>(type[letters]))) ++letters;
  if (letters >= 1 && letters <= 2) {
    return letters < type.size() && std::isdigit(static_cast<unsigned char>(type[letters]));
  }
  if (letters != 0 || type.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(type[i]))) return false;
  }
  return true;
}

TEST(DemoPracticeTexts, EveryDocumentTypeIsNamedInBothLanguages) {
  const std::optional<std::string> script = embedded_assets().get("/binder-i18n.js");
  ASSERT_TRUE(script);
  const std::set<std::string> en = table_keys(*script, "en");
  const std::set<std::string> fr = table_keys(*script, "fr");
  ASSERT_TRUE(en.contains("doc_other") && fr.contains("doc_other")) << "the tables were not read";

  std::set<std::string> types;
  int next = 0;
  const auto clients = ls::demo_clients();
  for (std::size_t index = 0; index < clients.size(); ++index) {
    for (const auto& doc : ls::demo_documents(clients[index], index, [&] { return std::to_string(++next); })) {
      if (doc.doc_type && !doc.doc_type->empty()) types.insert(*doc.doc_type);
    }
  }
  int named = 0;
  int codes = 0;
  for (const std::string& type : types) {
    if (is_form_code(type)) {
      ++codes;
      continue;
    }
    EXPECT_TRUE(en.contains("doc_" + type)) << type << " has no English text";
    EXPECT_TRUE(fr.contains("doc_" + type)) << type << " has no French text";
    ++named;
  }
  // The demo shows both kinds of label: slips by their code, other papers by name.
  EXPECT_GT(codes, 3);
  EXPECT_GT(named, 3);
}

}  // namespace
}  // namespace pellcove::test
