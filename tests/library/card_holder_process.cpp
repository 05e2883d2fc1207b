// A plain PC/SC application, without the token library, that holds one reader's card in a
// transaction while a test asks the library about the slots. Paced through stdin and stdout:
//   hold  -> begins a transaction; answers "held" (or "failed <code>")
//   end   -> ends it; answers "ended"
// It connects at start and exits at the end of its input (the test's end, however it ends).
//
// usage: card_holder_process READER
#include <PCSC/winscard.h>

#include <cstdio>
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s READER\n", argv[0]);
        return 2;
    }
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 3;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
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
        } else {
            Answer("unknown");
        }
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}
