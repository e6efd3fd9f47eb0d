#include "server/posix/TSocketCalls.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int QueryBytesWaiting(int handle, int* count)
{
    return ::ioctl(handle, FIONREAD, count);
}

} // namespace

const TSocketCalls TSocketCalls::System = {&::recv, &::send, &::poll, &QueryBytesWaiting, &::shutdown,
                                           &::connect, &::close};

const TSocketCalls* TSocketCalls::InUse = &TSocketCalls::System;
