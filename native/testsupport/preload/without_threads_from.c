// Preloaded into a program under test (LD_PRELOAD), it makes the system refuse a new thread, as it
// does when there is no room for another one's stack, to every thread whose name is the value of
// KIV_TEST_NO_THREADS_FROM: pthread_create fails there with EAGAIN, which std::thread throws as
// std::system_error. Threads started from any other thread start as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    static Create next;
    Create found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!found) {
        found = (Create)dlsym(RTLD_NEXT, "pthread_create");
        __atomic_store_n(&next, found, __ATOMIC_RELEASE);
    }
    const char* refused = getenv("KIV_TEST_NO_THREADS_FROM");
    char name[16] = {0};
    if (refused && *refused && prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && strcmp(name, refused) == 0)
        return EAGAIN;
    return found(thread, attributes, start, argument);
}
