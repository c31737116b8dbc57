/* tal.h: the tal machine as a library, for C and C++.
 *
 * A program file is loaded once (tal_program_load_file, _bytes) into an
 * immutable tal_program; any number of machines are made for it
 * (tal_machine_new), each with its own state, limits and output; each run
 * of a machine (tal_machine_run) runs the program from its start to its
 * end and gives the end as a tal_result. Nothing in the library prints
 * (but the program's output, to the machine's output), exits the process,
 * or installs a signal handler; every failure is a value returned.
 *
 * Threads: a program may be shared by any threads; a machine is used by
 * one thread at a time (a run that finds it running on another thread is
 * refused with TAL_ERROR_BUSY), except tal_machine_interrupt, which any
 * thread may call at any time while the machine exists. Machines share
 * nothing: several run at once on their own threads.
 *
 * docs/embedding.md describes the API, the ownership and threading rules,
 * every result and the limits, with an example (examples/embed/).
 */
#ifndef TAL_TAL_H
#define TAL_TAL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TAL_API __attribute__((visibility("default")))
#else
#define TAL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "MAJOR.MINOR.PATCH". */
#define TAL_VERSION_MAJOR 0
#define TAL_VERSION_MINOR 1
#define TAL_VERSION_PATCH 0
TAL_API const char* tal_version(void);

/* What a call of the library gives back: TAL_OK, or why it did nothing. */
typedef enum tal_status {
  TAL_OK = 0,
  TAL_ERROR_ARGUMENT = 1,  /* a null handle or pointer, a value out of range */
  TAL_ERROR_MEMORY = 2,    /* memory ran out: the limit, or the host */
  TAL_ERROR_OPEN = 3,      /* the file cannot be opened (or is a directory) */
  TAL_ERROR_READ = 4,      /* reading the file failed */
  TAL_ERROR_MALFORMED = 5, /* not a well-formed program file */
  TAL_ERROR_BUSY = 6       /* the machine is running on another thread */
} tal_status;

/* The reason a load failed, one line without a line end, as `run` writes
 * it ("Malformed program file at byte 5 (routine 0, instruction 1): opcode
 * 114 is not an instruction"); cut to fit. */
typedef struct tal_diagnostic {
  tal_status status;
  char message[512];
} tal_diagnostic;

/* ---- Programs ---------------------------------------------------------- */

typedef struct tal_program tal_program;

/* Memory limits: a number of bytes, or TAL_HOST_MEMORY for what the host
 * can give (the smallest of physical memory, RLIMIT_AS, RLIMIT_DATA and the
 * cgroup's limit, less a margin), the default. */
#define TAL_HOST_MEMORY 0

/* Loads a program file, checking every byte of it as `run` does, and its
 * debug section when it has one (the names of places). The file is read
 * only as far as the program (and the section) go; a FIFO or a device is
 * read as a stream. `memory_limit` bounds what loading holds. On success
 * *program is the program (free it with tal_program_free); otherwise it is
 * null and `diagnostic`, when given, says why. */
TAL_API tal_status tal_program_load_file(const char* path, size_t memory_limit, tal_program** program,
                                         tal_diagnostic* diagnostic);
/* The same from `size` bytes in memory, which are copied: the caller's
 * may go after the call. */
TAL_API tal_status tal_program_load_bytes(const void* bytes, size_t size, size_t memory_limit,
                                          tal_program** program, tal_diagnostic* diagnostic);
/* Why the file's debug section was ignored (the program runs the same,
 * places are named by number), or null. Lives as long as the program. */
TAL_API const char* tal_program_warning(const tal_program* program);
/* Frees the program; machines made for it stay valid. Null is allowed. */
TAL_API void tal_program_free(tal_program* program);

/* ---- Machines ---------------------------------------------------------- */

typedef struct tal_machine tal_machine;

/* A machine for the program: its image loaded, its state as at the start,
 * its memory limit `memory_limit` (TAL_HOST_MEMORY: the host's), its other
 * limits the defaults (10000000 calls, no instruction budget), its output
 * standard output, its tier the native one where the host has it. The
 * machine's memory (its image, its values, its stacks) is counted against
 * its own limit, from the image on: TAL_ERROR_MEMORY when the image does
 * not fit. */
TAL_API tal_status tal_machine_new(const tal_program* program, size_t memory_limit, tal_machine** machine);
/* Frees the machine, after writing out what its output still holds. Not
 * while it runs. Null is allowed. */
TAL_API void tal_machine_free(tal_machine* machine);

/* Where the program's output goes: `write` is called with the bytes in
 * order, in chunks (when the machine's 64 KiB buffer fills, and at the end
 * of each run); it returns 0 when it took them all, else a nonzero error
 * number (an errno value), after which nothing more is written and the
 * program ends at its next line with TAL_END_OUTPUT_FAILED. A null `write`
 * is standard output (file descriptor 1), written out line by line when it
 * is a terminal. Called on the thread that runs the machine. */
