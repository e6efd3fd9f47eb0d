#pragma once

#include <stdexcept>

// The two failures of a byte stream. They travel up the calling thread until a
// handler for exactly that kind catches them; one that nothing catches ends the
// process (TApp::RunGuarded).
class TStreamFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read that had to deliver bytes got a receive that delivered none.
class TStreamReadFailure : public TStreamFailure {
public:
    TStreamReadFailure() : TStreamFailure("Error reading from stream") {}
};

// A write that had to send a whole block got a send that took none.
class TStreamWriteFailure : public TStreamFailure {
public:
    TStreamWriteFailure() : TStreamFailure("Error writing to stream") {}
};
