/*
 * Decides whether an address lies under the pages' origin and answers a file request from the
 * embedded assets. Only page files get a security-policy header.
 */
#include "app/pages.hpp"

namespace pellcove {

bool is_own_address(std::string_view address) {
  return address.starts_with(kPageOrigin) && address.size() > kPageOrigin.size() &&
         address[kPageOrigin.size()] == '/';
}

std::string page_address(std::string_view page) {
  return std::string(kPageOrigin) + "/" + std::string(page);
}

Result<PageFile> find_page_file(const AppContext& context, std::string_view address,
                                std::string_view path) {
  if (!is_own_address(address)) return fail("not found");
  auto bytes = context.assets->get(path);
  if (!bytes) return fail("not found");
  PageFile file{std::move(*bytes), std::string(content_type_for(path)), std::nullopt};
  if (is_page(path))
    file.security_policy = page_security_policy(context.security_policy, *context.assets, path);
  return file;
}

}  // namespace pellcove
