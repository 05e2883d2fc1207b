// zrtoksvc's key, object, cryptographic and administration commands against the token library
// on the simulated token.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "ckbase/zr_pkcs11.h"

#include "rig_gtest.h"
#include "tool_runner.h"

using namespace zrtoksvctest;

namespace {

// The user PIN that SetUp gives the simulator, kept as one ready-made argument so every command
// can log in the same way.
const std::string kPin = "-password=12345678";
// DER DSTU 4145 parameters of the token's default curve (m = 191) with the DKE1 S-box.
const char kDefaultCurve[] =
    "3051060d2a8624020101010103010102040440a9d6eb45f13c708280c4967b231f5eadf658eba4c037291d38d96bf025ca4e17f8e9720dc6"
    "15b43a28975f0bc1dea36438b564ea2c179fd0123e6db8fac57904";

// Independent digests of "x" * 64 (sha1sum, sha256sum).
const std::string kSha1Of64x = "BB2FA3EE7AFB9F54C6DFB5D021F14B1FFE40C163\n";
// Both digests are written in upper-case hex with a trailing newline, the same form the tool
// prints with -q, so they can be compared with its whole output.
const std::string kSha256Of64x = "7CE100971F64E7001E8FE5A51973ECDFE1CED42BEFE7EE8D5FD6219506B5393C\n";

// Substring test used for the output checks; an empty part always matches.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads two hex digits at a time and drops an odd last digit; a pair that is not hex makes
// std::stoi throw. For example, "3051" gives the two bytes 0x30 and 0x51.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The token's DSTU 4145 curves: the default curve's parameters with another named curve's last arc.
struct DstuCurve {
    // The name is also the key's label, and the text after its leading 'm' is the bit count that
    // the tool's note prints (curve.name + 1).
    const char* name;
    // Two hex digits that replace the default curve's last arc in the DER parameters.
    const char* arc;
    size_t keyBytes;  // ceil(m/8)
};
// keyBytes worked through: ceil(163/8) = 21 and ceil(431/8) = 54. Only m431's key is longer than a
// 32-byte GOST hash, so only m431 signs all of one.
const DstuCurve kDstuCurves[] = {{"m163", "00", 21}, {"m191", "04", 24}, {"m257", "06", 33}, {"m431", "09", 54}};

std::string CurveParams(const DstuCurve& curve) {
    std::string hex = kDefaultCurve;
    // Offset 32 in hex characters is byte 16 of the DER. The two characters there are swapped for
    // the curve's arc, and the result is turned back into bytes for CKA_EC_PARAMS.
    hex.replace(32, 2, curve.arc);
    return FromHex(hex);
}

// A DSTU 4145 key pair on each curve, labelled with the curve's name, made through the library
// itself: the utility's generate takes the token's default curve.
::testing::AssertionResult GenerateOnEveryCurve() {
    // Loads the real module straight into the test process, without the utility; RTLD_LOCAL keeps
    // its symbols out of the global namespace.
    void* module = dlopen(ZR_REAL_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return ::testing::AssertionFailure() << dlerror();
    CK_FUNCTION_LIST_PTR f = nullptr;
    const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    std::string failure;
    // Keeps only the first failing call's name and return value (in decimal, e.g. "C_Login 160"),
    // so later failures cannot hide it. It returns whether the call succeeded, so each && chain
    // stops at the first error.
    const auto check = [&](const char* call, CK_RV rv) {
        if (rv != CKR_OK && failure.empty()) failure = std::string(call) + " " + std::to_string(rv);
        return rv == CKR_OK;
    };
    // The function list must be fetched and C_Initialize must succeed before any other call. If
    // either fails, the only thing left to do is dlclose.
    if (check("C_GetFunctionList", getList(&f)) && check("C_Initialize", f->C_Initialize(nullptr))) {
        CK_SLOT_ID slot = 0;
        // Room for exactly one slot. Asking for present slots only, the call fills in the first
        // slot that holds a token.
        CK_ULONG count = 1;
        CK_SESSION_HANDLE session = 0;
        // The array holds a terminating NUL, so the length passed to C_Login is 8 and not sizeof
        // pin.
        CK_UTF8CHAR pin[] = "12345678";
        if (check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, &slot, &count)) &&
            check("C_OpenSession", f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) &&
            check("C_Login", f->C_Login(session, CKU_USER, pin, 8))) {
            // A failed generation is recorded, but the loop goes on to the remaining curves, so
            // every curve is tried.
            for (const DstuCurve& curve : kDstuCurves) {
                std::string params = CurveParams(curve);
                std::string label = curve.name;
                CK_BBOOL yes = CK_TRUE;
                // &params[0] and &label[0] give the writable pointers CK_ATTRIBUTE takes. Both
                // strings live until the end of the iteration, which is past the generate call.
                CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, &params[0], params.size()},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_VERIFY, &yes, sizeof yes},
                                      {CKA_LABEL, &label[0], label.size()}};
                CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_SIGN, &yes, sizeof yes},
                                       {CKA_LABEL, &label[0], label.size()}};
                // The mechanism carries no parameter, so the curve comes only from CKA_EC_PARAMS
                // in the public template.
                CK_MECHANISM generation{CKM_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
                CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
                check("C_GenerateKeyPair", f->C_GenerateKeyPair(session, &generation, pub, 4, priv, 4, &pubKey, &privKey));
            }
            // Logout is reached only after a successful login.
            f->C_Logout(session);
        }
        // session stays 0 when C_OpenSession failed, so only a session that was actually opened
        // gets closed.
        if (session != 0) f->C_CloseSession(session);
        // Paired with the C_Initialize that succeeded above, before the module is unloaded.
        f->C_Finalize(nullptr);
    }
    dlclose(module);
    if (!failure.empty()) return ::testing::AssertionFailure() << failure;
    return ::testing::AssertionSuccess();
}

