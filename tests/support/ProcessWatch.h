#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

// Where a process and its threads have got to, as /proc shows it, for tests
// that must act once the code under test is at a known point (a reader
// blocked in its wait, a connection thread gone) instead of after a sleep
// that a loaded machine can make too short.
namespace ProcessWatch {

// The ids of the process's threads; empty once it is gone.
std::set<pid_t> Threads(pid_t pid);

// True while the thread sleeps in a call that waits for input: poll, ppoll,
// a receive or a read. A signal sent then interrupts that wait.
bool WaitsForInput(pid_t pid, pid_t thread);

// The processor time the whole process has used so far, user and system;
// nothing once it is gone.
std::optional<std::chrono::milliseconds> ProcessorTime(pid_t pid);

// What a failure message needs to tell why a process did not get on: how
// many descriptors it holds against its limit, and each thread's state and
// the call it sleeps in (as /proc shows them, the call as its number).
std::string Describe(pid_t pid);

// Looks again every few milliseconds until done holds; false when timeout
// passes first.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

} // namespace ProcessWatch
