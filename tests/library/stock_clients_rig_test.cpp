// Stock PKCS#11 clients against the token library and the simulated token: OpenSC's
// pkcs11-tool, GnuTLS's p11tool, NSS's modutil and certutil, p11-kit's proxy and OpenSSL's
// pkcs11 engine, each run as a process of its own inside the test's rig, as a user runs them.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "module_rig_fixture.h"
#include "pkcs11_tool_runner.h"

using namespace librarytest;

namespace {

// status is the client's exit code, or -1 when popen fails or the client did not exit normally (a
// signal, for example); output holds stdout and stderr interleaved in the order they were written.
struct ClientResult {
    int status;
    std::string output;
};

// Runs a shell command line (stdin from /dev/null, stderr joined to stdout).
ClientResult RunClient(const std::string& command) {
    // Input from /dev/null means a client that prompts (for a PIN or a confirmation) reads end of
    // file instead of waiting. Its prompt and error text land in output, which the tests search.
    const std::string line = SanitizerPrefix() + command + " < /dev/null 2>&1";
    // Starts at -1 with empty output, which is exactly what a failed popen returns.
    ClientResult result{-1, std::string()};
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return result;
    // fgets reads at most 511 characters per call, so a longer line arrives in several pieces.
    // They are appended in order, so output still equals the whole stream.
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
    const int status = pclose(pipe);
    // pclose yields a wait status, so only a normal exit gives a code. A client killed by a signal
    // maps to -1 and fails every comparison with 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps DER bytes as they are for the byte-for-byte comparisons. A file that
    // cannot be opened copies nothing and gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines that contain any of the parts.
std::vector<std::string> MatchingLines(const std::string& text, std::initializer_list<const char*> parts) {
    // The break keeps each line at most once, however many parts it holds, and in text order. With
    // parts {"ERR", "failed"}, the line "  ERR: ... failed: ..." is pushed once.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char* part : parts) {
            if (line.find(part) != std::string::npos) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Module path passed to every client, always inside single quotes on the command line.
const std::string kModule = ZR_REAL_MODULE;
constexpr const char* kLabel = "zrclients";

class StockClients : public ModuleRigTest {
protected:
    void SetUp() override {
        ZR_REQUIRE_TOOLS("pkcs11-tool", "p11tool", "modutil", "certutil", "p11-kit", "openssl");
        // mkdtemp rewrites the six X's in place, so pattern must be a writable array; afterwards
        // it names the folder it created.
        char pattern[] = "/tmp/zr-clients-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        // The rig's token is initialised under kLabel, the label the tests look for in the
        // clients' output.
        StartRig({InitialisedToken({"--label", kLabel})});
    }

    void TearDown() override {
        // work stays empty when SetUp returned before mkdtemp succeeded, so no removal is
        // attempted then.
        ModuleRigTest::TearDown();
        if (!work.empty()) std::system(("rm -rf '" + work + "'").c_str());
    }

    // The module defaults to the library under test; the p11-kit test passes the proxy library
    // instead.
    ClientResult Pkcs11Tool(const std::string& arguments, const std::string& module = kModule) {
        return RunClient("pkcs11-tool --module '" + module + "' " + arguments);
    }

    // A self-signed certificate made by OpenSSL: its PEM and DER files in the work folder.
    void MakeCertificate(const std::string& name) {
        // base has no extension: base.key, base.pem and base.der are made from it. -nodes leaves
        // the key without a passphrase, so nothing prompts. The DER copy is the reference that
        // exported certificates are compared with.
        const std::string base = work + "/" + name;
        ASSERT_EQ(RunClient("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=" + name + " -days 2 -keyout " + base +
                            ".key -out " + base + ".pem && openssl x509 -in " + base + ".pem -outform DER -out " +
                            base + ".der")
                      .status,
                  0);
    }

    // A DSTU 4145 key pair made through the library in this process (no stock client can ask for one).
    void GenerateDstuKeyPair(const std::string& label) {
        LoadModule();
        ASSERT_EQ(Initialize(nullptr), CKR_OK);
        const CK_SESSION_HANDLE session = Open();
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
        CK_BBOOL yes = CK_TRUE;
        // Both halves carry the same CKA_ID. The label's const is cast away because CK_ATTRIBUTE
        // takes a non-const pointer; label must outlive the call.
        CK_BYTE id[] = {0x11};
        CK_ATTRIBUTE publicTemplate[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                         {CKA_ID, id, sizeof id},
                                         {CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_VERIFY, &yes, sizeof yes}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                          {CKA_ID, id, sizeof id},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_SIGN, &yes, sizeof yes}};
        CK_MECHANISM mechanism{CKM_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        // The counts 4 match both templates. CKA_TOKEN true keeps the keys on the token after the
        // session closes, so the client processes run later can find them by label.
        ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 4, &publicKey,
                                         &privateKey),
                  CKR_OK);
        ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        // Matches the fixture's flag to the C_Finalize just made.
        initialized = false;
    }

    std::string work;
};

// The library refuses a zero-length C_GenerateRandom on purpose; nothing else may fail.
TEST_F(StockClients, Pkcs11ToolSelfTestReportsOnlyTheRefusedEmptyRandom) {
    // Every test begins this way, because a skip or a fatal assertion in SetUp only ends SetUp,
    // not the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    const ClientResult run = Pkcs11Tool(std::string("--test --login --pin ") + kUserPin);
    EXPECT_EQ(run.status, 0) << run.output;
    // Any line with one of these words counts. Exactly two are expected: the refused zero-length
    // random and pkcs11-tool's summary.
    const std::vector<std::string> errors = MatchingLines(run.output, {"ERR", "error", "failed", "CKR_"});
    ASSERT_EQ(errors.size(), 2u) << run.output;
    EXPECT_EQ(errors[0], "  ERR: C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD (0x7)");
    EXPECT_EQ(errors[1], "1 errors");
    // The output reaching the digest section shows the self test carried on past the refusal.
    EXPECT_TRUE(Contains(run.output, "Digests:")) << run.output;
}

TEST_F(StockClients, Pkcs11ToolForkedChildInitialisesAgain) {
    if (IsSkipped() || HasFatalFailure()) return;
    // -L also lists the slots, so the token's label must appear in the output.
    const ClientResult run = Pkcs11Tool(std::string("--test-fork --login --pin ") + kUserPin + " -L");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "Calling C_Initialize in forked child process")) << run.output;
    EXPECT_TRUE(Contains(run.output, kLabel)) << run.output;
    // MatchingLines is case-sensitive, so this looks only for lowercase "error" and CKR_ codes.
    EXPECT_TRUE(MatchingLines(run.output, {"error", "CKR_"}).empty()) << run.output;
}

