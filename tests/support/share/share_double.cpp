// A network share as the tests need one: a FUSE file system that shows a
// backing folder as it is, except that its reads can end early (as sshfs
// ends a read the server failed, with an early end of file and no error) or
// be held unanswered (as a share whose server stopped answering holds them,
// in a wait the kernel lets no signal end).
//
// Usage: pellcove-test-share BACKING MOUNTPOINT
// It prints "mounted" once the kernel has reached it, and "held NAME" for
// each read it starts to hold. It takes lines on standard input:
//   short NAME BYTES   reads of NAME end at byte BYTES from now on
//   whole NAME         reads of NAME end at its end again
//   hang               every read from now on is held
//   answer             held reads are answered, and reads are no longer held
// At the end of standard input it answers what it holds and unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

int backing = -1;

std::mutex mutex;
std::condition_variable answered;
std::map<std::string, off_t> read_limits;  // by name in the share, without the leading '/'
bool holding = false;
unsigned long long hold_round = 0;  // raised by each "answer"

// The path in the backing folder: relative, so that the *at calls take it
// from the backing folder's descriptor.
std::string backing_path(const char* path) {
  std::string relative = path[1] ? path + 1 : ".";
  return relative;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int share_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return ::fstatat(backing, backing_path(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int share_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(backing, backing_path(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int share_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
  const int fd = ::openat(backing, backing_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return -errno;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int share_mkdir(const char* path, mode_t mode) {
  return ::mkdirat(backing, backing_path(path).c_str(), mode) == 0 ? 0 : -errno;
}

int share_unlink(const char* path) {
  return ::unlinkat(backing, backing_path(path).c_str(), 0) == 0 ? 0 : -errno;
}

int share_rmdir(const char* path) {
  return ::unlinkat(backing, backing_path(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int share_rename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(backing, backing_path(from).c_str(), backing, backing_path(to).c_str(), flags) == 0
             ? 0
             : -errno;
}

int share_open(const char* path, fuse_file_info* info) {
  const int fd = ::openat(backing, backing_path(path).c_str(), (info->flags & ~O_CREAT) | O_CLOEXEC);
  if (fd < 0) return -errno;
  info->fh = static_cast<uint64_t>(fd);
  // Every read reaches this program, as every read of a network share
  // reaches its server: nothing is answered from the kernel's cache.
  info->direct_io = 1;
  return 0;
}

int share_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  off_t limit = -1;
  {
    std::unique_lock lock(mutex);
    if (holding) {
      say(std::string("held ") + (path + 1));
      const auto round = hold_round;
      answered.wait(lock, [&] { return hold_round != round; });
    }
    if (const auto it = read_limits.find(path + 1); it != read_limits.end()) limit = it->second;
  }
  if (limit >= 0) {
    if (offset >= limit) return 0;
    size = std::min<size_t>(size, static_cast<size_t>(limit - offset));
  }
  const ssize_t n = ::pread(static_cast<int>(info->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int share_release(const char*, fuse_file_info* info) {
  ::close(static_cast<int>(info->fh));
  return 0;
}

void* share_init(fuse_conn_info*, fuse_config* config) {
  // Sizes and entries are looked up afresh at every look, as with sshfs's
  // dir_cache=no: the tests change the backing folder behind the share.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  say("mounted");
  return nullptr;
}

void answer_held() {
  std::lock_guard lock(mutex);
  holding = false;
  ++hold_round;
  answered.notify_all();
}

void take_commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, name;
    words >> verb;
    if (verb == "short") {
      long long bytes = 0;
      words >> name >> bytes;
      std::lock_guard lock(mutex);
      read_limits[name] = static_cast<off_t>(bytes);
    } else if (verb == "whole") {
      words >> name;
      std::lock_guard lock(mutex);
      read_limits.erase(name);
    } else if (verb == "hang") {
      std::lock_guard lock(mutex);
      holding = true;
    } else if (verb == "answer") {
      answer_held();
    }
    say("ok " + verb);
  }
  // The tests are over: nothing stays held, and the share goes.
  answer_held();
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
    return 2;
  }
  backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  fuse_operations operations{};
  operations.getattr = share_getattr;
  operations.readlink = share_readlink;
  operations.mkdir = share_mkdir;
  operations.unlink = share_unlink;
  operations.rmdir = share_rmdir;
  operations.rename = share_rename;
  operations.open = share_open;
  operations.read = share_read;
  operations.release = share_release;
  operations.readdir = share_readdir;
  operations.init = share_init;
  std::thread(take_commands).detach();
  // In the foreground, answering reads on several threads, so that one held
  // read holds up no other request.
  char* fuse_argv[] = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                       const_cast<char*>("fsname=pellcove-test-share,default_permissions,max_threads=16"), nullptr};
  return fuse_main(5, fuse_argv, &operations, nullptr);
}
