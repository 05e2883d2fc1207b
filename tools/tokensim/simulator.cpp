/*
 * Serves one simulated card slot to vpcd and to a text control socket from the single poll loop in
 * Run, which must follow a successful Start. HandleFrame splits vpcd payloads into one-byte power
 * and ATR requests and APDUs; AnswerApdu parses, counts and runs an APDU against the current card
 * through the fault plan or CommandProcessor, then frames, malforms and delays the answer.
 * HandleControl turns control lines into changes of shared state (inserted_, held_, emptyPolls_,
 * pullAfter_, powerCutAfter_, the card's mute and silent flags) that HandleFrame consults on the
 * following frames. Cards are kept per serial in cards_, and card_ points at the one in the slot.
 */
#include "simulator.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "apdu_frame.h"
#include "atr.h"
#include "device_protocol.h"

namespace tokensim {

namespace {

// One-byte control payloads from vpcd, matched in HandleFrame's switch.
constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kSendAtr = 0x04;
// Both the poll timeout and the shortest gap between reconnect attempts.
constexpr int kPollMs = 100;
// How many presence polls a pull that pcscd must see fails. pcscd also checks presence just
// before it powers an unused card off, and takes a failed check there for no removal; its event
// loop checks right after, so two failed polls in a row include one of the loop's.
constexpr unsigned kSeenPullPolls = 2;

// Leading '-' is refused because strtoul would wrap a negative into a huge value; base 0 takes
// "0xA4", "164" and octal with a leading 0, the whole text must be consumed, and out is left
// untouched on failure; "256" with max 255 fails.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || v > max) return false;
  out = v;
  return true;
}

// A command given by name ("Sign") or number ("0xA4", "164").
bool ParseCommand(const std::string& text, int& out) {
  // A number wins over a name, so "164" is always code 164.
  unsigned long v = 0;
  if (ParseNumber(text, 255, v)) {
    out = static_cast<int>(v);
    return true;
  }
  // Names are matched against all 256 codes; the name "Unknown" is refused so it never matches a
  // code.
  for (int c = 0; c < 256; ++c) {
    if (text == CommandName(static_cast<uint8_t>(c)) && text != "Unknown") {
      out = c;
      return true;
    }
  }
  return false;
}

// ">" marks a command in, "<" an answer out; the name is padded to 24 columns.
void Trace(const char* direction, uint8_t command, const std::string& detail) {
  std::fprintf(stderr, "tokensim: %s %-24s %s\n", direction, CommandName(command), detail.c_str());
}

}  // namespace

// The ATR is built once; the starting serial's card is created in cards_ and put in the slot.
Simulator::Simulator(TokenOptions options) : options_(std::move(options)), atr_(BuildAtr(options_)) {
  card_ = &CardFor(options_.serial);
}

// A serial seen before gets its existing card back with its state; a new one starts from the
// options. std::map keeps element addresses stable on insertion, so card_ stays valid across later
// calls.
Card& Simulator::CardFor(const std::string& serial) {
  auto it = cards_.find(serial);
  if (it != cards_.end()) return it->second;
  Card& c = cards_[serial];
  c.state = TokenState::FromOptions(options_, serial);
  c.sessionLimit = options_.sessionLimit;
  return c;
}

// An existing state file is loaded into the starting card; a missing one is created by saving the
// fresh state, so later saves overwrite a file that exists.
bool Simulator::Start(std::string& error) {
  if (!options_.stateFile.empty()) {
    FILE* f = std::fopen(options_.stateFile.c_str(), "r");
    if (f != nullptr) {
      std::fclose(f);
      if (!card_->state.Load(options_.stateFile, error)) return false;
    } else if (!card_->state.Save(options_.stateFile, error)) {
      return false;
    }
  }
  if (!options_.controlSocket.empty() && !control_.Listen(options_.controlSocket, error)) return false;
  return link_.Connect(options_.vpcdPort, options_.connectTimeoutMs, error);
}

