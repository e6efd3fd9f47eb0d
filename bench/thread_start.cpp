// What starting and ending one connection thread costs, apart from any
// network work: every client pays this once, and the main thread pays the
// start while the next clients wait in the listen queue.
//
// BM_ConnectionThread starts TThreads the way Update does and reaps finished
// ones with the same walk, keeping 16 alive at once.
// BM_PlainThread does the same with pthreads of a chosen stack size, to show
// why connection threads get a small stack: the system's thread library keeps
// a limited amount of ended threads' stacks for reuse, and with the default
// 8 MiB stack a handful of live threads already exceeds it, so every start
// maps, guards and faults in a fresh stack.

#include "server/TThread.h"

#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>

namespace {

// Touches about as much stack as a connection thread's deepest frame (the
// file-copy buffer) and its callers, so kept stacks and fresh ones differ as
// they do in the server.
void TouchStack()
{
    volatile char frame[3 * 4096];
    std::memset(const_cast<char*>(frame), 1, sizeof frame);
}

// About as many connections as the benchmark's 16 clients keep open.
constexpr std::size_t LiveThreads = 16;

// Walks the list as Update does, dropping every element finished() accepts,
// until fewer than LiveThreads are left.
template <class TElement, class TFinished>
void ReapDownToLive(std::list<TElement>& threads, TFinished finished)
{
    while (threads.size() >= LiveThreads) {
        for (auto current = threads.begin(); current != threads.end();) {
            if (finished(*current))
                current = threads.erase(current);
            else
                ++current;
        }
    }
}

void ConnectionBody(std::shared_ptr<TWebServerThreadEntry>) { TouchStack(); }

void BM_ConnectionThread(benchmark::State& state)
{
    std::list<std::shared_ptr<TThread>> threads;
    for (auto _ : state) {
        auto thread = TThread::Start(&ConnectionBody, nullptr);
        if (!thread) {
            state.SkipWithError("the system refused a thread");
            break;
        }
        threads.push_back(std::move(thread));
        ReapDownToLive(threads, [](const std::shared_ptr<TThread>& handle) { return !handle->IsRunning(); });
    }
    threads.clear();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionThread)->UseRealTime();

struct TPlainThread {
    pthread_t Native{};
    std::atomic<bool> Running{true};
};

void* PlainBody(void* self)
{
    TouchStack();
    static_cast<TPlainThread*>(self)->Running.store(false, std::memory_order_release);
    return nullptr;
}

void BM_PlainThread(benchmark::State& state)
{
    const auto stackKiB = static_cast<std::size_t>(state.range(0));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackKiB * 1024);
    std::list<TPlainThread> threads;
    const auto finished = [](TPlainThread& thread) {
        if (thread.Running.load(std::memory_order_acquire))
            return false;
        pthread_join(thread.Native, nullptr);
        return true;
    };
    for (auto _ : state) {
        TPlainThread& thread = threads.emplace_back();
        if (pthread_create(&thread.Native, &attributes, &PlainBody, &thread) != 0) {
            threads.pop_back();
            state.SkipWithError("the system refused a thread");
            break;
        }
        ReapDownToLive(threads, finished);
    }
    for (TPlainThread& thread : threads)
        pthread_join(thread.Native, nullptr);
    pthread_attr_destroy(&attributes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainThread)
    ->ArgName("stack_KiB")
    ->Arg(static_cast<long>(ConnectionStackSize / 1024))
    ->Arg(8 * 1024)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
