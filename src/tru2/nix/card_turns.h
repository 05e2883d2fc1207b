#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace nix {

// The processes of one user take one reader's card in turn. A process that wants the card while
// another holds it in a transaction is let in by PC/SC only at its next poll (every 100-200 ms),
// while the holder may take it again at once: a process whose threads keep the card busy starves
// the others. A queue file per PC/SC service and reader, in a folder only this user can write,
// wakes a waiting process the moment the card is let go. Within a process the turn is counted:
// any of its threads may use it while it is held.
//
// Nobody holds the others up for long: a holder that keeps the card (or the place next in line)
// for kStuckAfter while no other process gets the card is passed, and so is any holder once a
// wait reaches kLongestWait. A process that passes uses the card by PC/SC's rules alone, and
// marks the queue stuck in the queue file, so that every process passes at once until the card is
// taken again.
class CardTurns {
public:
    static constexpr std::chrono::milliseconds kStuckAfter{500};
    static constexpr std::chrono::milliseconds kLongestWait{1000};
    // How long a process whose own calls wait for the card keeps its turn (see KeepsTurn).
    static constexpr std::chrono::milliseconds kSlice{50};
    // How long after a process set a card up no turn is kept: time for its first calls.
    static constexpr std::chrono::milliseconds kAfterSetUp{250};
    // A set-up begun longer ago than this (its process stopped or hung) no longer keeps turns
    // from being kept.
    static constexpr std::chrono::milliseconds kLongestSetUp{2000};
    // Processes that may mark set-ups at once; one more sets up unmarked.
    static constexpr unsigned kSetUpMarks = 32;
    // For tests whose steps may take longer than these on a loaded machine; {} sets the real ones back.
    struct Timing {
        std::chrono::milliseconds stuckAfter{kStuckAfter};
        std::chrono::milliseconds longestWait{kLongestWait};
        std::chrono::milliseconds slice{kSlice};
        std::chrono::milliseconds afterSetUp{kAfterSetUp};
        std::chrono::milliseconds longestSetUp{kLongestSetUp};
    };
    static void SetTimingForTests(const Timing& timing);

    ~CardTurns();
    CardTurns(const CardTurns&) = delete;
    CardTurns& operator=(const CardTurns&) = delete;

    // This process's turns of the reader's card, or null where no queue file can be had safely
    // (no PC/SC service socket, no folder of this user's own, no room for the file's page): the
    // card is then used without them.
    static std::shared_ptr<CardTurns> ForReader(const std::string& reader);
    // The folder of this user's queue files: /run/zrcryptokiqel for root, the user's runtime
    // folder /run/user/<uid>/zrcryptokiqel where it is the user's own, else
    // /tmp/.zrcryptokiqel-<uid>. Taken only when it is a folder of this user's that nobody else
    // may enter.
    static std::string QueueFolder();
    // The reader's queue file in that folder, named by the PC/SC service's socket (its device and
    // inode: services in other mount namespaces keep apart) and the reader; empty with no service.
    static std::string QueueFilePath(const std::string& reader);

    enum class Outcome {
        kHeld,         // the process already held the turn
        kTaken,        // the turn was free, or came after a wait
        kPassed,       // a holder found stuck was passed at once
        kPassedAfterWait,  // waited, then passed a holder (stuck, or the longest wait reached)
    };
    Outcome Take();
    void Give();

    // Whether a process whose own calls wait for the card may keep the turn it holds: its slice,
    // begun when it took the turn, has time left, no other process has been setting the card up
    // for less than kLongestSetUp, and no process (this one too) set it up in the last
    // kAfterSetUp. The caller keeps it by a Take of its own.
    bool KeepsTurn() const;
    // Marks this process as setting up a card it connects to (counted: every begin is ended once,
    // saying whether the card was set up). While any process is, and for kAfterSetUp after one
    // was, no process keeps a turn for its own calls: the card changes hands at every turn, and a
    // card put back is ready for every process, its first calls made, at about the same time.
    // Each begin, nested ones too, counts kLongestSetUp from its own start. Up to kSetUpMarks
    // processes are marked at once; one more sets up unmarked.
    void BeginSetUp();
    void EndSetUp(bool setUp);
    // Whether a process waits next in line for the card.
    bool SomeoneNextInLine() const;

    // A set-up marked for one scope, a step of one whose end the caller tells; a null queue marks
    // nothing.
    class SetUp {
    public:
        explicit SetUp(CardTurns* turns) : turns_(turns) { if (turns_ != nullptr) turns_->BeginSetUp(); }
        ~SetUp() { if (turns_ != nullptr) turns_->EndSetUp(false); }
        SetUp(const SetUp&) = delete;
        SetUp& operator=(const SetUp&) = delete;

    private:
        CardTurns* const turns_;
    };

    // A turn held for one scope; a null queue holds nothing.
    class Turn {
    public:
        explicit Turn(CardTurns* turns) : turns_(turns) { if (turns_ != nullptr) turns_->Take(); }
        ~Turn() { if (turns_ != nullptr) turns_->Give(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        CardTurns* const turns_;
    };

    struct Shared;

private:
    struct GiveUse;

    CardTurns(int fd, Shared* shared);

    bool Queue(Outcome& outcome, std::chrono::steady_clock::time_point begun);
    void LetGo();

    const int fd_;
    Shared* const shared_;  // the queue file's page, mapped
    mutable std::mutex mutex_;  // held while the turn is waited for: taken under nothing else
    unsigned holders_ = 0;
    bool held_ = false;  // false while holders_ counts a turn passed, not held
    std::chrono::steady_clock::time_point sliceEnd_;
    std::mutex setUpMutex_;  // apart: a set-up is marked before its turn is waited for
    unsigned settingUp_ = 0;
    int setUpMark_ = -1;  // the mark byte locked while settingUp_ counts, if any was free
};

}  // namespace nix
