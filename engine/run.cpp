// run file.bin: loads one program file and interprets it.
#include <new>

#include "engine/loader.h"
#include "engine/loop.h"
#include "runtime/output.h"
#include "runtime/stop.h"

int main(int argc, char** argv) {
  std::set_new_handler([] { tal::outOfMemory(); });
  if (argc < 2) {
    tal::outFormat("Usage: run file.bin\n");
    tal::outFlush();
    return 2;
  }
  if (int status = tal::startMachine(argv[1])) return status;
  tal::runCode();
}
