// Each account's printed documents wait in a folder of that account's own
// under the print folder: the backend, started as root, makes the folder for
// the account that printed and then writes as that account; the program of
// each account takes only from its own. The print folder itself is root's,
// so no account can make, rename or replace anything in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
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
// its top (the shared port file, job, claim and set-aside entries), and
// where the backend puts a folder under an account's name that is not that
// account's (a renamed or removed account's): a folder in the print folder
// that only root may open.
inline constexpr std::string_view kSharedLeftoversName = ".shared-folder-leftovers";

// The leftovers' place in the print folder open as `top`, made when missing:
// root's alone. Something else under its name is first moved out of the
// way, under a hidden name of its own, which the set-up then moves into the
// place like any other leftover.
Result<Fd> open_leftovers(int top);

// Moves the entry `name` at the top of the print folder into the leftovers'
// place by one rename, never opened nor followed, and never over what an
// earlier move put there: a taken name gets ".2", ".3" and so on. Gives the
// name it has there; an entry gone meanwhile gives an empty name.
Result<std::string> move_to_leftovers(int top, int place, const std::string& name);

// Each document waiting in an account's folder has a name of its own:
// "pellcove-print-", a number of 20 digits, ".pdf". The numbers rise in the
// order the documents were printed. The port file's name (kPortFileName),
// under which earlier versions' backends left one document, comes first.
std::string waiting_document_name(std::uint64_t number);
// The place of a waiting document's name in print order (0 for the port
// file's name); nothing for any other name.
std::optional<std::uint64_t> print_order_of(std::string_view name);
// The names of waiting documents among `names`, in print order.
std::vector<std::string> in_print_order(std::vector<std::string> names);

// Refuses, with the reason, the folder open as `fd` unless it is a folder
// that `owner` owns and that no one else may open.
Result<void> check_account_folder(int fd, uid_t owner);

// As root: the folder of `account` in the print folder open as `print_folder`,
// made when missing (mode 0700, the account's). Whatever else has the
// account's name (a folder another user id owns, as a renamed or removed
// account leaves it; a link; a file) is moved unopened into the leftovers
// first, and a fresh folder made: gives the name it got there, empty when
// nothing was moved. The account's own folder open to others is refused,
// never changed: the account may still have documents waiting in it.
Result<std::string> prepare_account_folder(int print_folder, const LocalAccount& account);

// Becomes `account` for good: supplementary groups, group and user, and then
// checks that root cannot be taken back.
Result<void> become_account(const LocalAccount& account);

// Where the program of an account takes printed documents from.
struct AccountPort {
  enum class Kind {
    // The account's own folder: every document waiting in it.
    own,
    // The shared print folder of earlier versions (every account may write in
    // it, and the account has no folder of its own yet): the port file at its
    // top alone, as those versions left it, until the printer is added again.
    shared,
    // Nothing to take: no print folder, or no folder of the account's own yet.
    none,
    // A folder under the account's name that is not the account's own, or
    // that others may open: nothing is taken from it.
    refused,
  };
  Kind kind = Kind::none;
  // The folder taken from, for `own` and `shared`.
  std::filesystem::path folder;
};

AccountPort locate_account_port(const std::filesystem::path& print_folder, const LocalAccount& account);

// The running account's port in print_folder(); `none` when the account
// cannot be known.
AccountPort own_account_port();

}  // namespace pellcove
