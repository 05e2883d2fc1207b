// The card as pcscd sees it: ATRs, device attributes, removal, swap, faults and counters.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "device_protocol.h"
#include "rig_fixture.h"

namespace tokensim::test {
namespace {

// The host's acceptance rule: 19 bytes, the six pattern bytes, 00 in bytes 15 to 17.
int AcceptingBrand(const Bytes& atr, bool& lite) {
  if (atr.size() != 19 || atr[0] != 0x3B || atr[1] != 0x8F || atr[2] != 0x01) return -1;
  if (atr[15] != 0 || atr[16] != 0 || atr[17] != 0) return -1;
  std::string letters(atr.begin() + 3, atr.begin() + 6);
  lite = letters == "ZRU";
  if (letters == "ZRK" || letters == "ZRU") return 0;
  if (letters == "QJK") return 1;
  return -1;
}

struct AtrCase {
  const char* name;
  std::vector<std::string> options;
  int brand;  // -1: refused by both brands
  bool lite;
  size_t length;
};

TEST_F(RigTest, AtrPerBrandModelAndDeliberateFaults) {
  const AtrCase cases[] = {
      {"brand 0 full", {"--brand", "0"}, 0, false, 19},
      {"brand 0 lite", {"--brand", "0", "--model", "lite"}, 0, true, 19},
      {"brand 1 full", {"--brand", "1"}, 1, false, 19},
      {"brand 1 lite is no ATR of brand 1", {"--brand", "1", "--model", "lite"}, -1, false, 19},
      {"20 bytes", {"--atr", "long"}, -1, false, 20},
      {"byte 16 set", {"--atr", "bad-tail"}, -1, false, 19},
      {"foreign card", {"--atr", "foreign"}, -1, false, 13},
  };
  std::vector<std::vector<std::string>> sims;
  for (const AtrCase& c : cases) sims.push_back(c.options);
  StartRig(sims);
  for (size_t i = 0; i < sims.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Bytes atr = Connect(i)->Atr();
    EXPECT_EQ(atr.size(), cases[i].length);
    bool lite = false;
    EXPECT_EQ(AcceptingBrand(atr, lite), cases[i].brand) << ToHex(atr);
    EXPECT_EQ(lite, cases[i].lite);
    uint8_t tck = 0;
    for (size_t b = 1; b < atr.size(); ++b) tck ^= atr[b];
    if (cases[i].brand >= 0) {
      EXPECT_EQ(tck, 0) << "T=1 check byte";
    }
  }
}

TEST_F(RigTest, AttributesDescribeTheToken) {
  StartRig({InitialisedToken({"--serial", "SER123", "--label", "My token", "--firmware", "4.15",
                              "--max-tries", "7", "--random-length", "16", "--model", "lite"})});
  auto c = Connect();
  // The exact exchange of reading the version word.
  Bytes answer;
  ASSERT_EQ(c->Transmit(Hex("81000000030110070016 05"), answer), SCARD_S_SUCCESS);
  EXPECT_EQ(ToHex(answer), "010004" "0000" "0F04" "9000");

  Bytes label(32, ' ');
  std::string text = "My token";
  std::copy(text.begin(), text.end(), label.begin());
  EXPECT_EQ(c->GetAttr(attr::kLabel), label);
  EXPECT_EQ(c->GetAttr(attr::kSerial), Bytes({'S', 'E', 'R', '1', '2', '3'}));
  EXPECT_EQ(c->GetAttr(attr::kModel), Bytes({'S', 'I', 'M', '-', 'U'}));
  EXPECT_FALSE(c->GetAttr(attr::kManufacturer).empty());
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(flag::kTokenInitialized | flag::kUserPinInitialized));
  EXPECT_EQ(c->GetAttr(attr::kRandomFieldLength), U32(16));
  EXPECT_EQ(c->GetAttr(attr::kMaxPinTries), U32(7));
  EXPECT_EQ(c->Command(cmd::kGetAttr, {2}).status, st::kInvalidAttributeId);
  EXPECT_EQ(c->Command(cmd::kSetAttr, Concat({{attr::kLabel}, Short("x")})).status, st::kNotAuthorized);
}

TEST_F(RigTest, NewTokenHasNoFlagsAndBlankLabel) {
  StartRig({{"--label", ""}});
  auto c = Connect();
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(0));
  EXPECT_EQ(c->GetAttr(attr::kLabel), Bytes(32, ' '));
}

