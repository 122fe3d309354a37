#include "updates/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/fd.hpp"
#include "core/text.hpp"

extern char** environ;

namespace pellcove {
namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The parts of a "/"-separated name, without empty and "." parts.
std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A name inside the package as a path relative to its top: "." parts, empty
// parts and a trailing "/" dropped; the top itself is "". Nothing for an
// absolute name or one with a ".." part.
std::optional<std::string> inner_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  const auto parts = split_name(name);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::nullopt;
  return joined(parts);
}

// A link's target, read from the folder holding the link, stays inside.
bool link_stays_inside(const std::string& link_name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const fs::path resolved = (fs::path(link_name).parent_path() / target).lexically_normal();
  return resolved.empty() || *resolved.begin() != "..";
}

Result<void> archive_failure(archive* handle, std::string_view what) {
  const char* message = archive_error_string(handle);
  return fail(std::string(what) + (message ? std::string(": ") + message : std::string()));
}

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinkSteps = 40;

enum class Resolution { inside, outside, loop };

// Follows the link `link` (its folders and its name, relative to the top that
// `top` is open on) the way the kernel would, one part at a time, reading each
// link met on the way. A part that does not exist ends the real walk; the
// rest is followed by name, so a link that leads out through a name that
// could be made later is found as well.
Resolution resolve_link(int top, const std::vector<std::string>& link) {
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::vector<std::string> pending{link.back()};
  bool on_disk = true;
  int steps = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.erase(pending.begin());
    if (part == "..") {
      if (at.empty()) return Resolution::outside;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    if (!on_disk) continue;
    const std::string path = joined(at);
    struct stat st {};
    if (::fstatat(top, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      on_disk = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++steps > kMaxLinkSteps) return Resolution::loop;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = ::readlinkat(top, path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return Resolution::loop;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') return Resolution::outside;
    // The link's text is read from the folder holding it.
    at.pop_back();
    auto parts = split_name(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return Resolution::inside;
}

struct Named {
  mode_t type;
  // Made by the writer for a deeper name, not given by an entry of its own.
  bool implicit;
};

// Records `name` of `type` and the folders it lies in; the name given twice
// (its own, or one of its folders as anything but a folder), if any.
std::optional<std::string> record_name(std::map<std::string, Named>& named, const std::string& name, mode_t type) {
  std::string folder;
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    folder = name.substr(0, slash);
    const auto [found, added] = named.emplace(folder, Named{AE_IFDIR, true});
    if (!added && found->second.type != AE_IFDIR) return folder;
  }
  const auto [found, added] = named.emplace(name, Named{type, false});
  if (added) return std::nullopt;
  // A folder's own entry after what it holds lands on the folder made for it.
  if (found->second.implicit && type == AE_IFDIR) {
    found->second.implicit = false;
    return std::nullopt;
  }
  return name;
}

}  // namespace

Result<void> check_package_tree(const fs::path& folder) {
  const Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return fail("the unpacked package cannot be read");
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path inner = walk->path().lexically_relative(folder);
    const auto type = walk->symlink_status(error).type();
    if (error) break;
    if (type == fs::file_type::directory || type == fs::file_type::regular) continue;
    if (type != fs::file_type::symlink)
      return fail("the package holds something that is neither a file, a folder nor a link: " + inner.string());
    std::vector<std::string> parts;
    for (const auto& part : inner) parts.push_back(part.string());
    switch (resolve_link(top.get(), parts)) {
      case Resolution::inside:
        break;
      case Resolution::outside:
        return fail("the package holds a link that leads out of it: " + inner.string());
      case Resolution::loop:
        return fail("the package holds a link that cannot be resolved: " + inner.string());
    }
  }
  if (error) return fail("the unpacked package cannot be read");
  return {};
}

Result<void> unpack_package(std::string_view package, const fs::path& folder) {
  ReadArchive reader(archive_read_new(), archive_read_free);
  WriteArchive writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return fail("out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The checks below refuse these cases first; the writer's own guards stay
  // on as a second line. Entries are written under `folder` by absolute
  // names, so the writer's guard against absolute names cannot be among them;
  // its guard against writing through a link needs `folder` free of links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return archive_failure(reader.get(), "the package is not a gzip-compressed tar");

  // Each name the package gives, with its type: a name given twice would
  // leave it to the writer which of the two is kept. The folders the writer
  // makes on its own for a deeper name count as well: it skips any later
  // entry of such a name that is not a folder, and reports success.
  std::map<std::string, Named> named;
  archive_entry* entry = nullptr;
  while (true) {
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) return archive_failure(reader.get(), "the package cannot be read");

    const char* raw_name = archive_entry_pathname(entry);
    const std::string given = raw_name ? raw_name : "";
    const auto name = inner_name(given);
    if (!name) return fail("the package holds a name outside its tree: " + given);
    const char* hard_link = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (name->empty() && (hard_link || type != AE_IFDIR))
      return fail("the package holds a name outside its tree: " + given);
    std::optional<std::string> linked;
    if (hard_link) {
      // Only a file named before may be linked to: a hard link to a symbolic
      // link is that link again, somewhere its text means something else.
      linked = inner_name(hard_link);
      if (!linked) return fail("the package holds a link that leads out of it: " + given);
      const auto target = named.find(*linked);
      if (target == named.end() || target->second.type != AE_IFREG)
        return fail("the package holds a hard link to something that is not a file: " + given);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*name, target))
        return fail("the package holds a link that leads out of it: " + given);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the package holds something that is neither a file, a folder nor a link: " + given);
    }
    if (auto twice = record_name(named, *name, hard_link ? mode_t{AE_IFREG} : type))
      return fail("the package names " + (twice->empty() ? std::string(".") : *twice) + " twice");
    // No set-user-id, set-group-id or sticky bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    const std::string target_path = (folder / *name).string();
    archive_entry_set_pathname(entry, target_path.c_str());
    if (linked) {
      const std::string hard_target = (folder / *linked).string();
      archive_entry_set_hardlink(entry, hard_target.c_str());
    }
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return archive_failure(writer.get(), "the package cannot be unpacked");
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int status;
      while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return archive_failure(writer.get(), "the package cannot be unpacked");
      }
      if (status != ARCHIVE_EOF) return archive_failure(reader.get(), "the package cannot be read");
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return archive_failure(writer.get(), "the package cannot be unpacked");
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return archive_failure(writer.get(), "the package cannot be unpacked");
  // Links may point at one another, or through a hard-linked name: only the
  // finished tree shows where each one really leads.
  return check_package_tree(folder);
}

Result<std::string> probe_program_version(const fs::path& program, std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  Fd from_child(pipe_fds[0]);
  Fd child_output(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy: with ours open, the output would never end.
  child_output.close();
  if (spawned != 0) return fail(Error::from_errno(spawned));

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  constexpr std::size_t kMaxOutput = 4096;
  while (output.size() <= kMaxOutput) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{from_child.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed before the wait: a child still writing then ends instead of
  // blocking on a full pipe.
  from_child.close();
  if (timed_out || output.size() > kMaxOutput) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail("the new program did not tell its version in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("the new program did not tell its version");
  return std::string(trim_ascii_space(output));
}

}  // namespace pellcove
