#include "tru2/nix/reader_looks.h"

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/per_process.h"

namespace nix {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = ReaderLooks::Answer;

struct MuteReader {
    Answer found;        // the look that found the card mute
    bool tried = false;  // a connection attempt was made since
    Clock::time_point triedAt;
};

// The readers asked for by callers that came while a look was under way, looked at together once it
// ends: one question to the service answers them all, and none of them takes an answer older than
// its question.
struct Batch {
    std::vector<std::string> readers;
    std::vector<Answer> answers;  // readers' answers, in their order, once done
    unsigned long number = 0;     // given as it begins: a later batch began after it ended
    bool done = false;
};

struct Latest {
    unsigned long batch;
    Answer answer;
};

struct Looks {
    std::mutex mutex;  // everything below; taken before the asking context's mutex only
    std::condition_variable looked;
    std::map<std::string, MuteReader> mute;
    std::shared_ptr<Batch> next;  // the batch callers join now
    bool looking = false;         // a batch is being looked at
    unsigned long begun = 0;      // batches begun
    std::map<std::string, Latest> latest;  // each listed reader's latest answer
};

PerProcess<Looks> gLooks;

// What this thread's call under way has seen: an answer of a look begun after the call's first
// look began, and after its last own look ended, is as fresh as one more look of its own would be
// (the reader's state at a moment of the call, later than what it saw before), so a call takes
// another thread's newer answer instead of looking again. A call never takes an answer it had
// already: a card put in, or pulled, while it was under way is seen by its next look.
struct SeenInCall {
    unsigned long long call = 0;
    unsigned long mark = 0;  // answers of batches numbered above it are newer
};
thread_local SeenInCall tSeen;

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

Answer AnswerOf(LONG rc, const SCARD_READERSTATE& state, unsigned era)
{
    Answer answer;
    answer.rc = rc;
    answer.era = era;
    if (rc == SCARD_S_SUCCESS) {
        answer.state = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        answer.mute = (answer.state & SCARD_STATE_PRESENT) != 0 && state.cbAtr == 0;
    }
    return answer;
}

// One question to the service for the readers (as many as it takes in one); where one of them is
// unknown to it (the whole question then fails), one for each.
void LookAt(SCARD_READERSTATE* states, size_t count, Answer* answers)
{
    unsigned era = 0;
    const LONG rc = AskingContext::OfProcess().Look(states, static_cast<DWORD>(count), era);
    if (rc == SCARD_E_UNKNOWN_READER && count > 1) {
        for (size_t i = 0; i < count; ++i) {
            const LONG each = AskingContext::OfProcess().Look(&states[i], 1, era);
            answers[i] = AnswerOf(each, states[i], era);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        answers[i] = AnswerOf(rc, states[i], era);
    }
}

void LookAt(Batch& batch)
{
    std::vector<SCARD_READERSTATE> states(batch.readers.size());
    for (size_t i = 0; i < states.size(); ++i) {
        states[i].szReader = batch.readers[i].c_str();
    }
    batch.answers.resize(states.size());
    for (size_t first = 0; first < states.size(); first += PCSCLITE_MAX_READERS_CONTEXTS) {
        const size_t count = std::min<size_t>(PCSCLITE_MAX_READERS_CONTEXTS, states.size() - first);
        LookAt(&states[first], count, &batch.answers[first]);
    }
}

}  // namespace

ReaderLooks::Answer ReaderLooks::Look(const std::string& reader)
{
    Looks& looks = gLooks.Get();
    std::unique_lock<std::mutex> lock(looks.mutex);
    if (const MuteReader* mute = FoundMute(looks, reader)) {
        return mute->found;
    }
    const unsigned long long call = ProcessCalls::ThisCall();
    if (call != 0) {
        if (tSeen.call != call) {
            tSeen.call = call;
            tSeen.mark = looks.begun;
        }
        const auto latest = looks.latest.find(reader);
        if (latest != looks.latest.end() && latest->second.batch > tSeen.mark) {
            tSeen.mark = latest->second.batch;
            return latest->second.answer;
        }
    }
    if (!looks.next) {
        looks.next = std::make_shared<Batch>();
    }
    const std::shared_ptr<Batch> mine = looks.next;
    const auto at = std::find(mine->readers.begin(), mine->readers.end(), reader);
    const size_t index = static_cast<size_t>(at - mine->readers.begin());
    if (at == mine->readers.end()) {
        mine->readers.push_back(reader);
    }
    while (!mine->done) {
        if (looks.looking) {
            looks.looked.wait(lock);
            continue;
        }
        // No look under way: the batch this caller joined is the next one, and it looks. Readers
        // found mute since they were asked for are answered as found, not looked at again.
        looks.looking = true;
        looks.next.reset();
        mine->number = ++looks.begun;
        Batch question;
        std::vector<size_t> asked;
        try {
            mine->answers.resize(mine->readers.size());
            for (size_t i = 0; i < mine->readers.size(); ++i) {
                if (const MuteReader* mute = FoundMute(looks, mine->readers[i])) {
                    mine->answers[i] = mute->found;
                } else {
                    question.readers.push_back(mine->readers[i]);
                    asked.push_back(i);
                }
            }
            lock.unlock();
            if (!question.readers.empty()) {
                LookAt(question);
            }
            lock.lock();
            for (size_t k = 0; k < asked.size(); ++k) {
                const Answer& found = question.answers[k];
                mine->answers[asked[k]] = found;
                if (found.mute) {
                    looks.mute[question.readers[k]] = MuteReader{found, false, Clock::time_point()};
                }
                looks.latest[question.readers[k]] = Latest{mine->number, found};
            }
        } catch (const std::bad_alloc&) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            mine->answers.assign(mine->readers.size(), Answer{SCARD_E_NO_MEMORY});
        }
        mine->done = true;
        looks.looking = false;
        looks.looked.notify_all();
    }
    if (call != 0 && tSeen.call == call) {
        tSeen.mark = std::max(tSeen.mark, mine->number);
    }
    return mine->answers[index];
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
    // A card still without an ATR: the service could not power it up, or (pcsc-lite 1.9.9, after a
    // failed power-up of a card it had powered down) refuses every protocol.
    if (rc == SCARD_W_UNPOWERED_CARD || rc == SCARD_W_UNRESPONSIVE_CARD || rc == SCARD_E_PROTO_MISMATCH) {
        return;
    }
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.mute.erase(reader);
}

namespace {

template <class Table>
void KeepListed(Table& table, const std::vector<std::string>& readers)
{
    for (auto entry = table.begin(); entry != table.end();) {
        if (std::find(readers.begin(), readers.end(), entry->first) == readers.end()) {
            entry = table.erase(entry);
        } else {
            ++entry;
        }
    }
}

}  // namespace

void ReaderLooks::Listed(const std::vector<std::string>& readers)
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    KeepListed(looks.mute, readers);
    KeepListed(looks.latest, readers);
}

void ReaderLooks::Forget()
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.mute.clear();
    looks.latest.clear();
}

}  // namespace nix
