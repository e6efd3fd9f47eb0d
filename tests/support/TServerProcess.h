#pragma once

#include "support/CannotRun.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

// The real executable, copied into a fresh folder beside a `data` folder that
// the test fills, and started from another directory inside a network
// namespace of its own, so that it can have port 80 without touching the
// machine's. The calling thread moves into that namespace for as long as the
// server runs; threads it starts meanwhile are in it too.
//
// The executable is this build's own, unless PELLMOOR_EXECUTABLE names
// another build's (the Windows build's pellmoor.exe); PELLMOOR_LAUNCHER puts
// a command in front of it (its words split at spaces; the Wine launcher,
// tests/harness/wine-launch.sh). Killing the process started must end the
// program: a launcher execs it in place, or, as the Wine launcher does,
// holds it so that its own end ends the program (Pid() is then the
// launcher's; ProgramPid() finds the program's own process below it).
//
// Tests that cannot make a namespace (not root) skip, and fail in CI: call
// Start through START_OR_SKIP.
class TServerProcess {
public:
    TServerProcess();
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    const std::filesystem::path& Folder() const { return Root; }
    // The Windows build (a PE image), whose names follow Windows' rules.
    bool RunsWindowsBuild() const;
    // The folder of the build the executable came from, with its other programs.
    const std::filesystem::path& BuildFolder() const { return Build; }
    // Runs another program of that build as the server is run (the launcher
    // in front, from "/"), in the server's network namespace once it started;
    // its exit status, or nothing when it had to be killed after timeout.
    std::optional<int> RunBeside(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout);
    std::filesystem::path DataFolder() const { return Root / "data"; }
    // Writes a file below `data`, making its folders.
    void WriteDataFile(const std::filesystem::path& relative, std::string_view bytes);

    struct TOptions {
        // Where standard output goes instead of a pipe that the test reads.
        std::optional<std::string> StandardOutputPath;
        // Bind port 80 in the namespace before the server starts.
        bool TakePortFirst = false;
        // Standard output in non-blocking mode, as a program can inherit it.
        bool NonBlockingOutput = false;
        // A control group folder the server starts in, so that what it
        // reads of its limits at start-up is that group's.
        std::optional<std::string> ControlGroup;
        // Shapes of the place the server runs in. As another user (standard
        // output is opened before it becomes that user, so it stays the
        // test's); and without /proc, in a mount namespace of its own where
        // /proc is unmounted (started from its own folder then, since it
        // cannot find that folder itself).
        std::optional<unsigned> User;
        bool WithoutProc = false;
    };

    // Returns an empty string when started, otherwise why not (the test
    // cannot run: see CANNOT_RUN).
    std::string Start(const TOptions& options);
    std::string Start() { return Start(TOptions{}); }

    // Waits until standard output holds text; false after timeout, or at once
    // when the process has ended without printing it.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // What standard output held before a marker: a request for a missing
    // file that this sends now, whose not-found line the server writes after
    // every line of the requests answered before it (a connection's lines are
    // written before it closes, one after another). Returns what came between
    // the previous marker's line (or the start) and this one's, so that a row
    // expecting a line that never comes fails as soon as the marker is in;
    // nothing when the marker's line never came (the server hangs or ended).
    // Needs standard output on the pipe that the test reads.
    std::optional<std::string> OutputUpToMarker();
    // Waits until the program has used another `more` of processor time
    // since the call: proof that it has gone on past where it was, where
    // nothing it sends can tell (a server that could not take its port).
    // False after timeout, or once the process has ended.
    bool WaitForProcessorTime(std::chrono::milliseconds more,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // Waits until the server listens on port 80.
    bool WaitUntilListening() { return WaitForOutput("Socket.Listen() OK!\r\n"); }
    std::string Output();
    std::string ErrorOutput();

    bool IsRunning();
    // The exit status once the process has ended by itself; nothing after timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    pid_t Pid() const { return Child; }
    // The process that runs the program: Pid(), or below a launcher that
    // holds it instead of becoming it (Wine), the process of its descendants
    // that bears the program's name; Pid() when none does.
    pid_t ProgramPid() const;
    // Kills the server and returns the calling thread to its own namespace.
    void Stop();

private:
    void CollectOutput(int outputPipe, int errorPipe);

    std::filesystem::path Root;
    std::filesystem::path Executable;
    std::filesystem::path Build;
    pid_t Child = -1;
    int OwnNamespace = -1;
    int PortHolder = -1;
    std::thread Collector;
    std::mutex Lock;
    std::condition_variable Changed;
    std::string StandardOutput;
    std::string StandardError;
    std::optional<int> ExitStatus;
    int Markers = 0;
    // Where the output after the last marker's line begins.
    std::size_t MarkerEnd = 0;
};

// Starts the server; where it cannot start, skips the test, or in CI fails it.
#define START_OR_SKIP(server, ...)                                         \
    do {                                                                   \
        const std::string whyNot = (server).Start(__VA_ARGS__);            \
        if (!whyNot.empty())                                               \
            CANNOT_RUN(whyNot);                                            \
    } while (false)

// The executable the tests start: PELLMOOR_EXECUTABLE, or this build's own.
std::filesystem::path ChosenExecutable();
// True when the file is a Windows program (a PE image).
bool IsWindowsProgram(const std::filesystem::path& file);

// The number a process's /proc status shows for a field ("Threads", "VmRSS",
// "VmSize"), or -1 when the process or the field is gone.
long ProcessStatusField(pid_t pid, std::string_view field);