TEST_F(RigTest, RemovalAndSwapAreSeenByTheClient) {
  StartRig({{"--serial", "FIRST"}});
  auto c = Connect();
  Bytes session = c->OpenSession();
  rig_->RemoveCard();
  Reply r;
  LONG rv = c->TryCommand(cmd::kGetAttr, {attr::kSerial}, r);
  EXPECT_TRUE(rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD) << pcsc_stringify_error(rv);

  rig_->InsertCard();
  auto again = Connect();
  EXPECT_EQ(again->GetAttr(attr::kSerial), Bytes({'F', 'I', 'R', 'S', 'T'}));
  // Removal powers the card off: its sessions are gone.
  EXPECT_EQ(again->Command(cmd::kGetSessionState, session).status, st::kInvalidSession);

  rig_->SwapCard("SECOND");
  auto other = Connect();
  EXPECT_EQ(other->GetAttr(attr::kSerial), Bytes({'S', 'E', 'C', 'O', 'N', 'D'}));
}

// What pcscd reports of the reader's card: present or not, and its card event count (upper 16
// bits); 0 when pcscd could not say.
DWORD CardSeen(const std::string& reader) {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return 0;
  SCARD_READERSTATE look{};
  look.szReader = reader.c_str();
  look.dwCurrentState = SCARD_STATE_UNAWARE;
  const LONG rv = SCardGetStatusChange(ctx, 0, &look, 1);
  SCardReleaseContext(ctx);
  return rv == SCARD_S_SUCCESS ? look.dwEventState & (0xFFFF0000u | SCARD_STATE_PRESENT) : 0;
}

