/*
 * Runs the server under test as a child in a network namespace of its own. The constructor copies
 * the chosen executable into a fresh temporary folder next to an empty data folder. Start unshares
 * the network namespace on the calling thread, brings up loopback, and forks and execs with stdout
 * and stderr on pipes. A collector thread gathers both outputs and then the exit status under
 * Lock, waking waiters through Changed. Stop kills the child, joins the collector and returns the
 * thread to its first namespace, and the destructor then deletes the folder.
 */
#include "support/TServerProcess.h"

#include "support/ProcessWatch.h"
#include "support/TestClient.h"
#include "support/TestData.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// errno is read at once, so the message must be built before any other call can change it.
std::string Failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool BringLoopbackUp()
{
    // Loopback starts down in a fresh namespace; it is raised by reading lo's flags and writing
    // them back with IFF_UP set.
    const int handle = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (handle < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(handle, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    done = done && ::ioctl(handle, SIOCSIFFLAGS, &request) == 0;
    ::close(handle);
    return done;
}

// Both ends of a pipe, closed on every path that does not take them: a failed
// second pipe or fork leaks nothing.
struct TPipe {
    int Ends[2] = {-1, -1};

    TPipe() = default;
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;
    ~TPipe()
    {
        for (const int end : Ends) {
            if (end >= 0)
                ::close(end);
        }
    }

    // O_CLOEXEC keeps these ends out of the exec'd server; the dup2 copies onto stdout and stderr
    // do not carry the flag.
    bool Open() { return ::pipe2(Ends, O_CLOEXEC) == 0; }
    int Read() const { return Ends[0]; }
    int Write() const { return Ends[1]; }
    // The end is the caller's from now on.
    int Take(int which) { return std::exchange(Ends[which], -1); }
};

// The launcher's words, the program and its arguments, made before a fork,
// which leaves the child only async-signal-safe calls.
class TCommandLine {
public:
    TCommandLine(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    {
        if (const char* launcher = std::getenv("PELLMOOR_LAUNCHER")) {
            std::istringstream split(launcher);
            for (std::string word; split >> word;)
                Words.push_back(word);
        }
        Words.push_back(program.string());
        Words.insert(Words.end(), arguments.begin(), arguments.end());
        // Pointers are taken only once Words is complete, since growing Words could move the
        // strings they point into.
        for (auto& word : Words)
            Pointers.push_back(word.data());
        Pointers.push_back(nullptr);
    }

    // 127 is the exit status when exec fails, for example when execvp finds no such program on
    // PATH.
    [[noreturn]] void Exec()
    {
        ::execvp(Pointers[0], Pointers.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> Words;
    std::vector<char*> Pointers;
};

int ListenOnPort80()
{
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(80);
    // A socket that cannot bind or listen is closed and reported as -1.
    if (handle >= 0
        && (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::listen(handle, 5) != 0)) {
        ::close(handle);
        return -1;
    }
    return handle;
}

// In the child between fork and exec: only async-signal-safe calls. Port 80
// stays open to another user: the namespace is ours, and so is its setting.
void EnterShape(const TServerProcess::TOptions& options)
{
    // Lowering ip_unprivileged_port_start to 0 lets the later, unprivileged user bind port 80, and
    // it can be written only while the child is still privileged.
    if (options.User) {
        const int ports = ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY);
        if (ports < 0 || ::write(ports, "0", 1) != 1)
            ::_exit(124);
        ::close(ports);
    }
    // A private mount namespace lets /proc be detached for this process alone, so the server runs
    // without /proc.
    if (options.WithoutProc
        && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::umount2("/proc", MNT_DETACH) != 0))
        ::_exit(124);
    // The order is groups, then gid, then uid, because none of these can change once uid is
    // dropped. The exit codes 124 here, 125 for the cgroup and 126 for chdir show which step
    // failed.
    if (options.User && (::setgroups(0, nullptr) != 0 || ::setgid(*options.User) != 0 || ::setuid(*options.User) != 0))
        ::_exit(124);
}

} // namespace

TServerProcess::TServerProcess()
{
    // mkdtemp fills in the XXXXXX in place, so pattern then names the folder it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellmoor-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(Failure("mkdtemp"));
    Root = pattern;
    std::filesystem::create_directory(DataFolder());
    const std::filesystem::path source = ChosenExecutable();
    Build = source.parent_path();
    // A copy, not a link: the server finds "data" next to the file it was
    // started from. Its own name, so that pellmoor.exe stays a Windows program.
    Executable = Root / source.filename();
    std::filesystem::copy_file(source, Executable);
}

bool TServerProcess::RunsWindowsBuild() const
{
    return IsWindowsProgram(Executable);
}

std::optional<int> TServerProcess::RunBeside(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout)
{
    TCommandLine command(program, arguments);
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        if (::chdir("/") != 0)
            ::_exit(126);
        command.Exec();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t ended = 0;
    // The child is polled without blocking every 20 ms; one still running at the deadline is
    // killed and reaped, and that case returns nullopt, as a failed fork does.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return std::nullopt;
    }
    // A death by signal is reported as 128 plus the signal number: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TServerProcess::~TServerProcess()
{
    Stop();
    std::error_code ignored;
    // Stop runs first, so the server has ended before its folder goes; errors are ignored, so the
    // destructor does not throw.
    std::filesystem::remove_all(Root, ignored);
}

void TServerProcess::WriteDataFile(const std::filesystem::path& relative, std::string_view bytes)
{
    const auto path = DataFolder() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TServerProcess::Start(const TOptions& options)
{
    // unshare moves only the calling thread, so the old namespace is kept open for Stop's setns,
    // and Start and Stop must run on the same thread.
    OwnNamespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (OwnNamespace < 0)
        return Failure("cannot open this thread's network namespace");
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string why = Failure("cannot make a network namespace (needs root)");
        ::close(OwnNamespace);
        OwnNamespace = -1;
        return why;
    }
    if (!BringLoopbackUp())
        return Failure("cannot bring up lo in the new namespace");
    // PortHolder keeps port 80 bound until Stop, so the server finds the port already taken.
    if (options.TakePortFirst && (PortHolder = ListenOnPort80()) < 0)
        return Failure("cannot take port 80 first");

    TPipe outputPipe, errorPipe;
    if (!outputPipe.Open() || !errorPipe.Open())
        return Failure("pipe");
    TCommandLine command(Executable, {});
    // Everything the child needs is taken out of options before fork, so the child has nothing to
    // allocate.
    const char* outputPath = options.StandardOutputPath ? options.StandardOutputPath->c_str() : nullptr;
    const bool nonBlockingOutput = options.NonBlockingOutput;
    const std::string groupProcesses = options.ControlGroup ? *options.ControlGroup + "/cgroup.procs" : "";
    // mkdtemp makes Root 0700, and the other user must be able to enter it.
    if (options.User && ::chmod(Root.c_str(), 0755) != 0)
        return Failure("chmod");
    const std::string startFolder = options.WithoutProc ? Root.string() : "/";

    Child = ::fork();
    if (Child < 0)
        return Failure("fork");
    if (Child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (!groupProcesses.empty()) {
            // Writing 0 to cgroup.procs moves the writing process, so the server starts inside the
            // group.
            const int group = ::open(groupProcesses.c_str(), O_WRONLY);
            if (group < 0 || ::write(group, "0", 1) != 1)
                ::_exit(125);
            ::close(group);
        }
        // With StandardOutputPath the server writes to that file, and the output pipe then carries
        // nothing.
        const int output = outputPath ? ::open(outputPath, O_WRONLY | O_CLOEXEC) : outputPipe.Write();
        ::dup2(output, STDOUT_FILENO);
        // With O_NONBLOCK, a full stdout pipe makes the server's writes fail with EAGAIN instead
        // of blocking.
        if (nonBlockingOutput)
            ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        ::dup2(errorPipe.Write(), STDERR_FILENO);
        // The user switch comes after the cgroup write and the redirections, and before chdir, so
        // the start folder is entered as the final user.
        EnterShape(options);
        if (::chdir(startFolder.c_str()) != 0)
            ::_exit(126);
        command.Exec();
    }
    ::close(outputPipe.Take(1));
    ::close(errorPipe.Take(1));
    // The parent closes its write ends first, so the collector reaches end of file only once the
    // server and everything that inherited the ends have closed them.
    Collector = std::thread(&TServerProcess::CollectOutput, this, outputPipe.Read(), errorPipe.Read());
    // The collector now owns the read ends and closes them, so they are released here without
    // being closed.
    outputPipe.Take(0);
    errorPipe.Take(0);
    return {};
}

void TServerProcess::CollectOutput(int outputPipe, int errorPipe)
{
    pollfd entries[2] = {{outputPipe, POLLIN, 0}, {errorPipe, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        // poll has no timeout; EINTR is retried, and any other poll error stops collecting.
        if (::poll(entries, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0)
                continue;
            const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // End of file or a read error closes that pipe, and its entry is set to -1, which poll
            // skips; the loop ends when both pipes are closed.
            if (got <= 0) {
                ::close(entries[i].fd);
                entries[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard guard(Lock);
            (i == 0 ? StandardOutput : StandardError).append(buffer, static_cast<std::size_t>(got));
            Changed.notify_all();
        }
    }
    int status = 0;
    while (::waitpid(Child, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(Lock);
    ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Changed.notify_all();
}

bool TServerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout)
{
    std::unique_lock guard(Lock);
    // Once the process has ended, its output is whole: the collector reads
    // to the end before it takes the exit status.
    Changed.wait_for(guard, timeout,
                     [&] { return StandardOutput.find(text) != std::string::npos || ExitStatus.has_value(); });
    return StandardOutput.find(text) != std::string::npos;
}

std::optional<std::string> TServerProcess::OutputUpToMarker()
{
    // Each call has a new number, so the not-found line expected for its request is unique in the
    // output.
    const std::string target = "/pellmoor-marker-" + std::to_string(++Markers);
    const std::string markerLine = TestData::NotFound("data" + target);
    TestClient::Exchange("GET " + target + " HTTP/1.0\r\n\r\n");
    if (!WaitForOutput(markerLine, std::chrono::milliseconds(TestClient::ServerWaitMs)))
        return std::nullopt;
    std::lock_guard guard(Lock);
    const std::size_t markerStart = StandardOutput.find(markerLine, MarkerEnd);
    // This returns the output from the end of the previous marker to this marker and moves
    // MarkerEnd past it. With MarkerEnd at 100 and the marker at 160, it returns 60 characters.
    std::string before = StandardOutput.substr(MarkerEnd, markerStart - MarkerEnd);
    MarkerEnd = markerStart + markerLine.size();
    return before;
}

bool TServerProcess::WaitForProcessorTime(std::chrono::milliseconds more, std::chrono::milliseconds timeout)
{
    // Processor time is that of the server program itself, which is not Child when a launcher runs
    // it.
    const pid_t program = ProgramPid();
    const auto start = ProcessWatch::ProcessorTime(program);
    return start && ProcessWatch::WaitUntil(
                        [&] {
                            const auto now = ProcessWatch::ProcessorTime(program);
                            // The wait also ends when the process stops or its time cannot be
                            // read, and the final check tells those cases from a real gain of
                            // time.
                            return !IsRunning() || !now || *now >= *start + more;
                        },
                        timeout)
           && IsRunning() && ProcessWatch::ProcessorTime(program) >= *start + more;
}

pid_t TServerProcess::ProgramPid() const
{
    const char* launcher = std::getenv("PELLMOOR_LAUNCHER");
    if (Child <= 0 || !launcher || !*launcher)
        return Child;
    // The kernel keeps the first 15 bytes of a process's name.
    const std::string name = Executable.filename().string().substr(0, 15);
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ignored;
    // Maps each parent pid to its children using every /proc entry's stat file; entries that do
    // not parse are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The name in parentheses can hold spaces or ')', so parsing starts after the last ')',
        // where the state and parent pid follow.
        const std::size_t nameEnd = text.rfind(')');
        char state = 0;
        pid_t parent = 0;
        if (nameEnd != std::string::npos && std::sscanf(text.c_str() + nameEnd + 1, " %c %d", &state, &parent) == 2)
            children[parent].push_back(static_cast<pid_t>(std::atol(text.c_str())));
    }
    // Walks Child's descendants depth first on an explicit stack and returns Child if none has the
    // name.
    for (std::vector<pid_t> below = children[Child]; !below.empty();) {
        const pid_t process = below.back();
        below.pop_back();
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(process) + "/comm"), comm);
        if (comm == name)
            return process;
        below.insert(below.end(), children[process].begin(), children[process].end());
    }
    return Child;
}

std::string TServerProcess::Output()
{
    std::lock_guard guard(Lock);
    return StandardOutput;
}

std::string TServerProcess::ErrorOutput()
{
    std::lock_guard guard(Lock);
    return StandardError;
}

bool TServerProcess::IsRunning()
{
    std::lock_guard guard(Lock);
    // Child keeps its pid after the process ends, so running means no exit status has been
    // collected yet.
    return Child > 0 && !ExitStatus;
}

std::optional<int> TServerProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(Lock);
    Changed.wait_for(guard, timeout, [&] { return ExitStatus.has_value(); });
    return ExitStatus;
}

void TServerProcess::Stop()
{
    // Joining the collector waits for its end of file and the reap, so the server is gone when
    // Stop returns; each step checks its state, so a second Stop does nothing.
    if (Child > 0 && IsRunning())
        ::kill(Child, SIGKILL);
    if (Collector.joinable())
        Collector.join();
    if (PortHolder >= 0)
        ::close(std::exchange(PortHolder, -1));
    if (OwnNamespace >= 0) {
        ::setns(OwnNamespace, CLONE_NEWNET);
        ::close(std::exchange(OwnNamespace, -1));
    }
}

std::filesystem::path ChosenExecutable()
{
    const char* chosen = std::getenv("PELLMOOR_EXECUTABLE");
    // An empty PELLMOOR_EXECUTABLE counts as unset, and the build-time default is used.
    return chosen && *chosen ? chosen : PELLMOOR_EXECUTABLE;
}

bool IsWindowsProgram(const std::filesystem::path& file)
{
    char magic[2] = {};
    std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
    // Windows executables begin with the bytes MZ; a short or unreadable file leaves zeros and
    // gives false.
    return magic[0] == 'M' && magic[1] == 'Z';
}

long ProcessStatusField(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string wanted = std::string(field) + ":";
    std::string key;
    long value = -1;
    // Reads word by word: the key matching field takes the number after it, and the rest of each
    // line is skipped. A missing field or file gives -1.
    while (status >> key) {
        if (key == wanted)
            status >> value;
        status.ignore(4096, '\n');
    }
    return value;
}
