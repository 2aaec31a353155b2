/*
 * Gives a test a file system small enough to run full, and helpers that use up its inodes or its
 * blocks. A failed mount does not throw, so a test has to check mounted() before it relies on the
 * size limit.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace quorvel::test_support {

// A small tmpfs, mounted for one test and detached at its end.
class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& at, const std::string& options) : at_(at) {
        std::filesystem::create_directory(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        // Taken straight after mount, before another call can overwrite errno.
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallDisk() {
        // Detaching works even while files on the disk are still open.
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

// Fills what is left of a small disk: every inode, or every block.
inline void take_every_inode(const std::filesystem::path& dir) {
    // Ends only when an open fails, so the mount options must limit the inodes.
    for (int i = 0;; ++i) {
        const int fd = ::open((dir / ("inode" + std::to_string(i))).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
        ::close(fd);
    }
}
inline void take_every_block(const std::filesystem::path& dir) {
    const int fd = ::open((dir / "blocks").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // A partial write counts as progress, so the loop goes on until no byte fits.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

}  // namespace quorvel::test_support