int Simulator::Run(const volatile std::sig_atomic_t& stop) {
  // Reconnects are tried at most once per kPollMs, with no timeout so the loop never blocks; a
  // held pull also reconnects because pcscd must keep seeing the card.
  auto nextReconnect = std::chrono::steady_clock::now();
  while (stop == 0) {
    // A connection vpcd dropped is made again while the card is inserted.
    if ((inserted_ || held_ == HeldPull::kOut) && !link_.Connected() &&
        std::chrono::steady_clock::now() >= nextReconnect) {
      std::string ignored;
      link_.Connect(options_.vpcdPort, 0, ignored);
      nextReconnect = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
    }
    // The link, when connected, is always fds[0], which the check after poll relies on.
    std::vector<pollfd> fds;
    if (link_.Connected()) fds.push_back({link_.Fd(), POLLIN, 0});
    control_.AddPollFds(fds);
    int n = poll(fds.data(), fds.size(), kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("tokensim: poll");
      return 1;
    }
    if (n == 0) continue;
    if (link_.Connected() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      Bytes payload, answer;
      // A failed read means vpcd's connection is gone: the card loses power and its sessions, and
      // the loop above reconnects while it is inserted.
      if (!link_.ReadFrame(payload)) {
        link_.Close();
        PowerOff();
      } else if (HandleFrame(payload, answer)) {
        link_.WriteFrame(answer);
      }
    }
    // Control requests are served after the frame in the same round, so a request sent during an
    // exchange takes effect from the next frame.
    control_.Serve(fds, [this](const std::string& line) { return HandleControl(line); });
  }
  return 0;
}

bool Simulator::HandleFrame(const Bytes& payload, Bytes& answer) {
  if (payload.size() == 1) {
    // vpcd asks for the ATR at every presence poll: only the power events are traced.
    if (options_.trace && payload[0] != kSendAtr) {
      static const char* const kNames[] = {"power off", "power on", "reset"};
      std::fprintf(stderr, "tokensim: * %s\n", payload[0] < 3 ? kNames[payload[0]] : "unknown control");
    }
    switch (payload[0]) {
      case kPowerOff:
        PowerOff();
        return false;
      case kPowerOn:
      case kReset:  // warm reset: sessions and logins stay
        // Only a power-up ends a put-back pull; a command before it still fails below.
        if (held_ == HeldPull::kBack) held_ = HeldPull::kNone;  // powered up anew: the card answers
        powerUpAsked_ = true;
        return false;
      case kSendAtr:
        // Example: mute sets emptyPolls_ to 2; each plain presence poll fails and counts down one,
        // while a power-up's ATR request fails without counting, so pcscd sees two empty polls and
        // then the card again.
        if (emptyPolls_ > 0) {
          // Out of the reader for this poll: vpcd finds it empty.
          if (!powerUpAsked_) --emptyPolls_;
          powerUpAsked_ = false;
          FailTransmission();
          return false;
        }
        // A held or mute card fails only the power-up's ATR request; plain presence polls still
        // get the ATR, so pcscd shows it present.
        if ((held_ == HeldPull::kOut || card_->mute) && powerUpAsked_) {
          powerUpAsked_ = false;
          FailTransmission();
          return false;
        }
        // Only an ATR that answers a power-up marks the card powered.
        powered_ = powered_ || powerUpAsked_;
        powerUpAsked_ = false;
        answer = atr_;
        return true;
      default:
        // vpcd sends no other controls: this is a one-byte APDU from a client, and the
        // client waits for an answer.
        answer = StatusWordOnly(0x6700);
        return true;
    }
  }
  if (held_ != HeldPull::kNone || card_->mute || card_->silent || emptyPolls_ > 0) {
    // The card lost its power under this command, is out, mute or silent: not executed, never
    // answered.
    if (held_ == HeldPull::kBack) held_ = HeldPull::kNone;
    FailTransmission();
    return false;
  }
  // pull-after 2: two commands are answered (2 to 1 to 0), the third pulls the card unanswered.
  if (pullAfter_ == 0) {
    // Pulled while the command is on its way: not executed, never answered.
    pullAfter_ = -1;
    Remove();
    return false;
  }
  if (pullAfter_ > 0) --pullAfter_;
  // Unlike a pull, this command still runs and is answered, but after sessions were closed.
  if (powerCutAfter_ == 0) {
    // The power went and came back just before this command: it runs with no session left.
    powerCutAfter_ = -1;
    PowerOff();
  }
  if (powerCutAfter_ > 0) --powerCutAfter_;
  answer = AnswerApdu(payload);
  return true;
}

Bytes Simulator::AnswerApdu(const Bytes& apdu) {
  Bytes data;
  uint16_t sw = 0;
  // Framing errors get the parser's status word, are traced as command 0xFF and are not counted.
  if (!ParseCommandApdu(apdu, data, sw)) {
    if (options_.trace) Trace(">", 0xFF, ToHex(apdu) + " framing error " + ToHex(StatusWordOnly(sw)));
    return StatusWordOnly(sw);
  }
  // The second byte of the parsed command selects it; shorter input counts as 0xFF.
  uint8_t command = data.size() >= 2 ? data[1] : 0xFF;
  counters_.Count(command);
  if (options_.trace) Trace(">", command, ToHex(apdu));

  Answer a;
  // A forced status skips execution, so nothing changes and nothing is saved.
  if (!faults_.TakeForcedStatus(command, a.status)) {
    a = CommandProcessor(*card_).Execute(data);
    if (card_->contentChanged) SaveState();
  }
  if (a.status != 0) counters_.CountRefusal(command);
  Bytes out = FrameAnswer(a.status, a.fields);
  faults_.ApplyMalformation(command, out);
  // The sleep blocks the whole loop, control socket included, for the plan's delay plus the card's
  // own.
  unsigned delay = faults_.DelayMs() + card_->responseDelayMs;
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (options_.trace) Trace("<", command, "status " + std::to_string(a.status) + " " + ToHex(out));
  return out;
}

