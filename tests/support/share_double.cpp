/*
 * Runs the FUSE share program as a child process and talks to it over two pipes. Commands are
 * written to its standard input, and a reader thread collects each line of its standard output
 * into lines_. Waits find and remove a matching line under the mutex, so each acknowledgement or
 * "held" report is consumed once. mount returns only after "mounted" is seen and the mountpoint's
 * device differs from its parent's. The destructor closes the command pipe, reaps the child,
 * unmounts lazily if needed and only then joins the reader.
 */
#include "support/share_double.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace pellcove::test {

namespace {

// A mount shows as a device number different from the parent folder's; a missing path counts as
// not mounted.
bool is_mounted_over(const std::filesystem::path& mountpoint) {
  struct stat inside {}, parent {};
  return ::stat(mountpoint.c_str(), &inside) == 0 &&
         ::stat(mountpoint.parent_path().c_str(), &parent) == 0 && inside.st_dev != parent.st_dev;
}

}  // namespace

bool ShareDouble::available() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

Result<std::unique_ptr<ShareDouble>> ShareDouble::mount(const std::filesystem::path& program,
                                                        const std::filesystem::path& backing,
                                                        const std::filesystem::path& mountpoint) {
  std::error_code error;
  // Errors are ignored here; a missing folder shows up as the mount failing below.
  std::filesystem::create_directories(mountpoint, error);
  std::filesystem::create_directories(backing, error);
  int in[2], out[2];
  // Both pipes are close-on-exec so the child keeps only the dup2 copies as its stdin and stdout;
  // closing to_share_ in the parent then gives the child end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(std::strerror(errno));
  }
  std::unique_ptr<ShareDouble> share(new ShareDouble);
  share->mountpoint_ = mountpoint;
  share->to_share_ = in[1];
  share->from_share_ = out[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string program_text = program.string(), backing_text = backing.string(),
                    mount_text = mountpoint.string();
  char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>(backing_text.c_str()),
                  const_cast<char*>(mount_text.c_str()), nullptr};
  const int spawned = ::posix_spawn(&share->pid_, program_text.c_str(), &actions, nullptr, argv, environ);
  // The child's pipe ends are closed in the parent next, so the reader sees end of file once the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // On spawn failure pid_ is reset so the destructor, run when share is dropped, waits for no
  // process.
  if (spawned != 0) {
    share->pid_ = -1;
    return fail(program_text + ": " + std::strerror(spawned));
  }
  // Started before the wait, since "mounted" is only seen through this thread.
  share->reader_ = std::thread([raw = share.get()] { raw->read_lines(); });
  // On failure share is destroyed on return, which closes the child's input so a started child
  // answers, unmounts and exits.
  if (!share->wait_line("mounted", std::chrono::seconds(30)) || !is_mounted_over(mountpoint))
    return fail("the FUSE share could not be mounted at " + mount_text);
  return share;
}

ShareDouble::~ShareDouble() {
  if (to_share_ >= 0) ::close(to_share_);  // the share answers what it holds and unmounts
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    // Up to 3000 polls 10 ms apart, 30 s in all, before the child is killed.
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) ::usleep(10'000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // A killed child can leave its mount behind; fusermount3 -u -z detaches it lazily even while
  // files are open.
  if (is_mounted_over(mountpoint_)) {
    const pid_t unmount = ::fork();
    if (unmount == 0) {
      ::execlp("fusermount3", "fusermount3", "-u", "-z", mountpoint_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (unmount > 0) ::waitpid(unmount, nullptr, 0);
  }
  // Joined only after the child is reaped, because the reader ends only at end of file on the
  // child's output.
  if (reader_.joinable()) reader_.join();
  if (from_share_ >= 0) ::close(from_share_);
}

void ShareDouble::read_lines() {
  std::string pending;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(from_share_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // Complete lines move from pending to lines_; a partial line stays in pending for the next
    // read.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      arrived_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

bool ShareDouble::wait_line(const std::string& line, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  bool found = false;
  // The predicate takes the first matching line; the result is false when the limit passes or the
  // output ended without that line.
  arrived_.wait_for(lock, limit, [&] {
    if (const auto it = std::find(lines_.begin(), lines_.end(), line); it != lines_.end()) {
      lines_.erase(it);
      found = true;
    }
    return found || ended_;
  });
  return found;
}

// Waits for "ok" plus the command's first word: "short a.txt 10" is acknowledged by "ok short".
// The wait's result is not used, so after 30 s without it the call just returns.
void ShareDouble::command(const std::string& line) {
  const std::string sent = line + "\n";
  (void)!::write(to_share_, sent.data(), sent.size());
  (void)wait_line("ok " + line.substr(0, line.find(' ')), std::chrono::seconds(30));
}

void ShareDouble::end_reads_at(const std::string& name, std::uint64_t bytes) {
  command("short " + name + " " + std::to_string(bytes));
}
void ShareDouble::read_whole(const std::string& name) { command("whole " + name); }
void ShareDouble::hang() { command("hang"); }
void ShareDouble::answer() { command("answer"); }

bool ShareDouble::wait_held(const std::string& name, std::chrono::milliseconds limit) {
  return wait_line("held " + name, limit);
}

}  // namespace pellcove::test
