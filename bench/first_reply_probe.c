/* Preloaded into the program under measurement: notes the wall-clock time (ns) of the
 * first answer to a call of the page into the file named by BENCH_PROBE_FILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
    static void (*real)(WebKitScriptMessageReply*, JSCValue*);
    static int noted;
    if (!real)
        real = (void (*)(WebKitScriptMessageReply*, JSCValue*))dlsym(
            RTLD_NEXT, "webkit_script_message_reply_return_value");
    real(reply, value);
    if (!noted) {
        noted = 1;
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        const char* file = getenv("BENCH_PROBE_FILE");
        FILE* f = file ? fopen(file, "w") : NULL;
        if (f) {
            fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
            fclose(f);
        }
    }
}
