/*
 * Keeps the run's one Cryptoki session and user login in LibFinalizer, and reads PINs and Y/N
 * answers from standard input. OpenSessionAndLoginInt resolves the slot and opens the session. It
 * then tries a PIN accepted earlier in the run, the given PIN, then typed PINs, each through
 * LoginOnce, which remembers an accepted PIN and the last refusal. GiveUp throws once every source
 * is spent. CloseSession keeps the accepted PIN, so a later login reuses it without asking, and
 * the destructor wipes it.
 */
#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "pin_terminal.h"
#include "support/vdk_exception.h"

namespace zrsvc {

LibFinalizer::~LibFinalizer() {
    pin_.Clear();
    // Logout is sent only while logged in. Failures are printed, not thrown, so destruction goes
    // on to C_Finalize, which runs even with no session.
    if (session_ != 0) {
        CK_RV rv;
        if (loggedIn_ && (rv = functions_->C_Logout(session_)) != CKR_OK)
            std::printf("***C_Logout Error 0x%lx\n", rv);
        if ((rv = functions_->C_CloseSession(session_)) != CKR_OK)
            std::printf("***C_CloseSession Error 0x%lx\n", rv);
    }
    const CK_RV rv = functions_->C_Finalize(nullptr);
    if (rv != CKR_OK)
        std::printf("***C_Finalize Error 0x%lx\n", rv);
}

int ResolveFirstSlot(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID& slot) {
    if (slot != kSlotUnset)
        return ST_OK;
    CK_ULONG count = 0;
    // The first call only counts the slots. The second call gets ten more entries than counted, in
    // case slots appear between the calls. With no slot at all, list[0] keeps its zero fill, so
    // slot 0 is chosen.
    CK_RV rv = functions->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK)
        return ReportCk("C_GetSlotList(0)", rv);
    std::vector<CK_SLOT_ID> list(count + 10, 0);
    CK_ULONG room = list.size();
    rv = functions->C_GetSlotList(CK_FALSE, list.data(), &room);
    if (rv != CKR_OK)
        return ReportCk("C_GetSlotList", rv);
    slot = list[0];
    return ST_OK;
}

int LibFinalizer::ResolveSlot(CK_SLOT_ID& slot) { return ResolveFirstSlot(functions_, slot); }

int LibFinalizer::OpenIfNeeded(CK_SLOT_ID& slot) {
    if (session_ != 0)
        return ST_OK;
    const CK_RV rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
    if (rv == CKR_OK) {
        slot_ = slot;
        return ST_OK;
    }
    // The handle is reset after a failure so that the next call opens again. An absent or removed
    // token gives ST_NO_TOKEN, and any other failure is thrown.
    session_ = 0;
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) {
        ReportCk("C_OpenSession", rv);
        return ST_NO_TOKEN;
    }
    ThrowCk("C_OpenSession", rv);
}

int LibFinalizer::OpenSessionInt(CK_SLOT_ID& slot) {
    if (session_ != 0)
        return ST_OK;
    const int status = ResolveSlot(slot);
    return status != ST_OK ? status : OpenIfNeeded(slot);
}

CK_RV LibFinalizer::Login(const SecretText& pin) {
    return functions_->C_Login(session_, CKU_USER, pin.ck(), pin.size());
}

namespace {

// Typed PINs one run may send at most.
constexpr int kTypedTries = 3;

}  // namespace

bool IsPinRefusal(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_EXPIRED ||
           rv == CKR_PIN_LOCKED;
}

bool LibFinalizer::LoginOnce(const SecretText& pin) {
    const CK_RV rv = Login(pin);
    if (rv == CKR_OK) {
        pin_ = pin;
        loggedIn_ = true;
        return true;
    }
    // Only the refusal codes of IsPinRefusal are kept in refusal_ for GiveUp. Any other failure is
    // thrown at once.
    if (!IsPinRefusal(rv))
        ThrowCk("C_Login", rv);
    ReportCk("C_Login", rv);
    refusal_ = rv;
    return false;
}

