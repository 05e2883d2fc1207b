#include "device/reader_watch.h"

#include <PCSC/pcsclite.h>

namespace {

// pcsc-lite reports the reader's card event count in the upper 16 bits of the event state.
DWORD EventCount(DWORD state) { return state >> 16; }

// Answers through a context the service no longer knows: it stopped or restarted since.
bool ContextLost(LONG rc)
{
    return rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED || rc == SCARD_E_INVALID_HANDLE;
}

}  // namespace

ReaderWatch::~ReaderWatch()
{
    if (context_ != 0) {
        SCardReleaseContext(context_);
    }
}

LONG ReaderWatch::LookOnce(DWORD& state)
{
    SCARD_READERSTATE look{};
    look.szReader = reader_.c_str();
    look.dwCurrentState = state;
    const LONG rc = SCardGetStatusChange(context_, 0, &look, 1);
    if (rc == SCARD_E_TIMEOUT) {
        return SCARD_S_SUCCESS;  // nothing changed: state stays
    }
    if (rc == SCARD_S_SUCCESS) {
        state = look.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    return rc;
}

bool ReaderWatch::Look(DWORD& state)
{
    if (reader_.empty() || !HaveContext()) {
        return false;
    }
    const DWORD asked = state;
    const LONG rc = LookOnce(state);
    if (!ContextLost(rc)) {
        return rc == SCARD_S_SUCCESS;
    }
    // The service restarted or stopped: a card connection made through the old one died with it,
    // and the look is made again through a context of the new one.
    SCardReleaseContext(context_);
    context_ = 0;
    if (armed_) {
        left_ = true;
    }
    state = asked;
    return HaveContext() && LookOnce(state) == SCARD_S_SUCCESS;
}

bool ReaderWatch::Left(DWORD state) const
{
    return (state & (SCARD_STATE_EMPTY | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0 ||
           (state & SCARD_STATE_PRESENT) == 0 || EventCount(state) != events_;
}

void ReaderWatch::Arm(const std::string& reader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    left_ = false;
    reader_ = reader;
    DWORD state = SCARD_STATE_UNAWARE;
    if (!Look(state) || (state & SCARD_STATE_PRESENT) == 0) {
        return;
    }
    events_ = EventCount(state);
    armed_ = true;
}

void ReaderWatch::Disarm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    left_ = false;
}

void ReaderWatch::MarkLeft()
{
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = true;
}

bool ReaderWatch::CardGone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_ || !armed_) {
        return left_;
    }
    DWORD state = SCARD_STATE_UNAWARE;
    const bool looked = Look(state);
    return left_ || (looked && Left(state));
}

bool ReaderWatch::CardStays()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_ || !armed_) {
        return false;
    }
    DWORD state = SCARD_STATE_UNAWARE;
    return Look(state) && !left_ && !Left(state);
}

bool ReaderWatch::ReaderHoldsCard(const std::string& reader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (reader != reader_) {
        reader_ = reader;
        armed_ = false;
        left_ = false;
    }
    return ShowsCard();
}

bool ReaderWatch::ReaderHoldsCard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ShowsCard();
}

bool ReaderWatch::HaveContext()
{
    if (context_ == 0 && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
        context_ = 0;
    }
    return context_ != 0;
}

bool ReaderWatch::ShowsCard()
{
    DWORD state = SCARD_STATE_UNAWARE;
    return Look(state) && (state & SCARD_STATE_PRESENT) != 0;
}
