// Floor of script sending: queues Tcl_Events that carry a script text to
// another thread's Tcl event loop, which evaluates each one in its
// interpreter. "sync" waits on a Tcl_Condition for each answer (the result
// text copied back); "async" queues without waiting and then makes one
// round trip to know that all were served. Takes answerLock around answers.
#include <cstring>

#include "floor_common.h"
#include "floor_loop.h"

namespace {

using namespace floorbench;

struct Answer {
    char *text;    // guarded by answerLock; null until served
};

struct ScriptEvent {
    Tcl_Event header;
    LoopThread *loop;
    char *script;
    Answer *answer;   // null for an asynchronous send
};

Tcl_Mutex answerLock;
Tcl_Condition answerReady;

char *
CopyText(const char *text)
{
    size_t length = std::strlen(text);
    char *copy = static_cast<char *>(Tcl_Alloc(length + 1));
    std::memcpy(copy, text, length + 1);
    return copy;
}

int
ServeScript(Tcl_Event *header, int)
{
    auto *event = reinterpret_cast<ScriptEvent *>(header);
    Tcl_Interp *interp = event->loop->interp;
    (void)Tcl_EvalEx(interp, event->script, -1, TCL_EVAL_GLOBAL);
    Tcl_Free(event->script);
    if (event->answer != nullptr) {
        char *text = CopyText(Tcl_GetStringResult(interp));
        Tcl_MutexLock(&answerLock);
        event->answer->text = text;
        Tcl_ConditionNotify(&answerReady);
        Tcl_MutexUnlock(&answerLock);
    }
    Tcl_ResetResult(interp);
    return 1;
}

void
Post(LoopThread *loop, const char *script, Answer *answer)
{
    auto *event = reinterpret_cast<ScriptEvent *>(Tcl_Alloc(sizeof(ScriptEvent)));
    event->header.proc = ServeScript;
    event->loop = loop;
    event->script = CopyText(script);
    event->answer = answer;
    Loop_Queue(loop, &event->header);
}

// Sends script and waits for its result text, which the caller frees.
char *
RoundTrip(LoopThread *loop, const char *script)
{
    Answer answer{nullptr};
    Tcl_MutexLock(&answerLock);
    Post(loop, script, &answer);
    while (answer.text == nullptr) {
        // Woken by ServeScript once it has stored the answer.
        Tcl_ConditionWait(&answerReady, &answerLock, nullptr);
    }
    Tcl_MutexUnlock(&answerLock);
    return answer.text;
}

} // namespace

int
main(int argc, char **argv)
{
    const char *usage = "sync|async count";
    bool sync = argc > 1 && std::strcmp(argv[1], "sync") == 0;
    if (!sync && (argc < 2 || std::strcmp(argv[1], "async") != 0)) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        return 2;
    }
    long count = CountArg(argc, argv, 2, usage);
    (void)SetUpTcl(argv[0]);

    LoopThread loop;
    Loop_CreateMutex(&answerLock);
    if (!Loop_Start(&loop, 1)) {
        return Fail("cannot create a thread");
    }
    for (long i = 0; i < count / 10 + 1; ++i) {   // warm up both threads
        Tcl_Free(RoundTrip(&loop, "set x 1"));
    }
    Tcl_Free(RoundTrip(&loop, "set ::n 0"));

    double figure = 0;
    if (sync) {
        double start = NowSeconds();
        for (long i = 0; i < count; ++i) {
            Tcl_Free(RoundTrip(&loop, "set x 1"));
        }
        figure = (NowSeconds() - start) * 1e6 / static_cast<double>(count);
    } else {
        double start = NowSeconds();
        for (long i = 0; i < count; ++i) {
            Post(&loop, "incr ::n", nullptr);
        }
        char *served = RoundTrip(&loop, "set ::n");
        double elapsed = NowSeconds() - start;
        bool complete = std::strtol(served, nullptr, 10) == count;
        Tcl_Free(served);
        if (!complete) {
            return Fail("not every event was served");
        }
        figure = static_cast<double>(count) / elapsed;
    }
    Loop_StopAll(&loop, 1);
    return Result(figure);
}
