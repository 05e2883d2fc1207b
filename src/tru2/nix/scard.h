#pragma once

#include <PCSC/winscard.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tru2/nix/card_turns.h"
#include "tru2/nix/handle.h"
#include "tru2/nix/pcsc_client.h"
#include "tru2/result_codes.h"

namespace tru {
class Buffer;
class BufferDynamic;
}  // namespace tru

namespace nix {

// PC/SC Lite's DWORD and LONG are 64-bit on this platform; every call below returns PC/SC's
// result as a result code (0x8010xxxx values fit 32 bits unchanged) and converts lengths.

// Connection to the card in one reader, with the protocol the connection runs.
class SCard : public Handle<long> {
public:
    // protocol: 1 T=0, 2 T=1; any other value makes Transmit pass no control structure.
    // client: the client instance the handle belongs to; every call on it goes there, unordered
    // with other calls (a handle of a context the library does not hold, an application's).
    SCard(long handle, unsigned long protocol, bool owned, PcscClient& client = PcscClient::Main());
    // A handle made on a context of the library's: its calls are ordered with the context's.
    SCard(long handle, unsigned long protocol, bool owned, std::shared_ptr<ContextCalls> calls);
    ~SCard() override;

    unsigned long GetProtocol() const { return protocol_; }

    // Protocol control structure for the active protocol, or null for an unknown protocol.
    const SCARD_IO_REQUEST* GetIORequestPtr() const;

    // receiveLength: capacity in, bytes received out (left unchanged on failure).
    tru::TResult Transmit(unsigned sendLength, const void* send, unsigned& receiveLength, void* receive);
    // Uses the receive buffer's size as capacity and shrinks it to the bytes received.
    tru::TResult Transmit(const tru::Buffer& send, tru::BufferDynamic& receive);

    // Connects again to the card (after a reset, say), through the client the handle belongs to;
    // the card may come back with another protocol, which later transmissions use.
    tru::TResult Reconnect(unsigned long shareMode, unsigned long preferredProtocols, unsigned long* activeProtocol);

    // All four out values are stored only on success.
    tru::TResult GetStatus(char* readerName, unsigned& nameLength, unsigned long& state,
                       unsigned long& protocol, void* atr, unsigned& atrLength);
    tru::TResult GetAttrib(unsigned long attribute, void* buffer, unsigned& length);

    // The card held in a PC/SC transaction; with turns, this process's turn is held with it.
    tru::TResult BeginTransaction();
    tru::TResult EndTransaction();  // leaves the card as it is

    // The reader's queue of processes: each transaction, and each command sent outside one,
    // waits for this process's turn.
    void SetTurns(std::shared_ptr<CardTurns> turns) { turns_ = std::move(turns); }
    // This process's turns of the reader's card; null where the card is used without them.
    const std::shared_ptr<CardTurns>& Turns() const { return turns_; }

    // Lc and Le in the token's own form (extended lengths low byte first); return the
    // number of bytes written to out, which must have room for 3. Lengths the forms cannot
    // carry (Nc 65535 and above, Ne above 65536) write nothing and return 0: the caller
    // must refuse such a command before encoding it.
    static size_t EncodeAPDUNc(void* out, size_t iNc);
    static size_t EncodeAPDUNe(void* out, size_t iNe, size_t commandDataLength);

private:
    friend class SCardContext;
    const std::shared_ptr<ContextCalls> calls_;
    ContextCalls& client_;
    unsigned long protocol_;
    std::shared_ptr<CardTurns> turns_;
    bool transacted_ = false;
};

// A PC/SC resource-manager context.
class SCardContext : public Handle<long> {
public:
    SCardContext(long handle, bool owned, PcscClient& client = PcscClient::Main());
    ~SCardContext() override;

    // On success out holds a new owned context (its old one released); on failure out is untouched.
    static tru::TResult Establish(std::unique_ptr<SCardContext>& out, unsigned long scope);

    // A context a token connection left (its attempt failed, or its card went), kept for the next
    // one: a card that cannot be set up is tried again and again, and making a context holds the
    // client's process-wide lock for a round trip to the service. Null where none is kept for the
    // main instance. At most as many are kept as connections stood at once.
    static std::unique_ptr<SCardContext> TakeIdle();
    // Keeps a context no card handle stands on any more, for the next connection; one made on
    // another instance than the main one, or beyond the few kept, is released.
    static void KeepIdle(std::unique_ptr<SCardContext> context);
    // Releases the contexts kept (the library's last C_Finalize, or the service found restarted).
    static void ReleaseIdle();
    // In a forked child, alone: the contexts kept are the parent's.
    static void ForgetIdle();
    // Releases the contexts kept longer than the bound (5 s, beyond the longest wait between two
    // attempts on a card) without being taken: a process with no connected token keeps none for
    // long. Called where the library passes anyway, outside its locks (a reader listing).
    static void ReleaseStaleIdle();
    // Tests only: the bound above (the default for zero).
    static void SetIdleBoundForTests(std::chrono::milliseconds bound);

    // Process-wide context.
    static tru::TResult CreateGlobalInstance(unsigned long scope);
    // Creates the instance with SCARD_SCOPE_USER when none exists; throws tru::Exception
    // with the PC/SC result when that fails.
    static SCardContext& GetGlobalInstance();
    static SCardContext* GetGlobalInstancePtr();  // null when none exists
    static tru::TResult DestroyGlobalInstance();

    // On success out holds a new owned card and the old one, if owned, is disconnected only
    // then; on failure out and activeProtocol are untouched. No protocol fallback here.
    tru::TResult Connect(std::unique_ptr<SCard>& out, const char* reader, unsigned long shareMode,
                     unsigned long preferredProtocols, unsigned long* activeProtocol);

    // The names of a PC/SC multi-string of the given length (an empty name ends it), appended to
    // out. A filter keeps names that agree with it over the length of the shorter of the two.
    static void SplitReaderNames(const char* names, size_t length, const char* filter, std::vector<std::string>& out);

private:
    // The instance the context was made on, its calls and its cards' one at a time.
    const std::shared_ptr<ContextCalls> calls_;
    ContextCalls& client_;
    static std::unique_ptr<SCardContext> iGlobalInstancePtr_;
};

}  // namespace nix
