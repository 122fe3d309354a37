// Each account's printed documents wait in a folder of that account's own
// under the print folder: the backend, started as root, makes the folder for
// the account that printed and then writes as that account; the program of
// each account takes only from its own. The print folder itself is root's,
// so no account can make, rename or replace anything in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

struct LocalAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The local account of that name, or of that user id; nothing when the
// system knows none.
std::optional<LocalAccount> local_account_named(const std::string& name);
std::optional<LocalAccount> local_account_of(uid_t uid);

// Whether an account's name can be its folder's name: one path component,
// not hidden (our own entries in the print folder all begin with a dot).
bool fits_as_folder_name(std::string_view name);

// Where set-up puts what the shared print folder of earlier versions left at
// its top (the shared port file, job, claim and set-aside entries): a folder
// in the print folder that only root may open.
inline constexpr std::string_view kSharedLeftoversName = ".shared-folder-leftovers";

// Refuses, with the reason, the folder open as `fd` unless it is a folder
// that `owner` owns and that no one else may open.
Result<void> check_account_folder(int fd, uid_t owner);

// As root: the folder of `account` in the print folder open as `print_folder`,
// made when missing (mode 0700, the account's). A link in its place, a folder
// that someone else owns or that others may open is refused, never changed.
Result<void> prepare_account_folder(int print_folder, const LocalAccount& account);

// Becomes `account` for good: supplementary groups, group and user, and then
// checks that root cannot be taken back.
Result<void> become_account(const LocalAccount& account);

// Where the program of an account takes printed documents from.
struct AccountPort {
  enum class Kind {
    // The account's own folder: the port file in it.
    own,
    // The shared print folder of earlier versions (every account may write in
    // it, and the account has no folder of its own yet): the port file at its
    // top, as those versions left it, until the printer is added again.
    shared,
    // Nothing to take: no print folder, or no folder of the account's own yet.
    none,
    // A folder under the account's name that is not the account's own, or
    // that others may open: nothing is taken from it.
    refused,
  };
  Kind kind = Kind::none;
  std::filesystem::path port;
};

AccountPort locate_account_port(const std::filesystem::path& print_folder, const LocalAccount& account);

// The running account's port in print_folder(); `none` when the account
// cannot be known.
AccountPort own_account_port();

}  // namespace pellcove