// Each test gets a fresh rig with one simulated token, and the runner points the utility at the
// real module.
class RigCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        tokensim::rig::RigOptions options;
        // A single simulator with SO PIN 87654321 and user PIN 12345678, the PINs the tests log in
        // with.
        options.simulators = {{"--so-pin", "87654321", "--user-pin", "12345678"}};
        rig = std::make_unique<tokensim::rig::Rig>(options);
        runner.UseLibrary(ZR_REAL_MODULE);
    }
    // Destroys the rig after each test, so one test's simulator is gone before the next SetUp
    // makes another.
    void TearDown() override { rig.reset(); }
    // Returns any status without checking it; input becomes the tool's standard input, as the Y/N
    // confirmations need.
    RunResult Run(std::vector<std::string> args, const std::string& input = std::string()) {
        return runner.Run(args, input);
    }
    // Runs and expects status 0.
    RunResult Ok(std::vector<std::string> args) {
        // On a nonzero status the failure message shows the whole command line and both outputs.
        // The result is still returned, so the test's later checks run.
        RunResult r = runner.Run(args);
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        EXPECT_EQ(r.status, 0) << joined << "\n" << r.out << r.err;
        return r;
    }

    ToolRunner runner;
    std::unique_ptr<tokensim::rig::Rig> rig;
};

