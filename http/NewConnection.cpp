// The body of every connection thread.

#include "http/TSession.h"
#include "server/TWebServer.h"

void TWebServer::NewConnection(std::shared_ptr<TWebServerThreadEntry> entry)
{
    // The entry, the session and its connection all belong to this thread and
    // drop when this function returns.
    const auto session = TSession::Create();
    session->Connection = TConnection::Create(entry->Socket);
    if (session->ReadIncData() != 0)
        entry->WebServer->Func(*session);
    session->Connection->Close();
}
