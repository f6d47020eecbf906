// Floor of a shared queue: a producer thread appends count items to a
// std::deque under a std::mutex, and the main thread pops them one at a
// time, polling while the queue is empty, as a Tcl consumer of a shared
// list does. Prints items per second. The clock starts before the
// producer, created and asleep, is told to begin: the Tcl side's producer
// thread too exists, asleep in its event loop, before its clock starts.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "floor_common.h"

int
main(int argc, char **argv)
{
    using namespace floorbench;
    long count = CountArg(argc, argv, 1, "count");
    std::mutex lock;
    std::deque<long> queue; // guarded by lock
    std::mutex startLock;
    std::condition_variable started; // notified once, when begin is set
    bool begin = false;              // guarded by startLock

    std::thread producer([&] {
        {
            std::unique_lock<std::mutex> guard(startLock);
            started.wait(guard, [&] { return begin; });
        }
        for (long i = 1; i <= count; ++i) {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(i);
        }
    });
    double start = NowSeconds();
    {
        std::lock_guard<std::mutex> guard(startLock);
        begin = true;
    }
    started.notify_one();
    long received = 0;
    long sum = 0;
    while (received < count) {
        std::lock_guard<std::mutex> guard(lock);
        if (!queue.empty()) {
            sum += queue.front();
            queue.pop_front();
            ++received;
        }
    }
    double elapsed = NowSeconds() - start;
    producer.join();
    if (sum != count * (count + 1) / 2) {
        return Fail("items lost or reordered");
    }
    return Result(static_cast<double>(count) / elapsed);
}