// A run started with a standard descriptor closed leaves it to nobody: the card's connection to
// pcscd takes none of 0-2, where the PIN prompt waited on the service's socket as standard input
// for ever, and the prompt written into it as standard output ended the run with SIGPIPE.
TEST_F(RigCommands, ClosedStandardDescriptorsStayOutOfTheCardConnection) {
    struct Case {
        const char* name;
        const char* shell;
        int status;
    };
    // Each shell line runs the tool as "$0" with its arguments "$@" and one standard descriptor
    // closed. For output or error, the PIN is piped in on standard input.
    const Case cases[] = {
        {"standard input", "exec \"$0\" \"$@\" <&-", 5},  // no PIN read: the empty one is refused
        {"standard output", "echo 12345678 | exec \"$0\" \"$@\" >&-", 0},
        {"standard error", "echo 12345678 | exec \"$0\" \"$@\" 2>&-", 0},
    };
    // SCOPED_TRACE names the case in any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner.SetShell(c.shell);
        // No terminal steps are given, so nothing answers a prompt; the PIN comes only from the
        // echo, or from nowhere when standard input is closed.
        const RunResult r = runner.RunOnTerminalSteps({"random"}, {});
        // A "[timed out" marker in the output would mean the run hung waiting.
        EXPECT_EQ(r.out.find("[timed out"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

TEST_F(RigCommands, AdministrationOfPinsAndTries) {
    // The SO PIN, label and user PIN are all given, and no Y/N confirmation is expected.
    RunResult r = Ok({"initialize", "-so_password=87654321", "-label=fresh", "-password=11112222"});
    EXPECT_FALSE(Has(r.out, "Y/N ?"));
    // The label is printed padded with spaces to the token's 32-byte field: "fresh" plus 27
    // spaces.
    EXPECT_TRUE(Has(r.out, "Token initialized with the label \"fresh                           \".\n"));
    EXPECT_TRUE(Has(r.out, "New user password passed OK.\n"));
    Ok({"passwd", "-password=11112222"});
    // A wrong user PIN ends with status 5, and the library's return code is printed on standard
    // error.
    r = Run({"passwd", "-password=wrongpin"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(Has(r.err, "C_Login returned 0xa0 PIN INCORRECT\n")) << r.err;
    Ok({"passwd", "-so_password=87654321", "-q"});
    r = Ok({"newpasswd", "-password=11112222", "-new_password=33334444"});
    EXPECT_TRUE(Has(r.out, "User PIN changed.\n"));
    r = Ok({"newpasswd", "-so_password=87654321", "-new_password=55556666"});
    EXPECT_TRUE(Has(r.out, "New SO password passed OK.\n"));
    Ok({"initpin", "-so_password=55556666", "-password=77778888", "-q"});
    Ok({"passwd", "-password=77778888", "-q"});

    Ok({"set_max_pin_try_count", "-so_password=55556666", "-count=7", "-q"});
    // The limit is read back through a user login here and through an SO login below, so both
    // logins see the same value.
    r = Ok({"get_max_pin_try_count", "-password=77778888", "-q"});
    EXPECT_EQ(r.out, "Max user authorization try count: 7.\n");
    Ok({"set_max_pin_try_count", "-so_password=55556666", "-count=1", "-q"});
    r = Ok({"get_max_pin_try_count", "-so_password=55556666", "-q"});
    EXPECT_EQ(r.out, "Max user authorization try count: 1.\n");
    // A count of zero and a missing count are both refused with status 1 and the same message; the
    // empty string means "leave the argument out".
    for (const char* count : {"-count=0", ""}) {
        std::vector<std::string> args = {"set_max_pin_try_count", "-so_password=55556666", "-q"};
        if (*count) args.push_back(count);
        r = Run(args);
        EXPECT_EQ(r.status, 1) << count;
        EXPECT_TRUE(Has(r.out, "Error! count parameter")) << r.out;
    }
    r = Run({"initialize", "-so_password=55556666", "-password=11112222", "-label=" + std::string(33, 'L')});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Error! Token label is longer than 32 bytes.\n"));
    Ok({"passwd", "-password=77778888", "-q"});  // the token was left alone
}

TEST_F(RigCommands, InitialiseAsksOnTheTerminal) {
    // Each pair is a prompt to wait for and the text to type. The PIN replies end in \r as a
    // terminal's Enter would, and the Y/N answer is a single key.
    const RunResult r = runner.RunOnTerminal({"initialize", "-so_password=87654321"},
                                             {{"Y/N ?", "y"},
                                              {"~Enter token label:", "termlabel\r"},
                                              {"Enter new user password:", "24682468\r"},
                                              {"Repeat new user password:", "24682468\r"}});
    EXPECT_EQ(r.status, 0) << r.out;
    // The typed PIN must not be echoed into the terminal's output.
    EXPECT_FALSE(Has(r.out, "24682468"));
    EXPECT_TRUE(Has(r.out, "with the label \"termlabel")) << r.out;
    // The PIN typed at the prompts is now the user PIN.
    Ok({"passwd", "-password=24682468", "-q"});
}

TEST_F(RigCommands, GenerateSignVerify) {
    RunResult r = Ok({"generate", "dstu4145", kPin, "-label=signer", "-id=0A0B"});
    EXPECT_TRUE(Has(r.out, "Generating DSTU 4145 keypair with default EC parameters...\n"));
    runner.WriteFile("doc.txt", "the document");
    r = Ok({"sign", kPin, "-label=signer", "-file=doc.txt", "-q"});
    ASSERT_EQ(r.out.rfind("Signature: ", 0), 0u) << r.out;
    // Drops the 11 characters of "Signature: " and the trailing newline. For example, "Signature:
    // AB\n" (14 characters) gives substr(11, 2) = "AB".
    const std::string hex = r.out.substr(11, r.out.size() - 12);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    r = Ok({"verify", kPin, "-label=signer", "-file=doc.txt", "-signature=" + hex, "-q"});
    EXPECT_EQ(r.out, "Signature OK\n");
    // -out_file writes the signature to a file, and verify reads it back through the "file:"
    // prefix; -id=0A0B finds the same key as -label=signer.
    Ok({"sign", kPin, "-id=0A0B", "-file=doc.txt", "-out_file=doc.sig", "-q"});
    Ok({"verify", kPin, "-id=0A0B", "-file=doc.txt", "-signature=file:doc.sig", "-q"});
    // One letter changed, so the stored signature no longer matches: status 2 and "Signature
    // INVALID".
    runner.WriteFile("doc.txt", "the documenT");
    r = Run({"verify", kPin, "-label=signer", "-file=doc.txt", "-signature=file:doc.sig", "-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Signature INVALID\n");
    // The public key outlived the generating run, and the list shows both halves.
    r = Ok({"list", "keys", kPin, "-q"});
    EXPECT_TRUE(Has(r.out, "\nPrivate keys:\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\nPublic keys:\n"));
}

// A document is signed through its GOST 34.311 hash. The document itself, longer than a hash, is
// refused: a DSTU 4145 signature of it would cover only part of it.
TEST_F(RigCommands, DstuSignsTheHashOfADocument) {
    Ok({"generate", "dstu4145", kPin, "-label=signer", "-q"});
    // 100 bytes is longer than the 32 bytes the error names, so signing the document itself must
    // be refused.
    const std::string doc(100, 'd');
    runner.WriteFile("doc.txt", doc);
    // The refusal has status 1 and leaves whole.sig unwritten, so the verifies below must not
    // report a good signature.
    RunResult r = Run({"sign", kPin, "-label=signer", "-file=doc.txt", "-out_file=whole.sig", "-q"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.err, "at most 32")) << r.err;
    EXPECT_TRUE(Has(r.err, "zrtoksvc hash -hash_type=gost -file=doc.txt -out_file=doc.txt.hash")) << r.err;
    // Offset 30 lies inside the first 32 bytes and offset 97 lies beyond them; neither change may
    // pass.
    for (const size_t at : {30, 97}) {
        std::string changed = doc;
        changed[at] = 'D';
        runner.WriteFile("changed.txt", changed);
        r = Run({"verify", kPin, "-label=signer", "-file=changed.txt", "-signature=file:whole.sig", "-q"});
        EXPECT_NE(r.status, 0) << at;
        EXPECT_FALSE(Has(r.out, "Signature OK")) << at;
    }

    r = Ok({"hash", "-hash_type=gost", "-file=doc.txt", "-out_file=doc.hash", "-q"});
    const std::string hash = runner.ReadFile("doc.hash");
    ASSERT_EQ(hash.size(), 32u);
    std::string hex;
    // Upper-case hex of each byte, high nibble first, the same form the tool prints.
    for (unsigned char c : hash) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
    EXPECT_EQ(r.out, hex + "\n");
    Ok({"sign", kPin, "-label=signer", "-file=doc.hash", "-out_file=doc.sig", "-q"});
    r = Ok({"verify", kPin, "-label=signer", "-file=doc.hash", "-signature=file:doc.sig", "-q"});
    EXPECT_EQ(r.out, "Signature OK\n");
    // A change at either offset changes the GOST hash, so verifying the old signature over the new
    // hash gives status 2.
    for (const size_t at : {30, 97}) {
        std::string changed = doc;
        changed[at] = 'D';
        runner.WriteFile("changed.txt", changed);
        Ok({"hash", "-hash_type=gost", "-file=changed.txt", "-out_file=changed.hash", "-q"});
        r = Run({"verify", kPin, "-label=signer", "-file=changed.hash", "-signature=file:doc.sig", "-q"});
        EXPECT_EQ(r.status, 2) << at;
        EXPECT_EQ(r.out, "Signature INVALID\n");
    }
}

// A DSTU 4145 signature covers only the curve's m leading bits of the file: sign and verify say so
// exactly when the file is longer than the key (ceil(m/8) bytes). A GOST 34.311 hash signs and
// verifies on every curve.
TEST_F(RigCommands, DstuSaysHowMuchOfTheFileIsSigned) {
    // Keys labelled m163, m191, m257 and m431 exist on the token before the tool runs.
    ASSERT_TRUE(GenerateOnEveryCurve());
    runner.WriteFile("doc.txt", "a document to sign\n");
    Ok({"hash", "-hash_type=gost", "-file=doc.txt", "-out_file=doc.hash", "-q"});
    const std::string hash = runner.ReadFile("doc.hash");
    ASSERT_EQ(hash.size(), 32u);
    for (const DstuCurve& curve : kDstuCurves) {
        const std::string label = std::string("-label=") + curve.name;
        // The sizes tried are 1 byte, exactly the key length, one byte over it, and the whole
        // 32-byte hash. Sizes over 32 are skipped, so m431 (54 bytes) tries only 1 and 32, and
        // neither gets a note.
        for (const size_t size : {size_t{1}, curve.keyBytes, curve.keyBytes + 1, size_t{32}}) {
            if (size > 32) continue;
            const std::string what = std::string(curve.name) + " " + std::to_string(size) + " bytes";
            runner.WriteFile("in.bin", hash.substr(0, size));
            RunResult r = Ok({"sign", kPin, label, "-file=in.bin", "-out_file=in.sig", "-q"});
            // The note is expected exactly when the file is longer than the key. For m163 (21
            // bytes), sizes 22 and 32 get it; sizes 1 and 21 do not.
            const bool note = size > curve.keyBytes;
            // curve.name + 1 skips the 'm', so "m191" prints as "191".
            const std::string expected = "Note: \"in.bin\" has " + std::to_string(size) +
                                         " bytes, but the key's curve has " + std::string(curve.name + 1) +
                                         " bits: only its first " + std::string(curve.name + 1) + " bits are signed.\n";
            EXPECT_EQ(Has(r.err, expected), note) << what << "\n" << r.err;
            EXPECT_EQ(Has(r.err, "DSTU 4145 takes a hash"), note) << what;
            r = Ok({"verify", kPin, label, "-file=in.bin", "-signature=file:in.sig", "-q"});
            EXPECT_EQ(r.out, "Signature OK\n") << what;
            EXPECT_EQ(Has(r.err, expected), note) << what << "\n" << r.err;
        }
        // Learning the curve costs one file read on the token (the key's parameters), and only
        // for a file longer than the smallest curve's key.
        const auto commands = [&](size_t size) {
            runner.WriteFile("in.bin", hash.substr(0, size));
            rig->Control(0).ResetCounters();
            Ok({"sign", kPin, label, "-file=in.bin", "-out_file=count.sig", "-q"});
            return rig->Control(0).Counters();
        };
        // 21 bytes is m163's key length, the longest file that never needs the curve. A 1-byte
        // file must cost the same, and a 32-byte file exactly one more ReadFile.
        std::map<std::string, uint64_t> expected = commands(21);
        EXPECT_EQ(commands(1), expected) << curve.name;
        ++expected["ReadFile"];
        ++expected["total"];
        EXPECT_EQ(commands(32), expected) << curve.name;
        // What the note says: on a curve shorter than the hash its last byte is not signed.
        std::string changed = hash;
        // Flips the top bit of the hash's last byte. A curve with fewer than 32 key bytes never
        // signed that byte, so the signature still verifies (0); m431 signed all 32 bytes, so it
        // fails (2). in.sig was last written at size 32 for every curve.
        changed[31] = static_cast<char>(changed[31] ^ 0x80);
        runner.WriteFile("changed.bin", changed);
        const RunResult r = Run({"verify", kPin, label, "-file=changed.bin", "-signature=file:in.sig", "-q"});
        EXPECT_EQ(r.status, curve.keyBytes < 32 ? 0 : 2) << curve.name << "\n" << r.out;
    }
}

TEST_F(RigCommands, HashAndCipherModes) {
    // 64 bytes of 'x', the input whose SHA digests are given above.
    runner.WriteFile("data.bin", std::string(64, 'x'));
    // GOST 34.311 known answers (the national digest vectors the library's tests use too).
    runner.WriteFile("123123.txt", "123123");
    runner.WriteFile("empty.txt", "");
    // Two spellings of the same command: the type as a plain word or as -hash_type, with the PIN
    // before or after the file.
    RunResult r = Ok({"hash", "gost", kPin, "-file=123123.txt", "-q"});
    EXPECT_EQ(r.out, "34D4DA2C04E9C1CEB933282069C864617D94ED7CC5C0A9840C0C1A99629DF637\n");
    r = Ok({"hash", "-hash_type=gost", "-file=empty.txt", "-q", kPin});
    EXPECT_EQ(r.out, "DA37BDF41145E39E34111775B40646E8059C2E969C1460BB98ABCCB26F0F76A5\n");
    for (const char* type : {"sha1", "sha256"}) {
        r = Run({"hash", type, kPin, "-file=data.bin", "-q"});
        if (r.status == 0) {  // once the token library offers SHA
            EXPECT_EQ(r.out, std::string(type) == "sha1" ? kSha1Of64x : kSha256Of64x);
        } else {
            // The only accepted failure is status 5 with the library's mechanism-invalid code.
            EXPECT_EQ(r.status, 5);
            EXPECT_TRUE(Has(r.err, "C_DigestInit returned 0x70 MECHANISM INVALID\n")) << r.err;
        }
    }
    // A 32-byte key written as 64 hex digits.
    const std::string key = "-key_value=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    for (const char* mode : {"ecb", "ctr", "cfb"}) {
        std::vector<std::string> common = {kPin, "-key_type=dstu28147", key, std::string("-mode=") + mode, "-q"};
        // ECB gets no synchro; CTR and CFB each get the same 8-byte synchro for encrypt and
        // decrypt.
        if (std::string(mode) != "ecb") common.push_back("-synchro=0102030405060708");
        std::vector<std::string> enc = {"encrypt", "-file=data.bin", "-out_file=enc.bin"};
        enc.insert(enc.end(), common.begin(), common.end());
        r = Ok(enc);
        EXPECT_EQ(r.out, "enc.bin file saved.\n");
        EXPECT_NE(runner.ReadFile("enc.bin"), runner.ReadFile("data.bin"));
        // The ciphertext has the same length as the 64-byte input, and decrypting it must restore
        // the input exactly.
        EXPECT_EQ(runner.ReadFile("enc.bin").size(), 64u);
        std::vector<std::string> dec = {"decrypt", "-file=enc.bin", "-out_file=dec.bin"};
        dec.insert(dec.end(), common.begin(), common.end());
        Ok(dec);
        EXPECT_EQ(runner.ReadFile("dec.bin"), runner.ReadFile("data.bin")) << mode;
    }
}

TEST_F(RigCommands, LoadUnloadRoundTrips) {
    // A 4-byte header followed by 256 bytes, 260 bytes in all, which is the size the unload
    // message reports.
    const std::string cert = std::string("\x30\x82\x01\x00", 4) + std::string(256, 'c');
    runner.WriteFile("cert.der", cert);
    Ok({"load", "cert", kPin, "-label=c1", "-id=01", "-subject=3000", "-file=cert.der", "-q"});
    RunResult r = Ok({"unload", "cert", kPin, "-label=c1", "-file=cert.out"});
    EXPECT_TRUE(Has(r.out, "Certificate (260 bytes) saved to file cert.out.\n")) << r.out;
    EXPECT_EQ(runner.ReadFile("cert.out"), cert);

    runner.WriteFile("data.txt", "data!");
    // -size=9 enlarges the 5-byte file to 9 bytes, and -p stores it in the private zone.
    r = Ok({"load", "data", kPin, "-label=d1", "-application=app", "-file=data.txt", "-size=9", "-p"});
    EXPECT_TRUE(Has(r.out, "Loading data object from file \"data.txt\" (enlarged to 9 bytes) with label \"d1\" into private zone...\n"));
    Ok({"unload", "data", kPin, "-label=d1", "-file=data.out", "-q"});
    // The enlargement shows up on unload as four zero bytes after "data!".
    EXPECT_EQ(runner.ReadFile("data.out"), std::string("data!") + std::string(4, '\0'));
    // A private object's value is the caller's alone.
    struct stat st {};
    ASSERT_EQ(stat(runner.Path("data.out").c_str(), &st), 0);
    // Only the owner may read and write the unloaded file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Ok({"generate", "dstu4145", kPin, "-label=k", "-q"});
    Ok({"unload", "pub_key", kPin, "-label=k", "-file=point.bin", "-q"});
    const std::string point = runner.ReadFile("point.bin");
    ASSERT_GT(point.size(), 2u);
    EXPECT_EQ(point[0], '\x04');  // an OCTET STRING around the point
    // Loads the unloaded point back with the default curve's parameters as a new key; unloading
    // that copy must give identical bytes.
    Ok({"load", "pub_key", "dstu4145", kPin, "-label=copy", "-file=point.bin", std::string("-params=") + kDefaultCurve, "-q"});
    Ok({"unload", "pub_key", kPin, "-label=copy", "-file=point2.bin", "-q"});
    EXPECT_EQ(runner.ReadFile("point2.bin"), point);

    // A label that matches nothing gives status 1, and leaving out both -label and -file gives
    // status 7.
    r = Run({"unload", "cert", kPin, "-label=none", "-file=x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Certificate not found\n"));
    r = Run({"unload", "cert", kPin});
    EXPECT_EQ(r.status, 7);
}

// The default paths work as they stand on the token library: ecdsa without -bits, and a
// certificate file loaded without -subject.
TEST_F(RigCommands, DefaultPathsWork) {
    // Without -bits the tool reports a 256-bit NIST curve, and the key it makes can sign.
    RunResult r = Ok({"generate", "ecdsa", kPin, "-label=ec"});
    EXPECT_TRUE(Has(r.out, "256-bits NIST curve")) << r.out;
    r = Ok({"sign", kPin, "-label=ec", "-file=load-zrcryptoki.cfg", "-q"});
    EXPECT_EQ(r.out.rfind("Signature: ", 0), 0u) << r.out;
    // The 192-bit and 521-bit sizes are accepted too.
    for (const char* bits : {"-bits=192", "-bits=521"}) Ok({"generate", "ecdsa", kPin, bits, "-q"});

    // Version 3, serial 1, issuer CN=i, subject CN=x.
    const std::string certHex =
        "3055304ba0030201020201013003060100300c310a300806035504030c0169301e170d3235303130313030303030305a170d3236"
        "303130313030303030305a300c310a300806035504030c017830003003060100030100";
    std::string cert;
    // Decodes the hex in pairs, as FromHex does.
    for (size_t i = 0; i < certHex.size(); i += 2) cert += static_cast<char>(std::stoi(certHex.substr(i, 2), nullptr, 16));
    runner.WriteFile("x.der", cert);
    Ok({"load", "cert", kPin, "-label=x", "-file=x.der", "-q"});
    // The certificate was loaded without -subject and is found by its subject DER, given in hex,
    // so the subject was taken from the certificate itself.
    r = Ok({"unload", "cert", kPin, "-subject=300C310A300806035504030C0178", "-file=x.out", "-q"});
    EXPECT_EQ(runner.ReadFile("x.out"), cert);
}

TEST_F(RigCommands, SetAndDeleteWithConfirmations) {
    runner.WriteFile("v.txt", "value");
    // Two data objects with the same value, labelled "one" and "two".
    for (const char* label : {"one", "two"})
        Ok({"load", "data", kPin, std::string("-label=") + label, "-file=v.txt", "-q"});
    // Sets the label from hex; from here on the object answers to -label=uno.
    RunResult r = Ok({"set", "data", kPin, "-label=one", "-attr=LABEL:hex:756E6F"});
    EXPECT_TRUE(Has(r.out, "1 objects modified.")) << r.out;
    // "one" is gone after the rename, so the command reports Object not found with status 2.
    r = Run({"set", "data", kPin, "-label=one", "-attr=LABEL:7878"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.out, "Object not found\n"));
    // With no -attr there is nothing to set: status 3.
    r = Run({"set", "data", kPin, "-label=uno"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(Has(r.out, "No attributes to set\n"));

    // Without a label the tool asks before deleting every object, and "n" on standard input
    // cancels with status 1.
    r = Run({"delete", "data", kPin}, "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "ALL TOKEN OBJECTS WILL BE DELETED!\nY/N ?\n")) << r.out;
    // Deleting by label asks nothing and reports each object with its handle and label.
    r = Ok({"delete", "data", kPin, "-label=uno"});
    EXPECT_TRUE(Has(r.out, "Erasing CKO_DATA (handle: ")) << r.out;
    EXPECT_TRUE(Has(r.out, "label: uno)...   OK\n"));
    EXPECT_TRUE(Has(r.out, "\t    1 objects deleted in "));
    // "y" confirms deleting the rest, and the listing afterwards shows no data object.
    r = Run({"delete", "data", kPin}, "y");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "label: two)...   OK\n")) << r.out;
    r = Ok({"list", "data", kPin, "-q"});
    EXPECT_FALSE(Has(r.out, "Data #1"));
}

}  // namespace
