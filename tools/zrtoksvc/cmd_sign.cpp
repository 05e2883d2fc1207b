// "sign" and "verify" of a file with the one matching key.
#include <cstdio>

#include "commands.h"
#include "dstu_params.h"
#include "session.h"

namespace zrsvc {

namespace {

// Checks -file before any token call, so a missing file is refused without opening a session. It
// then opens the session and logs in. A false return leaves the failing status, or ST_BREAK when
// Ctrl-C came during login, for the caller to return.
bool Prepare(SvcParams& p, int& status) {
    if (p.file.empty()) {
        std::fprintf(stderr, "File parameter not defined\n");
        throw SilentFailure{};
    }
    status = OpenAndLogin(p);
    if (status != ST_OK)
        return false;
    if (IsCtrlBreakDetected()) {
        status = ST_BREAK;
        return false;
    }
    return true;
}

// Both commands refuse an empty file here, before the key is asked anything, so zero bytes are
// never sent to the token.
void LoadInput(const SvcParams& p, tru::BufferDynamic& data) {
    LoadFile(p.file, data, "Cannot load data file ");
    if (data.Empty()) {
        std::fprintf(stderr, "Input file empty\n");
        throw SilentFailure{};
    }
}

// CKM_DSTU4145 takes its data as a hash and reduces it to the curve, so a longer file would be
// signed (or checked) only in part: nothing longer than a GOST 34.311 hash is passed on.
constexpr uint32_t kDstuHashLength = 32;

// Only CKM_DSTU4145 input longer than 32 bytes reaches Refuse. Inputs of 32 bytes or fewer pass,
// as does any other mechanism. The command name makes the suggested second step fit sign or
// verify.
void CheckDstuInput(const SvcParams& p, CK_MECHANISM_TYPE mechanism, const tru::Buffer& data, const char* command) {
    if (mechanism != CKM_DSTU4145 || data.Size() <= kDstuHashLength)
        return;
    const char* file = p.file.c_str();
    char text[8192];
    std::snprintf(text, sizeof text,
                  "Error: \"%s\" has %u bytes, but a DSTU 4145 key takes at most %u, a hash: a longer file would "
                  "be covered only in part.\nUse its hash: zrtoksvc hash -hash_type=gost -file=%s -out_file=%s.hash, "
                  "then %s -file=%s.hash\n",
                  file, data.Size(), kDstuHashLength, file, file, command, file);
    Refuse(text);
}

// m of the key's curve, 0 when its CKA_EC_PARAMS cannot be read or understood.
unsigned KeyFieldDegree(const SvcParams& p, CK_OBJECT_HANDLE key) {
    uint8_t params[1024];
    CK_ATTRIBUTE read{CKA_EC_PARAMS, params, sizeof params};
    // A token that does not give the attribute, or parameters longer than the 1024-byte buffer,
    // yields 0, and the caller then prints no note.
    if (p.functions->C_GetAttributeValue(p.finalizer->Session(), key, &read, 1) != CKR_OK)
        return 0;
    return DstuFieldDegree(params, read.ulValueLen);
}

// DSTU 4145 reduces its input to the curve's m bits: a file longer than ceil(m/8) bytes is
// signed only in part. Said on standard error; the command goes on.
void NoteDstuCoverage(const SvcParams& p, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const tru::Buffer& data) {
    // Only inputs of 22 to 32 bytes get past this test and the earlier refusal: (163 + 7) / 8 =
    // 21.
    if (mechanism != CKM_DSTU4145 || data.Size() <= (kDstuSmallestFieldDegree + 7) / 8)
        return;  // within every curve: no need to ask the key
    const unsigned degree = KeyFieldDegree(p, key);
    // For example, 30 bytes on a 257-bit curve fit in 33 bytes, so there is no note. On a 163-bit
    // curve they exceed 21 bytes, so the note is printed.
    if (degree == 0 || data.Size() <= (degree + 7) / 8)
        return;
    // Flushing stdout first keeps earlier output ahead of the note when both streams go to one
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Note: \"%s\" has %u bytes, but the key's curve has %u bits: only its first %u bits are signed.\n"
                 "DSTU 4145 takes a hash and keeps as many of its bits as the curve has: sign a file's hash\n"
                 "(zrtoksvc hash -hash_type=gost), not the file.\n",
                 p.file.c_str(), data.Size(), degree, degree);
}

}  // namespace