typedef int (*tal_write_fn)(void* context, const char* bytes, size_t size);
TAL_API tal_status tal_machine_set_output(tal_machine* machine, tal_write_fn write, void* context);

/* The most bytes the machine may hold (TAL_HOST_MEMORY: the host's); more
 * ends the run with TAL_END_OUT_OF_MEMORY. What it holds already counts. */
TAL_API tal_status tal_machine_set_memory_limit(tal_machine* machine, size_t bytes);
/* The most calls active at once, 1 to 2^30 (default 10000000); a call
 * beyond ends the run with TAL_END_CALL_DEPTH. */
TAL_API tal_status tal_machine_set_call_depth(tal_machine* machine, int32_t calls);
/* The most instructions a run may execute; before the next one it ends
 * with TAL_END_BUDGET. TAL_NO_BUDGET (the default) for none. Both tiers
 * count alike: a program stops at the same instruction under each. */
#define TAL_NO_BUDGET UINT64_MAX
TAL_API tal_status tal_machine_set_budget(tal_machine* machine, uint64_t instructions);

/* How the machine runs its program: compiled to machine code (the default,
 * where the library has it, else the interpreter runs), or interpreted.
 * The results are the same. */
typedef enum tal_tier { TAL_TIER_NATIVE = 0, TAL_TIER_INTERPRETER = 1 } tal_tier;
TAL_API tal_status tal_machine_set_tier(tal_machine* machine, tal_tier tier);
/* 1 when this library runs programs as native code on this host (its
 * static form, libtal.a, on x86-64), else 0: the native tier then runs the
 * interpreter (the shared library libtal.so always does). */
TAL_API int tal_native_available(void);

/* Asks the running program to stop at its next instruction boundary where
 * control comes round (a jump back, a call); the run ends with
 * TAL_END_INTERRUPT. Asked while no run is under way, it stops the next run
 * before its first instruction. Safe from any thread, and from a signal
 * handler. */
TAL_API void tal_machine_interrupt(tal_machine* machine);

/* ---- Runs -------------------------------------------------------------- */

/* How a run ended. */
typedef enum tal_end {
  TAL_END_END = 0,           /* the end instruction */
  TAL_END_ERROR = 1,         /* the err instruction: `code` is its code */
  TAL_END_FAULT = 2,         /* a fault or an operation's diagnostic */
  TAL_END_OUT_OF_MEMORY = 3, /* the memory limit, or the host's memory */
  TAL_END_CALL_DEPTH = 4,    /* a call beyond the call depth */
  TAL_END_BUDGET = 5,        /* the instruction budget used up */
  TAL_END_INTERRUPT = 6,     /* tal_machine_interrupt */
  TAL_END_OUTPUT_FAILED = 7  /* the output failed for good: `code` is its error number */
} tal_end;

typedef struct tal_result {
  tal_end end;
  /* The exit status `run` ends with after this end: 0 after end and err, 1
   * when the output failed, 134 (an abort) after a fault, the call depth or
   * the budget, 255 when memory ran out, 130 after an interrupt. */
  int exit_status;
  /* The error code of err; the error number of a failed output; else 0. */
  int32_t code;
  /* Where: the routine and the 1-based instruction in it of the instruction
   * that ended the run, or that was to run next (the budget, an
   * interrupt); the instruction after the last when the run went past a
   * routine's last instruction. -1 and 0 where there is no place (end, err,
   * out of memory while starting). */
  int32_t routine;
  int32_t instruction;
  /* What went wrong, as the diagnostic line `run` prints on standard output
   * says it, without the line end ("Can't movsi index 4, size 3"); empty
   * after end and err. The machine's output has received that line already
   * (a fault's diagnostic is the program's output, as under `run`). */
  char message[256];
  /* Whether the run was native code (else the interpreter ran it). */
  int native;
} tal_result;

/* Runs the program from its start: every variable 0, both stacks empty,
 * the random generator at its seed (a second run repeats the first, but
 * for what the program reads of the clock). Returns TAL_OK with the end in
 * *result, however the program ended; TAL_ERROR_BUSY when the machine is
 * running already. Everything the program printed has been given to the
 * output by the time it returns. */
TAL_API tal_status tal_machine_run(tal_machine* machine, tal_result* result);

/* The place of a result as `run` names it on standard error: "routine 2,
 * instruction 14 (movsi v3, v1, v7)", with the debug section's names and
 * source place when the program has one ("prog.tasm:12:5: routine show,
 * instruction 14 (movsi row, table, k)"); empty where there is none.
 * Written into buf as snprintf writes (cut, always ended by a NUL when
 * size > 0); returns the length of the whole text. */
TAL_API size_t tal_result_place(const tal_machine* machine, const tal_result* result, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TAL_TAL_H */
