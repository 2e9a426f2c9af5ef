// Preloaded into a program under test (LD_PRELOAD), it makes the system refuse a new thread, as it
// does when there is no room for another one's stack: pthread_create fails with EAGAIN, which
// std::thread throws as std::system_error. Which threads are refused:
// - KIV_TEST_NO_THREADS_FROM names a thread: every thread that one starts;
// - KIV_TEST_NO_THREAD_NUMBER is N: the Nth thread the process starts (counted from 1), and only it;
// - KIV_TEST_NO_THREADS_FROM_NUMBER is N: the Nth and every later one.
// Threads started otherwise start as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static long numberFrom(const char* variable) {
    const char* value = getenv(variable);
    return value && *value ? strtol(value, NULL, 10) : 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    static Create next;
    static long started;
    Create found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!found) {
        found = (Create)dlsym(RTLD_NEXT, "pthread_create");
        __atomic_store_n(&next, found, __ATOMIC_RELEASE);
    }
    const long number = __atomic_add_fetch(&started, 1, __ATOMIC_ACQ_REL);
    const long only = numberFrom("KIV_TEST_NO_THREAD_NUMBER");
    const long from = numberFrom("KIV_TEST_NO_THREADS_FROM_NUMBER");
    if ((only > 0 && number == only) || (from > 0 && number >= from)) return EAGAIN;
    const char* refused = getenv("KIV_TEST_NO_THREADS_FROM");
    char name[16] = {0};
    if (refused && *refused && prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && strcmp(name, refused) == 0)
        return EAGAIN;
    return found(thread, attributes, start, argument);
}
