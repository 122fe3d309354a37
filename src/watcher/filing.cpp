#include "watcher/filing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "watcher/file_io.hpp"

namespace pellcove {

namespace {

// The identity of the entry `name` itself, a link's own for a link.
std::optional<FileIdentity> entry_identity(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace

Result<void, int> move_to_sent(const std::filesystem::path& folder, const std::string& name,
                               const FileIdentity& read, std::chrono::system_clock::time_point now,
                               const std::function<void()>& before_move) {
  const Fd watched(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!watched) return fail(errno);
  // Scanners often save each scan under one name, renaming the next one over
  // it: what stands there now may not be what was read.
  const auto entry = look_own_entry(watched.get(), name);
  if (!entry) return fail(entry.error());
  if (entry->file != read) return fail(ESTALE);

  // Each step from the folder it was found in, never by its path again.
  const Fd sent = make_own_folder(watched.get(), std::string(kSentFolderName));
  if (!sent) return fail(errno);
  const Fd month = make_own_folder(sent.get(), format_local_time(now, "%Y-%m"));
  if (!month) return fail(errno);
  if (before_move) before_move();
  auto filed = move_to_free_name_at(watched.get(), name, month.get(), name);
  if (!filed) return fail(filed.error());
  if (entry_identity(month.get(), *filed) == entry->entry) return {};

  // Saved over between the look and the move: what was moved was never
  // read, so it goes back, under a free name when another has taken its own.
  (void)move_to_free_name_at(month.get(), *filed, watched.get(), name);
  return fail(ESTALE);
}

}  // namespace pellcove
