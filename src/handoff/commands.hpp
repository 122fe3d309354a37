// The commands of the TaxCycle hand-off and the linked return files.
#pragma once

#include <cstdint>
#include <string>

#include "core/command_table.hpp"

namespace pellcove {

// Answers with the current hand-off root as path text, chosen or default.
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
// Opens a folder only when its resolved path lies within the resolved hand-off root.
CommandReply open_handoff_folder(AppState& state, std::string path);

// Each entry binds a function to a command name and the request keys in parameter order.
// taxcycle_send and gifi_send are the only two of the eight not wrapped in local.
inline constexpr std::array kHandoffCommands = {
    local(command<&taxcycle_folder>("taxcycle_folder")),
    local(command<&set_taxcycle_folder>("set_taxcycle_folder", {"path"})),
    command<&taxcycle_send>("taxcycle_send", {"clientId", "clientName", "taxYear"}),
    command<&gifi_send>("gifi_send", {"clientId", "clientName", "asOf"}),
    local(command<&taxcycle_return>("taxcycle_return", {"clientId", "taxYear"})),
    local(command<&link_taxcycle_return>("link_taxcycle_return", {"clientId", "taxYear", "path"})),
    local(command<&open_taxcycle_return>("open_taxcycle_return", {"clientId", "taxYear"})),
    local(command<&open_handoff_folder>("open_handoff_folder", {"path"})),
};

}  // namespace pellcove
