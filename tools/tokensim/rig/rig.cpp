/*
 * Builds and tears down a throw-away PC/SC stack for tests. The constructor moves the process into
 * new mount and network namespaces and mounts private tmpfs folders over pcscd's run directory and
 * the rig's own. It then writes one vpcd reader entry per simulator, spawns pcscd and the
 * simulators with their output in log files, and waits until pcscd lists every reader and sees
 * every card. Tests drive a card through its ControlClient and wait, through WaitReaderState, for
 * pcscd to show the change. Stopped children get PID -1, so StopAll, run by the destructor and on
 * a failed start, can follow earlier stops.
 */
#include "rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tokensim::rig {

namespace {

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* kPcscdRunDir = "/run/pcscd";
// Where PC/SC clients connect to pcscd.
constexpr const char* kPcscdSocket = "/run/pcscd/pcscd.comm";
// pcscd cleans its own folder; the rig keeps its files on a second private tmpfs.
constexpr const char* kRigDir = "/run/tokensim-rig";
// vpcd's default port. Each reader entry serves ports P and P+1 as two readers. Entries that
// share one loaded driver did not work reliably (cards went unseen), so every simulator gets
// an entry of its own with its own copy of the driver, and uses the entry's first reader.
constexpr uint16_t kFirstPort = 0x8C7B;
// pcscd serves 16 readers; each entry gives two.
constexpr size_t kMaxSimulators = 8;
// Each simulator takes the first port of its own entry: simulator 0 gets kFirstPort, simulator 3
// gets kFirstPort + 6, and the odd port between is the entry's unused second reader.
uint16_t PortOf(size_t simulator) { return static_cast<uint16_t>(kFirstPort + 2 * simulator); }
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The environment variable wins over the path fixed at build time.
std::string DefaultSimulatorBinary() {
  if (const char* env = std::getenv("TOKENSIM_BIN")) return env;
  return TOKENSIM_DEFAULT_BINARY;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// A new network namespace starts with its loopback interface down, and the simulators' ports are
// reached through it.
void BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw RigError(Errno("rig: socket for loopback"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // Saved before close(), which may change errno, so the message names the failing ioctl's error.
  int e = errno;
  close(fd);
  if (!ok) throw RigError(std::string("rig: cannot bring loopback up: ") + std::strerror(e));
}

// Starts `argv` with stdout and stderr appended to `logPath`; returns the child's PID.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw RigError(Errno("rig: cannot open " + logPath));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    throw RigError(Errno("rig: fork"));
  }
  if (pid == 0) {
    // A test killed by its timeout never runs the destructor: its children must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork() and prctl(), no signal will come; this check catches that
    // gap and ends the child.
    if (getppid() != parent) _exit(1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // dup2 makes copies without O_CLOEXEC, so the log stays open as stdout and stderr across execv
    // while the original descriptor is closed by it.
    dup2(log, 1);
    dup2(log, 2);
    execv(args[0], args.data());
    // Reached only when execv fails; exit code 127 then looks like an ordinary exit to Exited or
    // Stop.
    _exit(127);
  }
  close(log);
  return pid;
}

// SIGTERM, then wait up to the grace period, then SIGKILL. Only our own child PIDs come here.
void Stop(pid_t& pid) {
  // A PID of -1 marks a process already stopped or reaped, so repeated calls do nothing.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means the child was already reaped, for instance by Exited, so there is nothing left
    // to wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Marks the process gone so later calls never signal a PID that may have been reused.
  pid = -1;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Checked after the copy, so a missing source and a failed write end in the same error.
  if (!in || !out) throw RigError("rig: cannot copy " + from + " to " + to);
}

bool Exited(pid_t pid) {
  if (pid <= 0) return true;  // never waitpid(-1): that would reap any child
  int status = 0;
  // A true result has also reaped the child, so callers drop the PID afterwards.
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Releases the context only when SCardEstablishContext succeeded; Establish may be called again
// after a failure.
class PcscContext {
 public:
  PcscContext() = default;
  ~PcscContext() {
    if (ok_) SCardReleaseContext(ctx_);
  }
  bool Establish() {
    ok_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) == SCARD_S_SUCCESS;
    return ok_;
  }
  SCARDCONTEXT get() const { return ctx_; }

 private:
  SCARDCONTEXT ctx_ = 0;
  bool ok_ = false;
};

std::vector<std::string> ListReaders(SCARDCONTEXT ctx) {
  DWORD size = 0;
  // The first call asks only for the size of the multi-string and the second fills it; any
  // failure, no readers included, gives an empty list.
  if (SCardListReaders(ctx, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) return {};
  std::string buf(size, '\0');
  if (SCardListReaders(ctx, nullptr, &buf[0], &size) != SCARD_S_SUCCESS) return {};
  std::vector<std::string> names;
  // The buffer holds NUL-terminated names ended by an empty one: "A\0B\0\0" yields A and B.
  for (size_t pos = 0; pos < buf.size() && buf[pos] != '\0';) {
    names.emplace_back(buf.c_str() + pos);
    pos += names.back().size() + 1;
  }
  return names;
}

// Looks at the reader through a context of its own until pcscd's state of it is `wanted`;
// false when the timeout runs out first.
bool WaitReaderState(const std::string& reader, std::chrono::milliseconds timeout,
                     const std::function<bool(const SCARD_READERSTATE&)>& wanted) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A fresh context per wait; establishing is retried every 20 ms until the deadline.
  PcscContext ctx;
  while (!ctx.Establish()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // SCARD_STATE_UNAWARE makes the first call report the current state at once, so a state already
  // reached is seen without waiting for an event.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each call blocks at most 200 ms and never past the deadline: with 350 ms left the waits are
    // 200 then 150, and once the deadline has passed the wait is 0.
    DWORD wait = static_cast<DWORD>(std::max<long long>(0, std::min<long long>(left.count(), 200)));
    LONG rv = SCardGetStatusChange(ctx.get(), wait, &state, 1);
    if (rv == SCARD_S_SUCCESS) {
      if (wanted(state)) return true;
      // Feeding back the last reported state, less the changed flag, makes the next call block
      // until pcscd's state differs from it.
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    } else if (rv != SCARD_E_TIMEOUT) {
      // Other errors return at once, so a short sleep keeps the loop from spinning until the
      // deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

// A thread of the rig's process listening on pcscd's socket in its place.
class Rig::HangingUpService {
 public:
  // bind needs the path free, hence the unlink of any socket file left there; the pipe is the
  // serving thread's stop signal.
  explicit HangingUpService(HangUp when) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw RigError(Errno("rig: socket for the hanging-up service"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kPcscdSocket, sizeof address.sun_path - 1);
    unlink(kPcscdSocket);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      const std::string why = Errno(std::string("rig: listen on ") + kPcscdSocket);
      close(listener_);
      throw RigError(why);
    }
    // Started last, once every descriptor it polls is open.
    serving_ = std::thread([this, when] { Serve(when); });
  }

  // Closing the pipe's write end wakes the poll with a hang-up on the read end. The thread is
  // joined before the descriptors it polls are closed, and the unlink frees the path for whatever
  // binds it next.
  ~HangingUpService() {
    close(stop_[1]);
    serving_.join();
    close(stop_[0]);
    close(listener_);
    unlink(kPcscdSocket);
  }

 private:
  void Serve(HangUp when) {
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // EINTR falls through with every revents still 0 and loops again; other poll errors end the
      // thread.
      if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
      if ((waits[0].revents & POLLIN) == 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // AfterRequest reads one request of up to 64 bytes before hanging up, so the client's send
      // succeeds and then the connection drops; otherwise the client is closed as soon as it is
      // accepted.
      if (when == HangUp::AfterRequest) {
        char request[64];
        (void)!recv(client, request, sizeof request, 0);
      }
      close(client);
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread serving_;
};

// Returns an empty string when every check passes; the first failing check, in the order below, is
// the one reported.
std::string Rig::WhyUnavailable(const std::string& simulatorBinary) {
  if (geteuid() != 0) return "the rig needs root to create mount and network namespaces (unshare -m -n)";
  if (!Executable(kPcscd)) return std::string("pcscd not found at ") + kPcscd + " (package pcscd)";
  if (access(kVpcdDriver, R_OK) != 0) return std::string("vpcd driver not found at ") + kVpcdDriver + " (package vsmartcard-vpcd)";
  std::string sim = simulatorBinary.empty() ? DefaultSimulatorBinary() : simulatorBinary;
  if (!Executable(sim)) return "simulator not found at " + sim + " (build the tokensim target or set TOKENSIM_BIN)";
  // Try the namespaces in a throw-away child, so a refusal is reported rather than hit later.
  pid_t pid = fork();
  if (pid < 0) return Errno("fork");
  // The exit code carries errno plus one so that 0 still means success; errno is masked to 7 bits
  // to fit.
  if (pid == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : (errno & 0x7F) + 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child ended by a signal has no errno to report and gives 0.
    int e = WIFEXITED(status) ? WEXITSTATUS(status) - 1 : 0;
    return std::string("unshare(CLONE_NEWNS | CLONE_NEWNET) refused: ") + std::strerror(e) +
           " (a container without CAP_SYS_ADMIN?)";
  }
  return "";
}

bool Rig::RequiredHere() {
  const char* ci = std::getenv("CI");
  // Only the exact values "true" and "1" count; any other value, or no variable, gives false.
  return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  simBinary_ = options_.simulatorBinary.empty() ? DefaultSimulatorBinary() : options_.simulatorBinary;
  if (options_.simulators.empty() || options_.simulators.size() > kMaxSimulators) {
    throw RigError("rig: 1 to " + std::to_string(kMaxSimulators) + " simulators, not " +
                   std::to_string(options_.simulators.size()));
  }
  std::string why = WhyUnavailable(simBinary_);
  if (!why.empty()) throw RigError("rig unavailable: " + why);
  // Taken before the namespaces and spawns, so the whole start-up counts against readyTimeout.
  auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
  Isolate();
  workDir_ = kRigDir;
  try {
    for (size_t i = 0; i < options_.simulators.size(); ++i) {
      Sim s;
      s.options = options_.simulators[i];
      // Control sockets are named by index in the rig's tmpfs folder, such as tokensim-1.ctl for
      // the second simulator.
      s.control = std::make_unique<ControlClient>(workDir_ + "/tokensim-" + std::to_string(i) + ".ctl");
      sims_.push_back(std::move(s));
    }
    WriteReaderConfig();
    StartPcscd();
    for (size_t i = 0; i < sims_.size(); ++i) StartSimulator(i);
    WaitReady(deadline);
  } catch (...) {
    // A throwing constructor runs no destructor, so whatever was already spawned is stopped here
    // before rethrowing.
    StopAll();
    throw;
  }
}

Rig::~Rig() { StopAll(); }

void Rig::Isolate() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) throw RigError(Errno("rig: unshare(CLONE_NEWNS | CLONE_NEWNET)"));
  // Keep our mounts from propagating back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw RigError(Errno("rig: make / private"));
  // The tmpfs over kPcscdRunDir hides whatever the host has there, so clients in this namespace
  // reach only the rig's pcscd. mkdir errors are ignored, and a failed mount reports the real
  // problem.
  for (const char* dir : {kPcscdRunDir, kRigDir}) {
    mkdir(dir, 0755);
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) {
      throw RigError(Errno(std::string("rig: mount tmpfs on ") + dir));
    }
  }
  struct stat service {};
  // The tmpfs's device number names the token library's queue files, which RemoveCardQueueFiles
  // removes; it stays 0 when stat fails.
  if (stat(kPcscdRunDir, &service) == 0) serviceDevice_ = static_cast<unsigned long long>(service.st_dev);
  BringLoopbackUp();
}

void Rig::WriteReaderConfig() {
  std::string dir = workDir_ + "/reader.conf.d";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw RigError(Errno("rig: mkdir " + dir));
  std::string drivers = workDir_ + "/drivers";
  if (mkdir(drivers.c_str(), 0755) != 0 && errno != EEXIST) throw RigError(Errno("rig: mkdir " + drivers));
  std::ofstream conf(dir + "/vpcd");
  for (size_t e = 0; e < sims_.size(); ++e) {
    std::string driver = kVpcdDriver;
    // Entry 0 loads the installed driver; each later entry gets its own numbered copy.
    if (e > 0) {
      driver = drivers + "/libifdvpcd-" + std::to_string(e) + ".so";
      CopyFile(kVpcdDriver, driver);
    }
    char port[16];
    std::snprintf(port, sizeof port, "0x%04X", static_cast<unsigned>(PortOf(e)));
    // pcscd numbers readers per name: entries need names of their own to be told apart.
    std::string name = e == 0 ? "Virtual PCD" : "Virtual PCD " + std::to_string(e + 1);
    // For entry 1 this writes FRIENDLYNAME "Virtual PCD 2", CHANNELID 0x8C7D and LIBPATH
    // drivers/libifdvpcd-1.so in the rig folder.
    conf << "FRIENDLYNAME \"" << name << "\"\n"
         << "DEVICENAME   /dev/null:" << port << "\n"
         << "LIBPATH      " << driver << "\n"
         << "CHANNELID    " << port << "\n\n";
  }
  // The stream is checked once at the end, so a failed write anywhere in the loop is reported
  // here.
  if (!conf) throw RigError("rig: cannot write " + dir + "/vpcd");
}

void Rig::StartPcscd() {
  // --foreground keeps pcscd from forking away, so the PID Spawn returns is the process Stop and
  // Exited handle.
  std::vector<std::string> argv = {kPcscd, "--foreground", "--config", workDir_ + "/reader.conf.d"};
  if (options_.pcscdDebug) {
    argv.push_back("--apdu");
    argv.push_back("--debug");
  }
  pcscd_ = Spawn(argv, workDir_ + "/pcscd.log");
}

void Rig::StartSimulator(size_t i) {
  Sim& s = sims_[i];
  std::vector<std::string> argv = {simBinary_, "--port", std::to_string(PortOf(i)), "--control",
                                   s.control->SocketPath()};
  if (options_.simulatorTrace) argv.push_back("--trace");
  // The rig's own flags come first, then the simulator's options as given in RigOptions.
  argv.insert(argv.end(), s.options.begin(), s.options.end());
  s.pid = Spawn(argv, workDir_ + "/tokensim-" + std::to_string(i) + ".log");
}

std::string Rig::LogTail(const std::string& name) const {
  std::ifstream in(workDir_ + "/" + name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string out;
  // Keeps at most the last 8 lines, each on a new indented line; a missing or empty log gives "
  // (empty)".
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
  return out.empty() ? " (empty)" : out;
}

void Rig::WaitReady(std::chrono::steady_clock::time_point deadline) {
  // Every vpcd entry shows as two readers, so N simulators mean 2N names.
  size_t readerCount = sims_.size() * 2;
  std::vector<std::string> readers;
  for (;;) {
    // Checked every round so a child that dies at start is reported with its log at once, not as a
    // timeout.
    if (Exited(pcscd_)) {
      pcscd_ = -1;
      throw RigError("rig: pcscd exited at start; its log:" + LogTail("pcscd.log"));
    }
    for (size_t i = 0; i < sims_.size(); ++i) {
      if (sims_[i].pid > 0 && Exited(sims_[i].pid)) {
        sims_[i].pid = -1;
        throw RigError("rig: simulator " + std::to_string(i) + " exited at start; its log:" +
                       LogTail("tokensim-" + std::to_string(i) + ".log"));
      }
    }
    PcscContext ctx;
    if (ctx.Establish()) {
      readers = ListReaders(ctx.get());
      if (readers.size() >= readerCount) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw RigError("rig: pcscd did not show " + std::to_string(readerCount) + " readers in time (" +
                     std::to_string(readers.size()) + " seen); pcscd log:" + LogTail("pcscd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each simulator uses the first reader of its entry, taken at index 2i of the list pcscd
  // returns.
  for (size_t i = 0; i < sims_.size(); ++i) sims_[i].reader = readers[2 * i];
  for (size_t i = 0; i < sims_.size(); ++i) {
    // Short waits, so a simulator that gives up is reported at once rather than at the deadline.
    while (!WaitCardPresent(i, true, std::chrono::milliseconds(100))) {
      if (Exited(sims_[i].pid)) {
        sims_[i].pid = -1;
        throw RigError("rig: simulator " + std::to_string(i) + " exited at start; its log:" +
                       LogTail("tokensim-" + std::to_string(i) + ".log"));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw RigError("rig: the card of simulator " + std::to_string(i) + " was not seen in reader \"" +
                       sims_[i].reader + "\" in time; simulator log:" +
                       LogTail("tokensim-" + std::to_string(i) + ".log") + "\npcscd log:" + LogTail("pcscd.log"));
      }
    }
  }
}

bool Rig::WaitCardPresent(size_t index, bool present, std::chrono::milliseconds timeout) {
  return WaitReaderState(ReaderName(index), timeout, [present](const SCARD_READERSTATE& state) {
    return ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present;
  });
}

bool Rig::WaitCardMute(size_t index, std::chrono::milliseconds timeout) {
  return WaitReaderState(ReaderName(index), timeout, [](const SCARD_READERSTATE& state) {
    // A present card with no ATR is what pcscd shows for a card whose power-up got no answer.
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0 && state.cbAtr == 0;
  });
}

bool Rig::WaitCardAtr(size_t index, std::chrono::milliseconds timeout) {
  return WaitReaderState(ReaderName(index), timeout, [](const SCARD_READERSTATE& state) {
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0 && state.cbAtr != 0;
  });
}

void Rig::MuteCard(size_t index) {
  Control(index).Mute();
  // Uses readyTimeout, the same limit as start-up.
  if (!WaitCardMute(index, options_.readyTimeout)) throw RigError("rig: pcscd did not show the card mute");
}

const ControlClient& Rig::Control(size_t index) const {
  if (index >= sims_.size()) throw RigError("rig: no simulator " + std::to_string(index));
  return *sims_[index].control;
}

const std::string& Rig::ReaderName(size_t index) const {
  if (index >= sims_.size()) throw RigError("rig: no simulator " + std::to_string(index));
  return sims_[index].reader;
}

void Rig::RemoveCard(size_t index) {
  Control(index).Remove();
  if (!WaitCardPresent(index, false, options_.readyTimeout)) throw RigError("rig: pcscd did not see the card removed");
}

void Rig::InsertCard(size_t index) {
  Control(index).Insert();
  if (!WaitCardPresent(index, true, options_.readyTimeout)) throw RigError("rig: pcscd did not see the card inserted");
}

void Rig::SwapCard(const std::string& serial, size_t index) {
  // The simulator leaves the reader empty only briefly; make sure pcscd notices the gap.
  Control(index).Remove();
  if (!WaitCardPresent(index, false, options_.readyTimeout)) throw RigError("rig: pcscd did not see the card removed");
  Control(index).Swap(serial);
  if (!WaitCardPresent(index, true, options_.readyTimeout)) throw RigError("rig: pcscd did not see the new card");
}

void Rig::ResetCard(size_t index) { ResetReader(ReaderName(index)); }

// Connects shared, then reconnects with SCARD_RESET_CARD so that pcscd resets the card.
void Rig::ResetReader(const std::string& reader) {
  PcscContext ctx;
  if (!ctx.Establish()) throw RigError("rig: no PC/SC context for the reset");
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardConnect(ctx.get(), reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) throw RigError("rig: connect for the reset failed: " + std::string(pcsc_stringify_error(rv)));
  rv = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol);
  // Disconnects before the reconnect's result is checked, so the handle is released on both paths.
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) throw RigError("rig: reset failed: " + std::string(pcsc_stringify_error(rv)));
}

void Rig::RestartSimulator(size_t index, const std::vector<std::string>& simulatorOptions) {
  if (index >= sims_.size()) throw RigError("rig: no simulator " + std::to_string(index));
  Stop(sims_[index].pid);
  // Waiting for the old card to go first means the next wait sees the new simulator's card arrive,
  // not the old one.
  if (!WaitCardPresent(index, false, options_.readyTimeout)) throw RigError("rig: pcscd did not see the card go");
  // The new options are stored with the simulator before it is started with them.
  sims_[index].options = simulatorOptions;
  StartSimulator(index);
  if (!WaitCardPresent(index, true, options_.readyTimeout)) {
    throw RigError("rig: restarted simulator's card not seen; its log:" +
                   LogTail("tokensim-" + std::to_string(index) + ".log"));
  }
}

void Rig::RestartPcscd() {
  Stop(pcscd_);
  // The hanging-up service unlinks pcscd's socket path in its destructor, so it is destroyed
  // before pcscd starts and binds that path.
  hangingUp_.reset();
  StartPcscd();
  WaitReady(std::chrono::steady_clock::now() + options_.readyTimeout);
}

void Rig::HangUpService(HangUp when) {
  // pcscd is stopped first so the service can take its socket path; an existing service is
  // destroyed before the new one binds, since its destructor unlinks the same path.
  Stop(pcscd_);
  hangingUp_.reset();
  hangingUp_ = std::make_unique<HangingUpService>(when);
}

void Rig::StopAll() {
  for (Sim& s : sims_) Stop(s.pid);
  Stop(pcscd_);
  hangingUp_.reset();
  RemoveCardQueueFiles();
}

// The token library queues each user's processes for a reader's card on a file named by the
// device of pcscd's socket, in /run/zrcryptokiqel (root), /run/user/<uid>/zrcryptokiqel or
// /tmp/.zrcryptokiqel-<uid>: this rig's
// service ends here, and so do its files. Folders are opened without following links, and only
// their own entries are removed.
void Rig::RemoveCardQueueFiles() const {
  // 0 means Isolate recorded no tmpfs device, so no file can be matched.
  if (serviceDevice_ == 0) return;
  char prefix[64];
  // A device number of 0x2f, for instance, gives the prefix "card-2f-".
  std::snprintf(prefix, sizeof prefix, "card-%llx-", serviceDevice_);
  const auto clean = [&](int parent, const char* name) {
    // O_NOFOLLOW refuses a link in place of the folder, and unlinkat on the opened descriptor
    // keeps every removal inside it.
    const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    // On success fdopendir owns the descriptor and closedir closes it; only when it fails is the
    // descriptor closed by hand.
    if (DIR* entries = fdopendir(folder)) {
      while (const dirent* entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0) unlinkat(folder, entry->d_name, 0);
      }
      closedir(entries);
    } else {
      close(folder);
    }
  };
  clean(AT_FDCWD, "/run/zrcryptokiqel");
  if (DIR* users = opendir("/run/user")) {
    while (const dirent* entry = readdir(users)) {
      // Skips "." and ".." and any other name starting with a dot.
      if (entry->d_name[0] == '.') continue;
      const int runtime = openat(dirfd(users), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (runtime < 0) continue;
      clean(runtime, "zrcryptokiqel");
      close(runtime);
    }
    closedir(users);
  }
  DIR* tmp = opendir("/tmp");
  if (tmp == nullptr) return;
  while (const dirent* entry = readdir(tmp)) {
    // Matches per-user folders by their fixed 15-character prefix, whatever uid follows.
    if (std::strncmp(entry->d_name, ".zrcryptokiqel-", 15) == 0) clean(dirfd(tmp), entry->d_name);
  }
  closedir(tmp);
}

}  // namespace tokensim::rig
