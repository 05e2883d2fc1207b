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
// One rule holds for every reader whose card could not be used: found mute by a look, or shown with
// an ATR and refused by the service or not set up by a connection attempt (a card offering neither
// T=0 nor T=1, a silent card). Connection attempts to it are made at most once a poll, by one caller
// (the others are told there is no card), until a look shows another card state: a card event, the
// card present, gone or mute, an ATR shown or not. A set-up, the reader leaving the list, a new
// service era and Forget end it too. A card found with an ATR and refused both protocols again and
// again is tried less and less often (the wait doubles, up to 8 polls): pcsc-lite 1.9.9 counts a
// refused connection as a use, and powers a card another application left in the raw protocol
// down (which gives it back) only when no connection is tried in the poll or two after the last
// one to it ended.
//
// What is kept is those readers, in the service's era their card was found in, and only while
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
    // Whether a connection attempt to the reader may be made now: to a card that could not be used
    // once a poll, by the first caller.
    static bool MayConnect(const std::string& reader);
    // What a connection attempt to the reader answered: the card or reader gone ends what was known
    // of it, and the next look asks the service again.
    static void ConnectionAnswered(const std::string& reader, LONG rc);
    // The card in the reader could not be used (refused, or not set up), the reader showing it as
    // seen: the next attempt waits for the next poll, or for another card state. refused: the
    // service refused both protocols (a card shown with an ATR then waits longer after each).
    static void CouldNotUse(const std::string& reader, const Answer& seen, bool refused);
    // The card in the reader was set up: nothing is held against it.
    static void Used(const std::string& reader);
    // Whether a connection attempt's answer says the card or its reader is gone.
    static bool CardLeft(LONG rc);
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
