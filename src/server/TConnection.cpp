/*
 * Creates the stream over the shared socket, then closes both in turn; a second close finds the
 * handle already invalid.
 */
#include "server/TConnection.h"

std::shared_ptr<TConnection> TConnection::Create(std::shared_ptr<TSocket> socket)
{
    auto connection = std::make_shared<TConnection>();
    connection->Stream = std::make_shared<TSocketStream>(socket, true);
    connection->Socket = std::move(socket);
    return connection;
}

std::int32_t TConnection::Close()
{
    Stream->Close();
    Socket->Close();
    return 0;
}
