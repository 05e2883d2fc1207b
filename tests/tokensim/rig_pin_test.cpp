// PIN initialisation, checks, changes, try counters and locking, and logins.
#include "device_protocol.h"
#include "rig_fixture.h"

namespace tokensim::test {
namespace {

// The flag pair a token reports once both its SO and user PINs are set; the checks below OR the
// PIN state flags onto it.
const uint32_t kInitialised = flag::kTokenInitialized | flag::kUserPinInitialized;

// n equal bytes for the random field; the tests vary only its length.
Bytes Random(size_t n) { return Bytes(n, 0x5A); }

// With three tries the flags follow the failures: one wrong PIN sets CountLow, two add FinalTry,
// and a right PIN before the third clears both, so the count starts again at zero.
TEST_F(RigTest, UserPinCountsDownLocksAndIsResetByTheRightPin) {
  StartRig({InitialisedToken({"--max-tries", "3"})});
  auto c = Connect();
  EXPECT_EQ(c->Command(cmd::kCheckUserPIN, Short("wrong-1")).status, st::kInvalidPin);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(kInitialised | flag::kUserPinCountLow));
  EXPECT_EQ(c->Command(cmd::kCheckUserPIN, Short("wrong-2")).status, st::kInvalidPin);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(kInitialised | flag::kUserPinCountLow | flag::kUserPinFinalTry));
  // The right PIN before the last try resets the count.
  EXPECT_EQ(c->Command(cmd::kCheckUserPIN, Short("12345678")).status, 0);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(kInitialised));

  Bytes s = c->OpenSession();
  // Two failed logins leave one try, so the third failed login locks the user PIN.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("wrong-pin")})).status, st::kInvalidPin);
  EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("wrong-pin")})).status, st::kInvalidPin) << "the locking try";
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(kInitialised | flag::kUserPinCountLow | flag::kUserPinLocked));
  // Once locked, even the right PIN is refused as locked and the session stays at state 0, not
  // logged in; a user login makes it 2, as at the end.
  EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, st::kPinLocked);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).fields, U32(0));

  // The SO sets the user PIN again: unlocked, counter cleared.
  EXPECT_EQ(c->Command(cmd::kInitUserPIN, Concat({Short("87654321"), Short("new-user-pin")})).status, 0);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(kInitialised));
  EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("new-user-pin")})).status, 0);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).fields, U32(2));
}

// Five tries, so one failure of each PIN stays far from the lock and the counts can be read back
// exactly.
TEST_F(RigTest, ControlTellsPinCountersPinsInForceAndFilesWithoutSpendingATry) {
  StartRig({InitialisedToken({"--max-tries", "5"})});
  auto c = Connect();
  const rig::ControlClient& ctl = rig_->Control();
  EXPECT_EQ(c->Command(cmd::kCheckUserPIN, Short("wrong-1")).status, st::kInvalidPin);
  EXPECT_EQ(c->Command(cmd::kCheckSOPIN, Short("wrong-so")).status, st::kInvalidPin);
  auto pins = ctl.Pins();
  EXPECT_EQ(pins.at("user-failures"), 1u);
  EXPECT_EQ(pins.at("so-failures"), 1u);
  EXPECT_EQ(pins.at("user-locked"), 0u);
  EXPECT_EQ(pins.at("so-locked"), 0u);
  EXPECT_EQ(pins.at("user-set"), 1u);
  EXPECT_EQ(pins.at("max-tries"), 5u);
  // PinIs compares a PIN through the control side; the failure count read afterwards shows that a
  // wrong guess there costs nothing.
  EXPECT_TRUE(ctl.PinIs("user", "12345678"));
  EXPECT_FALSE(ctl.PinIs("user", "wrong-1"));
  EXPECT_TRUE(ctl.PinIs("so", "87654321"));
  EXPECT_EQ(ctl.Pins().at("user-failures"), 1u) << "pin-is spends no try";

  Bytes s = c->OpenSession();
  ASSERT_EQ(c->Command(cmd::kCreateFile, Concat({s, {1}})).status, 0);
  // Two bytes are written at offset 0, and File reports the contents as hex, so they read back as
  // ABCD; file 2 was never created, so asking for it throws.
  ASSERT_EQ(c->Command(cmd::kWriteFile, Concat({s, {1}, U16(0), Short(Bytes{0xAB, 0xCD})})).status, 0);
  EXPECT_EQ(ctl.File(1), "ABCD");
  EXPECT_THROW(ctl.File(2), rig::RigError);
}

// Ten wrong SO PINs under the default maximum lock the SO PIN: the right one is then refused, and
// so is InitUserPIN, which needs it.
TEST_F(RigTest, SoPinLocksAfterItsOwnTries) {
  StartRig({InitialisedToken()});
  auto c = Connect();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c->Command(cmd::kCheckSOPIN, Short("bad-so-pin")).status, st::kInvalidPin);
  EXPECT_EQ(c->Command(cmd::kCheckSOPIN, Short("87654321")).status, st::kPinLocked);
  EXPECT_EQ(c->Command(cmd::kInitUserPIN, Concat({Short("87654321"), Short("whatever1")})).status, st::kPinLocked);
  // The user PIN is a counter of its own.
  EXPECT_EQ(c->Command(cmd::kCheckUserPIN, Short("12345678")).status, 0);
}

