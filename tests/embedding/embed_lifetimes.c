/* Embeds the interpreter as an application does: several lifetimes in one process, and input pins
 * a plugin (its threads, or the plugin alone) still holds when a lifetime ends.
 *
 *   embed_lifetimes MODE FIXTURE_LIBRARY
 *
 * MODE "twice": the same pipeline in two lifetimes; each prints its outputs (the second after
 *   filling the memory the first freed and reading the module's types).
 * MODE "held-after-finalise": pins made only in a subinterpreter (the main interpreter never
 *   imports the module) are held by plugin threads when the interpreter finalises, and released
 *   after it has gone.
 * MODE "held-across-lifetimes": pins made in the main interpreter and in a subinterpreter are held
 *   through finalisation and released while the next lifetime runs; that lifetime's pipeline runs
 *   before and after.
 * MODE "kept-across-lifetimes": pins of a Python exporter made in the main interpreter are kept by
 *   the plugin (no thread of its own) through finalisation and released in the next lifetime by the
 *   main thread, which holds the lock between two runs of that lifetime's pipeline.
 * MODE "runtime-exit-list-full": as "twice", with the runtime's list of exit functions
 *   (Py_AtExit) already full when the module is first imported.
 * MODE "drain-each-lifetime": each of two lifetimes imports the module and prints how many exit
 *   functions the interpreter's list holds (the module's drain is one).
 * Prints "done" and exits 0 when every step held; the library's fixture probe is reached by dlopen. */
#include <Python.h>

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

static const char pipeline[] =
    "import json, os\n"
    "from varnok._native_plugin import NativeNodeHost\n"
    "from varnok.messages import Message\n"
    "library = os.environ['VARNOK_EMBED_LIBRARY']\n"
    "host = NativeNodeHost(library, 'fixture.exchange', json.dumps(dict(\n"
    "    mode='passthrough', inputs='name=a,type=t.a', outputs='name=out,type=t.out')))\n"
    "for i in range(3):\n"
    "    out = host.process({'a': Message('t.a', b'payload %d' % i, sequence=i, timestamp_ns=-i,\n"
    "                                     trace_id=i, run_id='run', span_id='span-%d' % i,\n"
    "                                     metadata={'k': i}, created_ns=100 + i)})['out']\n"
    "    print('lifetime %s:' % os.environ['VARNOK_EMBED_LIFETIME'], out.type, bytes(out.payload), out.sequence,\n"
    "          out.timestamp_ns, out.trace_id, out.run_id, out.span_id, out.metadata, out.created_ns, flush=True)\n"
    "host.close()\n";

static const char hold[] =
    "import json, os\n"
    "from varnok._native_plugin import NativeNodeHost\n"
    "from varnok.messages import Message\n"
    "holder = NativeNodeHost(os.environ['VARNOK_EMBED_LIBRARY'], 'fixture.exchange', json.dumps(dict(\n"
    "    mode='none', hold='signal', inputs='name=a,type=t.a', outputs='name=out,type=t.out')))\n"
    "for i in range(3):\n"
    "    holder.process({'a': Message('t.a', bytearray(b'held through the end %d' % i))})\n";

/* The payloads' exporter is written in Python: releasing its buffer runs its code, which must
 * never happen once its interpreter has finalised (the names it looks up are gone). */
static const char keep[] =
    "import json, os\n"
    "from varnok._native_plugin import NativeNodeHost\n"
    "from varnok.messages import Message\n"
    "class Exporter:\n"
    "    def __init__(self, data):\n"
    "        self.data = bytearray(data)\n"
    "    def __buffer__(self, flags):\n"
    "        return memoryview(self.data)\n"
    "    def __release_buffer__(self, view):\n"
    "        print('exporter released', bytes(self.data), flush=True)\n"
    "keeper = NativeNodeHost(os.environ['VARNOK_EMBED_LIBRARY'], 'fixture.exchange', json.dumps(dict(\n"
    "    mode='none', hold='caller', inputs='name=a,type=t.a', outputs='name=out,type=t.out')))\n"
    "for i in range(3):\n"
    "    keeper.process({'a': Message('t.a', Exporter(b'kept into the next lifetime %d' % i))})\n"
    "keeper.close()\n";

enum { held_per_run = 3 };

typedef void (*release_held_fn)(void);
typedef int (*wait_released_fn)(uint64_t, int64_t);
typedef uint64_t (*released_count_fn)(void);
typedef uint64_t (*release_kept_fn)(void);

static release_held_fn release_held;
static release_kept_fn release_kept;
static wait_released_fn wait_released;
static released_count_fn released_count;

static void fail(const char* what) {
    fprintf(stderr, "embed_lifetimes: %s\n", what);
    exit(2);
}

static void start(int lifetime) {
    char text[16];
    snprintf(text, sizeof text, "%d", lifetime);
    setenv("VARNOK_EMBED_LIFETIME", text, 1);
    Py_Initialize();
}

static void run(const char* code) {
    if (PyRun_SimpleString(code) != 0) {
        fail("the Python code raised");
    }
}

