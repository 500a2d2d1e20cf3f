// marlby: uploads a program image to the handheld's work RAM through the linker cable.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cli/exit_codes.h"
#include "cli/image_check.h"
#include "cli/options.h"
#include "cli/port_setup.h"
#include "cli/posix_image_file.h"
#include "cli/progress.h"
#include "cli/stop_signal.h"
#include "link/port.h"
#include "portio/port_error.h"
#include "portio/port_trace.h"
#include "upload/upload.h"

namespace marlby::cli {
namespace {

constexpr std::uint32_t kWorkRamSize = 256 * 1024;

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "marlby: %s\n", message.c_str());
  return code;
}

int ExitCodeFor(PortErrorKind kind) {
  switch (kind) {
    case PortErrorKind::kNoPort:
    case PortErrorKind::kNoSuchPort:
    case PortErrorKind::kIo:
      return kExitNoPort;
    case PortErrorKind::kPermissionDenied:
    case PortErrorKind::kUnsupported:
      return kExitPermission;
    case PortErrorKind::kBusy:
      return kExitBusy;
    case PortErrorKind::kInterrupted:
      return kExitInterrupted;
  }
  return kExitInternal;
}

// Where a failed transfer stopped, for the user.
std::string FailedAt(const UploadResult& r) {
  if (r.firstFailure == UploadStep::kPayloadBlock) {
    return "block " + std::to_string(r.failedPayloadBlock + 1) + " of " +
           std::to_string(r.imageBlocks);
  }
  return std::string("the ") + UploadStepName(r.firstFailure) + ", before block 1 of " +
         std::to_string(r.imageBlocks);
}

// An output file (trace or dump), opened before anything is sent.
struct OutputFile {
  std::FILE* file = nullptr;
  ~OutputFile() {
    if (file != nullptr)
      std::fclose(file);
  }
};

