#include "watcher/filing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "watcher/file_io.hpp"

namespace pellcove {

namespace {

constexpr std::string_view kClaimPrefix = ".pellcove-filing.";

// The scan's name behind the claim's mark. Where both would not fit in one
// name, the stem is cut short, between characters and before its extension,
// so that a claim put back after a kill is still taken for a scan.
std::string claim_name(std::string_view name) {
  const std::size_t room = kMaxNameBytes - kClaimPrefix.size();
  std::string claim(kClaimPrefix);
  if (name.size() <= room) return claim.append(name);
  const auto dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  // Scans' extensions are short; a longer one leaves no room, and its claim fails.
  claim += whole_chars_within(stem, extension.size() < room ? room - extension.size() : 0);
  return claim.append(extension);
}

void pass_step(const FilingStepHook& step, FilingStep reached) {
  if (step) step(reached);
}

}  // namespace

Result<void, int> move_to_sent(const std::filesystem::path& folder, const std::string& name,
                               const ReadScan& read, std::chrono::system_clock::time_point now,
                               const FilingStepHook& step) {
  const Fd watched(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!watched) return fail(errno);
  // Scanners often save each scan under one name, renaming the next one over
  // it: what stands there now may not be what was read.
  const auto entry = look_own_entry(watched.get(), name);
  if (!entry) return fail(entry.error());
  if (entry->file != read.file || entry->content != read.content) return fail(ESTALE);

  // Each step from the folder it was found in, never by its path again.
  const auto sent = make_own_folder(watched.get(), std::string(kSentFolderName));
  if (!sent) return fail(sent.error());
  const auto month = make_own_folder(sent->get(), format_local_time(now, "%Y-%m"));
  if (!month) return fail(month.error());

  // The claim holds what the name held at this moment; one saved over the
  // name after the look is what was claimed, and it goes back.
  const std::string claim = claim_name(name);
  pass_step(step, FilingStep::claiming);
  if (auto renamed = rename_no_replace_at(watched.get(), name.c_str(), watched.get(), claim.c_str());
      !renamed) {
    return renamed;
  }
  pass_step(step, FilingStep::claimed);
  // Still the entry looked at, and still holding what was read.
  const auto claimed = look_own_entry(watched.get(), claim);
  if (!claimed || claimed->entry != entry->entry || claimed->content != read.content) {
    put_back_claim(watched.get(), claim, name);
    return fail(ESTALE);
  }
  auto filed = move_to_free_name_at(watched.get(), claim, month->get(), name);
  if (!filed) {
    put_back_claim(watched.get(), claim, name);
    return fail(filed.error());
  }
  pass_step(step, FilingStep::filed);
  return {};
}

std::optional<std::string> claimed_scan_name(std::string_view entry) {
  if (!entry.starts_with(kClaimPrefix) || entry.size() == kClaimPrefix.size()) return std::nullopt;
  return std::string(entry.substr(kClaimPrefix.size()));
}

void put_back_claim(int folder, const std::string& claim, const std::string& name) {
  (void)move_to_free_name_at(folder, claim, folder, name);
}

}  // namespace pellcove
