// What starting and ending one connection thread costs, apart from any
// network work: every client pays this once, and the main thread pays the
// start while the next clients wait in the listen queue.
//
// BM_ConnectionThread starts TThreads the way Update does and reaps finished
// ones with the same walk, keeping a given number alive at once.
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

void ConnectionBody(std::shared_ptr<TWebServerThreadEntry>) { TouchStack(); }

void BM_ConnectionThread(benchmark::State& state)
{
    const auto live = static_cast<std::size_t>(state.range(0));
    std::list<std::shared_ptr<TThread>> threads;
    for (auto _ : state) {
        auto thread = TThread::Start(&ConnectionBody, nullptr);
        if (!thread) {
            state.SkipWithError("the system refused a thread");
            break;
        }
        threads.push_back(std::move(thread));
        while (threads.size() >= live) {
            for (auto current = threads.begin(); current != threads.end();) {
                const auto next = std::next(current);
                if (!(*current)->IsRunning())
                    threads.erase(current);
                current = next;
            }
        }
    }
    threads.clear();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionThread)->ArgName("live")->Arg(16)->UseRealTime();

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
    const auto live = static_cast<std::size_t>(state.range(1));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackKiB * 1024);
    std::list<TPlainThread> threads;
    const auto reap = [&threads] {
        for (auto current = threads.begin(); current != threads.end();) {
            const auto next = std::next(current);
            if (!current->Running.load(std::memory_order_acquire)) {
                pthread_join(current->Native, nullptr);
                threads.erase(current);
            }
            current = next;
        }
    };
    for (auto _ : state) {
        TPlainThread& thread = threads.emplace_back();
        if (pthread_create(&thread.Native, &attributes, &PlainBody, &thread) != 0) {
            threads.pop_back();
            state.SkipWithError("the system refused a thread");
            break;
        }
        while (threads.size() >= live)
            reap();
    }
    while (!threads.empty())
        reap();
    pthread_attr_destroy(&attributes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainThread)
    ->ArgNames({"stack_KiB", "live"})
    ->Args({static_cast<long>(ConnectionStackSize / 1024), 16})
    ->Args({8 * 1024, 16})
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
