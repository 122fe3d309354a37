#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/commands.hpp"
#include "core/fd.hpp"
#include "core/regular_file.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "handoff/handoff.hpp"

namespace pellcove {
namespace {

constexpr std::size_t kFolderNameChars = 80;
constexpr std::size_t kFolderNameBytes = 255;  // what a Linux file system allows in one name
constexpr std::size_t kFileNameBytes = 100;
constexpr std::string_view kFallbackFolderName = "Client";
constexpr std::string_view kStampFormat = "%Y-%m-%d %H-%M-%S";
// Enough to never meet in practice; a bound all the same.
constexpr int kMaxFolderVariants = 1000;

constexpr const char* kNotWritable = "folder_not_writable";

// The reader gives U+FFFD for a sequence that is no character; a U+FFFD
// written in the name is its own three bytes.
bool is_ill_formed(const Utf8Char& c) { return c.code == U'\uFFFD' && c.bytes != "\xEF\xBF\xBD"; }

std::vector<Utf8Char> split_chars(std::string_view text) {
  std::vector<Utf8Char> out;
  for (std::size_t at = 0; at < text.size();) out.push_back(next_utf8_char(text, at));
  return out;
}

// The longest start of `text` that fits `bytes`, cut between characters.
std::string fit_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int32_t>(bytes);
  U8_SET_CP_START(s, 0, end);
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

bool is_reserved_device_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"));
}

// A folder entered without following a link, so that a link planted where a
// folder should be never leads the files elsewhere.
Fd enter_folder(int parent, const std::string& name) {
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whoever else may write in the root can put a folder of theirs, or a link,
// where the user's client folder goes and read or swap what is handed off.
// So the root must be the user's own and closed to other accounts' writes.
bool is_own_closed_folder(int folder) {
  struct stat st {};
  return ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & S_IWOTH) == 0;
}

// Creates a folder of our own under `parent`: the name itself when it is free,
// else the first free of "name (2)", "name (3)", ... An existing folder is
// never taken over, so an earlier hand-off in the same second stays whole.
Result<std::string> create_fresh_folder(int parent, const std::string& name) {
  for (int n = 1; n <= kMaxFolderVariants; ++n) {
    std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    // The umask decides who else may read, as for any folder the user makes.
    if (::mkdirat(parent, candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) break;
  }
  return fail(kNotWritable);
}

// Writes one file whole or not at all: the bytes go to a hidden sibling that
// is flushed and then renamed over the name, so TaxCycle never finds half a
// worksheet. A name taken by an earlier file of the same package is replaced.
bool write_file_whole(int folder, const HandOffFile& file) {
  const std::string temporary = "." + file.name + ".part";
  Fd out(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0666));
  if (!out) return false;
  const bool written = write_all(out.get(), file.content) && ::fsync(out.get()) == 0;
  if (out.close() && written && ::renameat(folder, temporary.c_str(), folder, file.name.c_str()) == 0) {
    return true;
  }
  ::unlinkat(folder, temporary.c_str(), 0);
  return false;
}

}  // namespace

std::string safe_folder_name(std::string_view client_name) {
  std::vector<Utf8Char> name = split_chars(client_name);
  for (auto& c : name) {
    // Bytes that are no character would reach the file system as they came.
    if (is_ill_formed(c) || is_control(c.code) || is_forbidden_name_char(kForbiddenNameChars, c.code)) {
      c = {U'-', "-"};
    }
  }
  auto is_space = [](const Utf8Char& c) { return u_isUWhiteSpace(static_cast<UChar32>(c.code)) != 0; };
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && is_space(name[begin])) ++begin;
  while (end > begin && is_space(name[end - 1])) --end;
  while (end > begin && (name[end - 1].code == U'.' || name[end - 1].code == U' ')) --end;

  std::string trimmed;
  for (std::size_t i = begin; i < end; ++i) trimmed += name[i].bytes;
  const std::string cleaned = fit_bytes(take_chars(trimmed, kFolderNameChars), kFolderNameBytes);
  if (cleaned.empty() || cleaned.front() == '.' || is_reserved_device_name(cleaned)) {
    return std::string(kFallbackFolderName);
  }
  return cleaned;
}

HandOffFolder handoff_folder(const std::filesystem::path& root, std::string_view client_name,
                             std::string_view label, std::chrono::system_clock::time_point now) {
  const std::string stamp = format_local_time(now, kStampFormat.data());
  return {root, safe_folder_name(client_name), std::string(label) + " - " + stamp};
}

bool is_handoff_file_name(std::string_view name) {
  if (name.empty() || name.size() > kFileNameBytes || name.front() == '.') return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Result<WrittenHandOff> write_handoff_files(const HandOffFolder& folder,
                                           const std::vector<HandOffFile>& files) {
  for (const auto& file : files) {
    if (!is_handoff_file_name(file.name)) return fail("invalid_request");
  }

  // A root set by hand may hold a NUL; the folders would then go elsewhere.
  if (!is_whole_path_text(folder.root.native())) return fail(kNotWritable);
  // Nor is a root kept from before its name was checked made as a look-alike.
  if (is_lossy_path_text(folder.root.native())) return fail(std::string(kUnusableFolderName));
  // The root may itself be a link (a Documents folder often is); below it,
  // only a client folder's link of the user's own is followed.
  std::error_code ec;
  std::filesystem::create_directories(folder.root, ec);
  if (ec) return fail(kNotWritable);
  Fd root(::open(folder.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root || !is_own_closed_folder(root.get())) return fail(kNotWritable);
  // A link there is followed only when it is the user's own, as the kernel
  // follows links in shared folders: one that another account made leads
  // nowhere.
  auto client = make_own_folder(root.get(), folder.client);
  if (!client) return fail(kNotWritable);
  auto name = create_fresh_folder(client->get(), folder.name);
  if (!name) return fail(name.error());
  Fd handoff = enter_folder(client->get(), name.value());
  if (!handoff) return fail(kNotWritable);

  WrittenHandOff written{folder.root / folder.client / name.value(), {}};
  for (const auto& file : files) {
    if (!write_file_whole(handoff.get(), file)) return fail(kNotWritable);
    written.files.push_back(file.name);
  }
  return written;
}

std::string serialize_handoff_result(HandOffResult result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["folder"] = std::move(result.folder);
  out["files"] = std::move(result.files);
  out["slips"] = result.slips;
  out["reviewed"] = result.reviewed;
  auto& left_out = out["left_out"] = nlohmann::ordered_json::array();
  for (const auto& entry : result.left_out) left_out.emplace_back(entry.to_json());
  return std::move(json_reply(out)).value();
}

}  // namespace pellcove
