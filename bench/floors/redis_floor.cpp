// Floor of the tpool::redis row: the Redis commands the package sends per
// job, from C++ with hiredis and nothing else in the way. One client thread
// posts four trivial jobs at a time and, for each, looks at its state
// (waiting for the "done" message when it is not finished) and collects it;
// four worker threads take jobs with BLMOVE and start and finish them with
// the package's own scripts, whose digests the runner passes in.
//   redis_floor <port> <jobs> <post> <status> <collect> <start> <finish>
// Prints "RESULT <jobs per second>".
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "floor_common.h"

namespace {

const char *const PREFIX = "tpool:floor:";
const char *const SERVER_ID = "floor";
const char *const HOST = "host floor";

struct Digests {
    std::string post, status, collect, start, finish;
};

int port = 0;
Digests digests;
std::atomic<bool> stopping{false};

// Notifications of finished jobs: the subscriber counts them, the client
// waits for the count to move.
std::mutex doneMutex;
std::condition_variable doneCond; // notified by the subscriber per message
long doneCount = 0;

redisContext *
Open()
{
    redisContext *c = redisConnect("127.0.0.1", port);
    if (c == nullptr || c->err) {
        std::fprintf(stderr, "can not connect to 127.0.0.1:%d\n", port);
        std::exit(1);
    }
    return c;
}

redisReply *
Command(redisContext *c, const std::vector<std::string> &words)
{
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &w : words) {
        argv.push_back(w.c_str());
        lengths.push_back(w.size());
    }
    auto *r = static_cast<redisReply *>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (r == nullptr || r->type == REDIS_REPLY_ERROR) {
        std::fprintf(stderr, "redis: %s\n", r ? r->str : c->errstr);
        std::exit(1);
    }
    return r;
}

std::string
Text(const redisReply *r)
{
    if (r->type == REDIS_REPLY_INTEGER) {
        return std::to_string(r->integer);
    }
    return r->str ? std::string(r->str, r->len) : std::string();
}

void
Worker()
{
    redisContext *c = Open();
    std::string p = PREFIX;
    while (!stopping.load()) {
        redisReply *r = Command(c, {"BLMOVE", p + "queue", p + "taken:" + SERVER_ID, "RIGHT",
                                    "LEFT", "1"});
        if (r->type == REDIS_REPLY_NIL) {
            freeReplyObject(r);
            continue;
        }
        std::string id = Text(r);
        freeReplyObject(r);
        r = Command(c, {"EVALSHA", digests.start, "0", p, id, SERVER_ID, HOST});
        // The job itself ("set x j") is its own result's last word.
        std::string result;
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 1) {
            std::string script = Text(r->element[0]);
            result = script.substr(script.rfind(' ') + 1);
        }
        freeReplyObject(r);
        r = Command(c, {"EVALSHA", digests.finish, "0", p, id, SERVER_ID, "0", result, "", "",
                        HOST});
        freeReplyObject(r);
    }
    redisFree(c);
}

void
Subscriber(redisContext *c)
{
    for (;;) {
        void *raw = nullptr;
        if (redisGetReply(c, &raw) != REDIS_OK) {
            return; // closed at the end
        }
        freeReplyObject(raw);
        std::lock_guard<std::mutex> guard(doneMutex);
        doneCount++;
        doneCond.notify_all();
    }
}

void
Client(redisContext *c, long batches)
{
    std::string p = PREFIX;
    for (long b = 0; b < batches; b++) {
        std::string ids[4];
        for (int j = 0; j < 4; j++) {
            redisReply *r = Command(c, {"EVALSHA", digests.post, "0", p,
                                        "set x " + std::to_string(j), "86400", "0"});
            ids[j] = Text(r);
            freeReplyObject(r);
        }
        for (int j = 0; j < 4; j++) {
            for (;;) {
                long seen;
                {
                    std::lock_guard<std::mutex> guard(doneMutex);
                    seen = doneCount;
                }
                redisReply *r = Command(c, {"EVALSHA", digests.status, "0", p, ids[j]});
                bool done = r->type == REDIS_REPLY_ARRAY && r->element[0]->integer == 2;
                freeReplyObject(r);
                if (done) {
                    break;
                }
                std::unique_lock<std::mutex> lock(doneMutex);
                doneCond.wait_for(lock, std::chrono::milliseconds(500),
                                  [&] { return doneCount != seen; });
            }
            redisReply *r = Command(c, {"EVALSHA", digests.collect, "0", p, ids[j]});
            if (r->type != REDIS_REPLY_ARRAY || r->elements < 2 ||
                Text(r->element[1]) != std::to_string(j)) {
                std::fprintf(stderr, "wrong outcome of job %s\n", ids[j].c_str());
                std::exit(1);
            }
            freeReplyObject(r);
        }
    }
}

} // namespace

int
main(int argc, char **argv)
{
    const char *usage = "<port> <jobs> <post> <status> <collect> <start> <finish>";
    port = static_cast<int>(floorbench::CountArg(argc, argv, 1, usage));
    long jobs = floorbench::CountArg(argc, argv, 2, usage);
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        return 2;
    }
    digests = {argv[3], argv[4], argv[5], argv[6], argv[7]};
    long batches = jobs / 4 > 0 ? jobs / 4 : 1;

    redisContext *sub = Open();
    freeReplyObject(Command(sub, {"SUBSCRIBE", std::string(PREFIX) + "done"}));
    std::thread subscriber(Subscriber, sub);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; i++) {
        workers.emplace_back(Worker);
    }
    redisContext *client = Open();
    Client(client, 1 + batches / 10); // warm-up
    double start = floorbench::NowSeconds();
    Client(client, batches);
    double seconds = floorbench::NowSeconds() - start;

    stopping.store(true);
    for (std::thread &t : workers) {
        t.join();
    }
    shutdown(sub->fd, SHUT_RDWR);
    subscriber.join();
    redisFree(sub);
    redisFree(client);
    std::printf("RESULT %.1f\n", static_cast<double>(batches * 4) / seconds);
    return 0;
}