// A held removal: the card is out for every command and power-up while pcscd keeps showing it
// with the same event count; released, pcscd sees it go; put back instead, the first command
// fails (the card lost power) and then the card answers with its sessions gone.
TEST_F(RigTest, HeldRemovalIsUnseenByPcscdUntilReleased) {
  StartRig();
  const rig::ControlClient& ctl = rig_->Control();
  const std::string reader = rig_->ReaderName();
  auto kept = Connect();
  // The exchange failed: vpcd reports a connection the card side closed as an empty answer.
  auto unanswered = [&kept] {
    Reply reply;
    return kept->TryCommand(cmd::kGetAttr, {attr::kSerial}, reply) != SCARD_S_SUCCESS || reply.sw == 0;
  };
  Bytes session = kept->OpenSession();
  const DWORD before = CardSeen(reader);
  ASSERT_NE(before & SCARD_STATE_PRESENT, 0u);
  EXPECT_TRUE(ctl.Powered());

  ctl.HoldRemoval();
  ctl.ResetCounters();
  EXPECT_TRUE(unanswered());
  EXPECT_FALSE(ctl.Powered());
  // A power-up finds no card.
  EXPECT_NE(kept->Reconnect(SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_FALSE(ctl.Powered());
  // pcscd's presence polls still find the card: no event for two of its poll periods.
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARD_READERSTATE look{};
  look.szReader = reader.c_str();
  look.dwCurrentState = SCARD_STATE_UNAWARE;
  ASSERT_EQ(SCardGetStatusChange(ctx, 0, &look, 1), SCARD_S_SUCCESS);
  look.dwCurrentState = look.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  EXPECT_EQ(SCardGetStatusChange(ctx, 1000, &look, 1), static_cast<LONG>(SCARD_E_TIMEOUT));
  SCardReleaseContext(ctx);
  EXPECT_EQ(CardSeen(reader), before);
  EXPECT_EQ(ctl.Counters()["total"], 0u) << "a command was executed while the card was out";

  ctl.ReleaseRemoval();
  EXPECT_TRUE(rig_->WaitCardPresent(0, false, std::chrono::seconds(15)));
  EXPECT_THROW(ctl.ReleaseRemoval(), rig::RigError);
  rig_->InsertCard();

  // Put back before pcscd saw it go.
  kept.reset();
  kept = Connect();
  session = kept->OpenSession();
  const DWORD back = CardSeen(reader);
  ctl.HoldRemoval();
  ctl.Insert();
  EXPECT_TRUE(unanswered());
  // vpcd takes the card's connection back at its next presence poll.
  Reply r;
  for (unsigned tries = 0; kept->TryCommand(cmd::kGetSessionState, session, r) != SCARD_S_SUCCESS || r.sw == 0;
       ++tries) {
    ASSERT_LT(tries, 100000u);
  }
  EXPECT_EQ(r.status, st::kInvalidSession) << "the card kept its sessions through the pull";
  EXPECT_EQ(CardSeen(reader), back);
}

// A silent card: pcscd keeps showing it with its ATR and the same event count, and it stays
// powered, while no command gets an answer or is executed; once it answers again, the session
// opened before is still there.
TEST_F(RigTest, SilentCardKeepsItsAtrPowerAndSessions) {
  StartRig();
  const rig::ControlClient& ctl = rig_->Control();
  const std::string reader = rig_->ReaderName();
  auto kept = Connect();
  const Bytes session = kept->OpenSession();
  const DWORD before = CardSeen(reader);
  ASSERT_NE(before & SCARD_STATE_PRESENT, 0u);

  ctl.Silence();
  EXPECT_TRUE(ctl.Silent());
  ctl.ResetCounters();
  Reply reply;
  EXPECT_TRUE(kept->TryCommand(cmd::kGetSessionState, session, reply) != SCARD_S_SUCCESS || reply.sw == 0);
  EXPECT_TRUE(ctl.Powered());
  EXPECT_EQ(CardSeen(reader), before);
  EXPECT_TRUE(rig_->WaitCardAtr(0, std::chrono::milliseconds(0)));
  EXPECT_EQ(ctl.Counters()["total"], 0u) << "a command was executed while the card was silent";

  ctl.Answer();
  EXPECT_FALSE(ctl.Silent());
  // vpcd takes the card's connection back at its next presence poll.
  for (unsigned tries = 0; kept->TryCommand(cmd::kGetSessionState, session, reply) != SCARD_S_SUCCESS || reply.sw == 0;
       ++tries) {
    ASSERT_LT(tries, 100000u);
  }
  EXPECT_EQ(reply.status, 0) << "the session ended while the card was silent";
  EXPECT_EQ(CardSeen(reader), before);
}

// What pcscd shows of the reader: its event state (card event count in the upper 16 bits) and
// the length of the card's ATR.
struct ReaderLook {
  LONG rv = SCARD_F_UNKNOWN_ERROR;
  DWORD state = 0;
  DWORD atrLength = 0;
};

ReaderLook Look(const std::string& reader) {
  ReaderLook out;
  SCARDCONTEXT ctx = 0;
  if ((out.rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx)) != SCARD_S_SUCCESS) return out;
  SCARD_READERSTATE look{};
  look.szReader = reader.c_str();
  look.dwCurrentState = SCARD_STATE_UNAWARE;
  out.rv = SCardGetStatusChange(ctx, 0, &look, 1);
  SCardReleaseContext(ctx);
  out.state = look.dwEventState;
  out.atrLength = look.cbAtr;
  return out;
}

// One connection attempt on a context of its own; the handle is released again.
LONG ConnectOnce(const std::string& reader, DWORD share) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return rv;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnect(ctx, reader.c_str(), share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv == SCARD_S_SUCCESS) SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return rv;
}

