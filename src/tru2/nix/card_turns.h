#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace nix {

// The processes of this machine take one reader's card in turn. A process that wants the card
// while another holds it in a transaction is let in by PC/SC only at its next poll (every
// 100-200 ms), while the holder may take it again at once: a process whose threads keep the card
// busy starves the others. A lock file per PC/SC service and reader, held across each
// transaction and each command sent outside one, wakes a waiting process the moment the card is
// let go. Within a process the turn is counted: any of its threads may use it while it is held.
class CardTurns {
public:
    ~CardTurns();
    CardTurns(const CardTurns&) = delete;
    CardTurns& operator=(const CardTurns&) = delete;

    // This process's turns of the reader's card, or null where no lock file can be had (no PC/SC
    // service socket, or a folder that refuses it): the card is then used without them.
    static std::shared_ptr<CardTurns> ForReader(const std::string& reader);
    // The reader's lock file: in /tmp, named by the PC/SC service's socket (its device and
    // inode: services in other mount namespaces keep apart) and the reader; empty with no service.
    static std::string LockFilePath(const std::string& reader);

    void Take();
    void Give();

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

private:
    explicit CardTurns(int fd);

    const int fd_;
    std::mutex mutex_;  // held while the lock file is waited for: taken under nothing else
    unsigned holders_ = 0;
};

}  // namespace nix
