/* Feeds GCC's own coverage instrumentation (-fsanitize-coverage=trace-pc: one call at the
 * start of every basic block) into AFL++'s coverage map, the classic AFL way: each block gets
 * a map index from its address, and the map counts transitions (previous block, this block).
 * Used instead of AFL++'s GCC plugin, which Debian 12's current g++ refuses to load (the
 * plugin was built against an earlier build of the same GCC version).
 *
 * Addresses are taken relative to this function, so the indexes stay the same across runs
 * of a position-independent executable. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

#define TRACE_MAP_SIZE (1u << 16)

static __thread uint32_t previous_block;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
    const uintptr_t offset =
        (uintptr_t)__builtin_return_address(0) - (uintptr_t)&__sanitizer_cov_trace_pc;
    uint32_t block = (uint32_t)(offset ^ (offset >> 32));
    block = (block ^ (block >> 16)) * 0x45d9f3bu;
    block = (block ^ (block >> 16)) & (TRACE_MAP_SIZE - 1);
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}