// A mute card: pcscd sees it pulled and put in again, shows it present with no ATR, and every
// connection attempt fails (pcscd tries a power-up each time) without a command reaching the
// card. Unmuted, pcscd shows no event and still no ATR until a connection powers the card up;
// that connection succeeds, and the card answers with no session left from before.
TEST_F(RigTest, MuteCardShowsNoAtrAndRefusesConnectionsUntilUnmuted) {
  StartRig();
  const rig::ControlClient& ctl = rig_->Control();
  const std::string reader = rig_->ReaderName();
  auto kept = Connect();
  const Bytes session = kept->OpenSession();
  const ReaderLook before = Look(reader);
  ASSERT_EQ(before.rv, SCARD_S_SUCCESS);
  ASSERT_EQ(before.atrLength, 19u);

  rig_->MuteCard();
  EXPECT_TRUE(ctl.Muted());
  EXPECT_EQ(ctl.SessionCount(), 0u) << "the pull ended the sessions";
  const ReaderLook mute = Look(reader);
  ASSERT_EQ(mute.rv, SCARD_S_SUCCESS);
  EXPECT_EQ(mute.state & (SCARD_STATE_PRESENT | SCARD_STATE_MUTE | SCARD_STATE_EMPTY),
            static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_MUTE));
  EXPECT_EQ(mute.atrLength, 0u);
  EXPECT_NE(mute.state >> 16, before.state >> 16) << "pcscd saw no card event";
  Reply reply;
  EXPECT_EQ(kept->TryCommand(cmd::kGetAttr, {attr::kSerial}, reply), SCARD_W_REMOVED_CARD);
  ctl.ResetCounters();
  for (DWORD share : {SCARD_SHARE_SHARED, SCARD_SHARE_EXCLUSIVE}) {
    EXPECT_EQ(ConnectOnce(reader, share), SCARD_W_UNPOWERED_CARD) << "share mode " << share;
  }
  EXPECT_FALSE(ctl.Powered());
  EXPECT_EQ(ctl.Counters()["total"], 0u);

  ctl.Unmute();
  EXPECT_FALSE(ctl.Muted());
  const ReaderLook unmuted = Look(reader);
  EXPECT_EQ(unmuted.atrLength, 0u);
  EXPECT_EQ(unmuted.state >> 16, mute.state >> 16);
  auto fresh = Connect();
  EXPECT_EQ(fresh->Atr().size(), 19u);
  EXPECT_EQ(fresh->Command(cmd::kGetSessionState, session).status, st::kInvalidSession);
  EXPECT_EQ(ctl.Count("GetSessionState"), 1u);
  EXPECT_TRUE(ctl.Powered());
  const ReaderLook answering = Look(reader);
  EXPECT_EQ(answering.atrLength, 19u);
  EXPECT_EQ(answering.state >> 16, mute.state >> 16) << "powered up by a connection, not a card event";
  EXPECT_TRUE(rig_->WaitCardAtr(0, std::chrono::milliseconds(0)));
}

// Mute belongs to the card: it stays through a removal and insertion and through power-ups, a
// card swapped in answers, and the mute one swapped back is mute again.
TEST_F(RigTest, MuteStaysWithTheCard) {
  StartRig({{"--serial", "FIRST"}});
  rig_->MuteCard();
  struct Move {
    const char* what;
    std::function<void()> move;
    bool mute;
  } moves[] = {
      {"removed and inserted", [this] { rig_->RemoveCard(); rig_->InsertCard(); }, true},
      {"faults cleared", [this] { rig_->Control().ClearFaults(); }, true},
      {"another card swapped in", [this] { rig_->SwapCard("SECOND"); }, false},
      {"the mute card swapped back", [this] { rig_->SwapCard("FIRST"); }, true},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.what);
    m.move();
    if (m.mute) {
      EXPECT_TRUE(rig_->WaitCardMute(0, std::chrono::seconds(15)));
      EXPECT_EQ(ConnectOnce(rig_->ReaderName(), SCARD_SHARE_SHARED), SCARD_W_UNPOWERED_CARD);
    } else {
      EXPECT_TRUE(rig_->WaitCardAtr(0, std::chrono::seconds(15)));
      EXPECT_EQ(Connect()->GetAttr(attr::kSerial), Bytes({'S', 'E', 'C', 'O', 'N', 'D'}));
    }
    EXPECT_EQ(rig_->Control().Muted(), m.mute);
  }
}

