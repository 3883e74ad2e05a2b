// A process with a known number of threads for the end-to-end tests: besides its main
// thread it starts THREADS - 1 threads, and it ends after SECONDS (or when killed).
// Usage: qel-e2e-threads THREADS SECONDS [more arguments, ignored]
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int threads = std::atoi(argv[1]);
    const auto life = std::chrono::seconds(std::atoi(argv[2]));
    const auto end = std::chrono::steady_clock::now() + life;
    std::vector<std::thread> started;
    for (int i = 1; i < threads; ++i) {
        started.emplace_back([end] { std::this_thread::sleep_until(end); });
    }
    std::this_thread::sleep_until(end);
    for (auto& thread : started) thread.join();
    return 0;
}
