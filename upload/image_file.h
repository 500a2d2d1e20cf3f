// The program image file as the upload procedure uses it. Each front end supplies its own
// file access behind this interface; the procedure knows no platform.
//
// Contract:
//   - Open() opens the file for reading only, with no sharing; false when it cannot be
//     opened (missing, access denied, held by another program). It is called once, after the
//     linker has answered.
//   - Length() gives the whole length in bytes.
//   - Read() is one read request from the file's start for `size` bytes into `buffer`; it
//     returns the number of bytes it put there (the file's length, when it is shorter).
//   - Close() closes the file; it is called on every way out once Open() succeeded.
//   - Length(), Read() and Close() report an operating-system error by throwing; the
//     procedure releases everything it holds on the way out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marlby {

class ImageFile {
 public:
  virtual ~ImageFile() = default;
  virtual bool Open() = 0;
  virtual std::uint64_t Length() = 0;
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t size) = 0;
  virtual void Close() = 0;
};

}  // namespace marlby
