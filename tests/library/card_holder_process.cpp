// A plain PC/SC application, without the token library, that holds one reader's card in a
// transaction while a test asks the library about the slots. Paced through stdin and stdout:
//   hold  -> begins a transaction; answers "held" (or "failed <code>")
//   end   -> ends it; answers "ended"
//   raw N -> N connections of its own in turn, each shared with the raw protocol and let go at
//            once, as an application that connects for each operation; answers "refused K"
// It connects at start (not with --no-connection) and exits at the end of its input (the test's
// end, however it ends).
//
// usage: card_holder_process READER [--no-connection]
#include <PCSC/winscard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Answer(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Failed(LONG rv)
{
    char text[32];
    std::snprintf(text, sizeof text, "failed 0x%lX", static_cast<unsigned long>(rv));
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool connect = argc == 2;
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--no-connection") == 0)) {
        std::fprintf(stderr, "usage: %s READER [--no-connection]\n", argv[0]);
        return 2;
    }
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 3;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (connect && SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                                &protocol) != SCARD_S_SUCCESS) {
        SCardReleaseContext(context);
        return 4;
    }
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strcmp(line, "hold\n") == 0) {
            const LONG rv = SCardBeginTransaction(card);
            Answer(rv == SCARD_S_SUCCESS ? "held" : Failed(rv));
        } else if (std::strcmp(line, "end\n") == 0) {
            const LONG rv = SCardEndTransaction(card, SCARD_LEAVE_CARD);
            Answer(rv == SCARD_S_SUCCESS ? "ended" : Failed(rv));
        } else if (std::strncmp(line, "raw ", 4) == 0) {
            const unsigned long count = std::strtoul(line + 4, nullptr, 10);
            unsigned long refused = 0;
            for (unsigned long i = 0; i < count; ++i) {
                SCARDHANDLE raw = 0;
                if (SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, &raw, &protocol) !=
                    SCARD_S_SUCCESS) {
                    ++refused;
                    continue;
                }
                SCardDisconnect(raw, SCARD_LEAVE_CARD);
            }
            Answer("refused " + std::to_string(refused));
        } else {
            Answer("unknown");
        }
    }
    if (connect) SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}