// Sessions and the card's own response delay end with power; logins and contents are kept in
// state.
void Simulator::PowerOff() {
  card_->sessions.CloseAll();
  card_->responseDelayMs = 0;
  powered_ = false;
  powerUpAsked_ = false;
}

// Replacing vpcd's connection is what makes the current exchange fail with no answer; if
// replacement fails the link is closed and Run reconnects later.
void Simulator::FailTransmission() {
  if (!link_.Connected()) return;
  if (options_.trace) {
    const char* why = emptyPolls_ > 0    ? "pulled"
                      : card_->mute      ? "mute card"
                      : card_->silent    ? "silent card"
                                         : "held pull";
    std::fprintf(stderr, "tokensim: * %s: the exchange fails\n", why);
  }
  std::string error;
  if (!link_.Replace(options_.vpcdPort, error)) {
    std::fprintf(stderr, "tokensim: %s\n", error.c_str());
    link_.Close();
  }
}

void Simulator::SaveState() {
  // Cleared first, so a failed save is not retried at every later command.
  card_->contentChanged = false;
  // Only the card the simulator started with has a state file; swapped-in cards live in memory.
  if (options_.stateFile.empty() || card_->state.serial != options_.serial) return;
  std::string error;
  if (!card_->state.Save(options_.stateFile, error)) std::fprintf(stderr, "tokensim: %s\n", error.c_str());
}

// Reuses a live connection; connecting is how vpcd sees a card arrive.
bool Simulator::Insert(std::string& error) {
  inserted_ = true;
  return link_.Connected() || link_.Connect(options_.vpcdPort, options_.connectTimeoutMs, error);
}

// Closing the link is what vpcd sees as the card leaving.
void Simulator::Remove() {
  inserted_ = false;
  held_ = HeldPull::kNone;
  emptyPolls_ = 0;
  link_.Close();
  PowerOff();
}

