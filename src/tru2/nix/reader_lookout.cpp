/*
 * Keeps one ReaderLookout per reader name in a per-process map and serves looks at that reader.
 * Look holds mutex_ for a whole look, asking the reader's state once through a client copy loaded
 * on first use (else the main client), then records the answer, numbered, under answerMutex_.
 * MuteAnswerStands and OfferMuteCard take answerMutex_ only, so they never wait for a look under
 * way.
 */
#include "tru2/nix/reader_lookout.h"

#include <PCSC/pcsclite.h>

#include <map>
#include <vector>

#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/per_process.h"

namespace nix {

namespace {

struct Lookouts {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ReaderLookout>> byReader;
};

PerProcess<Lookouts> gLookouts;

}  // namespace

std::shared_ptr<ReaderLookout> ReaderLookout::Of(const std::string& reader)
{
    Lookouts& lookouts = gLookouts.Get();
    std::lock_guard<std::mutex> lock(lookouts.mutex);
    // For a new name operator[] inserts an empty pointer, so the first caller makes the lookout
    // and later callers share it; entries are never erased here.
    std::shared_ptr<ReaderLookout>& lookout = lookouts.byReader[reader];
    if (!lookout) {
        lookout = std::make_shared<ReaderLookout>(reader);
    }
    return lookout;
}

void ReaderLookout::ReleaseAll()
{
    std::vector<std::shared_ptr<ReaderLookout>> all;
    {
        Lookouts& lookouts = gLookouts.Get();
        std::lock_guard<std::mutex> lock(lookouts.mutex);
        // Lookouts are copied out and released after the map lock is dropped, so it is never held
        // while a lookout's mutex_ is taken.
        for (const auto& entry : lookouts.byReader) all.push_back(entry.second);
    }
    for (const auto& lookout : all) {
        std::lock_guard<std::mutex> lock(lookout->mutex_);
        lookout->context_.Release();
    }
}

ReaderLookout::ReaderLookout(std::string reader) : reader_(std::move(reader)) {}

ReaderLookout::~ReaderLookout() = default;

PcscClient& ReaderLookout::Client()
{
    // Tried once per lookout even when loading fails; only reached from Look, under mutex_.
    if (!loadTried_) {
        loadTried_ = true;
        own_ = PcscClient::LoadPrivate();
    }
    // Without a copy of its own the reader is looked at through the main client, under its lock.
    return own_ ? *own_ : PcscClient::Main();
}

bool ReaderLookout::MuteAnswerStands(bool withinPoll, Answer& answer)
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    // An answer of a service that went is no answer of this one's.
    if (!last_.mute || last_.era != pcsc::Era() ||
        (withinPoll && std::chrono::steady_clock::now() - lookedAt_ >= kMutePoll)) {
        // Example: a mute answer 300 ms old stands within the poll; at 450 ms a fresh look is
        // made.
        return false;
    }
    answer = last_;
    return true;
}

bool ReaderLookout::OfferMuteCard(unsigned long look)
{
    std::lock_guard<std::mutex> lock(answerMutex_);
    // A look already offered answers false, so only its first caller tries the mute card.
    if (offeredAt_ == look) {
        return false;
    }
    offeredAt_ = look;
    return true;
}

ReaderLookout::Answer ReaderLookout::Look()
{
    Answer answer;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A look under way at a mute reader sleeps in the client: its last answer stands meanwhile.
        if (MuteAnswerStands(false, answer)) {
            return answer;
        }
        lock.lock();
    }
    // Checked again once the lock is held: the look just finished may have left a mute answer that
    // stands.
    if (MuteAnswerStands(true, answer)) {
        return answer;
    }
    PcscClient& client = Client();
    SCARD_READERSTATE reader{};
    reader.szReader = reader_.c_str();
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rc = context_.Ask(client, [&](SCARDCONTEXT context) { return client.Look(context, reader); });
    answer.rc = rc;
    answer.era = context_.Era();
    if (rc == SCARD_S_SUCCESS) {
        answer.state = reader.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        answer.mute = (answer.state & SCARD_STATE_PRESENT) != 0 && reader.cbAtr == 0;
    }
    std::lock_guard<std::mutex> answerLock(answerMutex_);
    // Numbered from last_ under answerMutex_: looks count 1, 2, 3 as they complete.
    answer.look = last_.look + 1;
    last_ = answer;
    lookedAt_ = std::chrono::steady_clock::now();
    return answer;
}

}  // namespace nix
