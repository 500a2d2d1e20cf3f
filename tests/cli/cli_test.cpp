// The command line end to end: every test runs the real marlby executable in a fresh temporary
// folder, with its output going to files, and looks at its exit status, its messages and the
// files it writes.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Far more than any run needs, also with the sanitizers on a loaded machine; only there so
// that a hanging marlby fails its test instead of stalling the suite.
constexpr auto kRunLimit = 120s;
// A traced slow upload writes hundreds of MiB a second; a runaway one is stopped by the
// kernel at this size rather than filling the disk.
constexpr rlim_t kChildFileLimit = rlim_t{256} << 20;

struct MarlbyRun {
  int code = -1;  // the exit status, or minus the number of the signal that ended marlby
  std::string out, err;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<Bytes> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (std::uint8_t& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The image as the handheld gets it: zero-filled to whole 1,024-byte blocks.
Bytes Padded(Bytes bytes) {
  bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool IsAccessLine(const std::string& line) {
  return line.starts_with("R ") || line.starts_with("W ");
}

std::size_t AccessLines(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const std::string& line : lines)
    n += IsAccessLine(line) ? 1 : 0;
  return n;
}

std::string Join(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args)
    text += (text.empty() ? "" : " ") + a;
  return text;
}

// One marlby process. Whatever happens to the test, it does not outlive it.
class Process {
 public:
  Process(pid_t pid, fs::path out, fs::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Running() {
    if (ended_ || pid_ <= 0) {
      return false;
    }
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      ended_ = true;
    }
    return !ended_;
  }

  void Signal(int number) { ::kill(pid_, number); }

  // Waits at most `limit`; past it, kills marlby and returns nullopt.
  std::optional<MarlbyRun> Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
      return std::nullopt;  // never started
    }
    const auto deadline = Clock::now() + limit;
    while (Running() && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ended_ = true;
      return std::nullopt;
    }
    MarlbyRun run;
    run.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
    run.out = ReadText(out_);
    run.err = ReadText(err_);
    return run;
  }

 private:
  pid_t pid_;
  fs::path out_, err_;
  int status_ = 0;
  bool ended_ = false;
};

class MarlbyCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marlby-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    const std::optional<Bytes> sample = ReadBytes(MARLBY_SAMPLE);
    ASSERT_TRUE(sample.has_value()) << "no sample image at " << MARLBY_SAMPLE;
    sample_ = *sample;
    WriteBytes(At("stripes.gba"), sample_);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty())
      fs::remove_all(dir_, ignored);
  }

  fs::path At(const std::string& name) const { return dir_ / name; }

  std::uintmax_t SizeOf(const std::string& name) const {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(At(name), error);
    return error ? 0 : size;
  }

  // Starts marlby in the temporary folder, stdin from /dev/null, stdout and stderr to files.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
    const int n = runs_++;
    const std::string out = At("stdout." + std::to_string(n)).string();
    const std::string err = At("stderr." + std::to_string(n)).string();
    const std::string dir = dir_.string();
    std::vector<std::string> words{MARLBY_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
          ::chdir(dir.c_str()) != 0) {
        ::_exit(126);
      }
      const rlimit fileLimit{kChildFileLimit, kChildFileLimit};
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &fileLimit);
      ::setrlimit(RLIMIT_CORE, &noCore);
      if (runAs_ != 0 && (::setgid(runAs_) != 0 || ::setuid(runAs_) != 0)) {
        ::_exit(125);
      }
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
    return std::make_unique<Process>(pid, out, err);
  }

  MarlbyRun Marlby(const std::vector<std::string>& args) {
    const std::optional<MarlbyRun> run = Start(args)->Wait(kRunLimit);
    if (!run) {
      ADD_FAILURE() << "marlby " << Join(args) << " did not start, or did not end within "
                    << kRunLimit.count() << " s and was killed";
      return MarlbyRun{};
    }
    return *run;
  }

  // Runs a failing command line, as given or with -q in front. Either way nothing goes to
  // stdout and the failure is one line on stderr, the last, starting "marlby: " and holding
  // every needle; with -q that line is all of stderr. Returns the run for further checks.
  MarlbyRun ExpectFailure(std::vector<std::string> args, bool quiet, int code,
                          const std::vector<std::string>& needles) {
    if (quiet) {
      args.insert(args.begin(), "-q");
    }
    SCOPED_TRACE("marlby " + Join(args));
    const MarlbyRun run = Marlby(args);
    EXPECT_EQ(run.code, code) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with('\n')) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    if (lines.empty()) {
      ADD_FAILURE() << "no message on stderr";
      return run;
    }
    const std::string& message = lines.back();
    EXPECT_TRUE(message.starts_with("marlby: ")) << message;
    for (const std::string& needle : needles) {
      EXPECT_NE(message.find(needle), std::string::npos)
          << "'" << needle << "' not in: " << message;
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_FALSE(lines[i].starts_with("marlby: ")) << "a second message: " << lines[i];
    }
    if (quiet) {
      EXPECT_EQ(lines.size(), 1u) << run.err;
    }
    return run;
  }

  fs::path dir_;
  Bytes sample_;
  int runs_ = 0;
  uid_t runAs_ = 0;  // when not 0, marlby runs as this user (and group of the same number)
};

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> needles;
};

