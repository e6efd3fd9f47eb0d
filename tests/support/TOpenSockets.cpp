/*
 * Handles are closed on CloseAll or on destruction; clearing the vector makes any later call do
 * nothing.
 */
#include "support/TOpenSockets.h"

#include <unistd.h>

TOpenSockets::~TOpenSockets()
{
    CloseAll();
}

void TOpenSockets::Add(int handle)
{
    Handles.push_back(handle);
}

const std::vector<int>& TOpenSockets::All() const
{
    return Handles;
}

void TOpenSockets::CloseAll()
{
    for (const int handle : Handles)
        ::close(handle);
    Handles.clear();
}