// The random field must be as long as --random-length, here 8, so 7 bytes are refused.
TEST_F(RigTest, NewTokenIsInitialisedThenGetsItsUserPin) {
  StartRig({{"--random-length", "8"}});
  auto c = Connect();
  Bytes s = c->OpenSession();
  EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, st::kNotInitialized);
  EXPECT_EQ(c->Command(cmd::kInitUserPIN, Concat({Short("so-pin-1"), Short("12345678")})).status, st::kNotInitialized);
  EXPECT_EQ(c->Command(cmd::kInitSOPIN, Concat({Short("so-pin-1"), Short(Random(7)), Short("label")})).status,
            st::kBadLength) << "random field of the wrong length";
  // "short" is 5 bytes, below the SO PIN minimum of 6.
  EXPECT_EQ(c->Command(cmd::kInitSOPIN, Concat({Short("short"), Short(Random(8)), Short("label")})).status,
            st::kBadLength) << "SO PIN below 6 bytes";
  // Initialisation sets only TokenInitialized, pads the label with spaces to 32 bytes and ends the
  // open session.
  ASSERT_EQ(c->Command(cmd::kInitSOPIN, Concat({Short("so-pin-1"), Short(Random(8)), Short("New label")})).status, 0);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(flag::kTokenInitialized));
  Bytes label(32, ' ');
  std::string text = "New label";
  std::copy(text.begin(), text.end(), label.begin());
  EXPECT_EQ(c->GetAttr(attr::kLabel), label);
  EXPECT_EQ(c->Command(cmd::kGetSessionState, s).status, st::kInvalidSession) << "initialisation ends sessions";

  // The user PIN can be set only with the SO PIN given at initialisation.
  EXPECT_EQ(c->Command(cmd::kInitUserPIN, Concat({Short("so-pin-2"), Short("12345678")})).status, st::kInvalidPin);
  ASSERT_EQ(c->Command(cmd::kInitUserPIN, Concat({Short("so-pin-1"), Short("12345678")})).status, 0);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(kInitialised));
  s = c->OpenSession();
  EXPECT_EQ(c->Command(cmd::kLogin, Concat({s, Short("12345678")})).status, 0);
}

TEST_F(RigTest, ReinitialisationNeedsTheSoPinAndErasesTheToken) {
  StartRig({InitialisedToken()});
  auto c = Connect();
  Bytes s = c->OpenSession();
  ASSERT_EQ(c->Command(cmd::kCreateFile, Concat({s, {1}})).status, 0);
  // A wrong SO PIN refuses the re-initialisation; a new session is opened before each file check.
  EXPECT_EQ(c->Command(cmd::kInitSOPIN, Concat({Short("not-the-so"), Short(Random(32)), Short("x")})).status,
            st::kInvalidPin);
  s = c->OpenSession();
  EXPECT_EQ(c->Command(cmd::kGetFileSize, Concat({s, {1}})).status, 0) << "a refused re-initialisation keeps files";
  // The right SO PIN erases the files and drops the user PIN, leaving only TokenInitialized.
  ASSERT_EQ(c->Command(cmd::kInitSOPIN, Concat({Short("87654321"), Short(Random(32)), Short("x")})).status, 0);
  EXPECT_EQ(c->GetAttr(attr::kFlags), U32(flag::kTokenInitialized));
  s = c->OpenSession();
  EXPECT_EQ(c->Command(cmd::kGetFileSize, Concat({s, {1}})).status, st::kFileNotFound);
}

TEST_F(RigTest, ChangingPinsAndTheTryMaximum) {
  StartRig({InitialisedToken()});
  auto c = Connect();
  Bytes random = Random(32);
  // The fields are the old PIN, the new PIN and a random field; a wrong old PIN or a 3-byte new
  // PIN is refused.
  EXPECT_EQ(c->Command(cmd::kChangeUserPIN, Concat({Short("wrong-old"), Short("abcdefgh"), Short(random)})).status,
            st::kInvalidPin);
  EXPECT_EQ(c->Command(cmd::kChangeUserPIN, Concat({Short("12345678"), Short("abc"), Short(random)})).status,
            st::kBadLength);
  EXPECT_EQ(c->Command(cmd::kChangeUserPIN, Concat({Short("12345678"), Short("abcdefgh"), Short(random)})).status, 0);
  EXPECT_EQ(c->Command(cmd::kCheckUserPIN, Short("abcdefgh")).status, 0);

  EXPECT_EQ(c->Command(cmd::kChangeSOPIN, Concat({Short("87654321"), Short("new-so-pin")})).status, 0);
  EXPECT_EQ(c->Command(cmd::kCheckSOPIN, Short("new-so-pin")).status, 0);

  // SetMaxAuthCtr: fixed 39-byte data field, the SO PIN, the count, zero filler.
  auto maxAuth = [](const std::string& so, uint32_t count) {
    Bytes f = Concat({Short(so), U32(count)});
    // The SO PIN and count are padded with zeros to 37 bytes; the Lc byte at index 4 of the built
    // APDU reads 39, so BuildApdu adds two bytes of its own.
    f.resize(37, 0);
    return f;
  };
  EXPECT_EQ(BuildApdu(cmd::kSetMaxAuthCtr, maxAuth("new-so-pin", 4))[4], 39);
  EXPECT_EQ(c->Command(cmd::kSetMaxAuthCtr, maxAuth("new-so-pin", 4)).status, 0);
  EXPECT_EQ(c->GetAttr(attr::kMaxPinTries), U32(4));
  // A count of 0 is refused as an invalid argument, and so is a wrong SO PIN; one byte fewer than
  // the fixed length is refused as a bad length.
  EXPECT_EQ(c->Command(cmd::kSetMaxAuthCtr, maxAuth("new-so-pin", 0)).status, st::kInvalidArgument);
  EXPECT_EQ(c->Command(cmd::kSetMaxAuthCtr, maxAuth("wrong-so-pin", 5)).status, st::kInvalidPin);
  Bytes shortField = maxAuth("new-so-pin", 5);
  shortField.pop_back();
  EXPECT_EQ(c->Command(cmd::kSetMaxAuthCtr, shortField).status, st::kBadLength);
}

}  // namespace
}  // namespace tokensim::test