// The tables' cases print as their names, so that CTest lists them readably.
template <typename Case>
requires requires(Case c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Test names from the tables.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

class Failure : public MarlbyCli, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, IsOneLineOnStderrWithItsExitCode) {
  const FailureCase& c = GetParam();
  for (bool quiet : {false, true}) {
    ExpectFailure(c.args, quiet, c.code, c.needles);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Usage, Failure,
    ::testing::Values(
        FailureCase{"NoImage", {"--sim"}, 2, {"IMAGE"}},
        FailureCase{"UnknownOption", {"--bogus", "stripes.gba"}, 2, {"--bogus"}},
        FailureCase{"UnknownBehaviour",
                    {"--sim=nonsense", "stripes.gba"},
                    2,
                    {"nonsense", "ready", "ready-after-reset", "never-ready", "no-accepted-reply",
                     "stop-at-packet-byte", "stop-after-packet", "stop-after-block", "bad-check",
                     "unplugged", "slow-ack"}},
        FailureCase{"BehaviourNumberNotANumber", {"--sim=slow-ack:abc", "stripes.gba"}, 2, {"abc"}},
        FailureCase{"IoNotANumber", {"--io", "zz", "stripes.gba"}, 2, {"--io", "zz"}},
        // The three registers must fit below 0x10000.
        FailureCase{"IoPastTheLastPort", {"--io", "0xFFFE", "stripes.gba"}, 2, {"0xFFFE"}},
        FailureCase{"DumpWithoutSim", {"--dump", "ram.bin", "stripes.gba"}, 2, {"--dump", "--sim"}},
        FailureCase{
            "PortWithSim", {"--port", "parport0", "--sim", "stripes.gba"}, 2, {"--port", "--sim"}},
        FailureCase{"IoWithSim", {"--io", "0x378", "--sim", "stripes.gba"}, 2, {"--io", "--sim"}}),
    CaseName<FailureCase>);

// No port option: the file is checked before any port is looked for.
INSTANTIATE_TEST_SUITE_P(
    File, Failure,
    ::testing::Values(FailureCase{"Missing", {"missing.gba"}, 3, {"missing.gba", "No such file"}},
                      FailureCase{"Directory", {"."}, 3, {"is a directory"}},
                      FailureCase{"Device", {"/dev/null"}, 3, {"/dev/null", "not a regular file"}}),
    CaseName<FailureCase>);

INSTANTIATE_TEST_SUITE_P(NoLinker, Failure,
                         ::testing::Values(FailureCase{"Unplugged",
                                                       {"--sim=unplugged", "stripes.gba"},
                                                       8,
                                                       {"SELECT and START", "cable"}},
                                           FailureCase{"NeverReady",
                                                       {"--sim=never-ready", "stripes.gba"},
                                                       8,
                                                       {"SELECT and START", "cable"}},
                                           FailureCase{"NoAcceptedReply",
                                                       {"--sim=no-accepted-reply", "stripes.gba"},
                                                       8,
                                                       {"SELECT and START", "cable"}}),
                         CaseName<FailureCase>);

INSTANTIATE_TEST_SUITE_P(
    Output, Failure,
    ::testing::Values(FailureCase{"TraceFolderMissing",
                                  {"--sim", "--trace", "/nonexistent-dir/t.txt", "stripes.gba"},
                                  11,
                                  {"trace", "/nonexistent-dir/t.txt"}},
                      FailureCase{"TraceDiskFull",
                                  {"--sim", "--trace", "/dev/full", "stripes.gba"},
                                  11,
                                  {"trace", "/dev/full"}},
                      FailureCase{"DumpFolderMissing",
                                  {"--sim", "--dump", "/nonexistent-dir/d.bin", "stripes.gba"},
                                  11,
                                  {"dump", "/nonexistent-dir/d.bin"}},
                      FailureCase{"DumpDiskFull",
                                  {"--sim", "--dump", "/dev/full", "stripes.gba"},
                                  11,
                                  {"dump", "/dev/full"}}),
    CaseName<FailureCase>);

// Whether `user` may execute `path` (every folder on the way included).
bool UserCanRun(uid_t user, const char* path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok = ::setgid(user) == 0 && ::setuid(user) == 0 && ::access(path, X_OK) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(MarlbyCli, UnreadableImageIsAFileError) {
  if (::geteuid() == 0) {
    // Root reads any file: run marlby as an ordinary user, who may enter the folder.
    runAs_ = 65534;
    if (!UserCanRun(runAs_, MARLBY_EXE)) {
      GTEST_SKIP() << "user " << runAs_ << " cannot run " << MARLBY_EXE;
    }
    fs::permissions(At("."), fs::perms::owner_all | fs::perms::others_exec);
  }
  fs::permissions(At("stripes.gba"), fs::perms::none);
  for (bool quiet : {false, true}) {
    ExpectFailure({"--sim", "stripes.gba"}, quiet, 3, {"stripes.gba", "Permission denied"});
  }
}

// 65,536 blocks cannot be counted in the command's 16 bits: refused before the port is opened,
// so not one access is traced (the code does not even create the trace file).
TEST_F(MarlbyCli, ImageOfMoreThan65535BlocksIsRefusedBeforeAnythingIsSent) {
  { std::ofstream create(At("huge.bin")); }
  ASSERT_EQ(::truncate(At("huge.bin").c_str(), 67'107'841), 0) << std::strerror(errno);
  for (bool quiet : {false, true}) {
    fs::remove(At("t.txt"));
    ExpectFailure({"--sim", "--trace", "t.txt", "huge.bin"}, quiet, 4,
                  {"huge.bin", "65535 blocks"});
    EXPECT_EQ(AccessLines(Lines(ReadText(At("t.txt")))), 0u);
  }
}

// 65,535 blocks is the largest count: the image is loaded and announced with it.
TEST_F(MarlbyCli, ImageOf65535BlocksIsAccepted) {
  { std::ofstream create(At("edge.bin")); }
  ASSERT_EQ(::truncate(At("edge.bin").c_str(), 67'107'840), 0) << std::strerror(errno);
  const MarlbyRun run = ExpectFailure({"--sim=stop-after-packet:3", "edge.bin"}, false, 9,
                                      {"before block 1 of 65535"});
  EXPECT_NE(run.err.find("will not fit"), std::string::npos) << run.err;
}

bool AnyParallelPortDevice() {
  glob_t found{};
  const bool any = ::glob("/dev/parport*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return any;
}

TEST_F(MarlbyCli, WithoutAParallelPortTheDeviceCannotBeOpened) {
  if (AnyParallelPortDevice()) {
    GTEST_SKIP() << "this machine has a parallel port";
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "parport9", "stripes.gba"},
        std::vector<std::string>{"stripes.gba"}}) {
    for (bool quiet : {false, true}) {
      ExpectFailure(args, quiet, 5, {"No parallel port found"});
    }
  }
}

TEST_F(MarlbyCli, DirectPortIoWithoutPermissionNamesTheRemedy) {
  std::vector<std::string> needles{"0x378", "--port"};
#if defined(__x86_64__) || defined(__i386__)
  if (::ioperm(0x378, 3, 1) == 0) {
    ::ioperm(0x378, 3, 0);
    GTEST_SKIP() << "this process may drive I/O port 0x378; a test must not";
  }
  const int error = errno;
  if (error == EPERM || error == EACCES) {
    needles.push_back("root");
  } else if (error == ENOSYS) {
    needles.push_back("kernel");
  }
#endif
  for (bool quiet : {false, true}) {
    ExpectFailure({"--io", "0x378", "stripes.gba"}, quiet, 6, needles);
  }
}

struct TransferCase {
  const char* name;
  std::string sim;
  std::string where;          // in the message
  std::size_t blocksArrived;  // image blocks in the handheld's memory after the pull
};

class TransferFailure : public MarlbyCli, public ::testing::WithParamInterface<TransferCase> {};

// Six blocks, the last one partial.
TEST_P(TransferFailure, NamesTheBlockAndTheDumpHoldsWhatArrived) {
  const TransferCase& c = GetParam();
  const Bytes raw = RandomBytes(5 * 1024 + 300, 6);
  WriteBytes(At("six.bin"), raw);
  const Bytes image = Padded(raw);
  for (bool quiet : {false, true}) {
    fs::remove(At("ram.bin"));
    ExpectFailure({"--sim=" + c.sim, "--dump", "ram.bin", "six.bin"}, quiet, 9,
                  {"transfer failed at " + c.where, "cable"});
    const std::optional<Bytes> dump = ReadBytes(At("ram.bin"));
    ASSERT_TRUE(dump.has_value()) << "no dump written";
    ASSERT_EQ(dump->size(), image.size());
    const auto arrived = static_cast<std::ptrdiff_t>(c.blocksArrived * 1024);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + arrived, dump->begin()))
        << "the blocks before the pull differ from the image";
    EXPECT_TRUE(std::all_of(dump->begin() + arrived, dump->end(), [](auto b) { return b == 0; }))
        << "memory after the last block that arrived is not zero";
  }
}

