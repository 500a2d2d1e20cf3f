#include "cli/posix_image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace marlby {

namespace {
[[noreturn]] void Fail(const std::string& doing, const std::string& path) {
  const int error = errno;
  throw FileError(doing + " " + path + ": " + std::strerror(error), error);
}
}  // namespace

PosixImageFile::~PosixImageFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool PosixImageFile::Open() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    openError_ = errno;
    return false;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    openError_ = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::uint64_t PosixImageFile::Length() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    Fail("cannot measure", path_);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t PosixImageFile::Read(std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd_, buffer + done, size - done);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fail("cannot read", path_);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PosixImageFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    Fail("cannot close", path_);
  }
}

}  // namespace marlby