// Threads on one module with the OS's locks: every thread sees the one reader that holds a token.
// (pkcs11-tool waits 30 s for threads still running when it checks, so one run holds all specs.)
TEST_F(StockClients, Pkcs11ToolThreadsSeeStableSlotsAndTokens) {
    if (IsSkipped() || HasFatalFailure()) return;
    std::string arguments = "--use-locking";
    for (const char* specs : {"IL:SL:T0:SL:T0", "IL:GI:SL:T0:GI:SL:T0", "IL:SL:SL:SL:SL:T0:T0", "IL:SL:T0:SL:T0"}) {
        arguments += std::string(" --test-threads ") + specs;
    }
    const ClientResult run = Pkcs11Tool(arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    // The separate emptiness check keeps the loop below from passing when no count lines were
    // printed at all.
    const std::vector<std::string> counts = MatchingLines(run.output, {"l_p11_num_slots:"});
    EXPECT_FALSE(counts.empty()) << run.output;
    for (const std::string& line : counts) EXPECT_TRUE(Contains(line, "l_p11_num_slots:1")) << line;
    // A line with "returned CKR_OK" also matches "returned CKR_", so any other return code makes
    // the first count larger.
    EXPECT_EQ(MatchingLines(run.output, {"returned CKR_"}).size(),
              MatchingLines(run.output, {"returned CKR_OK"}).size())
        << run.output;
    EXPECT_FALSE(Contains(run.output, "some errors")) << run.output;
    EXPECT_TRUE(Contains(run.output, std::string("token label        : ") + kLabel)) << run.output;
}

TEST_F(StockClients, Pkcs11ToolSignsVerifiesAndHashesWithTheNationalMechanisms) {
    if (IsSkipped() || HasFatalFailure()) return;
    // Generated in this process before any client runs; the clients find it by the label
    // "dstukey".
    GenerateDstuKeyPair("dstukey");
    { std::ofstream(work + "/message") << "a document to sign"; }
    { std::ofstream(work + "/abc") << "abc"; }
    const std::string login = std::string("--login --pin ") + kUserPin;
    // -m takes the mechanism by its number; the same number is used for verifying.
    const ClientResult sign = Pkcs11Tool(login + " --sign -m 0x80420032 --label dstukey --input-file " + work +
                                         "/message --output-file " + work + "/signature");
    ASSERT_EQ(sign.status, 0) << sign.output;
    EXPECT_EQ(ReadFile(work + "/signature").size(), 48u) << "two 24-byte halves on the default curve";

    // The prefix ends with work + "/", so appending a file name chooses the input. "abc" is not
    // the signed message, so the same signature must fail on it.
    const std::string verify = login + " --verify -m 0x80420032 --label dstukey --signature-file " + work +
                               "/signature --input-file " + work + "/";
    const ClientResult good = Pkcs11Tool(verify + "message");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_TRUE(Contains(good.output, "Signature is valid")) << good.output;
    const ClientResult bad = Pkcs11Tool(verify + "abc");  // pkcs11-tool exits 0 here too
    EXPECT_TRUE(Contains(bad.output, "Invalid signature")) << bad.output;

    // GOST 34.311 of "abc" with the DKE1 S-box and a zero start vector.
    const ClientResult hash =
        Pkcs11Tool("--hash -m 0x80420021 --input-file " + work + "/abc --output-file " + work + "/digest");
    // Hashing needs no login, so this run has no PIN.
    ASSERT_EQ(hash.status, 0) << hash.output;
    const std::string digest = ReadFile(work + "/digest");
    // Each byte becomes two uppercase hex digits; the buffer holds two digits plus the terminator.
    // Byte 0xA3 gives "A3", and a 32-byte digest gives 64 characters.
    std::string hex;
    for (unsigned char c : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    EXPECT_EQ(hex, "A34A53504D8BA070CB73A583146167A0A3C226D793440D9CEA24465FE02251F2");
}

TEST_F(StockClients, P11toolListsWritesExportsDeletesAndInitialises) {
    if (IsSkipped() || HasFatalFailure()) return;
    MakeCertificate("gnutls");
    // The PINs reach p11tool through environment variables set on each command line, since its
    // stdin is /dev/null.
    const std::string tool = "GNUTLS_PIN=" + std::string(kUserPin) + " GNUTLS_SO_PIN=" + kSoPin +
                             " p11tool --provider '" + kModule + "' ";
    // Deliberately left without a closing quote: each use appends further URI attributes, or
    // nothing, and then the closing "'".
    const std::string token = std::string("'pkcs11:token=") + kLabel;

    ClientResult run = RunClient(tool + "--list-tokens");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, std::string("Label: ") + kLabel)) << run.output;
    EXPECT_TRUE(Contains(run.output, "Flags: RNG, Requires login")) << run.output;

    run = RunClient(tool + "--login --write " + token + "' --load-certificate " + work + "/gnutls.pem --label gcert");
    EXPECT_EQ(run.status, 0) << run.output;
    run = RunClient(tool + "--list-all " + token + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "object=gcert;type=cert")) << run.output;
    // Made after the certificate write; the private key is only listed with --login.
    GenerateDstuKeyPair("dstukey");
    run = RunClient(tool + "--login --list-privkeys " + token + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "object=dstukey;type=private")) << run.output;

    run = RunClient(tool + "--export " + token + ";object=gcert;type=cert' --outder --outfile " + work + "/back.der");
    EXPECT_EQ(run.status, 0) << run.output;
    // The exported certificate must equal OpenSSL's DER byte for byte.
    EXPECT_EQ(ReadFile(work + "/back.der"), ReadFile(work + "/gnutls.der"));

    // --batch keeps p11tool from asking for confirmation, which would otherwise read end of file.
    run = RunClient(tool + "--login --batch --delete " + token + ";object=gcert;type=cert'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "1 objects deleted")) << run.output;
    run = RunClient(tool + "--list-all-certs " + token + "'");
    EXPECT_FALSE(Contains(run.output, "gcert")) << run.output;

    // Re-initialisation uses the SO PIN from the environment. The label it sets is what the next
    // listing must show.
    run = RunClient(tool + "--initialize " + token + "' --label relabelled");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "Token was successfully initialized")) << run.output;
    run = RunClient(tool + "--list-tokens");
    EXPECT_TRUE(Contains(run.output, "Label: relabelled")) << run.output;
}

