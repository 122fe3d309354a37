/*
 * Implements the hand-off commands over the shared state. Settings are read and changed through
 * state.config->with and kept with save_settings, and service content comes from binder_request or
 * bytes_request. hand_off writes that content into a fresh folder under the current root and opens
 * it. Linked returns live in the config's taxcycle_returns map under keys from return_key, which
 * every client-and-year command builds first, so a bad id or year fails before anything is read or
 * written.
 */
#include "handoff/commands.hpp"

#include "binder/requests.hpp"
#include "core/base64.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "handoff/handoff.hpp"

namespace pellcove {
namespace {

// The final path of `path`: links followed, no "." or "..". Nothing when it
// does not exist or cannot be reached.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  // A NUL would end the path at the system call, so canonical would resolve a shorter path than
  // the text shows.
  if (!is_whole_path_text(path.native())) return std::nullopt;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// A file, links followed; a folder does not count.
bool is_existing_file(const std::string& path) {
  if (!is_whole_path_text(path)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The optional holds a std::string copied from the map entry; it is empty when no return is linked
// under key.
std::optional<std::string> linked_return(AppState& state, const std::string& key) {
  return state.config->with([&](const Config& config) -> std::optional<std::string> {
    auto it = config.taxcycle_returns.find(key);
    if (it == config.taxcycle_returns.end()) return std::nullopt;
    return it->second;
  });
}

// The common end of both hand-offs: the folder under the current root, the
// files, the desktop window on it and the answer.
CommandReply hand_off(AppState& state, std::string_view client_name, std::string_view label,
                      const std::vector<HandOffFile>& files, HandOffResult result) {
  const HandOffFolder folder = handoff_folder(handoff_root(state), client_name, label);
  auto written = write_handoff_files(folder, files);
  if (!written) return fail(written.error());
  // The window opens on the folder actually written, which may carry a " (2)" suffix; opener
  // failures are not reported.
  open_in_explorer(state, written->folder);
  result.folder = path_text(written->folder);
  result.files = std::move(written->files);
  return serialize_handoff_result(std::move(result));
}

// NNNN-NN-NN in ASCII digits: the shape of a date, not a check that it is one.
bool has_date_shape(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 4 || i == 7;
    // Positions 4 and 7 must be hyphens and all others digits, so a month of 99 still passes.
    if (hyphen_place ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

const std::vector<Field<FileIn>>& Record<FileIn>::fields() {
  static const std::vector<Field<FileIn>> list = {
      required_field("name", &FileIn::name),
      required_field("content_base64", &FileIn::content_base64),
  };
  return list;
}

const std::vector<Field<HandOffIn>>& Record<HandOffIn>::fields() {
  static const std::vector<Field<HandOffIn>> list = {
      required_field("slips", &HandOffIn::slips),
      required_field("reviewed", &HandOffIn::reviewed),
      required_field("left_out", &HandOffIn::left_out),
      required_field("files", &HandOffIn::files),
  };
  return list;
}

Result<std::string> return_key(std::string_view client_id, std::int32_t tax_year) {
  if (!is_uuid(client_id) || tax_year < 1990 || tax_year > 2100) return fail("invalid_request");
  return std::string(client_id) + ":" + std::to_string(tax_year);
}

CommandReply taxcycle_folder(AppState& state) {
  return json_reply(nlohmann::json(path_text(handoff_root(state))));
}

CommandReply set_taxcycle_folder(AppState& state, std::string path) {
  if (!is_absolute_text(path)) return fail("invalid_request");
  // The hand-offs would make a look-alike of the folder the user chose.
  if (is_lossy_path_text(path)) return fail(std::string(kUnusableFolderName));
  // The setting changes in memory before the save; a failed save returns its error while the
  // in-memory value stays changed.
  state.config->with([&](Config& config) { config.taxcycle_dir = path; });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  return json_reply(nlohmann::json(path_text(handoff_root(state))));
}

CommandReply open_handoff_folder(AppState& state, std::string path) {
  // Both sides are resolved before the comparison, so a link or ".." in path is judged by where it
  // leads, not by its text.
  auto root = final_path(handoff_root(state));
  if (!root) return fail("not_found");
  auto target = final_path(path);
  if (!target) return fail("not_found");
  // Components are compared whole, so "/a/rootx" does not lie within "/a/root".
  if (!lies_within(*root, *target)) return fail("invalid_request");
  open_in_explorer(state, *target);
  return null_reply();
}

CommandReply taxcycle_return(AppState& state, std::string client_id, std::int32_t tax_year) {
  auto key = return_key(client_id, tax_year);
  if (!key) return fail(key.error());
  auto path = linked_return(state, key.value());
  // No link and a link whose file has gone both answer null; open_taxcycle_return tells the two
  // apart.
  if (!path || !is_existing_file(*path)) return null_reply();
  return json_reply(nlohmann::json(*path));
}

CommandReply link_taxcycle_return(AppState& state, std::string client_id, std::int32_t tax_year,
                                  std::string path) {
  auto key = return_key(client_id, tax_year);
  if (!key) return fail(key.error());
  // The file must exist now, links followed; the text as given is stored, not its resolved form.
  if (!is_absolute_text(path) || !is_existing_file(path)) return fail("not_found");
  state.config->with([&](Config& config) { config.taxcycle_returns.insert_or_assign(key.value(), path); });
  if (auto saved = save_settings(state); !saved) return fail(saved.error());
  return json_reply(nlohmann::json(path));
}

CommandReply open_taxcycle_return(AppState& state, std::string client_id, std::int32_t tax_year) {
  auto key = return_key(client_id, tax_year);
  if (!key) return fail(key.error());
  auto path = linked_return(state, key.value());
  if (!path) return fail("not_linked");
  if (!is_existing_file(*path)) return fail("return_missing");
  open_in_explorer(state, *path);
  return null_reply();
}

CommandReply taxcycle_send(AppState& state, std::string client_id, std::string client_name,
                           std::int32_t tax_year) {
  // Only the key's checks are wanted, so only UUID text reaches the request path below.
  if (!return_key(client_id, tax_year)) return fail("invalid_request");
  auto reply = binder_request(state, "POST", "/clients/" + client_id + "/binder/taxcycle", {},
                              nlohmann::json{{"tax_year", tax_year}});
  if (!reply) return fail(reply.error());

  HandOffIn package;
  // A reply that does not decode into the package record fails as unexpected before any folder is
  // made.
  if (!decode(reply.value(), package)) return fail("unexpected");
  // Every file is decoded before anything is created, so a bad one leaves no trace.
  std::vector<HandOffFile> files;
  files.reserve(package.files.size());
  for (auto& file : package.files) {
    auto content = base64_decode_strict(file.content_base64);
    if (!content) return fail("unexpected");
    files.push_back({std::move(file.name), std::move(*content)});
  }

  HandOffResult result;
  // These fields pass through to the answer; folder and files are filled in by hand_off.
  result.slips = package.slips;
  result.reviewed = package.reviewed;
  result.left_out = std::move(package.left_out);
  return hand_off(state, client_name, "TaxCycle " + std::to_string(tax_year), files, std::move(result));
}

CommandReply gifi_send(AppState& state, std::string client_id, std::string client_name,
                       std::string as_of) {
  // No tax year is involved, so the id and date shape are checked here rather than through
  // return_key.
  if (!is_uuid(client_id) || !has_date_shape(as_of)) return fail("invalid_request");
  auto csv = bytes_request(state, "/clients/" + client_id + "/gifi/export", {{"as_of", as_of}});
  if (!csv) return fail(csv.error());
  // The one file is named from as_of, whose checked shape keeps the name within the characters
  // write_handoff_files accepts.
  return hand_off(state, client_name, "GIFI " + as_of, {{"GIFI-" + as_of + ".csv", std::move(csv.value())}},
                  HandOffResult{});
}

}  // namespace pellcove
