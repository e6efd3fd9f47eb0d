/*
 * Reads lines and single bytes from a shared TSocket with one receive per byte, and writes lines
 * and whole blocks through it. ReadLine gathers bytes into LineBytes, charging each one to the
 * caller's budget, and grows LineMemory before the string outgrows its capacity. WriteLine reports
 * a short send as 0, while WriteBuffer keeps sending and raises when a send takes nothing.
 */
#include "server/TSocketStream.h"

#include "app/TMemoryBudget.h"
#include "app/TStreamFailure.h"

#include <cstdint>

TSocketStream::TSocketStream(std::shared_ptr<TSocket> socket, bool autoClose)
    : Socket(std::move(socket)), AutoClose(autoClose)
{
    LineBytes.reserve(1024);
}

TText TSocketStream::ReadLine()
{
    // SIZE_MAX bytes cannot arrive on one stream, so this budget never reaches zero.
    std::size_t unbounded = SIZE_MAX;
    return ReadLine(unbounded);
}

TText TSocketStream::ReadLine(std::size_t& byteBudget)
{
    LineBytes.clear();
    char byte = 0;
    for (;;) {
        if (Socket->Receive(&byte, 1) != 1) {
            if (Socket->ReceiveTimedOut())
                throw TStreamReadFailure();
            break; // end of input ends the line
        }
        // The byte has already been taken from the socket when the budget runs out: with
        // byteBudget 3, the fourth received byte raises.
        if (byteBudget == 0)
            throw TStreamReadFailure();
        --byteBudget;
        if (byte == '\n' || byte == '\0')
            break;
        if (byte == '\r')
            continue;
        // Only kept bytes count here, not CRs or the ending LF. A line of exactly MaxLineLength
        // bytes is returned, and the next kept byte raises.
        if (LineBytes.size() == MaxLineLength)
            throw TStreamReadFailure();
        if (LineBytes.size() == LineBytes.capacity()) {
            // As the string will. A long line must leave the room kept for small requests.
            const std::size_t grown = 2 * LineBytes.capacity();
            // For example, at capacity 1024 the share is asked for 2048 before the 1025th byte is
            // appended.
            LineMemory.GrowTo(grown, TMemoryBudget::LeaveFreeAt(grown, TMemoryBudget::RoomKeptForSmallRequests()));
        }
        LineBytes += byte;
    }
    return TextFromBytes(LineBytes);
}

std::uint8_t TSocketStream::ReadByte()
{
    unsigned char byte = 0;
    if (Socket->Receive(&byte, 1) != 1)
        throw TStreamReadFailure();
    return byte;
}

std::int32_t TSocketStream::WriteLine(const TText& text)
{
    const std::string bytes = TextToBytes(text);
    if (Socket->Send(bytes.data(), bytes.size()) != bytes.size())
        return 0;
    static constexpr char LineEnd[] = {'\r', '\n'};
    return Socket->Send(LineEnd, sizeof LineEnd) == sizeof LineEnd ? 1 : 0;
}

std::size_t TSocketStream::WriteBuffer(const void* buffer, std::size_t size, bool moreFollows)
{
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t taken = Socket->Send(bytes + done, size - done, moreFollows);
        if (taken == 0)
            throw TStreamWriteFailure();
        done += taken;
    }
    return size;
}

void TSocketStream::Close()
{
    if (!Socket)
        return;
    if (AutoClose)
        Socket->Close();
    // Only this stream's reference goes. With AutoClose off, the socket stays open for anyone else
    // who holds it.
    Socket.reset();
}
