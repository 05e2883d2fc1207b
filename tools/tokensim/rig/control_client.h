// Client of a simulator's control socket (line protocol, README.md).
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace tokensim::rig {

struct RigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ControlClient {
 public:
  explicit ControlClient(std::string socketPath) : path_(std::move(socketPath)) {}

  // Sends one request line; returns the reply after "ok" (may be empty). An "error" reply or
  // a socket failure throws RigError with the reason.
  std::string Request(const std::string& line) const;

  // Card handling (the simulator side only; Rig waits for pcscd to see the change).
  void Remove() const { Request("remove"); }
  void Insert() const { Request("insert"); }
  // The card loses power and gets it back between two polls of pcscd: no reader event.
  void PowerCut() const { Request("power-cut"); }
  // The next `count` commands are answered; the power is cut, as PowerCut(), just before the
  // one after them is executed.
  void PowerCutAfter(unsigned count) const { Request("power-cut-after " + std::to_string(count)); }
  void Swap(const std::string& serial) const { Request("swap " + serial); }
  // A pull pcscd does not see until it is released: the card is out for every command and
  // power-up while the reader still shows it. Insert() ends it unseen, ReleaseRemoval() lets
  // pcscd see the removal at its next poll.
  void HoldRemoval() const { Request("hold-removal"); }
  void ReleaseRemoval() const { Request("release-removal"); }
  // The card is pulled and put in again mute: pcscd sees a card event, and that power-up and
  // every later one and every command fail in transmission while its presence polls still find
  // the card. Unmute() makes it answer again, with no card event.
  void Mute() const { Request("mute"); }
  void Unmute() const { Request("unmute"); }
  bool Muted() const { return Request("status").find(" mute=1") != std::string::npos; }
  // The card keeps its power, its ATR and its sessions but answers no command: each fails in
  // transmission, not executed, while pcscd shows the card as before. Answer() ends it.
  void Silence() const { Request("silent"); }
  void Answer() const { Request("answer"); }
  bool Silent() const { return Request("status").find(" silent=1") != std::string::npos; }
  // Whether the card is powered (pcscd powers an unused card off).
  bool Powered() const { return Request("status").find(" powered=1") != std::string::npos; }
  // The next `count` commands (of `command` by name or number, or any) answer `status`
  // without being executed.
  // With `skip`, the first `skip` commands of `command` are answered as usual first.
  void ForceStatus(uint8_t status, unsigned count, const std::string& command = "", unsigned skip = 0) const;
  // kind: sw-only, bad-marker, bad-sw, truncated, empty.
  void Malformed(const std::string& kind, unsigned count, const std::string& command = "") const;
  // The card is pulled while the command after the next `count` ones arrives.
  void PullAfter(unsigned count) const { Request("pull-after " + std::to_string(count)); }
  void SetDelayMs(unsigned ms) const { Request("delay " + std::to_string(ms)); }
  void ClearFaults() const { Request("clear-faults"); }

  // APDUs received per command name since the last reset, and their total ("total").
  std::map<std::string, uint64_t> Counters() const;
  // The answers with a status other than 0 since the last reset, in the same form.
  std::map<std::string, uint64_t> Refusals() const;
  uint64_t Count(const std::string& command) const;
  void ResetCounters() const { Request("reset-counters"); }
  size_t SessionCount() const;
  // PIN try counters and states: so-failures, so-locked, user-failures, user-locked, user-set,
  // max-tries.
  std::map<std::string, uint64_t> Pins() const { return Tally("pins"); }
  // Whether the PIN ("so" or "user") is the one in force, without spending a try.
  bool PinIs(const std::string& who, const std::string& pin) const { return Request("pin-is " + who + " " + pin) == "yes"; }
  // A file's contents in hex; RigError when the file is missing.
  std::string File(unsigned id) const { return Request("file " + std::to_string(id)); }
  const std::string& SocketPath() const { return path_; }

 private:
  std::map<std::string, uint64_t> Tally(const std::string& request) const;

  std::string path_;
};

}  // namespace tokensim::rig
