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

// Records linked for made-up ids, which no real thread has (thread ids are
// addresses, far above these), and taken out again whatever the test saw.
struct FakeRecords {
    std::vector<ThreadRecord *> records;

    ThreadRecord *Link(uintptr_t id) REQUIRES(registryLock)
    {
        ThreadRecord *record = Thr_NewRecord();
        records.push_back(record);
        Thr_LinkStarting(record, reinterpret_cast<Tcl_ThreadId>(id));
        return record;
    }

    ~FakeRecords()
    {
        MutexGuard guard(&registryLock);
        for (ThreadRecord *record : records) {
            Thr_Unlink(record);
            Thr_FreeRecord(record);
        }
    }
};

Tcl_ThreadId
FakeId(uintptr_t n)
{
    return reinterpret_cast<Tcl_ThreadId>(0x100 + 16 * n);
}

// The made-up ids among those thread::names would list, in its order.
std::vector<Tcl_ThreadId>
FakeIdsInSnapshot(uintptr_t count)
{
    Tcl_ThreadId *ids = nullptr;
    int n = Thr_Snapshot(&ids);
    std::vector<Tcl_ThreadId> fake;
    for (int i = 0; i < n; i++) {
        if (reinterpret_cast<uintptr_t>(ids[i]) < reinterpret_cast<uintptr_t>(FakeId(count))) {
            fake.push_back(ids[i]);
        }
    }
    Tcl_Free(reinterpret_cast<char *>(ids));
    return fake;
}

// Among many records, each id finds its own record, also after records on
// either side of it, the oldest and the newest among them, have left; a
// removed id finds nothing, and linked again it finds the new record. The
// names keep the order of linking, newest first.
TEST(ThreadRegistry, LookupAmongManyRecordsAndRemovals)
{
    constexpr uintptr_t count = 3000;
    FakeRecords fakes;
    std::vector<ThreadRecord *> byId(count);
    {
        MutexGuard guard(&registryLock);
        for (uintptr_t i = 0; i < count; i++) {
            byId[i] = fakes.Link(0x100 + 16 * i);
        }
        for (uintptr_t i = 0; i < count; i++) {
            ASSERT_EQ(Thr_Lookup(FakeId(i)), byId[i]) << i;
        }
        // Every third record leaves, the oldest and the newest included.
        for (uintptr_t i = 0; i < count; i += 3) {
            Thr_Unlink(byId[i]);
        }
        Thr_Unlink(byId[count - 1]);
        for (uintptr_t i = 0; i < count; i++) {
            bool gone = i % 3 == 0 || i == count - 1;
            ASSERT_EQ(Thr_Lookup(FakeId(i)), gone ? nullptr : byId[i]) << i;
        }
        EXPECT_EQ(Thr_Lookup(FakeId(count)), nullptr); // never linked
        byId[0] = fakes.Link(0x100);                   // the oldest's id, reused
        EXPECT_EQ(Thr_Lookup(FakeId(0)), byId[0]);
    }
    std::vector<Tcl_ThreadId> expected = {FakeId(0)};
    for (uintptr_t i = count - 1; i-- > 0;) {
        if (i % 3 != 0) {
            expected.push_back(FakeId(i));
        }
    }
    EXPECT_EQ(FakeIdsInSnapshot(count), expected);
    for (uintptr_t i : {uintptr_t{0}, uintptr_t{1}, count / 2 + 1, count - 1}) {
        EXPECT_EQ(Thr_IsAlive(FakeId(i)), i != count - 1) << i;
    }
}

// Records linked for one id (an id reused while an old record was still
// linked): a lookup finds the newest one still linked, whichever of them
// leaves, in any order; one that left and leaves again changes nothing.
TEST(ThreadRegistry, ReusedIdFindsTheNewestLinkedRecord)
{
    struct Case {
        const char *steps; // "+x" links record x, "-x" unlinks it
        const char *seen;  // the record found after each step, '.' for none
    };
    const Case cases[] = {
        {"+a+b-b-a", "aba."},         {"+a+b-a-b", "abb."},         {"+a+b+c-b-c-a", "abcca."},
        {"+a+b+c-a-c-b", "abccb."},   {"+a+b+c-c-a-b", "abcbb."},   {"+a-a-a+b+a-b", "a..baa"},
        {"+a+b+c-b-b-a", "abcccc"},
    };
    for (const Case &c : cases) {
        FakeRecords fakes;
        ThreadRecord *other = nullptr;
        ThreadRecord *records[3] = {};
        std::string seen;
        MutexGuard guard(&registryLock);
        // Another id beside them, which none of this must touch.
        other = fakes.Link(0x100 + 16 * 7);
        for (const char *step = c.steps; step[0] != '\0'; step += 2) {
            ThreadRecord *&record = records[step[1] - 'a'];
            if (step[0] == '+') {
                // A record that left is linked again as a new one.
                if (record != nullptr) {
                    Thr_Unlink(record);
                }
                record = fakes.Link(0x100 + 16 * 9);
            } else {
                Thr_Unlink(record);
            }
            ThreadRecord *found = Thr_Lookup(FakeId(9));
            char name = '.';
            for (int i = 0; i < 3; i++) {
                if (found != nullptr && found == records[i]) {
                    name = static_cast<char>('a' + i);
                }
            }
            if (found != nullptr && name == '.') {
                name = '?'; // a record that left, or one of another id
            }
            seen.push_back(name);
        }
        EXPECT_EQ(seen, c.seen) << c.steps;
        EXPECT_EQ(Thr_Lookup(FakeId(7)), other) << c.steps;
    }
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
