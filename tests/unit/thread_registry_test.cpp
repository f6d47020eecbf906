// Registry operations and thread handles, driven from several std::threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "threads/threads_int.h"
#include "unit.h"

namespace {

TEST(ThreadHandle, FormatParseRoundTrip)
{
    std::vector<Tcl_ThreadId> ids = {Tcl_GetCurrentThread(), reinterpret_cast<Tcl_ThreadId>(0x1),
                                     reinterpret_cast<Tcl_ThreadId>(~uintptr_t(0) >> 4)};
    for (Tcl_ThreadId id : ids) {
        char buffer[THR_HANDLE_SIZE];
        Thr_FormatHandle(id, buffer);
        ASSERT_EQ(std::string(buffer, 3), "tid");
        Tcl_Obj *obj = Tcl_NewStringObj(buffer, -1);
        Tcl_IncrRefCount(obj);
        Tcl_ThreadId parsed = nullptr;
        EXPECT_EQ(Thr_ParseHandle(unitInterp, obj, &parsed), TCL_OK);
        EXPECT_EQ(parsed, id);
        Tcl_DecrRefCount(obj);
    }
}

TEST(ThreadHandle, RejectsTextWithoutPrefix)
{
    for (const char *text : {"", "tid", "xyz0x10", "ti0x10", " tid0x10"}) {
        Tcl_ResetResult(unitInterp);
        Tcl_Obj *obj = Tcl_NewStringObj(text, -1);
        Tcl_IncrRefCount(obj);
        Tcl_ThreadId parsed = nullptr;
        EXPECT_EQ(Thr_ParseHandle(unitInterp, obj, &parsed), TCL_ERROR) << text;
        EXPECT_EQ(std::string(Tcl_GetStringResult(unitInterp)),
                  std::string("invalid thread handle \"") + text + "\"");
        Tcl_DecrRefCount(obj);
    }
    Tcl_ResetResult(unitInterp);
}

// Records linked by many threads at once all appear exactly once, and each
// thread's unlink removes only its own record.
TEST(ThreadRegistry, ConcurrentLinkAndUnlink)
{
    constexpr int threads = 8;
    std::atomic<int> linked{0};
    std::atomic<bool> release{false};
    std::vector<Tcl_ThreadId> ids(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        workers.emplace_back([&, i] {
            // Registered the way every thread is, by its first thread::
            // command's first-use step; the interpreter has also set up the
            // thread's notifier, without which Tcl never finalizes the event
            // queue that Thr_Link touches.
            Tcl_Interp *interp = Tcl_CreateInterp();
            Thr_FirstUse(interp);
            ThreadRecord *record = Thr_OwnRecord();
            ids[i] = Tcl_GetCurrentThread();
            linked++;
            while (!release) {
                std::this_thread::yield();
            }
            Thr_Unregister(record);
            Tcl_DeleteInterp(interp);
            Tcl_FinalizeThread(); // frees the thread's Tcl data, the record included
        });
    }
    // Bounded, so that a registration that never returns fails the test.
    bool allLinked = WaitFor([&] { return linked.load() == threads; });
    EXPECT_TRUE(allLinked);
    if (allLinked) {
        Tcl_ThreadId *snapshot = nullptr;
        int count = Thr_Snapshot(&snapshot);
        int found = 0;
        for (Tcl_ThreadId id : ids) {
            EXPECT_TRUE(Thr_IsAlive(id));
            for (int i = 0; i < count; i++) {
                found += snapshot[i] == id;
            }
        }
        EXPECT_EQ(found, threads);
        Tcl_Free(reinterpret_cast<char *>(snapshot));
    }
    release = true;
    for (std::thread &t : workers) {
        t.join();
    }
    for (Tcl_ThreadId id : ids) {
        EXPECT_FALSE(Thr_IsAlive(id));
    }
}

// An event that writes its tag to a log when served.
struct TaggedEvent {
    Tcl_Event header;
    char tag;
    std::string *log;
};

int
ServeTagged(Tcl_Event *header, int)
{
    auto *event = reinterpret_cast<TaggedEvent *>(header);
    event->log->push_back(event->tag);
    return 1;
}

Tcl_Event *
NewTagged(char tag, std::string *log)
{
    auto *event = reinterpret_cast<TaggedEvent *>(Tcl_Alloc(sizeof(TaggedEvent)));
    event->header.proc = ServeTagged;
    event->header.nextPtr = nullptr;
    event->tag = tag;
    event->log = log;
    return &event->header;
}

// Events for a thread that has no event queue yet are held, the ones for
// the head before the others, and reach Tcl's queue in that order once the
// queue is opened; later ones go straight to the queue, behind them.
TEST(ThreadRegistry, EventsHeldUntilTheQueueOpensKeepTheirOrder)
{
    std::string log;
    std::thread owner([&] {
        ThreadRecord *record = Thr_NewRecord();
        {
            MutexGuard guard(&registryLock);
            record->queueHeld = 1;
            record->threadId = Tcl_GetCurrentThread();
            Thr_QueueToThread(record, NewTagged('a', &log), TCL_QUEUE_TAIL);
            Thr_QueueToThread(record, NewTagged('h', &log), TCL_QUEUE_HEAD);
            Thr_QueueToThread(record, NewTagged('b', &log), TCL_QUEUE_TAIL);
            Thr_QueueToThread(record, NewTagged('H', &log), TCL_QUEUE_HEAD);
        }
        Tcl_Interp *interp = Tcl_CreateInterp(); // makes the thread's event queue
        log.push_back(Tcl_ServiceEvent(TCL_ALL_EVENTS) ? '!' : '.'); // nothing yet
        Thr_OpenQueue(record);
        {
            MutexGuard guard(&registryLock);
            Thr_QueueToThread(record, NewTagged('c', &log), TCL_QUEUE_TAIL);
        }
        while (Tcl_ServiceEvent(TCL_ALL_EVENTS)) {
        }
        Thr_FreeRecord(record);
        Tcl_DeleteInterp(interp);
        Tcl_FinalizeThread();
    });
    owner.join();
    EXPECT_EQ(log, ".Hhabc");
}

TEST(ThreadRegistry, UnlinkOfUnlinkedRecordIsHarmless)
{
    ThreadRecord stray{};
    MutexGuard guard(&registryLock);
    ThreadRecord *before = Thr_Lookup(Tcl_GetCurrentThread());
    Thr_Unlink(&stray);
    Thr_Unlink(&stray);
    EXPECT_EQ(Thr_Lookup(Tcl_GetCurrentThread()), before);
}

} // namespace