/* Stops (0) or resumes (1) the sanitizer build's leak check of what this thread allocates. */
static void check_leaks(int on) {
#ifdef __SANITIZE_ADDRESS__
    if (on) {
        __lsan_enable();
    } else {
        __lsan_disable();
    }
#else
    (void)on;
#endif
}

/* Runs `code` in a new subinterpreter that shares the main interpreter's lock, and leaves it
 * alive: finalisation ends it. */
static void run_in_subinterpreter(const char* code) {
    PyThreadState* main_state = PyThreadState_Get();
    if (Py_NewInterpreter() == NULL) {
        fail("no subinterpreter");
    }
    run(code);
    PyThreadState_Swap(main_state);
}

/* Lets the plugin threads release what they hold and waits for them, without the interpreter
 * lock when an interpreter runs (a release that wrongly entered it would need the lock). */
static void release_and_wait(uint64_t expected) {
    PyThreadState* saved = Py_IsInitialized() ? PyEval_SaveThread() : NULL;
    release_held();
    const int released = wait_released(expected, 20000);
    if (saved != NULL) {
        PyEval_RestoreThread(saved);
    }
    if (!released) {
        fail("a release never returned");
    }
    printf("released\n");
}

/* Releases the payloads the plugin kept on this thread, as it is: with the lock held between two
 * runs of code. */
static void release_kept_here(uint64_t expected) {
    if (release_kept() != expected) {
        fail("the plugin did not keep what it was given");
    }
    printf("released\n");
}

static void ignored_at_exit(void) {}

/* Fills the runtime's exit function list (it has a fixed number of places). */
static void fill_runtime_exit_list(void) {
    int added = 0;
    while (Py_AtExit(ignored_at_exit) == 0) {
        ++added;
    }
    printf("runtime exit functions added: %d\n", added > 0);
}

/* Fills the memory a finalised interpreter freed with new dicts, then reads every type slot. */
static const char reuse_freed_memory[] = "junk = [{'k': i} for i in range(200000)]\n"
                                         "from varnok._native_plugin import NativeNodeHost, NativeBufferView\n"
                                         "for t in (NativeNodeHost, NativeBufferView):\n"
                                         "    sorted(vars(t)), t.__mro__, t.__doc__\n"
                                         "del junk\n";

static const char count_exit_functions[] =
    "import atexit, os\n"
    "import varnok._native_plugin\n"
    "print('lifetime %s: exit functions %d' % (os.environ['VARNOK_EMBED_LIFETIME'], atexit._ncallbacks()))\n";

static void finalise(void) {
    if (Py_FinalizeEx() != 0) {
        fail("finalisation failed");
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fail("usage: embed_lifetimes MODE FIXTURE_LIBRARY");
    }
    const char* mode = argv[1];
    setenv("VARNOK_EMBED_LIBRARY", argv[2], 1);
    void* probe = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (probe == NULL) {
        fail(dlerror());
    }
    release_held = (release_held_fn)dlsym(probe, "fx_release_held");
    wait_released = (wait_released_fn)dlsym(probe, "fx_wait_released");
    released_count = (released_count_fn)dlsym(probe, "fx_released_count");
    release_kept = (release_kept_fn)dlsym(probe, "fx_release_kept");
    if (release_held == NULL || wait_released == NULL || released_count == NULL || release_kept == NULL) {
        fail("the fixture probe is missing");
    }
    const uint64_t before = released_count();

    if (strcmp(mode, "twice") == 0) {
        start(1);
        run(pipeline);
        finalise();
        start(2);
        run(reuse_freed_memory);
        run(pipeline);
        finalise();
    } else if (strcmp(mode, "runtime-exit-list-full") == 0) {
        start(1);
        fill_runtime_exit_list();
        run(pipeline);
        finalise();
        start(2);
        run(reuse_freed_memory);
        run(pipeline);
        finalise();
    } else if (strcmp(mode, "drain-each-lifetime") == 0) {
        start(1);
        run(count_exit_functions);
        finalise();
        start(2);
        run(count_exit_functions);
        finalise();
    } else if (strcmp(mode, "held-after-finalise") == 0) {
        start(1);
        run_in_subinterpreter(hold);
        finalise();
        release_and_wait(before + held_per_run);
    } else if (strcmp(mode, "held-across-lifetimes") == 0) {
        start(1);
        run(hold);
        run_in_subinterpreter(hold);
        finalise();
        start(2);
        run(pipeline);
        release_and_wait(before + 2 * held_per_run);
        run(pipeline);
        finalise();
    } else if (strcmp(mode, "kept-across-lifetimes") == 0) {
        /* A given-up buffer keeps its exporter, and what that refers to, allocated for good: only
         * the later lifetime's allocations count as leaks. */
        check_leaks(0);
        start(1);
        run(keep);
        finalise();
        check_leaks(1);
        start(2);
        run(pipeline);
        release_kept_here(held_per_run);
        run(pipeline);
        finalise();
    } else {
        fail("unknown mode");
    }
    printf("done\n");
    return 0;
}
