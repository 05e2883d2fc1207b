// A request on a simulated token's control socket (tools/tokensim/README.md), for the benchmarks
// that pull cards or change answers while they run.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

// One request on a simulator's control socket; true on an `ok` reply.
inline bool Control(const std::string& socketPath, const std::string& request, std::string* answer = nullptr)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
        }
    }
    close(fd);
    if (answer != nullptr) *answer = reply;
    return reply.rfind("ok", 0) == 0;
}
