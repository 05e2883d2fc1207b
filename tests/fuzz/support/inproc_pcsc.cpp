#include "inproc_pcsc.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace inproc {

// The lock is recursive because SCardTransmit runs the test's answerFilter while holding it. A
// filter on the same thread can therefore call SetPresent or AddReader without deadlocking.
std::recursive_mutex& PcscLock() {
    static std::recursive_mutex lock;
    return lock;
}

Pcsc& Pcsc::Instance() {
    static Pcsc pcsc;
    return pcsc;
}

// Readers and handles are cleared together, so no handle is left pointing at a removed reader.
// nextHandle is left as it is, so handles issued after a Reset keep counting on from where they
// stopped.
void Pcsc::Reset() {
    std::lock_guard<std::recursive_mutex> guard(PcscLock());
    readers.clear();
    cards.clear();
    overrides = Overrides();
    answerFilter = nullptr;
}

// Each simulator sits behind a unique_ptr, so the returned reference stays valid when later pushes
// reallocate the vector. It lasts until Reset. A new reader starts with a card present.
tokensim::Simulator& Pcsc::AddReader(const std::string& name, tokensim::TokenOptions options) {
    std::lock_guard<std::recursive_mutex> guard(PcscLock());
    readers.push_back(Reader{name, std::make_unique<tokensim::Simulator>(std::move(options)), true});
    return *readers.back().simulator;
}

// An out-of-range index is silently ignored.
void Pcsc::SetPresent(size_t reader, bool present) {
    std::lock_guard<std::recursive_mutex> guard(PcscLock());
    if (reader < readers.size()) readers[reader].present = present;
}

}  // namespace inproc

using inproc::Pcsc;

