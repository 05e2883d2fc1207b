// Looks at readers through the process's asking context.
//
// pcsc-lite 1.9.9's client sleeps 0.4 s in every look at a reader whose card is present without an
// ATR (a mute card: put in the wrong way, dirty contacts, a chip that hangs), under the client lock
// that every reader list and look of the process takes. A reader found mute is therefore not looked
// at again while its card stays so: what became of the card is told by connection attempts, which
// pcscd answers at once (SCARD_W_UNPOWERED_CARD while the card stays mute, SCARD_E_NO_SMARTCARD once
// it left, success once it answers a power-up), made at most once a poll of the service by whichever
// caller of the process comes first. Only the look that finds a card mute sleeps.
//
// What is kept is the readers found mute, in the service's era they were found in, and only while
// they are listed.
#ifndef TRU2_NIX_READER_LOOKS_H
#define TRU2_NIX_READER_LOOKS_H

#include <PCSC/winscard.h>

#include <chrono>
#include <string>
#include <vector>

namespace nix {

class ReaderLooks {
public:
    // How often the service polls a reader (and tries a power-up where it is connected to).
    static constexpr std::chrono::milliseconds kPoll{400};

    using Clock = std::chrono::steady_clock;

    struct Answer {
        LONG rc = SCARD_E_NO_SERVICE;
        DWORD state = SCARD_STATE_UNAWARE;  // the event state without SCARD_STATE_CHANGED, card events in the upper 16 bits
        unsigned era = 0;                   // the service era the answer, or the failure, belongs to
        bool mute = false;                  // a card present without an ATR
        Clock::time_point begun;            // when the look that gave it began
    };

    // The reader as the service shows it now, from a look begun no earlier than notBefore (a
    // watch compares only answers of looks begun after the one it was armed with); for a reader
    // found mute in this era and not found otherwise since, the answer of the look that found it.
    static Answer Look(const std::string& reader, Clock::time_point notBefore = Clock::time_point());
    // Whether a connection attempt to the reader may be made now: to a mute card once a poll.
    static bool MayConnect(const std::string& reader);
    // What a connection attempt to the reader answered: a connection made, or the card or reader
    // gone, ends what was known of it, and the next look asks the service again.
    static void ConnectionAnswered(const std::string& reader, LONG rc);
    // The reader list now: readers no longer listed are forgotten.
    static void Listed(const std::vector<std::string>& readers);
    // Forgets every reader (the library's last C_Finalize).
    static void Forget();

    // Tests only: the wait between two connection attempts to a reader whose card could not be used
    // (kPoll otherwise).
    static void SetPollForTests(std::chrono::milliseconds poll);
};

}  // namespace nix

#endif
