#include "updates/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/fd.hpp"
#include "core/text.hpp"

extern char** environ;

namespace pellcove {
namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A name inside the package: relative, with no ".." part.
bool is_inner_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// A link's target, read from the folder holding the link, stays inside.
bool link_stays_inside(const fs::path& link_name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const fs::path resolved = (link_name.parent_path() / target).lexically_normal();
  return resolved.empty() || *resolved.begin() != "..";
}

Result<void> archive_failure(archive* handle, std::string_view what) {
  const char* message = archive_error_string(handle);
  return fail(std::string(what) + (message ? std::string(": ") + message : std::string()));
}

// Links may point at one another; only the unpacked tree shows where a chain
// of them really leads, so every link is resolved once everything is written.
Result<void> check_links_resolve_inside(const fs::path& folder, const std::vector<fs::path>& links) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return fail("the unpacked package cannot be read");
  for (const auto& link : links) {
    const fs::path resolved = fs::weakly_canonical(folder / link, error);
    if (error) return fail("the package holds a link that cannot be resolved: " + link.string());
    const fs::path inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..")
      return fail("the package holds a link that leads out of it: " + link.string());
  }
  return {};
}

}  // namespace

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

  std::vector<fs::path> links;
  archive_entry* entry = nullptr;
  while (true) {
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) return archive_failure(reader.get(), "the package cannot be read");

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (!is_inner_name(name)) return fail("the package holds a name outside its tree: " + name);
    const char* hard_link = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hard_link) {
      if (!is_inner_name(hard_link)) return fail("the package holds a link that leads out of it: " + name);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(name, target))
        return fail("the package holds a link that leads out of it: " + name);
      links.emplace_back(name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the package holds something that is neither a file, a folder nor a link: " + name);
    }
    // No set-user-id, set-group-id or sticky bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    const std::string target_path = (folder / name).string();
    archive_entry_set_pathname(entry, target_path.c_str());
    if (hard_link) {
      const std::string hard_target = (folder / hard_link).string();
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
  return check_links_resolve_inside(folder, links);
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