TEST_F(StockClients, NssAddsTheModuleAndKeepsCertificatesOnTheToken) {
    if (IsSkipped() || HasFatalFailure()) return;
    MakeCertificate("nss");
    { std::ofstream(work + "/pin") << kUserPin << "\n"; }
    // The "sql:" prefix selects NSS's SQLite database format. substr(4) strips it for mkdir,
    // turning "sql:/tmp/zr-clients-ab12cd/plaindb" into "/tmp/zr-clients-ab12cd/plaindb".
    const std::string plain = "sql:" + work + "/plaindb";
    const std::string configured = "sql:" + work + "/configureddb";
    for (const std::string& db : {plain, configured}) {
        ASSERT_EQ(RunClient("mkdir -p " + db.substr(4) + " && certutil -N -d " + db + " --empty-password").status, 0);
    }
    // -force skips modutil's interactive confirmation.
    ClientResult run = RunClient("modutil -force -dbdir " + plain + " -add zrtoken -libfile '" + kModule + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    // -string passes this parameter text to the module when NSS initialises it; the plain database
    // gets none.
    run = RunClient("modutil -force -dbdir " + configured + " -add zrtoken -libfile '" + kModule +
                    "' -string 'ResponseDelay = 7'");
    ASSERT_EQ(run.status, 0) << run.output;

    run = RunClient("modutil -dbdir " + plain + " -list");
    EXPECT_EQ(run.status, 0) << run.output;
    // The listing writes the spaces of the library's description as %20.
    EXPECT_TRUE(Contains(run.output, "library-description=Zorvane%20Cryptoki%20QEL%20Token")) << run.output;
    EXPECT_TRUE(Contains(run.output, std::string("token: ") + kLabel)) << run.output;

    // The configuration text reaches C_Initialize: only that module sends the response delay.
    const std::string certutil = "certutil -f " + work + "/pin -d ";
    // Reset so that the counts below come only from the two listings that follow.
    rig->Control().ResetCounters();
    run = RunClient(certutil + plain + " -L -h all");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(rig->Control().Count("SetResponseDelay"), 0u);
    run = RunClient(certutil + configured + " -L -h all");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_GT(rig->Control().Count("SetResponseDelay"), 0u);

    // Only checks that certutil reached the token; its exit code is not checked.
    run = RunClient(certutil + plain + " -K -h " + kLabel);
    EXPECT_TRUE(Contains(run.output, std::string("Checking token \"") + kLabel + "\"")) << run.output;

    // -t ,, gives the certificate empty trust. It is imported from DER onto the token under the
    // nickname nsscert.
    run = RunClient(certutil + plain + " -A -h " + kLabel + " -n nsscert -t ,, -i " + work + "/nss.der");
    EXPECT_EQ(run.status, 0) << run.output;
    run = RunClient(certutil + plain + " -L -h " + kLabel);
    // NSS names token objects "token label:nickname".
    EXPECT_TRUE(Contains(run.output, std::string(kLabel) + ":nsscert")) << run.output;
    // -r writes the certificate raw, as DER, so it can be compared with the imported file.
    run = RunClient(certutil + plain + " -L -h " + kLabel + " -n " + kLabel + ":nsscert -r -o " + work + "/nss.back");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(work + "/nss.back"), ReadFile(work + "/nss.der"));
    run = RunClient(certutil + plain + " -D -n " + kLabel + ":nsscert");
    EXPECT_EQ(run.status, 0) << run.output;
    run = RunClient(certutil + plain + " -L -h " + kLabel);
    EXPECT_FALSE(Contains(run.output, "nsscert")) << run.output;
}

