// A rig test's own look at the reader through PC/SC, for tests that pull the card.
#pragma once

#include <PCSC/winscard.h>

#include <string>

namespace librarytest {

// The reader as pcscd shows it, and a connection of the test's own that keeps the card powered
// (pcscd powers an unused card off).
class ReaderView {
public:
    explicit ReaderView(const std::string& reader) : reader_(reader) {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) context_ = 0;
    }
    ~ReaderView() {
        Disconnect();
        if (context_ != 0) SCardReleaseContext(context_);
    }
    // The reader's state with its card event count (upper 16 bits); 0 when pcscd could not say.
    DWORD State() const {
        SCARD_READERSTATE look{};
        look.szReader = reader_.c_str();
        look.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context_, 0, &look, 1) != SCARD_S_SUCCESS) return 0;
        return look.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    static bool ShowsCard(DWORD state) { return (state & SCARD_STATE_PRESENT) != 0; }
    bool Connect() {
        Disconnect();
        DWORD protocol = 0;
        return SCardConnect(context_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol) ==
               SCARD_S_SUCCESS;
    }
    // The test's connection, for a test that hands it to the library as an application's handle.
    SCARDHANDLE Handle() const { return card_; }
    // Holds the card in a transaction of the test's connection, as another application does.
    bool BeginTransaction() const { return card_ != 0 && SCardBeginTransaction(card_) == SCARD_S_SUCCESS; }
    void EndTransaction() const {
        if (card_ != 0) SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    }
    void Disconnect() {
        if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
    }
    // Whether a transmission through the test's connection reaches the card (an APDU of a class
    // the token refuses: no token command is counted).
    bool CardAnswers() const {
        const BYTE apdu[] = {0x00, 0x00, 0x00, 0x00};
        BYTE answer[8];
        DWORD length = sizeof answer;
        return card_ != 0 &&
               SCardTransmit(card_, SCARD_PCI_T1, apdu, sizeof apdu, nullptr, answer, &length) == SCARD_S_SUCCESS;
    }

private:
    std::string reader_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

}  // namespace librarytest