TEST_F(RigTest, ForcedStatusesMalformedAnswersAndCounters) {
  StartRig();
  auto c = Connect();
  const rig::ControlClient& ctl = rig_->Control();
  ctl.ResetCounters();

  ctl.ForceStatus(st::kInvalidSession, 2, "GetAttr");
  EXPECT_EQ(c->Command(cmd::kOpenSession).status, 0);  // other commands are not affected
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kSerial}).status, st::kInvalidSession);
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kSerial}).status, st::kInvalidSession);
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kSerial}).status, 0);
  ctl.ForceStatus(st::kInvalidSession, 1, "GetAttr", 1);
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kSerial}).status, 0) << "skipped";
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kSerial}).status, st::kInvalidSession);
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kSerial}).status, 0);

  struct {
    const char* kind;
    const char* expected;
  } malformed[] = {{"sw-only", "9000"}, {"bad-marker", "02009000"}, {"bad-sw", "01006A82"}, {"one-byte", "90"}};
  for (const auto& m : malformed) {
    ctl.Malformed(m.kind, 1);
    Bytes answer;
    ASSERT_EQ(c->Transmit(BuildApdu(cmd::kGetAttr, {attr::kVersion}), answer), SCARD_S_SUCCESS);
    EXPECT_EQ(ToHex(answer), m.expected) << m.kind;
  }
  ctl.Malformed("truncated", 1);
  Bytes answer;
  ASSERT_EQ(c->Transmit(BuildApdu(cmd::kGetAttr, {attr::kVersion}), answer), SCARD_S_SUCCESS);
  EXPECT_EQ(ToHex(answer), "010004" "0000" "0F" "9000") << "one byte short of its announced length";

  ctl.SetDelayMs(20);
  EXPECT_EQ(c->Command(cmd::kGetAttr, {attr::kVersion}).status, 0);
  ctl.SetDelayMs(0);

  // A one-byte APDU cannot be told from a vpcd control; it still gets an answer.
  Bytes oneByte;
  ASSERT_EQ(c->Transmit({0x05}, oneByte), SCARD_S_SUCCESS);
  EXPECT_EQ(ToHex(oneByte), "6700");
  EXPECT_THROW(ctl.Malformed("empty", 1), rig::RigError);

  auto counters = ctl.Counters();
  EXPECT_EQ(counters["OpenSession"], 1u);
  EXPECT_EQ(counters["GetAttr"], 12u);
  EXPECT_EQ(counters["total"], 13u);
  EXPECT_EQ(ctl.Count("0x10"), 12u);
  // Refused answers: the three forced ones and the unknown attribute; malformed successes are not.
  EXPECT_EQ(c->Command(cmd::kGetAttr, {0x7F}).status, st::kInvalidAttributeId);
  auto refusals = ctl.Refusals();
  EXPECT_EQ(refusals["GetAttr"], 4u);
  EXPECT_EQ(refusals["total"], 4u);
  EXPECT_EQ(refusals.count("OpenSession"), 0u);
  ctl.ResetCounters();
  EXPECT_EQ(ctl.Count("GetAttr"), 0u);
  EXPECT_EQ(ctl.Refusals()["total"], 0u);
  EXPECT_THROW(ctl.Request("no-such-request"), rig::RigError);
}

TEST_F(RigTest, TraceShowsEachCommandAndAnswer) {
  StartRig({{}}, true);
  Connect()->Command(cmd::kGetAttr, {attr::kVersion});
  std::ifstream log(rig_->WorkDir() + "/tokensim-0.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("> GetAttr"), std::string::npos) << text;
  EXPECT_NE(text.find("8100000003011007001605"), std::string::npos) << text;
  EXPECT_NE(text.find("status 0 010004"), std::string::npos) << text;
}

TEST_F(RigTest, StateFileKeepsContentsAcrossRestarts) {
  char dir[] = "/tmp/tokensim-state-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string state = std::string(dir) + "/token.state";
  StartRig({InitialisedToken({"--state", state})});
  {
    auto c = Connect();
    Bytes s = c->OpenSession();
    ASSERT_EQ(c->Command(cmd::kCreateFile, Concat({s, {5}})).status, 0);
    ASSERT_EQ(c->Command(cmd::kWriteFile, Concat({s, {5}, U16(0), Short("kept")})).status, 0);
    ASSERT_EQ(c->Command(cmd::kCheckUserPIN, Short("wrong-pin")).status, st::kInvalidPin);
  }
  // Restarted without PIN options: the state file decides.
  rig_->RestartSimulator(0, {"--state", state});
  auto c = Connect();
  Bytes s = c->OpenSession();
  Reply r = c->Command(cmd::kReadFile, Concat({s, {5}, U16(0), {4}}));
  EXPECT_EQ(r.fields, Bytes({'k', 'e', 'p', 't'}));
  EXPECT_EQ(c->GetAttr(attr::kFlags),
            U32(flag::kTokenInitialized | flag::kUserPinInitialized | flag::kUserPinCountLow));
  EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, 0);
  rig_.reset();
  std::remove(state.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tokensim::test