// p11-kit reads no user configuration for root, so the test's own mount namespace puts a private
// module folder in place of the packaged one; the machine's configuration is never touched.
TEST_F(StockClients, P11KitProxyReachesTheTokenThroughAPrivateModuleFile) {
    if (IsSkipped() || HasFatalFailure()) return;
    // The folder holds a single .module file that names the library's path.
    const std::string modules = work + "/modules";
    ASSERT_EQ(RunClient("mkdir -p " + modules).status, 0);
    { std::ofstream(modules + "/zrtoken.module") << "module: " << kModule << "\n"; }
    const char* packaged = "/usr/share/p11-kit/modules";
    // A bind mount needs an existing target, so the packaged folder is created when absent.
    if (access(packaged, F_OK) != 0) {
        ASSERT_EQ(RunClient(std::string("mkdir -p ") + packaged).status, 0);
    }
    // The bind mount hides the packaged modules behind the private folder until the umount at the
    // end.
    ASSERT_EQ(mount(modules.c_str(), packaged, nullptr, MS_BIND, nullptr), 0);

    // p11-kit names the module after its file, zrtoken.module.
    ClientResult run = RunClient("p11-kit list-modules");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "zrtoken: " + kModule)) << run.output;
    EXPECT_TRUE(Contains(run.output, std::string("token: ") + kLabel)) << run.output;

    // Without --provider, p11tool takes its modules from p11-kit, so it too reaches the token only
    // through the private file.
    run = RunClient("p11tool --list-tokens");
    EXPECT_TRUE(Contains(run.output, std::string("Label: ") + kLabel)) << run.output;

    // pkcs11-tool loads the p11-kit proxy library itself as its module, at this fixed path.
    run = Pkcs11Tool("-L", "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, std::string("token label        : ") + kLabel)) << run.output;
    umount(packaged);
}

