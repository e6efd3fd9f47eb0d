// The body of every connection thread.

#include "http/NewConnection.h"

#include "http/TSession.h"
#include "server/TConnection.h"

#include <exception>

void NewConnection(std::shared_ptr<TWebServerThreadEntry> entry)
{
    try {
        // The session and its connection belong to this thread and drop when
        // this block is left, however it is left.
        const auto session = TSession::Create();
        session->Connection = TConnection::Create(entry->Socket);
        if (session->ReadIncData() != 0)
            entry->WebServer->Func(*session);
        session->Connection->Close();
    } catch (const std::exception&) {
        // Anything that fails while one client is served (memory running out
        // for its request, a log line that cannot be written) ends that
        // client's connection only: every other client and the listener go on.
        entry->Socket->Close();
    }
}