namespace {

constexpr uint8_t kSendAtr = 0x04;  // the simulator's "send the ATR" control

// The caller must hold the lock. The pointer goes into the readers vector, so it is only good
// until the vector grows or is cleared.
Pcsc::Reader* ReaderOf(SCARDHANDLE card) {
    Pcsc& pcsc = Pcsc::Instance();
    auto it = pcsc.cards.find(card);
    if (it == pcsc.cards.end() || it->second >= pcsc.readers.size()) return nullptr;
    return &pcsc.readers[it->second];
}

// An ATR override wins. Otherwise the ATR is whatever the simulator answers to the one-byte
// control frame.
inproc::Bytes AtrOf(Pcsc::Reader& reader) {
    const Pcsc& pcsc = Pcsc::Instance();
    if (pcsc.overrides.atr) return *pcsc.overrides.atr;
    inproc::Bytes answer;
    reader.simulator->HandleFrame({kSendAtr}, answer);
    return answer;
}

// Builds a PC/SC multi-string, with each name NUL-terminated and one extra NUL at the end. For
// readers "A" and "B" this gives "A\0B\0\0", 5 bytes. With no readers it is just "\0", 1 byte.
std::string ReaderList() {
    const Pcsc& pcsc = Pcsc::Instance();
    if (pcsc.overrides.readerList) return *pcsc.overrides.readerList;
    std::string list;
    for (const Pcsc::Reader& reader : pcsc.readers) list += reader.name + '\0';
    return list + '\0';
}

// Copies a value into a caller's buffer with PC/SC's length rules.
LONG Hand(const void* value, size_t size, void* out, DWORD* length) {
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (out == nullptr) {
        *length = size;
        return SCARD_S_SUCCESS;
    }
    // For example, a value of 5 bytes and *length 3 sets *length to 5 and returns the error, so
    // the caller can retry with a buffer of that size. A null out pointer only asks for the size.
    if (*length < size) {
        *length = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (size != 0) std::memcpy(out, value, size);
    *length = size;
    return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

// Every function here ignores its context argument, so the fixed value only has to be
// non-zero-looking to callers.
LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
    *context = 0x5C;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

LONG SCardIsValidContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    const std::string list = ReaderList();
    // A list of one byte means no readers. A readerList override is returned even when it is that
    // short.
    if (list.size() <= 1 && !Pcsc::Instance().overrides.readerList) return SCARD_E_NO_READERS_AVAILABLE;
    // In this mode readers is really an LPSTR* that receives a malloc'd copy. SCardFreeMemory
    // releases it with free, which matches the malloc.
    if (length != nullptr && *length == SCARD_AUTOALLOCATE) {
        // The list in memory of its own, given back with SCardFreeMemory.
        if (readers == nullptr) return SCARD_E_INVALID_PARAMETER;
        auto* copy = static_cast<char*>(std::malloc(list.size()));
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(copy, list.data(), list.size());
        *reinterpret_cast<LPSTR*>(readers) = copy;
        *length = static_cast<DWORD>(list.size());
        return SCARD_S_SUCCESS;
    }
    return Hand(list.data(), list.size(), readers, length);
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
    std::free(const_cast<void*>(memory));
    return SCARD_S_SUCCESS;
}

// A non-success connect override fails every connect before any name is checked. Otherwise the
// first reader whose name matches gets a fresh handle. The protocol is the override, or T1 when
// none is set.
LONG SCardConnect(SCARDCONTEXT, LPCSTR name, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    Pcsc& pcsc = Pcsc::Instance();
    if (name == nullptr || card == nullptr || protocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (pcsc.overrides.connectResult && *pcsc.overrides.connectResult != SCARD_S_SUCCESS) {
        return *pcsc.overrides.connectResult;
    }
    for (size_t i = 0; i < pcsc.readers.size(); ++i) {
        if (pcsc.readers[i].name != name) continue;
        if (!pcsc.readers[i].present) return SCARD_E_NO_SMARTCARD;
        *card = pcsc.nextHandle++;
        pcsc.cards[*card] = i;
        *protocol = pcsc.overrides.protocol.value_or(SCARD_PROTOCOL_T1);
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_UNKNOWN_READER;
}

// The handle keeps its reader mapping; only presence and the reported protocol are checked.
LONG SCardReconnect(SCARDHANDLE card, DWORD, DWORD, DWORD, LPDWORD protocol) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    Pcsc::Reader* reader = ReaderOf(card);
    if (reader == nullptr) return SCARD_E_INVALID_HANDLE;
    if (!reader->present) return SCARD_E_NO_SMARTCARD;
    if (protocol != nullptr) *protocol = Pcsc::Instance().overrides.protocol.value_or(SCARD_PROTOCOL_T1);
    return SCARD_S_SUCCESS;
}

// Erasing returns the count removed, so a second disconnect of the same handle reports an invalid
// handle.
LONG SCardDisconnect(SCARDHANDLE card, DWORD) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    return Pcsc::Instance().cards.erase(card) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Transactions give no exclusivity. They only check the handle and whether the card is present.
LONG SCardBeginTransaction(SCARDHANDLE card) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    Pcsc::Reader* reader = ReaderOf(card);
    if (reader == nullptr) return SCARD_E_INVALID_HANDLE;
    return reader->present ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    return ReaderOf(card) != nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Checks run in this order: handle, status override, presence, then name and ATR. The name is
// copied with its NUL. If the name buffer is too small, the function returns before the ATR is
// written.
LONG SCardStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    Pcsc& pcsc = Pcsc::Instance();
    Pcsc::Reader* reader = ReaderOf(card);
    if (reader == nullptr) return SCARD_E_INVALID_HANDLE;
    if (pcsc.overrides.statusResult && *pcsc.overrides.statusResult != SCARD_S_SUCCESS) {
        return *pcsc.overrides.statusResult;
    }
    if (!reader->present) return SCARD_W_REMOVED_CARD;
    if (state != nullptr) *state = pcsc.overrides.state.value_or(SCARD_SPECIFIC);
    if (protocol != nullptr) *protocol = pcsc.overrides.protocol.value_or(SCARD_PROTOCOL_T1);
    if (nameLength != nullptr) {
        const LONG rv = Hand(reader->name.c_str(), reader->name.size() + 1, name, nameLength);
        if (rv != SCARD_S_SUCCESS) return rv;
    }
    if (atrLength != nullptr) {
        const inproc::Bytes value = AtrOf(*reader);
        return Hand(value.data(), value.size(), atr, atrLength);
    }
    return SCARD_S_SUCCESS;
}

// The attribute id is ignored, so every attribute yields the same override bytes.
LONG SCardGetAttrib(SCARDHANDLE card, DWORD, LPBYTE value, LPDWORD length) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    Pcsc::Reader* reader = ReaderOf(card);
    if (reader == nullptr) return SCARD_E_INVALID_HANDLE;
    const auto& attribute = Pcsc::Instance().overrides.attribute;
    if (!attribute) return SCARD_E_UNSUPPORTED_FEATURE;
    return Hand(attribute->data(), attribute->size(), value, length);
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLength, SCARD_IO_REQUEST*,
                   LPBYTE receive, LPDWORD receiveLength) {
    std::lock_guard<std::recursive_mutex> guard(inproc::PcscLock());
    Pcsc& pcsc = Pcsc::Instance();
    Pcsc::Reader* reader = ReaderOf(card);
    if (reader == nullptr) return SCARD_E_INVALID_HANDLE;
    // Unlike Hand's usual size query, a null receive buffer is rejected here.
    if (send == nullptr || receive == nullptr || receiveLength == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (pcsc.overrides.transmitResult && *pcsc.overrides.transmitResult != SCARD_S_SUCCESS) {
        return *pcsc.overrides.transmitResult;
    }
    if (!reader->present) return SCARD_W_REMOVED_CARD;
    const inproc::Bytes command(send, send + sendLength);
    inproc::Bytes answer;
    // A one-byte command would be taken for a reader control; no token command is that short.
    if (command.size() < 2 || !reader->simulator->HandleFrame(command, answer)) answer = {0x67, 0x00};
    // The filter can rewrite the answer in place before it is copied out, so tests can corrupt or
    // replace responses.
    if (pcsc.answerFilter) pcsc.answerFilter(command, answer);
    return Hand(answer.data(), answer.size(), receive, receiveLength);
}

}  // extern "C"
