// The 29 commands the pages can call, as the dispatcher sees them. Each
// subsystem defines its own in its folder; the dispatcher reads the arguments
// and delivers the reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pellcove {

struct AppState;
class AppHandle;
class ProcessRunner;

// One reply per call: a result as compact JSON text, or a failure as a bare
// string (as a rule an error code such as "not_connected").
struct CommandReply {
  bool ok = false;
  std::string body;

  static CommandReply json(std::string text) { return {true, std::move(text)}; }
  static CommandReply null() { return {true, "null"}; }
  static CommandReply failure(std::string text) { return {false, std::move(text)}; }
};

// What the commands of the printer receive instead of the shared state.
struct PrinterServices {
  PrinterServices() = default;
  explicit PrinterServices(std::shared_ptr<ProcessRunner> process_runner,
                           std::filesystem::path scripts = {})
      : runner(std::move(process_runner)), script_folder(std::move(scripts)) {}

  std::shared_ptr<ProcessRunner> runner;
  // Where the set-up scripts are written; empty means the user's temporary folder.
  std::filesystem::path script_folder;
};

// Application core.
CommandReply get_state(AppState& state);
CommandReply set_paused(AppState& state, bool paused);
CommandReply set_language(AppState& state, std::string language);

// Service client and pairing.
CommandReply pair(AppState& state, std::string code);
CommandReply disconnect(AppState& state);
CommandReply list_clients(AppState& state);

// Watched folders and the scanner.
CommandReply add_folder(AppState& state, std::string path, std::string client_id,
                        std::string client_name);
CommandReply remove_folder(AppState& state, std::string path);
CommandReply scan_now(AppState& state);

// Virtual printer.
CommandReply printer_status(PrinterServices& printer);
CommandReply install_printer(PrinterServices& printer);
CommandReply remove_printer(PrinterServices& printer);

// Printed documents.
CommandReply send_printed(AppState& state, std::string id, std::string client_id,
                          std::string client_name, std::string name);
CommandReply discard_printed(AppState& state, std::string id);

// Binder.
CommandReply open_binder(AppHandle& app);
CommandReply binder_tree(AppState& state, std::string client_id, std::optional<std::int32_t> tax_year);
CommandReply binder_document(AppState& state, std::string document_id);
CommandReply binder_page(AppState& state, std::string document_id, std::uint32_t number);
CommandReply binder_review(AppState& state, std::string document_id, bool on);
CommandReply binder_correct(AppState& state, std::string document_id, std::string key,
                            std::string value);
CommandReply binder_verify(AppState& state, std::string document_id, std::string key, bool on);

// TaxCycle hand-off.
CommandReply taxcycle_folder(AppState& state);
CommandReply set_taxcycle_folder(AppState& state, std::string path);
CommandReply taxcycle_send(AppState& state, std::string client_id, std::string client_name,
                           std::int32_t tax_year);
CommandReply gifi_send(AppState& state, std::string client_id, std::string client_name,
                       std::string as_of);
CommandReply taxcycle_return(AppState& state, std::string client_id, std::int32_t tax_year);
CommandReply link_taxcycle_return(AppState& state, std::string client_id, std::int32_t tax_year,
                                  std::string path);
CommandReply open_taxcycle_return(AppState& state, std::string client_id, std::int32_t tax_year);
CommandReply open_handoff_folder(AppState& state, std::string path);

// The snapshot answer of the main window's state-changing commands.
CommandReply snapshot_reply(AppState& state);

// The failure of a command whose subsystem is not part of this build yet.
inline constexpr const char* kNotAvailable = "not_available";

}  // namespace pellcove
