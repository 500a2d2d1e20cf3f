#include "upload/upload.h"

#include <cstring>
#include <memory>

#include "link/frames.h"
#include "link/operations.h"

namespace marlby {

namespace {

constexpr std::uint8_t kCodeTransfer = 6;
constexpr std::uint8_t kCodeEnd = 8;

UploadObserver g_quietObserver;

// Closes the file on a way out by exception; the normal path closes it itself so that a
// failing close can still be reported.
class CloseOnUnwind {
 public:
  explicit CloseOnUnwind(ImageFile& file) : file_(&file) {}
  ~CloseOnUnwind() {
    if (file_ == nullptr) {
      return;
    }
    try {
      file_->Close();
    } catch (...) {
      // Already unwinding from the first error, which is the one to report.
    }
  }
  void Release() { file_ = nullptr; }
  CloseOnUnwind(const CloseOnUnwind&) = delete;
  CloseOnUnwind& operator=(const CloseOnUnwind&) = delete;

 private:
  ImageFile* file_;
};

RefusalReason Refusal(std::uint64_t length) {
  if (length > 0xFFFFFFFFull - 1023) {
    return RefusalReason::kLengthOverflow;
  }
  if (length > kMaxImageLength) {
    return RefusalReason::kTooManyBlocks;
  }
  return RefusalReason::kNone;
}

class Transfer {
 public:
  Transfer(UploadResult& result, UploadObserver& observer) : result_(result), observer_(observer) {}

  void Exchange(UploadStep step) {
    observer_.OnStep(step);
    if (!LinkExchange()) {
      NoteFailure(step);  // a refused reply does not stop the upload
    }
  }

  bool SendBlock(UploadStep step) {
    if (step != UploadStep::kPayloadBlock) {
      observer_.OnStep(step);
    }
    if (!LinkSendBlock()) {
      NoteFailure(step);
      result_.outcome = UploadOutcome::kTransferFailed;
      return false;
    }
    ++result_.blocksSent;
    return true;
  }

 private:
  void NoteFailure(UploadStep step) {
    if (result_.firstFailure == UploadStep::kNone) {
      result_.firstFailure = step;
      result_.failedPayloadBlock = result_.payloadBlocksSent;
    }
  }

  UploadResult& result_;
  UploadObserver& observer_;
};

}  // namespace

const char* UploadStepName(UploadStep step) {
  switch (step) {
    case UploadStep::kNone:
      return "none";
    case UploadStep::kConnect:
      return "connect";
    case UploadStep::kFirstCommand:
      return "first command";
    case UploadStep::kFirstCommandBlock:
      return "first command block";
    case UploadStep::kBranchBlock:
      return "branch block";
    case UploadStep::kSecondCommand:
      return "second command";
    case UploadStep::kSecondCommandBlock:
      return "second command block";
    case UploadStep::kPayloadBlock:
      return "payload block";
  }
  return "?";
}

UploadResult UploadImage(ImageFile& file, UploadObserver* observer) {
  UploadObserver& watch = observer != nullptr ? *observer : g_quietObserver;
  UploadResult result;

  watch.OnStep(UploadStep::kConnect);
  if (!LinkConnect()) {
    result.outcome = UploadOutcome::kConnectFailed;
    result.firstFailure = UploadStep::kConnect;
    return result;
  }

  if (!file.Open()) {
    result.outcome = UploadOutcome::kFileNotOpened;
    return result;
  }
  CloseOnUnwind closer(file);
  result.fileLength = file.Length();
  result.refusal = Refusal(result.fileLength);
  if (result.refusal != RefusalReason::kNone) {
    closer.Release();
    file.Close();
    result.outcome = UploadOutcome::kRefused;
    return result;
  }
  const auto length = static_cast<std::uint32_t>(result.fileLength);
  const std::uint32_t size = (length + 1023u) & ~1023u;
  const std::uint32_t blocks = size / 1024u;
  result.imageBlocks = blocks;

  // Value-initialised, so whatever the read does not fill is zero.
  std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]());
  file.Read(image.get(), size);
  closer.Release();
  file.Close();
  watch.OnImageLoaded(image.get(), size);

  Transfer transfer(result, watch);
  LinkSetCommand(0, kCodeTransfer, 1);
  LinkSetBlockEntry(0, kCodeTransfer, kLoadAddress, 1, 0);
  transfer.Exchange(UploadStep::kFirstCommand);
  if (!transfer.SendBlock(UploadStep::kFirstCommandBlock)) {
    return result;
  }

  std::memset(&g_linkBlock, 0, sizeof g_linkBlock);
  LinkSetBlockWord(g_linkBlock, 0, kBranchWord);
  if (!transfer.SendBlock(UploadStep::kBranchBlock)) {
    return result;
  }

  LinkSetCommand(0, kCodeTransfer, blocks);
  LinkSetBlockEntry(0, kCodeTransfer, kLoadAddress, blocks, 0);
  LinkSetCommand(1, kCodeEnd, 0);
  LinkSetBlockEntry(1, kCodeEnd, kLoadAddress, 0, 0);
  transfer.Exchange(UploadStep::kSecondCommand);
  if (!transfer.SendBlock(UploadStep::kSecondCommandBlock)) {
    return result;
  }

  watch.OnStep(UploadStep::kPayloadBlock);
  for (std::uint32_t k = 0; k < blocks; ++k) {
    std::memcpy(&g_linkBlock, image.get() + std::size_t{k} * 1024u, sizeof g_linkBlock);
    if (!transfer.SendBlock(UploadStep::kPayloadBlock)) {
      return result;
    }
    ++result.payloadBlocksSent;
    watch.OnPayloadBlockSent(k + 1, blocks);
  }
  result.outcome = UploadOutcome::kSent;
  return result;
}

}  // namespace marlby