bool WriteDump(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

class Session {
 public:
  explicit Session(Options options) : options_(std::move(options)) {}
  int Run();

 private:
  int Upload(PortAccess& stoppable, PortTrace* trace, const OpenedPort& opened);
  int Report(const UploadResult& result, const OpenedPort& opened, ProgressReporter& progress);
  int Verify(const OpenedPort& opened, const ProgressReporter& progress);
  // With --dump: what the simulated handheld holds from 0x02000000, as many bytes as the
  // loaded image.
  bool WriteSimDump(const OpenedPort& opened, const ProgressReporter& progress) const {
    return options_.dumpPath.empty() || opened.sim == nullptr ||
           WriteDump(options_.dumpPath, opened.sim->Memory(0x02000000, progress.image().size()));
  }
  int DumpFailed() const {
    return Fail(kExitOutput, "cannot write dump '" + options_.dumpPath +
                                 "': " + std::strerror(errno) + " (check the folder and the disk)");
  }
  void Say(const std::string& line) const {
    if (!options_.quiet)
      std::fprintf(stderr, "%s\n", line.c_str());
  }

  Options options_;
  std::uint64_t length_ = 0;
};

int Session::Run() {
  const ImageCheck check = CheckImagePath(options_.image);
  if (!check.ok) {
    return Fail(check.exitCode, check.message);
  }
  length_ = check.length;
  if (length_ > kWorkRamSize) {
    Say("warning: the image is " + std::to_string(length_) +
        " bytes, more than the handheld's 256 KiB of work RAM; it is sent whole but will not "
        "fit");
  }

  OutputFile traceFile;
  if (!options_.tracePath.empty()) {
    traceFile.file = std::fopen(options_.tracePath.c_str(), "w");
    if (traceFile.file == nullptr) {
      return Fail(kExitOutput, "cannot create trace '" + options_.tracePath +
                                   "': " + std::strerror(errno) + " (check the folder)");
    }
  }

  OpenedPort opened;
  try {
    opened = OpenPort(options_);
  } catch (const PortError& e) {
    return Fail(ExitCodeFor(e.kind()), e.what());
  }

  std::unique_ptr<PortTrace> trace;
  PortAccess* raw = opened.port.get();
  if (traceFile.file != nullptr) {
    trace = std::make_unique<PortTrace>(*raw, traceFile.file);
    raw = trace.get();
  }
  StoppablePort stoppable(*raw);
  InstallStopSignals();

  int code = kExitInternal;
  try {
    code = Upload(stoppable, trace.get(), opened);
  } catch (const PortError& e) {
    LptSetPortAccess(nullptr);
    if (e.kind() == PortErrorKind::kInterrupted) {
      // Release any strobe or reset pulse the transfer was in the middle of.
      raw->Write(static_cast<std::uint16_t>(g_lptBase + kLptControl), kControlRest);
      if (trace)
        trace->Comment("interrupted: control register at rest");
      std::fprintf(stderr, "marlby: interrupted; the port is released with its lines at rest\n");
    } else {
      std::fprintf(stderr, "marlby: %s\n", e.what());
    }
    code = ExitCodeFor(e.kind());
  }
  LptSetPortAccess(nullptr);
  if (trace && !trace->Flush()) {
    return Fail(kExitOutput,
                "cannot write trace '" + options_.tracePath + "': the disk may be full");
  }
  return code;
}

int Session::Upload(PortAccess& stoppable, PortTrace* trace, const OpenedPort& opened) {
  ProgressReporter::Settings settings;
  settings.quiet = options_.quiet;
  settings.terminal = ::isatty(STDERR_FILENO) == 1;
  settings.trace = trace;
  settings.keepImage = opened.sim != nullptr;
  settings.where = opened.where;
  ProgressReporter progress(settings);

  PosixImageFile file(options_.image);
  LptSetPortAccess(&stoppable);
  UploadResult result;
  try {
    result = UploadImage(file, &progress);
  } catch (const FileError& e) {
    progress.EndLine();
    return Fail(kExitFile, std::string(e.what()) + " (check the file and the disk)");
  } catch (const std::bad_alloc&) {
    progress.EndLine();
    return Fail(kExitFile, "not enough memory to load image '" + options_.image + "'");
  } catch (...) {
    progress.EndLine();
    throw;
  }
  progress.EndLine();
  if (result.outcome == UploadOutcome::kFileNotOpened) {
    return Fail(kExitFile, "cannot open image '" + options_.image +
                               "': " + std::strerror(file.openError()) +
                               " (nothing was sent after the connect)");
  }
  return Report(result, opened, progress);
}

int Session::Report(const UploadResult& r, const OpenedPort& opened, ProgressReporter& progress) {
  switch (r.outcome) {
    case UploadOutcome::kConnectFailed:
      return Fail(kExitNoLinker, "no linker answered through " + opened.where +
                                     ": switch the handheld on while holding SELECT and START, "
                                     "check that the cable is plugged in, and try again");
    case UploadOutcome::kFileNotOpened:  // reported by Upload, which knows the cause
    case UploadOutcome::kRefused:
      return Fail(kExitTooLarge, TooLargeMessage(options_.image, r.fileLength));
    case UploadOutcome::kTransferFailed:
      if (!WriteSimDump(opened, progress)) {
        return DumpFailed();
      }
      return Fail(kExitTransfer,
                  "transfer failed at " + FailedAt(r) + " on " + opened.where +
                      ": the linker stopped taking bytes; check the cable and that the handheld "
                      "is on, then upload again");
    case UploadOutcome::kSent:
      break;
  }
  const double seconds = progress.TransferSeconds();
  const std::uint64_t bytes = std::uint64_t{r.imageBlocks} * 1024;
  char line[256];
  std::snprintf(line, sizeof line,
                "Sent %llu-byte image as %u block%s (%llu bytes) to 0x02000000 in %.2f s (%s).",
                static_cast<unsigned long long>(r.fileLength), r.imageBlocks,
                r.imageBlocks == 1 ? "" : "s", static_cast<unsigned long long>(bytes), seconds,
                FormatRate(seconds > 0 ? double(bytes) / seconds : 0).c_str());
  Say(line);
  if (r.firstFailure != UploadStep::kNone) {
    Say(std::string("warning: the linker refused the reply to the ") +
        UploadStepName(r.firstFailure) + "; the blocks were still taken");
  }
  return Verify(opened, progress);
}

int Session::Verify(const OpenedPort& opened, const ProgressReporter& progress) {
  if (opened.sim == nullptr) {
    return kExitOk;
  }
  if (!WriteSimDump(opened, progress)) {
    return DumpFailed();
  }
  const std::vector<std::uint8_t>& image = progress.image();
  const std::vector<std::uint8_t> memory = opened.sim->Memory(0x02000000, image.size());
  std::size_t at = 0;
  while (at < image.size() && memory[at] == image[at])
    ++at;
  if (at != image.size()) {
    char where[32];
    std::snprintf(where, sizeof where, "0x%08zX", 0x02000000 + at);
    return Fail(kExitVerify, std::string("verification failed: the simulated handheld's memory "
                                         "differs from the image at ") +
                                 where);
  }
  Say("Verified: the simulated handheld's memory from 0x02000000 equals the image, " +
      std::to_string(image.size()) + " bytes.");
  return kExitOk;
}

}  // namespace
}  // namespace marlby::cli

int main(int argc, char** argv) {
  using namespace marlby::cli;
  Options options;
  if (auto code = ParseOptions(argc, argv, options)) {
    return *code;
  }
  try {
    return Session(std::move(options)).Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "marlby: internal error: %s\n", e.what());
    return kExitInternal;
  }
}
