// The image file through POSIX calls.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

#include "upload/image_file.h"

namespace marlby {

// An operating-system error while the image file was measured, read or closed.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

class PosixImageFile final : public ImageFile {
 public:
  explicit PosixImageFile(std::string path) : path_(std::move(path)) {}
  ~PosixImageFile() override;
  PosixImageFile(const PosixImageFile&) = delete;
  PosixImageFile& operator=(const PosixImageFile&) = delete;

  bool Open() override;
  std::uint64_t Length() override;
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;
  void Close() override;

  int openError() const { return openError_; }  // errno of a failed Open()

 private:
  std::string path_;
  int fd_ = -1;
  int openError_ = 0;
};

}  // namespace marlby
