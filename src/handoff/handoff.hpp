// The TaxCycle hand-off: where hand-off folders go, how they are named and
// written, the service's package record, and the keys of linked returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace pellcove {

struct AppState;

inline constexpr std::string_view kDefaultRootName = "Pellcove for TaxCycle";

// ---- the root and the desktop ----

// The user's chosen root, else "Pellcove for TaxCycle" in the Documents
// folder (the temporary folder when there is none). Resolved afresh each time.
std::filesystem::path handoff_root(AppState& state);

// The absolute form of a path as the pages give it: it begins with "/", and
// names the file it shows (no NUL).
bool is_absolute_text(std::string_view path);

// True when `path` is the same as `root` or lies below it, compared component
// by component; both should already be resolved (no links, "." or "..").
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Opens `path` on the desktop through the state's opener; failures are dropped.
void open_in_explorer(AppState& state, const std::filesystem::path& path);

// ---- naming ----

// A folder name made from a client's name that the file system accepts and
// that is never empty ("Client" when nothing usable is left).
std::string safe_folder_name(std::string_view client_name);

// A hand-off folder before it exists: root / client / "<label> - <time stamp>".
struct HandOffFolder {
  std::filesystem::path root;
  std::string client;  // one path component
  std::string name;    // one path component

  std::filesystem::path path() const { return root / client / name; }
};

HandOffFolder handoff_folder(const std::filesystem::path& root, std::string_view client_name,
                             std::string_view label,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// ---- writing ----

struct HandOffFile {
  std::string name;
  std::string content;
};

// 1 to 100 of A-Z, a-z, 0-9, "-", "." and "_", not beginning with ".".
bool is_handoff_file_name(std::string_view name);

struct WrittenHandOff {
  std::filesystem::path folder;  // the folder actually written
  std::vector<std::string> files;
};

// Creates the hand-off folder (never reusing an existing one: " (2)", " (3)",
// ... are tried) and writes every file into it, each whole or not at all.
// Fails with "invalid_request" when a name is refused (nothing is created) or
// "folder_not_writable", also for a root that is not the user's own or that
// every account may write in, and for a client folder that is a link of
// another account's; with "folder_name_unusable" for a root that does not
// exist and holds U+FFFD (a lossy rendering of a name that is not text),
// which is never made; files written before a failure stay.
Result<WrittenHandOff> write_handoff_files(const HandOffFolder& folder,
                                           const std::vector<HandOffFile>& files);

// ---- the answer ----

struct HandOffResult {
  std::string folder;
  std::vector<std::string> files;
  std::uint32_t slips = 0;
  bool reviewed = false;
  std::vector<JsonValue> left_out;
};

std::string serialize_handoff_result(HandOffResult result);

// ---- the service's slip package ----

struct FileIn {
  std::string name;
  std::string content_base64;
};

struct HandOffIn {
  std::uint32_t slips = 0;
  bool reviewed = false;
  std::vector<JsonValue> left_out;
  std::vector<FileIn> files;
};

template <>
struct Record<FileIn> {
  static const std::vector<Field<FileIn>>& fields();
};
template <>
struct Record<HandOffIn> {
  static const std::vector<Field<HandOffIn>>& fields();
};

// ---- linked returns ----

// "<client id>:<tax year>", or "invalid_request" for a client id that is no
// UUID text or a year outside 1990 to 2100.
Result<std::string> return_key(std::string_view client_id, std::int32_t tax_year);

}  // namespace pellcove