int DoIntSign(SvcParams& p, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) {
    // C_Sign gets 512 bytes of room through length and writes back the signature's real length.
    // Realloc then trims the buffer, so only those bytes are saved or shown.
    tru::BufferDynamic signature(512);
    tru::BufferDynamic data;
    LoadInput(p, data);
    CheckDstuInput(p, mechanism, data, "sign");
    NoteDstuCoverage(p, key, mechanism, data);
    // The three mechanisms used here are all given without parameters.
    CK_MECHANISM m{mechanism, nullptr, 0};
    const CK_SESSION_HANDLE session = p.finalizer->Session();
    CK_RV rv = p.functions->C_SignInit(session, &m, key);
    if (rv != CKR_OK)
        return ReportCk("C_SignInit", rv);
    CK_ULONG length = signature.Size();
    rv = p.functions->C_Sign(session, data.Data(), data.Size(), signature.Data(), &length);
    if (rv != CKR_OK)
        return ReportCk("C_Sign", rv);
    // A reported length above the room given is treated as a short buffer, so no byte past 512 is
    // ever kept.
    if (length > signature.Size())
        return ReportCk("C_Sign", CKR_BUFFER_TOO_SMALL);
    signature.Realloc(static_cast<uint32_t>(length));
    if (!p.out_file.empty()) {
        SaveFile(p.out_file, signature);
        std::printf("%s file saved.\n", p.out_file.c_str());
    } else {
        std::printf("Signature: %s\n", signature.ToHex().c_str());
    }
    return ST_OK;
}

int DoIntVerify(SvcParams& p, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) {
    tru::BufferDynamic data;
    LoadInput(p, data);
    CheckDstuInput(p, mechanism, data, "verify");
    NoteDstuCoverage(p, key, mechanism, data);
    CK_MECHANISM m{mechanism, nullptr, 0};
    const CK_SESSION_HANDLE session = p.finalizer->Session();
    CK_RV rv = p.functions->C_VerifyInit(session, &m, key);
    if (rv != CKR_OK)
        return ReportCk("C_VerifyInit", rv);
    // The signature checked is the one given with -signature, already parsed into p.signature.
    rv = p.functions->C_Verify(session, data.Data(), data.Size(), p.signature.Data(), p.signature.Size());
    if (rv == CKR_OK) {
        std::printf("Signature OK\n");
        return ST_OK;
    }
    // A signature that does not match gets ST_INVALID, kept apart from token failures, which go
    // through ReportCk.
    if (rv == CKR_SIGNATURE_INVALID) {
        std::printf("Signature INVALID\n");
        return ST_INVALID;
    }
    return ReportCk("C_Verify", rv);
}

int DoSign(SvcParams& p) {
    int status = ST_OK;
    if (!Prepare(p, status))
        return status;
    const CK_OBJECT_HANDLE key = FindOneKey(p, CKO_PRIVATE_KEY);
    // The key type picks the mechanism: DSTU 4145 keys use CKM_DSTU4145, EC keys use ECDSA over
    // SHA-256 computed by the token, and RSA keys use PKCS #1 v1.5 over the data as given.
    switch (ReadULong(p, key, CKA_KEY_TYPE)) {
    case CKK_DSTU4145: return DoIntSign(p, key, CKM_DSTU4145);
    case CKK_EC: return DoIntSign(p, key, CKM_ECDSA_SHA256);
    case CKK_RSA: return DoIntSign(p, key, CKM_RSA_PKCS);
    default: return UnknownKeyType();
    }
}

int DoVerify(SvcParams& p) {
    // A missing signature is refused before Prepare, so the user is never asked for a PIN only to
    // fail afterwards.
    if (p.signature.Empty())
        Refuse("Error: no signature to verify: give -signature=HEX or -signature=file:NAME\n");
    int status = ST_OK;
    if (!Prepare(p, status))
        return status;
    const CK_OBJECT_HANDLE key = FindOneKey(p, CKO_PUBLIC_KEY);
    switch (ReadULong(p, key, CKA_KEY_TYPE)) {
    case CKK_DSTU4145: return DoIntVerify(p, key, CKM_DSTU4145);
    case CKK_EC:
        std::fflush(stdout);
        std::fprintf(stderr, "Error: verify is not offered for EC keys\n");
        return ST_ERROR;
    case CKK_RSA: return DoIntVerify(p, key, CKM_RSA_PKCS);
    default: return UnknownKeyType();
    }
}

}  // namespace zrsvc
