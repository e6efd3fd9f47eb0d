/*
 * Makes the socket once, in the constructor, and keeps its errno, so TryBind reports a failed
 * creation the same way as a failed bind.
 */
#include "TPortProbe.h"

#include <cerrno>

TPortProbe::TPortProbe()
{
    Handle = SocketApi::CreateTcp();
    if (Handle == SocketApi::InvalidHandle)
        CreateError = errno;
}

TPortProbe::~TPortProbe()
{
    Close();
}

int TPortProbe::TryBind(std::uint16_t port)
{
    if (Handle == SocketApi::InvalidHandle)
        return CreateError;
    return SocketApi::Bind(Handle, port) ? 0 : errno;
}

void TPortProbe::Close()
{
    if (Handle != SocketApi::InvalidHandle)
        SocketApi::Close(Handle);
    Handle = SocketApi::InvalidHandle;
}
