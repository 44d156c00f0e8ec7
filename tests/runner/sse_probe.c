/* A probe of the emulator of the 32-bit x86 Linux build: it must present a
 * CPU without SSE, so that the plain paths run and any vector instruction in
 * plain code faults there.
 *
 *   sse_probe cpuid   what cpuid reports
 *   sse_probe sse     runs one SSE instruction, then says "ran sse"
 *   sse_probe sse2    runs one SSE2 instruction, then says "ran sse2" */
#include <stdio.h>
#include <string.h>

__attribute__((target("sse"))) static void SseOp(void) {
    __asm__ volatile("xorps %%xmm0, %%xmm0" ::: "xmm0");
}

__attribute__((target("sse2"))) static void Sse2Op(void) {
    __asm__ volatile("pxor %%xmm0, %%xmm0" ::: "xmm0");
}

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "cpuid") == 0) {
        __builtin_cpu_init();
        printf("cpuid: sse %d, sse2 %d\n", __builtin_cpu_supports("sse") != 0,
               __builtin_cpu_supports("sse2") != 0);
        return 0;
    }
    if (strcmp(what, "sse") == 0) SseOp();
    if (strcmp(what, "sse2") == 0) Sse2Op();
    printf("ran %s\n", what);
    return 0;
}