// The branch block is the simulator's first payload block, so stop-after-block:K lets image
// blocks 1 to K-1 through.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFailure,
    ::testing::Values(TransferCase{"AtTheFirstCommandBlock", "stop-after-packet:3",
                                   "the first command block, before block 1 of 6", 0},
                      TransferCase{"AtBlock2", "stop-after-block:2", "block 2 of 6", 1},
                      TransferCase{"AtBlock4", "stop-after-block:4", "block 4 of 6", 3},
                      TransferCase{"AtTheLastBlock", "stop-after-block:6", "block 6 of 6", 5}),
    CaseName<TransferCase>);

TEST_F(MarlbyCli, SampleIsSentVerifiedAndDumpedPadded) {
  const MarlbyRun run = Marlby({"--sim", "--dump", "ram.bin", "stripes.gba"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Sent 84-byte image as 1 block (1024 bytes) to 0x02000000"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Verified"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("marlby: "), std::string::npos) << run.err;
  ASSERT_EQ(sample_.size(), 84u);
  EXPECT_EQ(ReadBytes(At("ram.bin")), Padded(sample_));
}

TEST_F(MarlbyCli, QuietSuccessPrintsNothing) {
  const MarlbyRun run = Marlby({"-q", "--sim", "--dump", "ram.bin", "stripes.gba"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(At("ram.bin")), Padded(sample_));
}

struct RoundTripCase {
  const char* name;
  std::size_t size;
  bool warns;  // more than the 256 KiB of work RAM
};

class RoundTrip : public MarlbyCli, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, DumpEqualsThePaddedImage) {
  const RoundTripCase& c = GetParam();
  const Bytes image = RandomBytes(c.size, static_cast<unsigned>(c.size));
  WriteBytes(At("image.bin"), image);
  const MarlbyRun run = Marlby({"--sim", "--dump", "ram.bin", "image.bin"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err.find("will not fit") != std::string::npos, c.warns) << run.err;
  const std::optional<Bytes> dump = ReadBytes(At("ram.bin"));
  ASSERT_TRUE(dump.has_value());
  EXPECT_TRUE(*dump == Padded(image)) << "dump of " << dump->size() << " bytes differs";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(RoundTripCase{"AllOfWorkRam", 262'144, false},
                                           RoundTripCase{"OneByteMoreThanWorkRam", 262'145, true},
                                           RoundTripCase{"LargerThanWorkRam", 300'000, true}),
                         CaseName<RoundTripCase>);

TEST_F(MarlbyCli, TraceHasOneAccessPerLineAndEndsWithTheControlRegisterAtRest) {
  const MarlbyRun run = Marlby({"-q", "--sim", "--trace", "t.txt", "stripes.gba"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string text = ReadText(At("t.txt"));
  EXPECT_TRUE(text.ends_with('\n'));
  const std::regex access("^(R|W) [0-9A-F]{3} [0-9A-F]{2}( \\*[0-9]+)?$");
  std::string lastAccess;
  int bad = 0;
  for (const std::string& line : Lines(text)) {
    if (std::regex_match(line, access)) {
      lastAccess = line;
    } else if (!line.starts_with("# ") && ++bad <= 5) {
      ADD_FAILURE() << "not a trace line: '" << line << "'";
    }
  }
  EXPECT_EQ(lastAccess, "W 37A 04");
}

TEST_F(MarlbyCli, HelpListsEveryOptionAndExitCode) {
  const MarlbyRun run = Marlby({"--help"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> trimmed;
  for (const std::string& line : Lines(run.out)) {
    trimmed.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
  }
  auto listed = [&](const std::string& start) {
    return std::any_of(trimmed.begin(), trimmed.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
  };
  for (const char* option : {"--port ", "--io ", "--sim ", "--trace ", "--dump ", "-q,"}) {
    EXPECT_TRUE(listed(option)) << "no line for option " << option;
  }

  // Every code that exit_codes.h defines, on a line of its own with its meaning.
  const std::string header = ReadText(MARLBY_EXIT_CODES_HEADER);
  const std::regex definition("kExit[A-Za-z]+ = ([0-9]+)");
  std::set<std::string> codes;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), definition);
       it != std::sregex_iterator(); ++it) {
    codes.insert((*it)[1]);
  }
  EXPECT_TRUE(codes.contains("0") && codes.contains("130"))
      << "cannot read " << MARLBY_EXIT_CODES_HEADER;
  for (const std::string& code : codes) {
    const std::regex line("^" + code + " +[a-z].*");
    EXPECT_TRUE(std::any_of(trimmed.begin(), trimmed.end(),
                            [&](const std::string& l) { return std::regex_match(l, line); }))
        << "exit code " << code << " is not explained";
  }
}

TEST_F(MarlbyCli, VersionPrintsTheVersion) {
  const MarlbyRun run = Marlby({"--version"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex("marlby [0-9]+(\\.[0-9]+)+\n"))) << run.out;
}

// Ctrl-C in the middle of an upload: marlby stops at the next port access, puts the control
// register at rest and says so.
TEST_F(MarlbyCli, CtrlCStopsTheUploadWithTheControlRegisterAtRest) {
  WriteBytes(At("big.bin"), RandomBytes(262'144, 130));
  // Traced, this upload takes about a minute even in the optimised build.
  const std::unique_ptr<Process> marlby =
      Start({"--sim=slow-ack:2000", "--trace", "t.txt", "big.bin"});
  const auto deadline = Clock::now() + 30s;
  while (SizeOf("t.txt") == 0 && marlby->Running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(SizeOf("t.txt"), 0u) << "no trace written within 30 s";
  ASSERT_TRUE(marlby->Running()) << "the upload ended before it could be interrupted";
  marlby->Signal(SIGINT);
  const std::optional<MarlbyRun> run = marlby->Wait(10s);
  ASSERT_TRUE(run.has_value()) << "marlby did not end within 10 s of SIGINT and was killed";
  EXPECT_EQ(run->code, 130) << run->err;
  const std::vector<std::string> err = Lines(run->err);
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with("marlby: ")) << run->err;
  EXPECT_NE(err.back().find("interrupted"), std::string::npos) << run->err;

  const std::vector<std::string> trace = Lines(ReadText(At("t.txt")));
  const auto mark = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line.starts_with("# interrupted");
  });
  ASSERT_NE(mark, trace.end()) << "no '# interrupted' comment in the trace";
  EXPECT_TRUE(std::none_of(mark, trace.end(), IsAccessLine)) << "port accesses after the stop";
  const auto lastAccess =
      std::find_if(std::make_reverse_iterator(mark), trace.rend(), IsAccessLine);
  ASSERT_NE(lastAccess, trace.rend());
  // The write may merge with an identical one just before it into "W 37A 04 *2".
  EXPECT_TRUE(std::regex_match(*lastAccess, std::regex("W 37A 04( \\*[0-9]+)?"))) << *lastAccess;
}

}  // namespace
