// One program upload: connect, load the image whole, announce and send the branch block, then
// announce and send every 1,024-byte block of the image for work RAM at 0x02000000.
#pragma once

#include <cstdint>

#include "upload/image_file.h"

namespace marlby {

inline constexpr std::uint32_t kLoadAddress = 0x02000000;
inline constexpr std::uint32_t kBranchWord = 0xEA4007FE;
// The block count travels as a 16-bit command value too, so larger images are refused.
inline constexpr std::uint32_t kMaxImageBlocks = 65'535;
inline constexpr std::uint64_t kMaxImageLength = std::uint64_t{kMaxImageBlocks} * 1024;

enum class UploadOutcome {
  kConnectFailed,   // the linker did not report ready; the file was never opened
  kFileNotOpened,   // the file could not be opened; nothing was sent after the connect
  kRefused,         // the image is too large; nothing was sent after the connect
  kTransferFailed,  // a block was not taken; nothing was sent after it
  kSent,            // every frame went out
};

enum class RefusalReason {
  kNone,
  kTooManyBlocks,   // 65,536 blocks or more: the command's 16-bit count cannot carry it
  kLengthOverflow,  // the rounded size does not fit in 32 bits
};

// The link operations of an upload, in the order they run.
enum class UploadStep {
  kNone,
  kConnect,
  kFirstCommand,
  kFirstCommandBlock,
  kBranchBlock,
  kSecondCommand,
  kSecondCommandBlock,
  kPayloadBlock,
};

const char* UploadStepName(UploadStep step);

struct UploadResult {
  UploadOutcome outcome = UploadOutcome::kConnectFailed;
  RefusalReason refusal = RefusalReason::kNone;
  std::uint64_t fileLength = 0;   // as the file reported it, once opened
  std::uint32_t imageBlocks = 0;  // n: blocks of the image
  std::uint32_t blocksSent = 0;   // block sends that the linker took, of n + 3
  std::uint32_t payloadBlocksSent = 0;
  UploadStep firstFailure = UploadStep::kNone;  // the first link operation that gave 0
  std::uint32_t failedPayloadBlock = 0;         // its index, when it was a payload block
};

// Hooks for a front end that shows progress or marks a trace. All are called on the
// uploading thread, between link operations; none is called per byte.
class UploadObserver {
 public:
  virtual ~UploadObserver() = default;
  virtual void OnStep(UploadStep /*step*/) {}
  // The loaded image (S bytes, zero-filled at the end), just before the first command.
  virtual void OnImageLoaded(const std::uint8_t* /*image*/, std::uint32_t /*size*/) {}
  virtual void OnPayloadBlockSent(std::uint32_t /*sent*/, std::uint32_t /*total*/) {}
};

// Runs one upload through the installed port. Exceptions from the file or the allocation
// pass through with the file closed and the buffer released.
UploadResult UploadImage(ImageFile& file, UploadObserver* observer = nullptr);

}  // namespace marlby
