// Runs a body on several threads that start it together: each thread waits
// until all are running, so that their work overlaps from its first call.
#pragma once

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

template <class Body>
void RunTogether(int threads, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) Sleep(0);
            body(t);
        });
    for (auto& t : running) t.join();
}
