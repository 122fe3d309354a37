#include "platform/system_places.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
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

std::string process_id_text() { return std::to_string(::getpid()); }

namespace {

constexpr std::string_view kAppFolderName = "com.pellcove.desktop";
constexpr std::string_view kTemporaryFolderName = "tmp";

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return std::nullopt;
  return std::string(home);
}

// The home folder for a process started without $HOME: the account's own.
std::optional<std::string> account_home_folder() {
  if (auto home = home_folder(); home && home->front() == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// $XDG_CACHE_HOME, else ~/.cache, made when missing with each new level
// closed to other accounts, as the desktop's base folders are made.
std::optional<std::filesystem::path> cache_folder() {
  std::filesystem::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    base = cache;
  } else if (auto home = account_home_folder()) {
    base = std::filesystem::path(*home) / ".cache";
  } else {
    return std::nullopt;
  }
  std::filesystem::path made;
  for (const auto& part : base) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  return base;
}


// The folder one "XDG_DOCUMENTS_DIR" line names, read by the file's own
// format, not by a shell: the line is the name, "=", and one double-quoted
// value, with nothing after the closing quote but blanks. Inside the quotes
// a backslash takes the next character as it stands, and the value begins
// with "$HOME/" (the home folder) or "/". Anything else (single quotes, a
// bare word, an unclosed quote, another "$" or "`" a shell would expand, a
// NUL byte) names no folder: the text would not mean to the desktop what we
// would make of it.
std::optional<std::string> documents_line_value(std::string_view text) {
  constexpr std::string_view head = "XDG_DOCUMENTS_DIR=\"";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  std::string value;
  bool closed = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      closed = true;
      ++i;
      break;
    }
    if (c == '$' || c == '`') {
      if (!value.empty() || !text.substr(i).starts_with("$HOME/")) return std::nullopt;
      auto home = home_folder();
      if (!home) return std::nullopt;
      value = *home + "/";
      i += 5;
      continue;
    }
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      c = text[i];
    }
    if (c == '\0') return std::nullopt;
    if (value.empty() && c != '/') return std::nullopt;
    value += c;
  }
  if (!closed || text.substr(i).find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  // An empty value, or a home folder that is no absolute path.
  if (value.empty() || value.front() != '/') return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path temporary_folder() {
  // Not /tmp, which every account lists and writes in, nor $XDG_RUNTIME_DIR,
  // which goes with the login session: a folder of the account's own that
  // lasts, in its cache folder, as the user's own temporary folder is
  // elsewhere. Ours alone, so it is kept closed to other accounts.
  auto cache = cache_folder();
  // An account without a home has no place of its own: a folder that cannot
  // be made, so a hand-off there fails rather than landing in a shared one.
  if (!cache) return std::filesystem::path("/nonexistent") / kAppFolderName / kTemporaryFolderName;
  const auto folder = *cache / kAppFolderName / kTemporaryFolderName;
  // The cache folder itself may be a link (to a larger disk); ours are not.
  Fd current(::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return folder;
  for (const std::string_view name : {kAppFolderName, kTemporaryFolderName}) {
    const std::string part(name);
    (void)::mkdirat(current.get(), part.c_str(), 0700);
    current = Fd(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return folder;
  }
  struct stat st {};
  // Left as it is when it is somebody else's: the hand-off refuses a root
  // that is not the user's own.
  if (::fstat(current.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(current.get(), 0700);
  }
  return folder;
}

std::optional<std::filesystem::path> user_base_folder(const char* variable,
                                                      const std::filesystem::path& under_home) {
  if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
  if (auto home = home_folder(); home && home->front() == '/') return std::filesystem::path(*home) / under_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> documents_folder() {
  auto config = user_base_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  constexpr std::string_view key = "XDG_DOCUMENTS_DIR";
  // The last line that sets the name decides, as the last assignment would.
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with(key)) continue;
    const std::string_view after = text.substr(key.size());
    // Another name that only begins the same, such as XDG_DOCUMENTS_DIR_OLD.
    if (!after.empty() && after.front() != '=' && after.front() != ' ' && after.front() != '\t') continue;
    found = documents_line_value(text);
  }
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

}  // namespace pellcove
