#include "cli/image_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/exit_codes.h"
#include "upload/upload.h"

namespace marlby::cli {

namespace {
ImageCheck Refuse(int code, std::string message) {
  ImageCheck check;
  check.exitCode = code;
  check.message = std::move(message);
  return check;
}
}  // namespace

std::string TooLargeMessage(const std::string& path, std::uint64_t length) {
  return "image '" + path + "' is " + std::to_string(length) + " bytes (" +
         std::to_string((length + 1023) / 1024) +
         " blocks); the linker's command counts blocks in 16 bits, so at most 65535 blocks (" +
         std::to_string(kMaxImageLength) + " bytes) can be sent";
}

ImageCheck CheckImagePath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    const char* hint = error == ENOENT || error == ENOTDIR ? "check the path"
                       : error == EACCES                   ? "check the permissions of its folders"
                                                           : "check the file";
    return Refuse(kExitFile,
                  "cannot open image '" + path + "': " + std::strerror(error) + " (" + hint + ")");
  }
  if (S_ISDIR(info.st_mode)) {
    return Refuse(kExitFile,
                  "'" + path + "' is a directory, not an image file (give the image's path)");
  }
  if (!S_ISREG(info.st_mode)) {
    return Refuse(kExitFile, "'" + path +
                                 "' is not a regular file (give the path of an image file, not "
                                 "a device or pipe)");
  }
  if (::access(path.c_str(), R_OK) != 0) {
    return Refuse(kExitFile, "cannot read image '" + path + "': " + std::strerror(errno) +
                                 " (check the file's permissions)");
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length > kMaxImageLength) {
    return Refuse(kExitTooLarge, TooLargeMessage(path, length));
  }
  ImageCheck check;
  check.ok = true;
  check.length = length;
  return check;
}

}  // namespace marlby::cli
