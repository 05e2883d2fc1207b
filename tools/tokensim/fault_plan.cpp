/*
 * Turns test-set faults into changed answers, each held as a budget that counts down. ForceStatus
 * and Malform each arm one budget with an optional command filter. TakeForcedStatus gives a status
 * in place of executing a command, and ApplyMalformation rewrites an answer already framed; each
 * matching call spends one unit until the count reaches zero. Clear drops every armed fault and
 * the delay. CommandCounters::Describe renders counters as the space-separated "name=count" text
 * the control client splits back into a map.
 */
#include "fault_plan.h"

#include "device_protocol.h"

namespace tokensim {

bool ParseMalformation(const std::string& name, Malformation& out) {
  // Returns false and leaves `out` untouched for any other name; each enumerator but kNone has
  // exactly one name.
  if (name == "sw-only") out = Malformation::kStatusWordOnly;
  else if (name == "bad-marker") out = Malformation::kBadMarker;
  else if (name == "bad-sw") out = Malformation::kBadStatusWord;
  else if (name == "truncated") out = Malformation::kTruncated;
  else if (name == "one-byte") out = Malformation::kOneByte;
  else if (name == "empty-output") out = Malformation::kEmptyOutput;
  else return false;
  return true;
}

void FaultPlan::ForceStatus(uint8_t status, unsigned count, int command, unsigned skip) {
  forcedStatus_ = status;
  forcedCount_ = count;
  forcedSkip_ = skip;
  forcedCommand_ = command;
}

void FaultPlan::Malform(Malformation kind, unsigned count, int command) {
  malformation_ = kind;
  malformedCount_ = count;
  malformedCommand_ = command;
}

// Assigning a default-constructed plan resets both budgets, both filters and the delay in one
// step.
void FaultPlan::Clear() { *this = FaultPlan(); }

// Skips are spent only by matching commands and only while a count is armed: with count 2 and skip
// 1 on one command, its first call runs as usual, the next two get the forced status, and other
// commands never touch the budget.
bool FaultPlan::TakeForcedStatus(uint8_t command, uint8_t& status) {
  if (forcedCount_ == 0 || !Applies(forcedCommand_, command)) return false;
  if (forcedSkip_ > 0) {
    --forcedSkip_;
    return false;
  }
  --forcedCount_;
  status = forcedStatus_;
  return true;
}

void FaultPlan::ApplyMalformation(uint8_t command, Bytes& answer) {
  if (malformedCount_ == 0 || !Applies(malformedCommand_, command)) return;
  --malformedCount_;
  switch (malformation_) {
    case Malformation::kNone: break;
    case Malformation::kStatusWordOnly: answer = {0x90, 0x00}; break;
    case Malformation::kBadMarker: answer = {0x02, 0x00, 0x90, 0x00}; break;
    case Malformation::kBadStatusWord: answer = {0x01, 0x00, 0x6A, 0x82}; break;
    // Erases the byte three from the end, the last one before the trailing 90 00: 01 00 02 AA BB
    // 90 00 becomes 01 00 02 AA 90 00. Answers of four bytes or fewer are replaced whole.
    case Malformation::kTruncated:
      if (answer.size() > 4) answer.erase(answer.end() - 3);  // keep 90 00
      else answer = {0x01, 0x90, 0x00};
      break;
    case Malformation::kOneByte: answer = {0x90}; break;
    case Malformation::kEmptyOutput: answer = {0x01, 0x00, 0x00, 0x00, 0x90, 0x00}; break;
  }
}

// Walks the command numbers in ascending order and lists only non-zero ones; the total comes first
// and is printed even when zero, as "total=0" after a reset.
std::string CommandCounters::Describe(uint64_t total, const std::array<uint64_t, 256>& perCommand) {
  std::string s = "total=" + std::to_string(total);
  for (size_t c = 0; c < perCommand.size(); ++c) {
    if (perCommand[c] == 0) continue;
    std::string name = CommandName(static_cast<uint8_t>(c));
    // Appending the number in hex keeps two unknown commands as separate entries when the text is
    // split back into a name map.
    if (name == "Unknown") name = "Unknown" + ToHex(Bytes{static_cast<uint8_t>(c)});
    s += " " + name + "=" + std::to_string(perCommand[c]);
  }
  return s;
}

}  // namespace tokensim
