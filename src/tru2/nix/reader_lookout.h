// Looks at one reader through a PC/SC client of the reader's own. pcsc-lite 1.9.9 sleeps 0.4 s in
// every look at a reader whose card is present without an ATR (a mute card: in the wrong way, dirty
// contacts, a chip that hangs), and fills one reader-state array per client instance: through a
// copy of the client for each reader, that sleep holds up the looks at that reader only, and looks
// at two readers share no state. A mute reader is looked at no more often than the service polls it.
#ifndef TRU2_NIX_READER_LOOKOUT_H
#define TRU2_NIX_READER_LOOKOUT_H

#include <PCSC/winscard.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "tru2/nix/pcsc_client.h"

namespace nix {

class ReaderLookout {
public:
    // How often the service polls a reader: a mute reader's answer stands for this long.
    static constexpr std::chrono::milliseconds kMutePoll{400};

    struct Answer {
        LONG rc = SCARD_E_NO_SERVICE;
        DWORD state = SCARD_STATE_UNAWARE;  // the reader's event state, without SCARD_STATE_CHANGED
        unsigned era = 0;                   // the service era the answer, or the failure, belongs to
        bool mute = false;                  // a card present without an ATR
        unsigned long look = 0;             // the number of the look that gave the answer
    };

    // The reader's lookout in this process (a forked child makes its own).
    static std::shared_ptr<ReaderLookout> Of(const std::string& reader);
    // Gives every lookout's context back (the library's last C_Finalize); looks make them again.
    static void ReleaseAll();

    explicit ReaderLookout(std::string reader);
    ~ReaderLookout();  // the context goes with the process
    ReaderLookout(const ReaderLookout&) = delete;
    ReaderLookout& operator=(const ReaderLookout&) = delete;

    // One look, or, for a mute card looked at less than kMutePoll ago in this service's era, that
    // look's answer. One look at a time: a caller that finds one under way takes the last answer
    // when it was mute (the look under way sleeps in the client), else waits for it.
    Answer Look();
    // Whether a connection attempt may be made to the mute card a look answered of: once for each
    // look, whichever caller of the process makes it (the service powers a card up only when it is
    // connected to).
    bool OfferMuteCard(unsigned long look);

private:
    PcscClient& Client();
    // Whether the last answer was a mute card's of this era (and, withinPoll, looked at less than
    // kMutePoll ago); answer is then that answer.
    bool MuteAnswerStands(bool withinPoll, Answer& answer);

    std::mutex mutex_;  // the looks and the context; nothing but the two below is taken under it
    std::mutex answerMutex_;  // last_, lookedAt_ and offeredAt_; nothing is taken under it
    const std::string reader_;
    std::unique_ptr<PcscClient> own_;
    bool loadTried_ = false;
    KeptContext context_;
    Answer last_;
    unsigned long offeredAt_ = 0;  // the look a mute card was last offered at
    std::chrono::steady_clock::time_point lookedAt_;
};

}  // namespace nix

#endif
