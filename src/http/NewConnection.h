#pragma once

#include "server/TWebServer.h"

#include <memory>

// The body of every connection thread, handed to TWebServer::Create as its
// threadBody: reads one request, hands it to the server's handler, closes the
// connection. A failure inside ends that connection only; never raises.
void NewConnection(std::shared_ptr<TWebServerThreadEntry> entry);
