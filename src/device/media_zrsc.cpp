/*
 * Adapts the Media interface to one ZrSCard held in device_, checking pointer arguments,
 * reordering arguments for the device calls and reshaping some result codes and output lengths.
 * ListReaders and OpenReader create the ZrSCard on first use, OpenByHandle replaces it, and most
 * other operations reach it through Device(), which throws while there is none, so a reader must
 * be listed or opened (or a handle given) first. Where output sizes are negotiated, a null buffer
 * returns the needed size with success and a short one returns devrc::kSize. A missing file counts
 * as success for the existence, size and delete calls.
 */
#include "device/media_zrsc.h"

#include <PCSC/pcsclite.h>

#include "device/device_results.h"
#include "tru2/exception.h"

namespace {

// Output size of GetCommonKey; a call with a null buffer reports this number, and smaller buffers
// are refused before the device is called.
constexpr size_t kCommonKeySize = 32;

// A failure of SCardGetAttrib that says the card or the reader is gone (or must be reconnected);
// any other failure only means the reader cannot give this attribute.
bool ConnectionLost(uint32_t rc)
{
    switch (rc) {
    case SCARD_W_REMOVED_CARD:
    case SCARD_W_RESET_CARD:
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    // Out of memory is counted as lost too, so GetSlotAttr passes it on instead of reporting the
    // attribute as unsupported.
    case SCARD_E_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

// True for the PC/SC range 0x8010xxxx: 0x80100069 masks to 0x80100000 and matches, while
// devrc::kBadSignature (0x80090006) and small Windows-style codes such as 22 do not.
bool IsPcscCode(uint32_t rc)
{
    return (rc & 0xFFFF0000u) == 0x80100000u;
}

}  // namespace

// Sizes are fixed per parameter set: each GOST 2001 set gives 64 and RSA_sign_2048 gives 263. Any
// set not listed gives 0, which GenerateKeyPair turns into devrc::kBadParamSet before the device
// is called.
size_t MediaZrSC::PublicKeySize(EParamSet paramSet)
{
    switch (paramSet) {
    case GostR3410_2001_ParamSetA:
    case GostR3410_2001_ParamSetB:
    case GostR3410_2001_ParamSetC:
        return 64;
    case RSA_sign_1024:
        return 135;
    case RSA_sign_1536:
        return 199;
    case RSA_sign_2048:
        return 263;
    case DSTU4145_POLYNOMIAL_0:
    case DSTU4145_POLYNOMIAL_4:
    case DSTU4145_POLYNOMIAL_6:
    case DSTU4145_POLYNOMIAL_9:
        return 54;
    case RSA_sign_512:
        return 71;
    case DSA_ECP_SECP192R1:
        return 49;
    case DSA_ECP_SECP256R1:
        return 65;
    case DSA_ECP_SECP521R1:
        return 133;
    default:
        return 0;
    }
}

// Throws rather than returning a code, so the media operations that use it give
// tru::Exception(devrc::kNoDevice) to their caller instead of a uint32_t result.
ZrSCard& MediaZrSC::Device()
{
    if (!device_) {
        throw tru::Exception(devrc::kNoDevice);
    }
    return *device_;
}

// Made with handle 0 and no connection; the device's own OpenReader connects it later. A device
// made here is kept by later ListReaders and OpenReader calls.
ZrSCard& MediaZrSC::DeviceOrCreate()
{
    if (!device_) {
        device_ = std::make_unique<ZrSCard>(0, false);
    }
    return *device_;
}

uint32_t MediaZrSC::ListReaders(std::vector<std::string>& names)
{
    return DeviceOrCreate().ListAllReaders(names);
}

uint32_t MediaZrSC::OpenReader(const std::string& reader, uint32_t shareMode)
{
    return DeviceOrCreate().OpenReader(reader, shareMode);
}

uint32_t MediaZrSC::OpenByHandle(SCARDHANDLE handle)
{
    // The application's handle stays the application's: never disconnected by us. Its protocol
    // is read from the connection, since an application may have connected with T=0.
    device_ = std::make_unique<ZrSCard>(handle, false);
    // The assignment above destroys any earlier ZrSCard, including one made by ListReaders or
    // OpenReader. Success is unconditional because nothing is sent to the card.
    return devrc::kSuccess;
}

uint32_t MediaZrSC::GetHandle(SCARDHANDLE* handle)
{
    // Checked before Device(), so a null pointer gets a result code even while there is no device.
    if (handle == nullptr) {
        return devrc::kInvalidHandle;
    }
    *handle = Device().GetHandle();
    return devrc::kSuccess;
}

uint32_t MediaZrSC::Reopen()
{
    // Always reconnects in shared mode, whatever share mode OpenReader was given.
    return Device().Reopen(SCARD_SHARE_SHARED);
}

uint32_t MediaZrSC::BeginTransaction()
{
    return Device().BeginTransaction();
}

uint32_t MediaZrSC::EndTransaction()
{
    return Device().EndTransaction();
}

std::shared_ptr<nix::CardTurns> MediaZrSC::Turns()
{
    // Unlike the operations that go through Device(), this one does not throw without a device; it
    // returns null.
    return device_ ? device_->Turns() : nullptr;
}

uint32_t MediaZrSC::GetSlotAttr(uint32_t attributeId, uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    const uint32_t rc = Device().GetSlotAttr(attributeId, out, *length);
    // Readers answer an attribute they lack with a variety of PC/SC codes; report them all as
    // "not supported" so that a missing attribute never looks like a lost token. A read refused
    // because another application holds the card in a transaction says nothing of the attribute:
    // that answer is passed on.
    if (IsPcscCode(rc) && !ConnectionLost(rc) && rc != SCARD_E_SHARING_VIOLATION) {
        // For example SCARD_W_REMOVED_CARD and SCARD_E_SHARING_VIOLATION pass through unchanged,
        // devrc 22 fails IsPcscCode and passes through, and any other 0x8010xxxx code becomes
        // SCARD_E_UNSUPPORTED_FEATURE.
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    return rc;
}

uint32_t MediaZrSC::GetAttr(uint8_t attributeId, uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // ZrSCard takes the length pointer before the buffer here, unlike the Media order.
    return Device().GetAttr(attributeId, length, out);
}

uint32_t MediaZrSC::SetAttr(uint8_t attributeId, const uint8_t* value, size_t length)
{
    return Device().SetAttr(attributeId, length, value);
}

uint32_t MediaZrSC::ReadCardStatus(tru::BufferDynamic& readerName, uint32_t* state, tru::BufferDynamic& atr)
{
    if (state == nullptr) {
        return devrc::kInvalidHandle;
    }
    return Device().ReadCardStatus(readerName, *state, atr);
}

uint32_t MediaZrSC::InitSOPIN(const uint8_t* soPin, size_t soPinLength, const uint8_t* random, size_t randomLength,
                              const uint8_t* label, size_t labelLength)
{
    return Device().InitSOPIN(soPin, soPinLength, random, randomLength, label, labelLength);
}

uint32_t MediaZrSC::InitUserPIN(const uint8_t* soPin, size_t soPinLength, const uint8_t* userPin,
                                size_t userPinLength)
{
    return Device().InitUserPIN(soPin, soPinLength, userPin, userPinLength);
}

uint32_t MediaZrSC::ChangeSOPIN(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin, size_t newLength)
{
    return Device().ChangeSOPIN(oldPin, oldLength, newPin, newLength);
}

uint32_t MediaZrSC::ChangeUserPIN(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                                  size_t newLength, const uint8_t* random, size_t randomLength)
{
    return Device().ChangeUserPIN(oldPin, oldLength, newPin, newLength, random, randomLength);
}

uint32_t MediaZrSC::CheckSOPIN(const uint8_t* pin, size_t length)
{
    return Device().CheckSOPIN(pin, length);
}

uint32_t MediaZrSC::CheckUserPIN(const uint8_t* pin, size_t length)
{
    return Device().CheckUserPIN(pin, length);
}

uint32_t MediaZrSC::ResetDevice(const uint8_t* data, size_t length)
{
    return Device().ResetDevice(data, length);
}

uint32_t MediaZrSC::OpenSession(uint8_t* session)
{
    return Device().OpenSession(session);
}

uint32_t MediaZrSC::CloseSession(const uint8_t* session)
{
    return Device().CloseSession(session);
}

uint32_t MediaZrSC::Logout(const uint8_t* session)
{
    return Device().Logout(session);
}

uint32_t MediaZrSC::Login(const uint8_t* session, const uint8_t* pin, size_t length)
{
    return Device().Login(session, pin, length);
}

uint32_t MediaZrSC::GetSessionState(const uint8_t* session, uint32_t* state)
{
    if (state == nullptr) {
        return devrc::kInvalidHandle;
    }
    return Device().GetSessionState(session, *state);
}

uint32_t MediaZrSC::SetMaxAuthCtr(const uint8_t* soPin, size_t length, uint32_t count)
{
    return Device().SetMaxAuthCtr(soPin, length, count);
}

uint32_t MediaZrSC::GetFirmwareIntegrityCode(const uint8_t* input, size_t inputLength, uint8_t* out,
                                             size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // The device takes each length before its pointer: input length, input, output length, output.
    return Device().GetFirmwareIntegrityCode(inputLength, input, length, out);
}

uint32_t MediaZrSC::IsFileExists(const uint8_t* session, uint8_t fileId, bool* exists)
{
    if (exists == nullptr) {
        return devrc::kInvalidHandle;
    }
    *exists = false;
    // The size is read only for its result code. kFileNotFound becomes success with *exists false;
    // any other failure is returned with *exists left false.
    uint16_t size = 0;
    const uint32_t rc = Device().GetFileSize(session, fileId, size);
    if (rc == devrc::kFileNotFound) {
        return devrc::kSuccess;
    }
    if (rc == 0) {
        *exists = true;
    }
    return rc;
}

uint32_t MediaZrSC::GetFileSize(const uint8_t* session, uint8_t fileId, uint32_t* size)
{
    if (size == nullptr) {
        return devrc::kInvalidHandle;
    }
    uint16_t fileSize = 0;
    const uint32_t rc = Device().GetFileSize(session, fileId, fileSize);
    // A missing file reads as size 0 with success, so a caller cannot tell it from an empty file;
    // GetExistingFileSize keeps the difference.
    if (rc == devrc::kFileNotFound) {
        *size = 0;
        return devrc::kSuccess;
    }
    if (rc == 0) {
        *size = fileSize;
    }
    return rc;
}

uint32_t MediaZrSC::GetExistingFileSize(const uint8_t* session, uint8_t fileId, uint32_t* size)
{
    if (size == nullptr) {
        return devrc::kInvalidHandle;
    }
    uint16_t fileSize = 0;
    // No translation here: devrc::kFileNotFound reaches the caller, and *size is written only on
    // success.
    const uint32_t rc = Device().GetFileSize(session, fileId, fileSize);
    if (rc == 0) {
        *size = fileSize;
    }
    return rc;
}

uint32_t MediaZrSC::CreateFile(const uint8_t* session, uint8_t fileId, EPersistence)
{
    // The persistence argument is dropped and not passed to the device.
    return Device().CreateFile(session, fileId);
}

uint32_t MediaZrSC::DeleteFile(const uint8_t* session, uint8_t fileId)
{
    const uint32_t rc = Device().DeleteFile(session, fileId);
    // Deleting a file that is already gone counts as success, so a repeated delete returns 0.
    return rc == devrc::kFileNotFound ? devrc::kSuccess : rc;
}

uint32_t MediaZrSC::ReadFile(const uint8_t* session, uint8_t fileId, uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // The device reports sizes as 16 bits, so a file read this way holds at most 65535 bytes.
    uint16_t size = 0;
    const uint32_t rc = Device().GetFileSize(session, fileId, size);
    if (rc != 0) {
        return rc;
    }
    // *length is set to the file size before the buffer checks, so both a size query (null out)
    // and a short buffer tell the caller how much to allocate. Example: capacity 100 and a
    // 150-byte file give *length 150 and devrc::kSize, with nothing read.
    const size_t capacity = *length;
    *length = size;
    if (out == nullptr) {
        return devrc::kSuccess;
    }
    if (capacity < size) {
        return devrc::kSize;
    }
    // Reads exactly size bytes from offset 0, after the size query above.
    return Device().ReadFile(session, fileId, 0, size, out);
}

uint32_t MediaZrSC::ReadFileAt(const uint8_t* session, uint8_t fileId, uint32_t offset, uint8_t* out, size_t count)
{
    // No size query first: a short or missing file is reported by the device's read itself.
    return Device().ReadFile(session, fileId, offset, count, out);
}

uint32_t MediaZrSC::WriteFile(const uint8_t* session, uint8_t fileId, uint32_t offset, const uint8_t* data,
                              size_t length)
{
    // The device takes the length before the data pointer.
    return Device().WriteFile(session, fileId, offset, length, data);
}

uint32_t MediaZrSC::GetRandom(const uint8_t* session, uint8_t* out, size_t count, const uint8_t* seed,
                              size_t seedLength)
{
    return Device().GetRand(session, out, count, seed, seedLength);
}

uint32_t MediaZrSC::GenerateKeyPair(const uint8_t* session, EParamSet paramSet, uint8_t keySlot, EPersistence,
                                    uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // Example with RSA_sign_2048, needing 263: out null gives *length 263 and success; *length 200
    // gives 263 and devrc::kSize; *length 300 goes on to the device.
    const size_t needed = PublicKeySize(paramSet);
    if (needed == 0) {
        return devrc::kBadParamSet;
    }
    if (out == nullptr || *length < needed) {
        *length = needed;
        return out != nullptr ? devrc::kSize : devrc::kSuccess;
    }
    // produced starts at the expected size and takes the device's count, which is copied back to
    // *length even when rc is a failure. The persistence argument is not passed on.
    size_t produced = needed;
    const uint32_t rc = Device().GenerateKey(session, paramSet, keySlot, &produced, out);
    *length = produced;
    return rc;
}

uint32_t MediaZrSC::GetSignature(const uint8_t* session, uint8_t keySlot, const uint8_t* data, size_t dataLength,
                                 uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // No size negotiation here: the caller's length pointer goes straight to the device, length
    // before buffer.
    return Device().Sign(session, keySlot, data, dataLength, length, out);
}

uint32_t MediaZrSC::VerifySignature(const uint8_t* session, EParamSet paramSet, const uint8_t* key,
                                    size_t keyLength, const uint8_t* signature, size_t signatureLength,
                                    const uint8_t* data, size_t dataLength)
{
    // The device takes each length before its pointer.
    return Device().Verify(session, paramSet, keyLength, key, signatureLength, signature, dataLength, data);
}

uint32_t MediaZrSC::Encrypt(const uint8_t* session, EParamSet paramSet, const uint8_t* key, size_t keyLength,
                            const uint8_t* data, size_t dataLength, uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // As with GetSignature, the length pointer is passed on unchecked for size, ahead of the
    // buffer.
    return Device().Encrypt(session, paramSet, keyLength, key, dataLength, data, length, out);
}

uint32_t MediaZrSC::Decrypt(const uint8_t* session, uint8_t keySlot, const uint8_t* data, size_t dataLength,
                            uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    return Device().Decrypt(session, keySlot, data, dataLength, length, out);
}

uint32_t MediaZrSC::GetCommonKey(const uint8_t* session, uint8_t keySlot, const uint8_t* peer, size_t peerLength,
                                 uint8_t flag, const uint8_t* first, size_t firstLength, uint32_t word,
                                 const uint8_t* second, size_t secondLength, uint8_t* out, size_t* length)
{
    if (length == nullptr) {
        return devrc::kInvalidHandle;
    }
    // Same negotiation as GenerateKeyPair with the fixed 32: *length 16 with a buffer gives
    // *length 32 and devrc::kSize; a null buffer gives 32 and success.
    if (out == nullptr || *length < kCommonKeySize) {
        *length = kCommonKeySize;
        return out != nullptr ? devrc::kSize : devrc::kSuccess;
    }
    size_t produced = kCommonKeySize;
    // Lengths come before their pointers in the device call, and produced is copied back whatever
    // rc is.
    const uint32_t rc = Device().GetCommonKey(session, keySlot, peerLength, peer, flag, firstLength, first, word,
                                              secondLength, second, &produced, out);
    *length = produced;
    return rc;
}

uint32_t MediaZrSC::LoadKey(const uint8_t* session, EParamSet paramSet, const uint8_t* blob, size_t blobLength,
                            uint8_t keySlot)
{
    // The blob length is passed before the blob.
    return Device().LoadKey(session, paramSet, blobLength, blob, keySlot);
}

uint32_t MediaZrSC::TestResponseDelay(uint16_t delay, uint8_t* out, size_t outSize)
{
    return Device().TestResponseDelay(delay, out, outSize);
}

uint32_t MediaZrSC::SetResponseDelay(uint16_t delay)
{
    return Device().SetResponseDelay(delay);
}

uint32_t MediaZrSC::GenerateKey(const uint8_t*, const std::string&, EParamSet, tru::BufferDynamic&)
{
    // The named-object operations ignore their arguments and never call Device(), so they return
    // devrc::kNotImplemented even before a reader is opened.
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::Sign(const uint8_t*, const std::string&, const uint8_t*, size_t, uint8_t*, size_t*)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::KeyPairDH(const uint8_t*, const std::string&, const uint8_t*, size_t, const uint8_t*,
                              uint8_t*, size_t*)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::isObjectExists(const uint8_t*, bool*, const std::string&, EObject)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::ExportPublicKey(const uint8_t*, const std::string&, size_t*, uint8_t*)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::SaveCert(const uint8_t*, const std::string&, const tru::Buffer&)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::GetObjectParamSet(const uint8_t*, EParamSet*, const std::string&)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::GetObjectsCount(const uint8_t*, uint32_t*)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::ReadObject(const uint8_t*, tru::BufferDynamic&, EParamSet*, const std::string&, EObject)
{
    return devrc::kNotImplemented;
}

uint32_t MediaZrSC::DeleteObject(const uint8_t*, const std::string&)
{
    return devrc::kNotImplemented;
}