SecretText LibFinalizer::AskForPin(bool interactive, bool afterRefusal) {
    if (askingEnded_ || typed_ >= kTypedTries)
        return SecretText();
    EndOnBreak();
    // After a refusal only a terminal is asked again; a missing PIN is read once from a pipe.
    const bool terminal = isatty(STDIN_FILENO) == 1;
    // For example, after a refused -pin on a terminal a prompt follows, while from a pipe it does
    // not. A missing PIN from a pipe is read once.
    if (afterRefusal ? !terminal : !interactive || (!terminal && typed_ > 0))
        return SecretText();
    if (afterRefusal && typed_ == 0 && givenRefused_)
        std::printf("Cannot login with default password.\n");
    SecretText typed = PromptPassword("Enter %s password:", "user");
    // An empty answer also counts toward the three tries and ends all asking in this run.
    ++typed_;
    if (typed.empty())
        askingEnded_ = true;
    return typed;
}

void LibFinalizer::GiveUp() {
    // The last refusal is thrown as the token gave it. Only when nothing was ever refused is this
    // a missing PIN.
    if (refusal_ != CKR_OK)
        throw CkError{refusal_};
    if (!missingReported_) {
        std::fflush(stdout);
        std::fprintf(stderr, "Cannot log in - no password specified\n");
        missingReported_ = true;
    }
    throw IntError{static_cast<int>(CKR_PIN_INCORRECT)};
}

int LibFinalizer::OpenSessionAndLoginInt(CK_SLOT_ID& slot, const SecretText& pin, bool interactive) {
    if (loggedIn_)
        return ST_OK;
    int status = ResolveSlot(slot);
    if (status == ST_OK)
        status = OpenIfNeeded(slot);
    if (status != ST_OK)
        return status;
    if (!pin_.empty()) {
        // Accepted earlier in this run, by a session since closed.
        const SecretText accepted = pin_;
        // pin_ is cleared before the resend, so a refusal leaves nothing to send again. That
        // refusal also sets givenRefused_, which keeps the given PIN from being sent after it.
        pin_.Clear();
        if (LoginOnce(accepted))
            return ST_OK;
        givenRefused_ = true;
    }
    if (!pin.empty() && !givenRefused_) {
        if (LoginOnce(pin))
            return ST_OK;
        givenRefused_ = true;
    }
    // The loop ends when AskForPin gives nothing: three PINs typed, an empty answer, no terminal
    // after a refusal, or not interactive.
    for (;;) {
        const SecretText typed = AskForPin(interactive, refusal_ != CKR_OK);
        if (typed.empty())
            break;
        if (LoginOnce(typed))
            return ST_OK;
    }
    GiveUp();
}

bool LibFinalizer::OpenSessionAndTryToLogin(CK_SLOT_ID& slot, const SecretText& pin, bool interactive) {
    try {
        // The status is not looked at. Only a missing or refused PIN becomes false; other errors
        // still propagate.
        OpenSessionAndLoginInt(slot, pin, interactive);
    } catch (const IntError& e) {
        if (e.value != static_cast<int>(CKR_PIN_INCORRECT))
            throw;
        return false;
    } catch (const CkError& e) {
        if (!IsPinRefusal(e.rv))
            throw;
        return false;
    }
    return true;
}

bool LibFinalizer::TryToLogin(const SecretText& pin) {
    // TryToLogin never opens a session and never prompts: it sends only the given PIN, and only
    // until that PIN is refused once.
    if (session_ == 0)
        return false;
    if (loggedIn_)
        return true;
    if (pin.empty() || givenRefused_)
        return false;
    if (LoginOnce(pin))
        return true;
    givenRefused_ = true;
    return false;
}

int LibFinalizer::SeedRandom(const tru::Buffer& seed) {
    if (seed.Empty())
        return 0;
    // The cast only suits C_SeedRandom's non-const parameter. The result is 0 without a seed and 1
    // once one was sent, even if the token's failure was only reported.
    const CK_RV rv = functions_->C_SeedRandom(session_, const_cast<uint8_t*>(seed.Data()), seed.Size());
    if (rv != CKR_OK)
        ReportCk("C_SeedRandom", rv);
    return 1;
}

void LibFinalizer::CloseSession() {
    if (session_ == 0)
        return;
    const CK_RV rv = functions_->C_CloseSession(session_);
    // The handle is dropped before the result is checked. The listed codes mean the session is
    // gone anyway, so the login is treated as over. The accepted PIN is kept for a later login.
    session_ = 0;
    if (rv == CKR_OK || rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID ||
        rv == CKR_TOKEN_NOT_PRESENT) {
        loggedIn_ = false;
        return;
    }
    ThrowCk("C_CloseSession", rv);
}

