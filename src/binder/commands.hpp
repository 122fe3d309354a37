// The commands of the Binder window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_table.hpp"

namespace pellcove {

// Receives the app handle rather than the state, so the dispatcher fills it from
// CommandContext::app.
CommandReply open_binder(AppHandle& app);
CommandReply binder_tree(AppState& state, std::string client_id, std::optional<std::int32_t> tax_year);
CommandReply binder_document(AppState& state, std::string document_id);
// number is read by the u32 argument reader before is_page_number limits it to 1..500.
CommandReply binder_page(AppState& state, std::string document_id, std::uint32_t number);
CommandReply binder_review(AppState& state, std::string document_id, bool on);
CommandReply binder_correct(AppState& state, std::string document_id, std::string key,
                            std::string value);
CommandReply binder_verify(AppState& state, std::string document_id, std::string key, bool on);

// Each key list follows its function's parameters after the receiver; for example,
// binder_correct's "documentId", "key", "value" fill document_id, key, value. Only open_binder
// runs on the local lane.
inline constexpr std::array kBinderCommands = {
    local(command<&open_binder>("open_binder")),
    command<&binder_tree>("binder_tree", {"clientId", "taxYear"}),
    command<&binder_document>("binder_document", {"documentId"}),
    command<&binder_page>("binder_page", {"documentId", "number"}),
    command<&binder_review>("binder_review", {"documentId", "on"}),
    command<&binder_correct>("binder_correct", {"documentId", "key", "value"}),
    command<&binder_verify>("binder_verify", {"documentId", "key", "on"}),
};

}  // namespace pellcove
