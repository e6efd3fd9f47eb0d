#pragma once

#include "support/TMemoryGroup.h"
#include "support/TServerProcess.h"

#include <cstddef>
#include <string>

// The real server inside a memory control group of its own, serving the
// stress scenarios' IndexPage, for scenarios that push it towards the
// group's limit.
struct TGroupedServer {
    explicit TGroupedServer(std::size_t groupLimit) : Group(groupLimit) {}

    // Starts the server once this process can hold clientDescriptors
    // descriptors; empty when it listens, otherwise why the scenario cannot
    // run (pass it to CANNOT_RUN), or "failed: ..." when the server did not start.
    std::string Start(int clientDescriptors);

    TMemoryGroup Group;
    TServerProcess Server;
};
