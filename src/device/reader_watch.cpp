#include "device/reader_watch.h"

#include <PCSC/pcsclite.h>

#include "tru2/nix/reader_looks.h"

namespace {

// pcsc-lite reports the reader's card event count in the upper 16 bits of the event state.
DWORD EventCount(DWORD state) { return state >> 16; }

}  // namespace

bool ReaderWatch::Look(DWORD& state, nix::ReaderLooks::Clock::time_point notBefore,
                       nix::ReaderLooks::Clock::time_point* begun)
{
    if (reader_.empty()) {
        return false;
    }
    const nix::ReaderLooks::Answer answer = nix::ReaderLooks::Look(reader_, notBefore);
    seen_ = answer;
    if (begun != nullptr) {
        *begun = answer.begun;
    }
    state = answer.state;
    if (armed_ && answer.era != era_) {
        // The service restarted since the connection was made: the connection died with it.
        left_ = true;
    }
    return answer.rc == SCARD_S_SUCCESS;
}

bool ReaderWatch::Left(DWORD state) const
{
    return (state & (SCARD_STATE_EMPTY | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0 ||
           (state & SCARD_STATE_PRESENT) == 0 || EventCount(state) != events_;
}

void ReaderWatch::Arm(const std::string& reader, unsigned era)
{
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = false;
    refused_ = false;
    reader_ = reader;
    era_ = era;
    // Armed before the look: a look in another era than the connection's marks the card gone. The
    // look begins after the connection was made, and later looks are compared with it only when
    // they began after it; it is also the one that tells the process's looks that a card found mute
    // answers now.
    armed_ = true;
    DWORD state = SCARD_STATE_UNAWARE;
    if (!Look(state, nix::ReaderLooks::Clock::now(), &armedLook_) || (state & SCARD_STATE_PRESENT) == 0) {
        armed_ = false;
        return;
    }
    events_ = EventCount(state);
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
    const bool looked = Look(state, armedLook_);
    return left_ || (looked && Left(state));
}

bool ReaderWatch::CardStays()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_ || !armed_) {
        return false;
    }
    DWORD state = SCARD_STATE_UNAWARE;
    return Look(state, armedLook_) && !left_ && !Left(state);
}

void ReaderWatch::TakeReader(const std::string& reader)
{
    if (reader != reader_) {
        reader_ = reader;
        armed_ = false;
        left_ = false;
    }
}

bool ReaderWatch::ReaderHoldsCard(const std::string& reader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    TakeReader(reader);
    return ShowsCard();
}

bool ReaderWatch::ReaderOffersCard(const std::string& reader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    TakeReader(reader);
    return ShowsCard() && nix::ReaderLooks::MayConnect(reader_);
}

void ReaderWatch::ConnectionFailed(long rc)
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    left_ = nix::ReaderLooks::CardLeft(static_cast<LONG>(rc));
    refused_ = rc == SCARD_E_PROTO_MISMATCH;
    nix::ReaderLooks::ConnectionAnswered(reader_, static_cast<LONG>(rc));
}

void ReaderWatch::SetUpEnded(bool setUp) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reader_.empty()) {
            return;
        }
        if (setUp) {
            nix::ReaderLooks::Used(reader_);
            return;
        }
        // A card that left is no card that could not be used: the reader shows the next one anew.
        // Connected to, the service's look tells (a command left unanswered, which marks the card
        // left, is what a silent card gives too); refused, the connection's answer told.
        DWORD state = SCARD_STATE_UNAWARE;
        if (armed_ ? Look(state, armedLook_) && Left(state) : left_) {
            return;
        }
        nix::ReaderLooks::CouldNotUse(reader_, seen_, refused_);
    } catch (...) {
        // Nothing recorded: the next call tries the card again.
    }
}

bool ReaderWatch::ReaderHoldsCard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ShowsCard();
}

bool ReaderWatch::ShowsCard()
{
    DWORD state = SCARD_STATE_UNAWARE;
    return Look(state, {}) && (state & SCARD_STATE_PRESENT) != 0;
}
