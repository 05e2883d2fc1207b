// Whether the card a connection was made to is still in its reader, asked of the PC/SC service
// without a card command: the reader's state and its count of card events.
#pragma once

#include <PCSC/winscard.h>

#include <mutex>
#include <string>

#include "tru2/nix/reader_looks.h"

class ReaderWatch {
public:
    ReaderWatch() = default;
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Remembers the reader and its card events as they are now, just after a connection to its
    // card was made; era: the service era taken before the connection was made (a
    // service restarted in between made the connection through the one that went, and its card
    // counts as gone). Without a reader name (or when the service cannot say) nothing is watched.
    void Arm(const std::string& reader, unsigned era);
    void Disarm();

    // True when the card seen at Arm has left: the reader is empty or gone, a card event
    // happened since (pulled and put back), or MarkLeft was called. One look, no wait;
    // thread-safe; never touches the card connection.
    bool CardGone();

    // True only when the card seen at Arm is in its reader now: armed, not marked left, and one
    // look shows a card with the same event count. False also when the service cannot say. One
    // look, no wait; thread-safe; never touches the card connection.
    bool CardStays();

    // The connection found its card gone before the service noticed (the service polls the
    // reader, and a card put back before its next poll looks to it as if it never left): the
    // card counts as gone until the next Arm.
    void MarkLeft();

    // True when the reader last armed shows a card now, whichever card it is.
    bool ReaderHoldsCard();
    // True when the named reader shows a card now, whichever card it is; watches that reader from
    // then on. A connection armed before the service restarted counts its card gone.
    bool ReaderHoldsCard(const std::string& reader);
    // As ReaderHoldsCard, for a connection attempt about to be made: a card that could not be used
    // (mute, refused, not set up) is offered once a poll of the service to the process's callers
    // while its reader shows the same card state (the service powers a mute card up only when it
    // is connected to).
    bool ReaderOffersCard(const std::string& reader);
    // The connection attempt to the reader offered failed (a PC/SC result): disarms, and tells the
    // process's looks whether the card there is gone.
    void ConnectionFailed(long rc);
    // How the set-up of the card connected to (or refused) ended: set up, or not (then, unless the
    // card left, the process tries the reader's card again only once a poll, or after a card
    // event). Never throws: where the service cannot be asked, nothing is recorded.
    void SetUpEnded(bool setUp) noexcept;

private:
    // Under mutex_: one look at reader_ through the process's looks, begun no earlier than
    // notBefore (when it began, in begun where given); false when the service could not say. A
    // watch armed in an earlier era (the service restarted since) counts its card gone.
    bool Look(DWORD& state, nix::ReaderLooks::Clock::time_point notBefore,
              nix::ReaderLooks::Clock::time_point* begun = nullptr);
    bool Left(DWORD state) const;
    // Under mutex_: watches the named reader from now on (a watch of another reader is disarmed).
    void TakeReader(const std::string& reader);
    // Under mutex_: whether reader_ shows a card now.
    bool ShowsCard();

    std::mutex mutex_;  // everything below; taken before the PC/SC client lock only
    std::string reader_;
    DWORD events_ = 0;  // the reader's card event count at Arm
    unsigned era_ = 0;  // the service era at Arm
    nix::ReaderLooks::Clock::time_point armedLook_;  // when the look at Arm began
    nix::ReaderLooks::Answer seen_;                  // the last look's answer
    bool armed_ = false;
    bool left_ = false;  // MarkLeft since Arm
    bool refused_ = false;  // the last connection attempt was refused both protocols
};
