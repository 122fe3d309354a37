// A stand-in for a file system that compresses (ZFS, btrfs with compression):
// it reports far fewer blocks than a dense file's size when its contents
// compress well. Here the blocks the system reports for one chosen file are
// lowered, whatever its contents.
#pragma once

#include <sys/types.h>

namespace pellcove::test {

// From now on, every stat of the file with this inode reports a single
// block; 0 ends it.
void report_few_blocks_for(ino_t inode);

}  // namespace pellcove::test