namespace {

// The next byte of standard input; EOF at its end, on a failure, or once Ctrl-C has been pressed
// (before the wait or during it). A read interrupted by another signal (Ctrl-Z, then continued)
// is tried again.
int ReadKey() {
    for (;;) {
        if (!WaitForStdin())
            return EOF;
        const int c = std::getchar();
        // errno is saved right after getchar, before ferror can change it. Only a read interrupted
        // by a signal is retried, and clearerr stops the stale error from ending the next read.
        const int error = errno;
        if (c != EOF || !std::ferror(stdin) || error != EINTR)
            return c;
        std::clearerr(stdin);
    }
}

}  // namespace

SecretText GetPassword() {
    constexpr size_t kMaxPin = 1024;
    vdk::SafeBuffer typed(kMaxPin);
    size_t length = 0;
    PinTerminal::Hold();
    // The loop stops at 1024 bytes even without an end of line. Whatever follows is left unread.
    while (length < kMaxPin) {
        const int c = ReadKey();
        // Ctrl-C ends the entry, pressed during the wait or before it (while the token was busy);
        // it reaches us as SIGINT while the terminal generates signals.
        if (c == 3 || c == 26 || IsCtrlBreakDetected())
            throw IntError{1};
        // EOF, CR and LF each end the entry. An empty result is what callers take as no answer.
        if (c < 0 || c == 13 || c == 10)
            break;
        if (PinTerminal::IsErase(c)) {
            length = PinTerminal::EraseLast(typed.Data(), length);
            continue;
        }
        typed.Data()[length++] = static_cast<uint8_t>(c);
    }
    std::printf("\n");
    std::fflush(stdout);
    SecretText pin;
    pin.Assign(typed.Data(), length);  // size() ends at the first zero character
    return pin;
}

void EndOnBreak() {
    if (IsCtrlBreakDetected())
        throw ExitStatus{ST_BREAK};
}

SecretText PromptPassword(const char* format, const char* kind) {
    EndOnBreak();  // Ctrl-C while the token was busy: no prompt after it
    // Echo goes off before the prompt shows, so that nothing typed at once is echoed.
    PinTerminal::Hold();
    std::printf(format, kind);
    std::fflush(stdout);
    return GetPassword();
}

SecretText GetConfirmedPassword(const char* kind) {
    // On a mismatch both entries are dropped and the round starts over. The fifth mismatch throws.
    for (int round = 0; round < 5; ++round) {
        SecretText first = PromptPassword("Enter %s password:", kind);
        SecretText second = PromptPassword("Repeat %s password:", kind);
        if (first == second)
            return first;
        std::printf("%s password and confirmation differ!\n", kind);
    }
    throw vdk::Exception("No valid password entered");
}

bool AskYesNo() {
    int c;
    {
        const SingleKeyQuestion question;  // echo off before the question shows
        std::printf("Y/N ?");
        std::fflush(stdout);
        c = ReadKey();
        // Dropping happens inside the scope because DropTypedAhead does nothing once the terminal
        // is released.
        PinTerminal::DropTypedAhead();
    }
    // Ctrl-C during the wait makes ReadKey return EOF. EndOnBreak then ends the run instead of
    // taking that as No.
    EndOnBreak();
    std::printf("\n");
    return c == 'Y' || c == 'y';
}

void ReadTokenParams(SvcParams& params) {
    CK_SLOT_INFO slotInfo{};
    CK_RV rv = params.functions->C_GetSlotInfo(params.slot, &slotInfo);
    if (rv != CKR_OK)
        ThrowCk("C_GetSlotInfo", rv);
    // With no token in the slot, both flags keep the values they had.
    if ((slotInfo.flags & CKF_TOKEN_PRESENT) == 0)
        return;
    CK_TOKEN_INFO tokenInfo{};
    rv = params.functions->C_GetTokenInfo(params.slot, &tokenInfo);
    if (rv != CKR_OK)
        ThrowCk("C_GetTokenInfo", rv);
    params.tokenInitialized = (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0;
    params.loginRequired = (tokenInfo.flags & CKF_LOGIN_REQUIRED) != 0;
}

}  // namespace zrsvc
