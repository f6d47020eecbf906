// Floor of a bounded blocking queue: a producer thread appends count items
// to a std::deque of at most limit items under a std::mutex, sleeping on a
// condition variable while it is full; the main thread takes them one at a
// time, sleeping on another while it is empty. Prints items per second.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "floor_common.h"

int
main(int argc, char **argv)
{
    using namespace floorbench;
    long count = CountArg(argc, argv, 1, "count limit");
    long limit = CountArg(argc, argv, 2, "count limit");
    std::mutex lock;
    std::condition_variable notEmpty; // waited on by the consumer, notified by each append
    std::condition_variable notFull;  // waited on by the producer, notified by each take
    std::deque<long> queue;           // guarded by lock

    double start = NowSeconds();
    std::thread producer([&] {
        for (long i = 1; i <= count; ++i) {
            std::unique_lock<std::mutex> guard(lock);
            notFull.wait(guard, [&] { return static_cast<long>(queue.size()) < limit; });
            queue.push_back(i);
            notEmpty.notify_one();
        }
    });
    long sum = 0;
    for (long received = 0; received < count; ++received) {
        std::unique_lock<std::mutex> guard(lock);
        notEmpty.wait(guard, [&] { return !queue.empty(); });
        sum += queue.front();
        queue.pop_front();
        notFull.notify_one();
    }
    double elapsed = NowSeconds() - start;
    producer.join();
    if (sum != count * (count + 1) / 2) {
        return Fail("items lost or reordered");
    }
    return Result(static_cast<double>(count) / elapsed);
}
