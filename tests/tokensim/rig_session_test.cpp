// Device sessions: shared by connections, limited in number, kept by a warm reset.
#include "device_protocol.h"
#include "rig_fixture.h"

namespace tokensim::test {
namespace {

// A session lives on the device, not on a connection: one opened on a may be read, logged into,
// logged out and closed from b.
TEST_F(RigTest, SessionsAreSharedAcrossConnections) {
  StartRig({InitialisedToken()});
  auto a = Connect();
  auto b = Connect();
  Bytes s = a->OpenSession();
  EXPECT_EQ(b->Command(cmd::kGetSessionState, s).fields, U32(0));
  ASSERT_EQ(a->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, 0);
  EXPECT_EQ(b->Command(cmd::kGetSessionState, s).fields, U32(2)) << "logged in, seen from the other connection";
  // The logged-in session may draw 40 random bytes; the other, not logged in, is refused.
  EXPECT_EQ(b->Command(cmd::kGetRand, Concat({s, {40}, Short("")})).fields.size(), 40u);

  Bytes other = b->OpenSession();
  EXPECT_NE(other, s);
  EXPECT_EQ(b->Command(cmd::kGetSessionState, other).fields, U32(0)) << "login is per session";
  EXPECT_EQ(b->Command(cmd::kGetRand, Concat({other, {8}, Short("")})).status, st::kNotAuthorized);

  EXPECT_EQ(b->Command(cmd::kLogout, s).status, 0);
  EXPECT_EQ(a->Command(cmd::kGetSessionState, s).fields, U32(0));
  EXPECT_EQ(b->Command(cmd::kCloseSession, s).status, 0);
  EXPECT_EQ(a->Command(cmd::kGetSessionState, s).status, st::kInvalidSession);
  EXPECT_EQ(a->Command(cmd::kCloseSession, s).status, st::kInvalidSession);
  // Only other is left open once s is closed.
  EXPECT_EQ(rig_->Control().SessionCount(), 1u);
}

TEST_F(RigTest, SessionLimit) {
  // At the limit of two, a third open is refused until a session is closed.
  StartRig({{"--sessions", "2"}});
  auto c = Connect();
  Bytes first = c->OpenSession();
  c->OpenSession();
  EXPECT_EQ(c->Command(cmd::kOpenSession).status, st::kSessionsLimit);
  ASSERT_EQ(c->Command(cmd::kCloseSession, first).status, 0);
  EXPECT_EQ(c->Command(cmd::kOpenSession).status, 0);
}

TEST_F(RigTest, WarmResetKeepsSessionsAndLogin) {
  StartRig({InitialisedToken()});
  auto c = Connect();
  Bytes s = c->OpenSession();
  ASSERT_EQ(c->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, 0);
  // A warm reset keeps the device's sessions; the client only gets SCARD_W_RESET_CARD once and
  // must reconnect.
  rig_->ResetCard();
  Reply r;
  EXPECT_EQ(c->TryCommand(cmd::kGetSessionState, s, r), SCARD_W_RESET_CARD) << "the client learns of the reset";
  ASSERT_EQ(c->Reconnect(), SCARD_S_SUCCESS);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).fields, U32(2));

  // A cold reset (power cycle) ends every session.
  ASSERT_EQ(c->Reconnect(SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).status, st::kInvalidSession);
}

// A power cut unseen by pcscd ends every session and login at once (`power-cut`) or just before
// a chosen command (`power-cut-after N`), which then runs on the card without them; the
// connection stays, and a pending cut is ended by clear-faults.
TEST_F(RigTest, PowerCutEndsSessionsAndLoginsWithTheConnectionKept) {
  // Each part opens a fresh logged-in session, because the cut before it ended all sessions.
  StartRig({InitialisedToken()});
  auto c = Connect();
  const rig::ControlClient& ctl = rig_->Control();
  auto loggedIn = [&c] {
    Bytes s = c->OpenSession();
    EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, 0);
    return s;
  };

  Bytes s = loggedIn();
  ctl.PowerCut();
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).status, st::kInvalidSession);
  EXPECT_EQ(ctl.SessionCount(), 0u);

  s = loggedIn();
  // Counters are reset so that Count covers only the commands after PowerCutAfter.
  ctl.ResetCounters();
  // With PowerCutAfter(2) the first two commands run as usual; the cut falls just before the
  // third, which still runs and is counted, so GetSessionState counts 2.
  ctl.PowerCutAfter(2);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).fields, U32(2));
  EXPECT_EQ(c->Command(cmd::kGetRand, Concat({s, {8}, Short("")})).fields.size(), 8u);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).status, st::kInvalidSession) << "the third command after the cut";
  EXPECT_EQ(ctl.Count("GetSessionState"), 2u) << "the command after the cut was executed";
  Bytes fresh = c->OpenSession();
  // A session opened after the cut is not logged in, so GetRand is refused.
  EXPECT_EQ(c->Command(cmd::kGetRand, Concat({fresh, {8}, Short("")})).status, st::kNotAuthorized);

  // PowerCutAfter(0) leaves a cut pending, and ClearFaults ends it before any command, so the
  // fresh session survives.
  ctl.PowerCutAfter(0);
  ctl.ClearFaults();
  EXPECT_EQ(c->Command(cmd::kGetSessionState, fresh).fields, U32(0)) << "the pending cut was cleared";
}

}  // namespace
}  // namespace tokensim::test
