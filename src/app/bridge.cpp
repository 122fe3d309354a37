/*
 * Parses the JSON messages that pages send over the bridge and formats the replies they get.
 * read_bridge_call bounds and decodes the call. The read_* functions then decode a shell command's
 * args through the Record field lists declared here, turning a decoding failure into text that
 * names the command. reply_envelope and open_dialog_reply build the JSON a page receives.
 */
#include "app/bridge.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace pellcove {

template <>
struct Record<BridgeCall> {
  static const std::vector<Field<BridgeCall>>& fields() {
    static const std::vector<Field<BridgeCall>> fields = {
        required_field("cmd", &BridgeCall::cmd),
        optional_field("args", &BridgeCall::args),
    };
    return fields;
  }
};

template <>
struct Record<ListenRequest> {
  static const std::vector<Field<ListenRequest>>& fields() {
    static const std::vector<Field<ListenRequest>> fields = {
        required_field("event", &ListenRequest::event),
        required_field("id", &ListenRequest::id),
    };
    return fields;
  }
};

namespace {

struct UnlistenRequest {
  std::uint32_t id = 0;
};

}  // namespace

template <>
struct Record<UnlistenRequest> {
  static const std::vector<Field<UnlistenRequest>>& fields() {
    static const std::vector<Field<UnlistenRequest>> fields = {
        required_field("id", &UnlistenRequest::id),
    };
    return fields;
  }
};

template <>
struct Record<OpenDialogOptions> {
  static const std::vector<Field<OpenDialogOptions>>& fields() {
    static const std::vector<Field<OpenDialogOptions>> fields = {
        optional_field("directory", &OpenDialogOptions::directory),
        optional_field("multiple", &OpenDialogOptions::multiple),
        optional_field("title", &OpenDialogOptions::title),
    };
    return fields;
  }
};

struct ClipboardText {
  std::string text;
};

template <>
struct Record<ClipboardText> {
  static const std::vector<Field<ClipboardText>>& fields() {
    static const std::vector<Field<ClipboardText>> fields = {
        required_field("text", &ClipboardText::text),
    };
    return fields;
  }
};

namespace {

// The arguments of a shell command, read as record T; a missing argument
// object reads as an empty one.
template <class T>
Result<T> read_args(std::string_view cmd, const JsonValue& args) {
  // Value-initialized, so fields the args leave out keep their defaults. Null args decode as an
  // empty object, so a record whose fields are all optional still reads.
  T value{};
  JsonValue empty;
  empty.kind = JsonValue::Kind::object;
  if (auto read = decode(args.is_null() ? empty : args, value); !read) {
    return fail("invalid args for command `" + std::string(cmd) + "`: " + read.error().text);
  }
  return value;
}

}  // namespace

Result<BridgeCall> read_bridge_call(std::string_view text) {
  // The length is checked before any parsing, so an oversized message costs no decoding.
  if (text.size() > kMaxBridgeMessageBytes) return fail("invalid call: too long");
  auto call = read_json_as<BridgeCall>(text);
  if (!call) return fail("invalid call: " + call.error().text);
  if (call->args.is_null()) call->args.kind = JsonValue::Kind::object;
  return std::move(*call);
}

std::string reply_envelope(const CommandReply& reply) {
  // On success the reply's value is spliced in as text, not re-encoded, so it is taken to be JSON
  // already: a value of [1] gives {"ok":true,"value":[1]}.
  if (reply) return "{\"ok\":true,\"value\":" + reply.value() + "}";
  // The error text is made valid UTF-8 first, because dump with its default handler throws on
  // invalid UTF-8.
  nlohmann::json envelope = {{"ok", false}, {"error", to_utf8_lossy(reply.error().text)}};
  return envelope.dump();
}

bool is_shell_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

std::string not_allowed_text(std::string_view cmd, std::string_view window_label) {
  // For example, "plugin:x" on window "main" gives "plugin:x not allowed on window main".
  return std::string(cmd) + " not allowed on window " + std::string(window_label);
}

Result<ListenRequest> read_listen_request(const JsonValue& args) {
  return read_args<ListenRequest>(kListenCommand, args);
}

Result<std::uint32_t> read_unlisten_request(const JsonValue& args) {
  auto request = read_args<UnlistenRequest>(kUnlistenCommand, args);
  if (!request) return fail(request.error());
  // Only the id is handed on; the wrapper record exists just to decode it.
  return request->id;
}

Result<OpenDialogOptions> read_open_dialog_options(const JsonValue& args) {
  return read_args<OpenDialogOptions>(kOpenDialogCommand, args);
}

Result<std::string> read_clipboard_text(const JsonValue& args) {
  auto read = read_args<ClipboardText>(kWriteClipboardCommand, args);
  if (!read) return fail(read.error());
  return std::move(read->text);
}

CommandReply open_dialog_reply(const OpenDialogOptions& options,
                               const std::vector<std::string>& paths) {
  if (paths.empty()) return null_reply();
  // A page holds a path as text; made text lossily, a name that is not
  // would name another folder, which the program would then make or watch.
  for (const auto& path : paths) {
    // A single path that is not UTF-8 fails the whole reply, with the folder or file code chosen
    // by options.directory.
    if (!is_utf8(path)) return fail(std::string(options.directory ? kUnusableFolderName : kUnusableFileName));
  }
  nlohmann::json answer;
  // With options.multiple every path is sent as an array; otherwise only the first path is sent,
  // as a string.
  if (options.multiple) {
    answer = nlohmann::json::array();
    for (const auto& path : paths) answer.push_back(path);
  } else {
    answer = paths.front();
  }
  return CommandReply(answer.dump());
}

}  // namespace pellcove
