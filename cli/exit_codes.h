// The exit codes of marlby, one per kind of failure, so that scripts can tell them apart.
#pragma once

namespace marlby::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,       // a failure of marlby itself
  kExitUsage = 2,          // bad command line
  kExitFile = 3,           // image missing, unreadable, a directory or not a regular file
  kExitTooLarge = 4,       // image of 65,536 blocks or more
  kExitNoPort = 5,         // no parallel port, or no such port
  kExitPermission = 6,     // no permission for the port
  kExitBusy = 7,           // port held by another driver or program
  kExitNoLinker = 8,       // the linker did not answer the connect
  kExitTransfer = 9,       // a block was not taken
  kExitVerify = 10,        // the simulated handheld's memory differs from the image
  kExitOutput = 11,        // the trace or dump file could not be written
  kExitInterrupted = 130,  // stopped by Ctrl-C
};

// For --help and the README.
inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0    every frame went out (with --sim: and the memory matches the image)\n"
    "  1    internal error\n"
    "  2    bad usage\n"
    "  3    image file missing, unreadable, a directory or not a regular file\n"
    "  4    image too large (over 67,107,840 bytes, that is 65,536 blocks or more)\n"
    "  5    no parallel port found, or no such port\n"
    "  6    permission for the port denied\n"
    "  7    port busy (held by another driver or program)\n"
    "  8    no linker answered\n"
    "  9    the transfer failed at a block\n"
    "  10   the simulated handheld's memory differs from the image\n"
    "  11   the trace or dump file could not be written\n"
    "  130  interrupted (Ctrl-C)\n";

}  // namespace marlby::cli
