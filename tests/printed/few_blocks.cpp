#include "few_blocks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

namespace {

std::atomic<ino_t> few_blocks_inode{0};

void lower(int result, struct stat* st) {
  const ino_t chosen = few_blocks_inode.load();
  if (result == 0 && chosen != 0 && st->st_ino == chosen) st->st_blocks = 1;
}

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace pellcove::test {
void report_few_blocks_for(ino_t inode) { few_blocks_inode = inode; }
}  // namespace pellcove::test

// The test program's own definitions come first, for the code under test as
// for every library; each passes the call on and adjusts the answer.
extern "C" {

int fstat(int fd, struct stat* st) noexcept {
  static const auto real = next_definition<int (*)(int, struct stat*)>("fstat");
  const int result = real(fd, st);
  lower(result, st);
  return result;
}

int lstat(const char* path, struct stat* st) noexcept {
  static const auto real = next_definition<int (*)(const char*, struct stat*)>("lstat");
  const int result = real(path, st);
  lower(result, st);
  return result;
}

int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
  static const auto real = next_definition<int (*)(int, const char*, struct stat*, int)>("fstatat");
  const int result = real(dir, path, st, flags);
  lower(result, st);
  return result;
}

}  // extern "C"
