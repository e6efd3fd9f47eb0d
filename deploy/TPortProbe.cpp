#include "TPortProbe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TPortProbe::TPortProbe()
{
    Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Handle < 0)
        CreateError = errno;
}

TPortProbe::~TPortProbe()
{
    Close();
}

int TPortProbe::TryBind(std::uint16_t port)
{
    if (Handle < 0)
        return CreateError;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(Handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno;
    return 0;
}

void TPortProbe::Close()
{
    if (Handle >= 0)
        ::close(Handle);
    Handle = -1;
}
