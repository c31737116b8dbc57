/* embed: a C host of the tal machine. It reads a program file into memory,
 * loads it from there, runs it on a machine of its own with a memory cap
 * and an instruction budget, captures what the program prints, and says
 * how the run ended: a fault with its place, the budget used up, the
 * memory cap reached.
 *
 *   embed PROGRAM.bin
 *
 * Built against the installed library: with CMake (CMakeLists.txt beside
 * this file, find_package(tal)), or with pkg-config:
 *   cc host.c $(pkg-config --cflags --libs tal) -o embed
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tal/tal.h>

/* What the program printed, kept by the host. */
struct captured {
  char* text;
  size_t size;
};

static int capture(void* context, const char* bytes, size_t size) {
  struct captured* c = context;
  char* more = realloc(c->text, c->size + size + 1);
  if (!more) return 12; /* ENOMEM: the run ends with TAL_END_OUTPUT_FAILED */
  memcpy(more + c->size, bytes, size);
  c->text = more;
  c->size += size;
  c->text[c->size] = '\0';
  return 0;
}

/* The whole file in memory, as a host might get a program from anywhere. */
static unsigned char* readAll(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char* bytes = NULL;
  size_t used = 0, room = 0, got;
  do {
    if (used == room) {
      room = room ? 2 * room : 4096;
      unsigned char* more = realloc(bytes, room);
      if (!more) {
        free(bytes);
        fclose(f);
        return NULL;
      }
      bytes = more;
    }
    got = fread(bytes + used, 1, room - used, f);
    used += got;
  } while (got > 0);
  fclose(f);
  *size = used;
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: embed PROGRAM.bin\n");
    return 2;
  }
  size_t size = 0;
  unsigned char* bytes = readAll(argv[1], &size);
  if (!bytes) {
    fprintf(stderr, "embed: can't read %s\n", argv[1]);
    return 1;
  }
  tal_program* program = NULL;
  tal_diagnostic diagnostic;
  tal_status status = tal_program_load_bytes(bytes, size, TAL_HOST_MEMORY, &program, &diagnostic);
  free(bytes); /* the program holds its own copy */
  if (status != TAL_OK) {
    fprintf(stderr, "embed: %s: %s\n", argv[1], diagnostic.message);
    return 1;
  }

  tal_machine* machine = NULL;
  if (tal_machine_new(program, 16u << 20, &machine) != TAL_OK) { /* 16 MiB */
    fprintf(stderr, "embed: no memory for a machine\n");
    tal_program_free(program);
    return 1;
  }
  tal_program_free(program); /* the machine holds what it needs */
  struct captured out = {NULL, 0};
  tal_machine_set_output(machine, capture, &out);
  tal_machine_set_budget(machine, 1000000);

  tal_result result;
  tal_machine_run(machine, &result);
  printf("the program printed %zu bytes:\n%s", out.size, out.text ? out.text : "");
  char place[512];
  tal_result_place(machine, &result, place, sizeof place);
  switch (result.end) {
    case TAL_END_END:
      printf("it ended\n");
      break;
    case TAL_END_ERROR:
      printf("it ended with error code %d\n", (int)result.code);
      break;
    case TAL_END_BUDGET:
      printf("it was stopped before %s: %s\n", place, result.message);
      break;
    case TAL_END_OUT_OF_MEMORY:
      printf("it ran out of memory at %s\n", place);
      break;
    default:
      printf("it faulted at %s: %s\n", place, result.message);
      break;
  }
  free(out.text);
  tal_machine_free(machine);
  return result.end == TAL_END_END || result.end == TAL_END_ERROR ? 0 : 3;
}
