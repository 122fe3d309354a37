#include "platform/system_places.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include "core/text.hpp"

namespace pellcove {

std::filesystem::path program_data_folder() {
  // /var/lib is where programs keep their machine-wide, non-temporary data:
  // the nearest thing this system has to ProgramData. An empty value counts
  // as unset: it would make the folder relative to wherever we were started.
  if (const char* value = std::getenv("ProgramData")) {
    const std::string_view text = value;
    if (!text.empty() && to_utf8_lossy(text) == text) return std::filesystem::path(text);
  }
  return "/var/lib";
}

std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return folder;
}

std::string process_id_text() { return std::to_string(::getpid()); }

namespace {

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::optional<std::filesystem::path> config_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return std::filesystem::path(config);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".config";
}

// The value of one `NAME="..."` line as the shell that sources the file would
// read it: double quotes with backslash escapes, or a bare word.
std::string shell_value(std::string_view text) {
  std::string value;
  if (text.empty() || text.front() != '"') {
    auto end = text.find_first_of(" \t\r");
    return std::string(text.substr(0, end));
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    value += c;
  }
  return value;
}

// "$HOME" or "${HOME}" at the start stands for the home folder, the one
// reference the file's format allows.
std::optional<std::string> expand_home(const std::string& value) {
  for (std::string_view prefix : {"$HOME", "${HOME}"}) {
    if (value.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(value).substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home + std::string(rest);
  }
  return value;
}

}  // namespace

std::optional<std::filesystem::path> documents_folder() {
  auto config = config_folder();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.rfind(key, 0) != 0) continue;
    found = shell_value(text.substr(key.size()));  // the last assignment wins
  }
  if (!found || found->empty()) return std::nullopt;
  auto expanded = expand_home(*found);
  if (!expanded || expanded->empty() || expanded->front() != '/') return std::nullopt;
  return std::filesystem::path(*expanded);
}

}  // namespace pellcove