std::string Simulator::HandleControl(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  // Requests are whitespace-split; every op checks its exact word count, and anything unmatched
  // falls through to the bad-request reply.
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error empty request";
  const std::string& op = w[0];
  unsigned long a = 0, b = 0;
  int command = FaultPlan::kAnyCommand;
  std::string error;

  if (op == "ping" && w.size() == 1) return "ok";
  if (op == "remove" && w.size() == 1) {
    Remove();
    return "ok";
  }
  if (op == "hold-removal" && w.size() == 1) {
    if (!inserted_) return "error no card inserted";
    // The link stays open, so vpcd's polls keep getting the ATR while commands fail.
    inserted_ = false;
    held_ = HeldPull::kOut;
    emptyPolls_ = 0;
    PowerOff();
    return "ok";
  }
  if (op == "release-removal" && w.size() == 1) {
    if (held_ != HeldPull::kOut) return "error no removal held";
    Remove();
    return "ok";
  }
  if (op == "insert" && w.size() == 1) {
    // After a held pull the card is back but must be powered up before it answers.
    if (held_ == HeldPull::kOut) held_ = HeldPull::kBack;
    return Insert(error) ? "ok" : "error " + error;
  }
  if (op == "mute" && w.size() == 1) {
    card_->mute = true;
    // A mute card that is not inserted just fails its power-up at the next insertion.
    if (inserted_) {
      // Pulled at the next presence polls and put in again: pcscd's power-up at the insertion fails.
      held_ = HeldPull::kNone;
      emptyPolls_ = kSeenPullPolls;
      PowerOff();
    }
    return "ok";
  }
  if (op == "unmute" && w.size() == 1) {
    card_->mute = false;
    return "ok";
  }
  if (op == "silent" && w.size() == 1) {
    card_->silent = true;
    return "ok";
  }
  if (op == "answer" && w.size() == 1) {
    card_->silent = false;
    return "ok";
  }
  if (op == "power-cut" && w.size() == 1) {
    PowerOff();
    return "ok";
  }
  // Serials of 1 to 16 characters; the old card stays in cards_ with its state.
  if (op == "swap" && w.size() == 2 && !w[1].empty() && w[1].size() <= 16) {
    Remove();
    card_ = &CardFor(w[1]);
    return Insert(error) ? "ok" : "error " + error;
  }
  unsigned long skip = 0;
  // Status up to 255, counts up to 2^20, then an optional command and skip count, all handed to
  // the fault plan.
  if (op == "force" && w.size() >= 3 && w.size() <= 5 && ParseNumber(w[1], 255, a) &&
      ParseNumber(w[2], 1u << 20, b) && (w.size() == 3 || ParseCommand(w[3], command)) &&
      (w.size() < 5 || ParseNumber(w[4], 1u << 20, skip))) {
    faults_.ForceStatus(static_cast<uint8_t>(a), static_cast<unsigned>(b), command, static_cast<unsigned>(skip));
    return "ok";
  }
  Malformation kind;
  if (op == "malformed" && (w.size() == 3 || w.size() == 4) && ParseMalformation(w[1], kind) &&
      ParseNumber(w[2], 1u << 20, b) && (w.size() == 3 || ParseCommand(w[3], command))) {
    faults_.Malform(kind, static_cast<unsigned>(b), command);
    return "ok";
  }
  // Delays are capped at 600000 ms.
  if (op == "delay" && w.size() == 2 && ParseNumber(w[1], 600000, a)) {
    faults_.SetDelayMs(static_cast<unsigned>(a));
    return "ok";
  }
  if (op == "pull-after" && w.size() == 2 && ParseNumber(w[1], 1u << 20, a)) {
    pullAfter_ = static_cast<long>(a);
    return "ok";
  }
  if (op == "power-cut-after" && w.size() == 2 && ParseNumber(w[1], 1u << 20, a)) {
    powerCutAfter_ = static_cast<long>(a);
    return "ok";
  }
  // Mute, silent and held pulls are not cleared here.
  if (op == "clear-faults" && w.size() == 1) {
    pullAfter_ = -1;
    powerCutAfter_ = -1;
    faults_.Clear();
    return "ok";
  }
  if (op == "counters" && w.size() == 1) return "ok " + counters_.Describe();
  if (op == "refusals" && w.size() == 1) return "ok " + counters_.DescribeRefusals();
  if (op == "count" && w.size() == 2 && ParseCommand(w[1], command)) {
    return "ok " + std::to_string(counters_.Of(static_cast<uint8_t>(command)));
  }
  if (op == "reset-counters" && w.size() == 1) {
    counters_.Reset();
    return "ok";
  }
  if (op == "sessions" && w.size() == 1) return "ok " + std::to_string(card_->sessions.Count());
  if (op == "status" && w.size() == 1) {
    return "ok serial=" + card_->state.serial + " inserted=" + (inserted_ ? "1" : "0") +
           " connected=" + (link_.Connected() ? "1" : "0") + " powered=" + (powered_ ? "1" : "0") +
           " held=" + (held_ == HeldPull::kOut ? "out" : held_ == HeldPull::kBack ? "back" : "no") +
           " mute=" + (card_->mute ? "1" : "0") + " silent=" + (card_->silent ? "1" : "0") +
           " sessions=" + std::to_string(card_->sessions.Count()) +
           " flags=" + std::to_string(card_->state.FlagsWord());
  }
  if (op == "pins" && w.size() == 1) {
    const TokenState& st = card_->state;
    return "ok so-failures=" + std::to_string(st.so.failures) + " so-locked=" + (st.so.locked ? "1" : "0") +
           " user-failures=" + std::to_string(st.user.failures) + " user-locked=" + (st.user.locked ? "1" : "0") +
           " user-set=" + (st.userPinInitialized ? "1" : "0") + " max-tries=" + std::to_string(st.maxTries);
  }
  if (op == "pin-is" && w.size() == 3 && (w[1] == "so" || w[1] == "user")) {
    const TokenState& st = card_->state;
    const PinState& pin = w[1] == "so" ? st.so : st.user;
    const bool set = w[1] == "so" ? st.initialized : st.userPinInitialized;
    // A PIN that was never set always reports "no".
    return std::string("ok ") + (set && pin.pin.Equals(Bytes(w[2].begin(), w[2].end())) ? "yes" : "no");
  }
  if (op == "file" && w.size() == 2 && ParseNumber(w[1], 255, a)) {
    const auto found = card_->state.files.find(static_cast<uint8_t>(a));
    if (found == card_->state.files.end()) return "error no file " + w[1];
    return "ok " + ToHex(found->second);
  }
  // Tracing can be switched at runtime; the next frame uses the new setting.
  if (op == "trace" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    options_.trace = w[1] == "on";
    return "ok";
  }
  return "error bad request: " + line;
}

}  // namespace tokensim
