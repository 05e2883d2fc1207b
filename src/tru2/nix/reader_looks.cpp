#include "tru2/nix/reader_looks.h"

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/per_process.h"

namespace nix {

namespace {

using Clock = ReaderLooks::Clock;
using Answer = ReaderLooks::Answer;

std::atomic<long long> gPollMs{ReaderLooks::kPoll.count()};

std::chrono::milliseconds Poll() { return std::chrono::milliseconds(gPollMs.load()); }

// A reader whose card could not be used: found mute by a look, or refused, or not set up by a
// connection attempt. Connection attempts to it are made once a poll; a look showing another card
// state ends the wait.
struct UnusableReader {
    Answer found;        // the look that found the card so (mute: every look is answered with it)
    bool tried = false;  // a connection attempt was made since
    Clock::time_point triedAt;
    unsigned refusals = 0;  // attempts in a row refused both protocols while the card showed an ATR
};

// pcscd powers a card down only when no connection is tried in the poll or two after the last one
// to it ended, and a card another application left in the raw protocol refuses both protocols until
// then: the wait after each such refusal doubles, up to this many polls.
constexpr unsigned kMostPollsAfterRefusals = 8;

std::chrono::milliseconds Wait(const UnusableReader& entry)
{
    unsigned polls = 1;
    for (unsigned i = 1; i < entry.refusals && polls < kMostPollsAfterRefusals; ++i) {
        polls *= 2;
    }
    return Poll() * polls;
}

// The bits of a reader's state that say which card is there and how: its card events, present,
// empty, mute, gone. Not INUSE, EXCLUSIVE (other applications' connections flip them), nor
// UNPOWERED (the service powers an unused card down).
constexpr DWORD kCardBits = 0xFFFF0000u | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY |
                            SCARD_STATE_PRESENT | SCARD_STATE_MUTE;

bool SameCard(const Answer& a, const Answer& b)
{
    return a.rc == b.rc && a.mute == b.mute && (a.state & kCardBits) == (b.state & kCardBits);
}

// The readers asked for by callers that came while a look was under way, looked at together once it
// ends: one question to the service answers them all, and none of them takes an answer older than
// its question.
struct Batch {
    std::vector<std::string> readers;
    std::vector<Clock::time_point> bounds;  // each reader's latest bound of its callers
    std::vector<Answer> answers;            // readers' answers, in their order, once done
    Answer failed;                          // every reader's, where answers stayed empty
    unsigned long number = 0;               // given as it begins: a later batch began after it ended
    bool done = false;
};

struct Latest {
    unsigned long batch;
    Answer answer;
};

struct Looks {
    std::mutex mutex;  // everything below; taken before the asking context's mutex only
    std::condition_variable looked;
    std::map<std::string, UnusableReader> unusable;
    std::shared_ptr<Batch> next;  // the batch callers join now
    bool looking = false;         // a batch is being looked at
    unsigned long begun = 0;      // batches begun
    std::map<std::string, Latest> latest;  // each listed reader's latest answer
};

PerProcess<Looks> gLooks;

// What this thread's call under way has seen. An answer of a look begun after the call began, and
// after the call's last own look ended, is as fresh as one more look of its own would be (the
// reader's state at a moment of the call, later than what it saw before), so a call takes another
// thread's newer answer instead of looking again. A call asks about its reader again and
// again in one go (its slot's set-up, its token's presence, the list of slots with a token): an
// answer it had from a look begun less than kStillFresh ago stands for those; a card put in, or
// pulled, while the call was held up for longer is seen by its next look.
constexpr std::chrono::milliseconds kStillFresh{5};

struct SeenInCall {
    static constexpr unsigned kKept = 8;
    struct Had {
        uint64_t reader;  // the name's hash
        Answer answer;
    };
    unsigned long long call = 0;
    unsigned long mark = 0;  // answers of batches numbered above it are newer than its own
    unsigned count = 0;
    Had had[kKept];
};
thread_local SeenInCall tSeen;

uint64_t NameHash(const std::string& name)
{
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : name) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

bool HadFreshInCall(uint64_t reader, Clock::time_point notBefore, Answer& answer)
{
    const Clock::time_point now = Clock::now();
    for (unsigned i = 0; i < tSeen.count; ++i) {
        const Answer& had = tSeen.had[i].answer;
        if (tSeen.had[i].reader == reader && now - had.begun < kStillFresh && had.begun >= notBefore) {
            answer = had;
            return true;
        }
    }
    return false;
}

void KeepInCall(uint64_t reader, const Answer& answer)
{
    unsigned at = 0;
    while (at < tSeen.count && tSeen.had[at].reader != reader) {
        ++at;
    }
    if (at == SeenInCall::kKept) {
        at = 0;  // the oldest kept first
        for (unsigned i = 1; i < SeenInCall::kKept; ++i) {
            if (tSeen.had[i].answer.begun < tSeen.had[at].answer.begun) at = i;
        }
    } else if (at == tSeen.count) {
        ++tSeen.count;
    }
    tSeen.had[at] = SeenInCall::Had{reader, answer};
}

// Under looks.mutex: the reader's entry when its card was found unusable in the era of now.
UnusableReader* FoundUnusable(Looks& looks, const std::string& reader)
{
    const auto found = looks.unusable.find(reader);
    if (found == looks.unusable.end()) {
        return nullptr;
    }
    if (found->second.found.era != AskingContext::OfProcess().LastEra()) {
        looks.unusable.erase(found);
        return nullptr;
    }
    return &found->second;
}

// Under looks.mutex: the reader's entry when its card was found mute (looks are answered with it).
const UnusableReader* FoundMute(Looks& looks, const std::string& reader)
{
    const UnusableReader* entry = FoundUnusable(looks, reader);
    return entry != nullptr && entry->found.mute ? entry : nullptr;
}

// Under looks.mutex: what a look at the reader answered. A card found mute is kept so; another card
// state than the one an entry was made with ends the wait for the next attempt.
void Looked(Looks& looks, const std::string& reader, const Answer& answer)
{
    if (answer.rc != SCARD_S_SUCCESS) {
        return;
    }
    UnusableReader* entry = FoundUnusable(looks, reader);
    if (entry == nullptr) {
        if (answer.mute) {
            looks.unusable[reader] = UnusableReader{answer, false, Clock::time_point()};
        }
        return;
    }
    if (!SameCard(entry->found, answer)) {
        *entry = UnusableReader{answer, false, Clock::time_point()};
    } else if (entry->found.mute) {
        entry->found = answer;
    }
}

Answer AnswerOf(LONG rc, const SCARD_READERSTATE& state, unsigned era, Clock::time_point begun)
{
    Answer answer;
    answer.rc = rc;
    answer.era = era;
    answer.begun = begun;
    if (rc == SCARD_S_SUCCESS) {
        answer.state = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        answer.mute = (answer.state & SCARD_STATE_PRESENT) != 0 && state.cbAtr == 0;
    }
    return answer;
}

// One question to the service for the readers (as many as it takes in one); where one of them is
// unknown to it (the whole question then fails), one for each.
void LookAt(SCARD_READERSTATE* states, size_t count, Clock::time_point begun, Answer* answers)
{
    unsigned era = 0;
    const LONG rc = AskingContext::OfProcess().Look(states, static_cast<DWORD>(count), era);
    if (rc == SCARD_E_UNKNOWN_READER && count > 1) {
        for (size_t i = 0; i < count; ++i) {
            const LONG each = AskingContext::OfProcess().Look(&states[i], 1, era);
            answers[i] = AnswerOf(each, states[i], era, begun);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        answers[i] = AnswerOf(rc, states[i], era, begun);
    }
}

void LookAt(Batch& batch, Clock::time_point begun)
{
    std::vector<SCARD_READERSTATE> states(batch.readers.size());
    for (size_t i = 0; i < states.size(); ++i) {
        states[i].szReader = batch.readers[i].c_str();
    }
    batch.answers.resize(states.size());
    for (size_t first = 0; first < states.size(); first += PCSCLITE_MAX_READERS_CONTEXTS) {
        const size_t count = std::min<size_t>(PCSCLITE_MAX_READERS_CONTEXTS, states.size() - first);
        LookAt(&states[first], count, begun, &batch.answers[first]);
    }
}

}  // namespace

ReaderLooks::Answer ReaderLooks::Look(const std::string& reader, Clock::time_point notBefore)
{
    Looks& looks = gLooks.Get();
    std::unique_lock<std::mutex> lock(looks.mutex);
    if (const UnusableReader* mute = FoundMute(looks, reader)) {
        if (mute->found.begun >= notBefore) {
            return mute->found;
        }
    }
    const unsigned long long call = ProcessCalls::ThisCall();
    const uint64_t name = call != 0 ? NameHash(reader) : 0;
    if (call != 0) {
        if (tSeen.call != call) {
            tSeen.call = call;
            tSeen.mark = 0;
            tSeen.count = 0;
        }
        Answer had;
        if (HadFreshInCall(name, notBefore, had)) {
            return had;
        }
        const auto latest = looks.latest.find(reader);
        if (latest != looks.latest.end() && latest->second.batch > tSeen.mark &&
            latest->second.answer.begun >= std::max(notBefore, ProcessCalls::ThisCallBegun())) {
            tSeen.mark = latest->second.batch;
            KeepInCall(name, latest->second.answer);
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
        try {
            mine->bounds.push_back(notBefore);
        } catch (...) {
            mine->readers.pop_back();  // the two stay in step
            throw;
        }
    } else {
        mine->bounds[index] = std::max(mine->bounds[index], notBefore);
    }
    while (!mine->done) {
        if (looks.looking) {
            looks.looked.wait(lock);
            continue;
        }
        // No look under way: the batch this caller joined is the next one, and it looks. A reader
        // found mute is answered as found, not looked at again, unless one of its own callers
        // needs a look begun later than the one that found it.
        looks.looking = true;
        looks.next.reset();
        mine->number = ++looks.begun;
        const Clock::time_point begun = Clock::now();
        // Ends the batch with a failure's answer for each of its readers, where the look ended in
        // an exception (allocating nothing).
        const auto endFailed = [&](LONG rc) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            mine->failed.rc = rc;
            mine->failed.era = AskingContext::OfProcess().LastEra();
            mine->failed.begun = begun;
            mine->answers.clear();
            mine->done = true;
            looks.looking = false;
            looks.looked.notify_all();
        };
        Batch question;
        std::vector<size_t> asked;
        try {
            mine->answers.resize(mine->readers.size());
            for (size_t i = 0; i < mine->readers.size(); ++i) {
                const UnusableReader* mute = FoundMute(looks, mine->readers[i]);
                if (mute != nullptr && mute->found.begun >= mine->bounds[i]) {
                    mine->answers[i] = mute->found;
                } else {
                    question.readers.push_back(mine->readers[i]);
                    asked.push_back(i);
                }
            }
            lock.unlock();
            if (!question.readers.empty()) {
                LookAt(question, begun);
            }
            lock.lock();
            for (size_t k = 0; k < asked.size(); ++k) {
                const Answer& found = question.answers[k];
                mine->answers[asked[k]] = found;
                Looked(looks, question.readers[k], found);
                looks.latest[question.readers[k]] = Latest{mine->number, found};
            }
        } catch (const std::bad_alloc&) {
            endFailed(SCARD_E_NO_MEMORY);
            continue;
        } catch (...) {
            // Callers waiting for the batch get an answer; the next batch may begin.
            endFailed(SCARD_F_UNKNOWN_ERROR);
            throw;
        }
        mine->done = true;
        looks.looking = false;
        looks.looked.notify_all();
    }
    const Answer& answer = index < mine->answers.size() ? mine->answers[index] : mine->failed;
    if (call != 0 && tSeen.call == call) {
        tSeen.mark = std::max(tSeen.mark, mine->number);
        KeepInCall(name, answer);
    }
    return answer;
}

bool ReaderLooks::MayConnect(const std::string& reader)
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    UnusableReader* entry = FoundUnusable(looks, reader);
    if (entry == nullptr) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    if (entry->tried && now - entry->triedAt < Wait(*entry)) {
        return false;
    }
    entry->tried = true;
    entry->triedAt = now;
    return true;
}

void ReaderLooks::CouldNotUse(const std::string& reader, const Answer& seen, bool refused)
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    if (seen.era != AskingContext::OfProcess().LastEra()) {
        return;  // the service restarted since: its card is another matter
    }
    // The wait runs from the end of the attempt: a set-up that took a poll or longer (a silent card's
    // unanswered commands) does not let the next caller in at once.
    UnusableReader* entry = FoundUnusable(looks, reader);
    if (entry == nullptr) {
        entry = &looks.unusable[reader];
        *entry = UnusableReader{seen, true, Clock::now(), 0};
    } else {
        entry->tried = true;
        entry->triedAt = Clock::now();
    }
    entry->refusals = refused && !entry->found.mute ? entry->refusals + 1 : 0;
}

void ReaderLooks::Used(const std::string& reader)
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.unusable.erase(reader);
}

bool ReaderLooks::CardLeft(LONG rc)
{
    switch (rc) {
    case SCARD_E_NO_SMARTCARD:
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
        return true;
    default:
        return false;
    }
}

void ReaderLooks::ConnectionAnswered(const std::string& reader, LONG rc)
{
    // Only answers that say the card changed end what was known of it: gone, or its reader gone.
    // A connection made is told by the look made just after it (a card that answered a power-up
    // shows its ATR). Anything else (a card still without an ATR, another application holding the
    // reader, a failure of this process) says nothing of it.
    if (!CardLeft(rc)) {
        return;
    }
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.unusable.erase(reader);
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
    KeepListed(looks.unusable, readers);
    KeepListed(looks.latest, readers);
}

void ReaderLooks::Forget()
{
    Looks& looks = gLooks.Get();
    std::lock_guard<std::mutex> lock(looks.mutex);
    looks.unusable.clear();
    looks.latest.clear();
}

void ReaderLooks::SetPollForTests(std::chrono::milliseconds poll) { gPollMs = poll.count(); }

}  // namespace nix