TEST_F(StockClients, OpensslEngineLoadsTheLibrary) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string config = work + "/openssl.cnf";
    {
        std::ofstream out(config);
        // MODULE_PATH names the library, PIN lets the engine log in without a prompt, and init = 1
        // initialises the engine when the configuration is loaded.
        out << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
            << "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = " << kModule << "\nPIN = " << kUserPin << "\ninit = 1\n";
    }
    ClientResult run = RunClient("OPENSSL_CONF=" + config + " openssl engine pkcs11 -t");
    EXPECT_EQ(run.status, 0) << run.output;
    // "-t" tests whether the engine is available and prints this marker when it is.
    EXPECT_TRUE(Contains(run.output, "[ available ]")) << run.output;

    // The engine opens the module lazily: a key lookup makes it find our token and log in.
    rig->Control().ResetCounters();
    run = RunClient("OPENSSL_CONF=" + config + " openssl pkey -engine pkcs11 -inform engine -pubin -in 'pkcs11:token=" +
                    kLabel + ";object=absent;type=public'");
    // The URI names an object that does not exist, so this message is expected. The check below
    // shows the token itself was found.
    EXPECT_TRUE(Contains(run.output, "The public key was not found")) << run.output;
    EXPECT_FALSE(Contains(run.output, "No matching initialized token")) << run.output;
    // Logins counted by the rig since the reset prove the engine logged in to the token.
    EXPECT_GT(rig->Control().Count("Login"), 0u);
}

}  // namespace
