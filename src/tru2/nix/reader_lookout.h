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

namespace nix {

class PcscClient;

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

    // One look, or, for a mute card looked at less than kMutePoll ago, that look's answer. One look
    // at a time: a caller that finds one under way waits for it and takes its answer when mute.
    Answer Look();

private:
    PcscClient& Client();
    void Release();

    std::mutex mutex_;  // everything below; nothing but the client's lock is taken under it
    const std::string reader_;
    std::unique_ptr<PcscClient> own_;
    bool loadTried_ = false;
    PcscClient* contextClient_ = nullptr;  // the instance context_ was made on
    SCARDCONTEXT context_ = 0;
    unsigned contextEra_ = 0;
    Answer last_;
    std::chrono::steady_clock::time_point lookedAt_;
};

}  // namespace nix

#endif
