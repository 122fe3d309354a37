/*
 * Finds local accounts and keeps a folder for each of them inside the print folder, which root
 * owns. Folders are reached through directory descriptors opened with O_NOFOLLOW.
 * prepare_account_folder moves anything under the account's name that is not the account's own
 * directory into a leftovers folder. It then makes the folder when it is missing and checks it.
 * locate_account_port picks the account's own folder, refuses it, or falls back to the shared
 * folder that every account may write in. become_account drops root for the account, and the
 * waiting-name functions give the print order of the documents.
 */
#include "printer/account_folder.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <vector>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "printer/printer.hpp"

namespace pellcove {
namespace {

std::optional<LocalAccount> account_of(const passwd* entry) {
  if (!entry || !entry->pw_name) return std::nullopt;
  return LocalAccount{entry->pw_name, entry->pw_uid, entry->pw_gid};
}

std::vector<char> passwd_buffer() {
  // sysconf answers -1 when the system sets no limit, so 16384 bytes are tried first.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

}  // namespace

std::optional<LocalAccount> local_account_named(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto buffer = passwd_buffer();
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means that the buffer was too small. It is doubled until the entry fits, and found
  // stays null when there is no such account.
  while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // The account's own spelling of its name: the one its folder has.
  auto account = account_of(found);
  if (account && account->name != name) return std::nullopt;
  return account;
}

std::optional<LocalAccount> local_account_of(uid_t uid) {
  auto buffer = passwd_buffer();
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return account_of(found);
}

bool fits_as_folder_name(std::string_view name) {
  // The name may not begin with '.', so "." and ".." are kept out. So are the ".pellcove-" working
  // names made beside the account folders in this file.
  return !name.empty() && name.size() <= NAME_MAX && !name.starts_with('.') &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<Fd> open_leftovers(int top) {
  const std::string name(kSharedLeftoversName);
  // There are two tries. When the name is held by anything but a directory of root's, that thing
  // is renamed to a random ".pellcove-planted-" name and the folder is made again. A second
  // failure gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(top, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return os_failure("cannot make the folder " + name);
    }
    Fd place(::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Only a directory that root owns is accepted, and a link at the name fails to open. fchmod
    // brings a wider mode back to 0700.
    if (place && ::fstat(place.get(), &st) == 0 && st.st_uid == 0) {
      if (::fchmod(place.get(), 0700) != 0) return os_failure("cannot close " + name);
      return place;
    }
    const std::string aside = ".pellcove-planted-" + random_hex(16);
    if (::renameat(top, name.c_str(), top, aside.c_str()) != 0) {
      return os_failure("cannot move what holds the name " + name);
    }
  }
  return fail("cannot make the folder " + name);
}

Result<std::string> move_to_leftovers(int top, int place, const std::string& name) {
  std::string target = name;
  // The names tried are name, then name.2, name.3 and so on up to name.1000. Only EEXIST moves on
  // to the next; the 1000th clash fails.
  for (int suffix = 2;; ++suffix) {
    const auto moved = rename_no_replace_at(top, name.c_str(), place, target.c_str());
    if (moved) return target;
    // ENOENT means the entry vanished first. The empty string is the same answer
    // prepare_account_folder gives when nothing was moved.
    if (moved.error() == ENOENT) return std::string();
    if (moved.error() != EEXIST || suffix > 1000) {
      return fail("cannot move " + name + " out of the print folder: " +
                  Error::from_errno(moved.error()).text);
    }
    target = name + "." + std::to_string(suffix);
  }
}

namespace {

constexpr std::string_view kWaitingPrefix = "pellcove-print-";
constexpr std::string_view kWaitingSuffix = ".pdf";
constexpr std::size_t kWaitingDigits = 20;

}  // namespace

std::string waiting_document_name(std::uint64_t number) {
  char digits[kWaitingDigits + 1];
  // A number padded with zeros to 20 digits is wide enough for any 64-bit value. 7 gives
  // "pellcove-print-00000000000000000007.pdf".
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
  return std::string(kWaitingPrefix) + digits + std::string(kWaitingSuffix);
}

std::optional<std::uint64_t> print_order_of(std::string_view name) {
  // The port file ranks 0, ahead of every numbered document, because a number of 0 is refused
  // below.
  if (name == kPortFileName) return 0;
  if (name.size() != kWaitingPrefix.size() + kWaitingDigits + kWaitingSuffix.size() ||
      !name.starts_with(kWaitingPrefix) || !name.ends_with(kWaitingSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kWaitingPrefix.size(), kWaitingDigits);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The field has a fixed width, so each number has exactly one name. A value too large for 64
  // bits fails as out of range.
  if (error != std::errc() || end != digits.data() + digits.size() || number == 0) {
    return std::nullopt;
  }
  return number;
}

std::vector<std::string> in_print_order(std::vector<std::string> names) {
  // Names that are not waiting documents are dropped first, so the sort below can take each order
  // without checking it.
  std::erase_if(names, [](const std::string& name) { return !print_order_of(name); });
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return *print_order_of(a) < *print_order_of(b);
  });
  return names;
}

Result<void> check_account_folder(int fd, uid_t owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure("cannot look at the account's folder");
  if (!S_ISDIR(st.st_mode)) return fail("the account's folder is not a folder");
  if (st.st_uid != owner) return fail("the account's folder belongs to another account");
  // Any bit for the group or for others makes the folder count as open.
  if ((st.st_mode & 077) != 0) return fail("the account's folder is open to other accounts");
  return {};
}

namespace {

// The account's folder made whole under a name nothing takes from (mode
// 0700, the account's) and then given its name in one step, so that a kill
// at any point never leaves a folder of root's under the account's name.
Result<void> make_account_folder(int print_folder, const LocalAccount& account) {
  const std::string making = ".pellcove-new-" + random_hex(16);
  if (::mkdirat(print_folder, making.c_str(), 0700) != 0) {
    return os_failure("cannot make the folder of " + account.name);
  }
  Result<void> done;
  {
    const Fd made(::openat(print_folder, making.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fchmod sets 0700 exactly, whatever the umask took away at mkdir. The fsync puts the owner
    // and mode on disk before the rename makes the folder visible.
    if (!made || ::fchown(made.get(), account.uid, account.gid) != 0 ||
        ::fchmod(made.get(), 0700) != 0 || ::fsync(made.get()) != 0) {
      done = os_failure("cannot give " + account.name + " its folder");
    }
  }
  if (done) {
    const auto named = rename_no_replace_at(print_folder, making.c_str(), print_folder,
                                            account.name.c_str());
    // Made meanwhile by another job of the account: that one is checked.
    if (!named && named.error() != EEXIST) {
      done = fail("cannot give " + account.name + " its folder: " +
                  Error::from_errno(named.error()).text);
    }
    if (named) {
      ::fsync(print_folder);
      return {};
    }
  }
  ::unlinkat(print_folder, making.c_str(), AT_REMOVEDIR);
  return done;
}

}  // namespace

Result<std::string> prepare_account_folder(int print_folder, const LocalAccount& account) {
  if (!fits_as_folder_name(account.name)) {
    return fail("the account name \"" + account.name + "\" cannot name a folder");
  }
  const char* name = account.name.c_str();
  std::string moved;
  struct stat st {};
  if (::fstatat(print_folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != account.uid)) {
    // Not this account's: a renamed or removed account's folder, say, whose
    // waiting documents are not this account's to read. The print folder is
    // root's, so nobody but root can swap the entry between the look and the
    // rename.
    auto place = open_leftovers(print_folder);
    if (!place) return fail("cannot move aside what has the name " + account.name + ": " + place.error().text);
    auto put = move_to_leftovers(print_folder, place->get(), account.name);
    if (!put) return fail(put.error());
    ::fsync(place->get());
    ::fsync(print_folder);
    moved = *put;
  }
  // Looks again after a move, since the name is then expected to be free. Any error other than
  // ENOENT stops here.
  if (::fstatat(print_folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return os_failure("cannot look at the folder of " + account.name);
    if (auto made = make_account_folder(print_folder, account); !made) return fail(made.error());
  }
  const Fd folder(::openat(print_folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // O_NOFOLLOW makes a link fail with ELOOP, and anything that is not a directory fails with
    // ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail("the folder of " + account.name + " is a link or not a folder");
    }
    return os_failure("cannot open the folder of " + account.name);
  }
  if (auto fit = check_account_folder(folder.get(), account.uid); !fit) {
    return fail(fit.error().text + " (" + account.name + ")");
  }
  // Gives the name the old entry now has in the leftovers folder, or an empty string when nothing
  // was moved.
  return moved;
}

Result<void> become_account(const LocalAccount& account) {
  const gid_t group = account.gid;
  // Groups come first and the uid last: once the uid is no longer root, the groups and gid could
  // not be changed.
  if (::setgroups(1, &group) != 0) return os_failure("cannot drop the supplementary groups");
  if (::setresgid(group, group, group) != 0) return os_failure("cannot take the account's group");
  if (::setresuid(account.uid, account.uid, account.uid) != 0) {
    return os_failure("cannot become " + account.name);
  }
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // Checks real, effective and saved ids alike, since any one left at root could give root back.
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != account.uid || euid != account.uid || suid != account.uid || rgid != group ||
      egid != group || sgid != group) {
    return fail("the process did not become " + account.name);
  }
  gid_t groups[2] = {};
  // With room for two entries, more than two groups makes getgroups fail, and exactly two gives
  // count 2, so either way more than the account's group is refused.
  const int count = ::getgroups(2, groups);
  if (count < 0 || count > 1 || (count == 1 && groups[0] != group)) {
    return fail("the process kept other groups than those of " + account.name);
  }
  if (account.uid != 0) {
    // For any account but root, each of these calls has to fail. One that succeeds means root
    // could still be taken back.
    if (::setuid(0) == 0 || ::seteuid(0) == 0 || (group != 0 && ::setegid(0) == 0)) {
      return fail("root could be taken back after becoming " + account.name);
    }
  }
  return {};
}

AccountPort locate_account_port(const std::filesystem::path& print_folder,
                                const LocalAccount& account) {
  // An empty port means that there is nowhere to look: the name cannot name a folder, or the print
  // folder cannot be opened.
  if (!fits_as_folder_name(account.name)) return {};
  const Fd top(::open(print_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return {};
  const Fd own(::openat(top.get(), account.name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (own) {
    if (!check_account_folder(own.get(), account.uid)) return {AccountPort::Kind::refused, {}};
    return {AccountPort::Kind::own, print_folder / account.name};
  }
  // A link, a non-directory or an unreadable entry under the account's name refuses the port
  // instead of falling back to the shared folder.
  if (errno != ENOENT) return {AccountPort::Kind::refused, {}};
  // No folder of the account's own: earlier versions' shared folder, which
  // every account may write in, is still where its documents land.
  struct stat st {};
  // Only a print folder that others may write in counts as the shared folder.
  if (::fstat(top.get(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
    return {AccountPort::Kind::shared, print_folder};
  }
  return {};
}

AccountPort own_account_port() {
  // The account is found from the effective uid, so after become_account it is the account the
  // process became.
  const auto account = local_account_of(::geteuid());
  if (!account) return {};
  return locate_account_port(print_folder(), *account);
}

}  // namespace pellcove
