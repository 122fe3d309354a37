// The program's pages as the shell serves them, free of any GUI: the private
// origin they live under and the answer to a request for one of their files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "core/result.hpp"

namespace pellcove {

// The private scheme that serves the embedded pages.
inline constexpr std::string_view kPageScheme = "pellcove";
// Every page of the program lives under this address.
inline constexpr std::string_view kPageOrigin = "pellcove://localhost";

// Where a page posts its calls to the program, on its own origin: the body is
// the call, the answer is the reply's envelope.
inline constexpr std::string_view kBridgePath = "/.bridge";

// True for an address under the pages' origin, and only then.
bool is_own_address(std::string_view address);
// The address of a file of the front-end folder ("index.html").
std::string page_address(std::string_view page);

struct PageFile {
  std::string body;
  std::string content_type;                     // "text/html", without charset
  std::optional<std::string> security_policy;   // the header value, for pages only
};

// The file a request for `address` (with `path`, its path part) is answered
// with; "not found" for an address outside the origin or an unknown key.
Result<PageFile> find_page_file(const AppContext& context, std::string_view address,
                                std::string_view path);

}  // namespace pellcove
