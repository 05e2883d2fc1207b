#include "tru2/nix/reader_looks.h"

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/per_process.h"

namespace nix {

namespace {

using Clock = std::chrono::steady_clock;

struct MuteReader {
    ReaderLooks::Answer found;  // the look that found the card mute
    bool tried = false;         // a connection attempt was made since
    Clock::time_point triedAt;
};

struct Looks {
    std::mutex looking;  // one look at the service at a time; taken before the asking context's mutex
    std::mutex mutex;    // mute; nothing is taken under it
    std::map<std::string, MuteReader> mute;
};

PerProcess<Looks> gLooks;

// Under looks.mutex: the reader's entry when it was found mute in the era of now.
MuteReader* FoundMute(Looks& looks, const std::string& reader)
{
    const auto found = looks.mute.find(reader);
    if (found == looks.mute.end()) {
        return nullptr;
    }
    if (found->second.found.era != AskingContext::OfProcess().LastEra()) {
        looks.mute.erase(found);
        return nullptr;
    }
    return &found->second;
}

bool KnownMute(Looks& looks, const std::string& reader, ReaderLooks::Answer& answer)
{
    std::lock_guard<std::mutex> lock(looks.mutex);
    const MuteReader* mute = FoundMute(looks, reader);
    if (mute == nullptr) {
        return false;
    }
    answer = mute->found;
    return true;
}

}  // namespace

ReaderLooks::Answer ReaderLooks::Look(const std::string& reader)
{
    Looks& looks = gLooks.Get();
    Answer answer;
    if (KnownMute(looks, reader, answer)) {
        return answer;
    }
    std::lock_guard<std::mutex> looking(looks.looking);
    // The look this one waited for may have found the card mute.
    if (KnownMute(looks, reader, answer)) {
        return answer;
    }
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    answer.rc = AskingContext::OfProcess().Look(state, answer.era);
    if (answer.rc == SCARD_S_SUCCESS) {
        answer.state = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        answer.mute = (answer.state & SCARD_STATE_PRESENT) != 0 && state.cbAtr == 0;
    }
    if (answer.mute) {
        std::lock_guard<std::mutex> lock(looks.mutex);
        looks.mute[reader] = MuteReader{answer, false, Clock::time_point()};
    }
    return answer;
}

bool ReaderLooks::MayConnect(const std::string& reader)
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    MuteReader* mute = FoundMute(looks, reader);
    if (mute == nullptr) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    if (mute->tried && now - mute->triedAt < kMutePoll) {
        return false;
    }
    mute->tried = true;
    mute->triedAt = now;
    return true;
}

void ReaderLooks::ConnectionAnswered(const std::string& reader, LONG rc)
{
    if (rc == SCARD_W_UNPOWERED_CARD || rc == SCARD_W_UNRESPONSIVE_CARD) {
        return;
    }
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.mute.erase(reader);
}

void ReaderLooks::Listed(const std::vector<std::string>& readers)
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    for (auto entry = looks.mute.begin(); entry != looks.mute.end();) {
        if (std::find(readers.begin(), readers.end(), entry->first) == readers.end()) {
            entry = looks.mute.erase(entry);
        } else {
            ++entry;
        }
    }
}

void ReaderLooks::Forget()
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.mute.clear();
}

}  // namespace nix
