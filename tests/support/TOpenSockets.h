#pragma once

#include <vector>

// Client sockets that stay open until the end of the scenario, or until an
// early return: the stress fixture's TearDown checks the server's descriptors
// after they are gone.
class TOpenSockets {
public:
    TOpenSockets() = default;
    ~TOpenSockets();
    TOpenSockets(const TOpenSockets&) = delete;
    TOpenSockets& operator=(const TOpenSockets&) = delete;

    // Takes ownership of the handle.
    void Add(int handle);
    const std::vector<int>& All() const;

    // Never fails; a second call does nothing.
    void CloseAll();

private:
    std::vector<int> Handles;
};
