// The disassembler: a loaded program image back to the text form, which the
// assembler reads again to the same program file.
#include "tools/text/disassembler.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "machine/machine.h"
#include "runtime/input.h"
#include "runtime/stop.h"
#include "tools/text/files.h"

namespace tal::text {

namespace {

// Where each instruction lies in the file, as the loader reports it.
struct Span {
  size_t begin, end;
};
using SpanMap = std::vector<std::vector<Span>>;  // by routine, by index

void recordSpan(void* context, int32_t routine, int32_t index, size_t begin, size_t end) {
  auto& map = *static_cast<SpanMap*>(context);
  if (map.size() <= static_cast<size_t>(routine)) map.resize(static_cast<size_t>(routine) + 1);
  auto& r = map[static_cast<size_t>(routine)];
  if (r.size() <= static_cast<size_t>(index)) r.resize(static_cast<size_t>(index) + 1);
  r[static_cast<size_t>(index)] = Span{begin, end};
}

SpanMap* spans = nullptr;  // while disassemble() runs with offsets

// "@12: 01 01 01 01 00", the bytes cut after 16.
std::string offsetText(const uint8_t* file, Span sp) {
  constexpr size_t kShown = 16;
  std::string s = "@";
  s += std::to_string(sp.begin);
  s += ':';
  char hex[4];
  for (size_t k = sp.begin; k < sp.end && k < sp.begin + kShown; ++k) {
    std::snprintf(hex, sizeof hex, " %02X", file[k]);
    s += hex;
  }
  if (sp.end - sp.begin > kShown) {
    s += " \xE2\x80\xA6 (";
    s += std::to_string(sp.end - sp.begin);
    s += " bytes)";
  }
  return s;
}

}  // namespace

std::string disassembleLoaded(const Machine& m, const DisassembleOptions& options, const uint8_t* file) {
  std::string s = "; program file: " + std::to_string(m.nvars) + " variable" + (m.nvars == 1 ? "" : "s") +
                  ", " + std::to_string(m.nroutines) + " routine" + (m.nroutines == 1 ? "" : "s") + "\n";
  s += ".vars " + std::to_string(m.nvars) + "\n";
  for (int32_t k = 0; k < debugVariableCount(m); ++k) {
    DebugName v = debugVariable(m, k);
    s += ".var " + std::string(v.name) + " " + std::to_string(v.number) + "\n";
  }
  for (int32_t k = 1; k <= m.nroutines; ++k) {
    int32_t r = k % m.nroutines;  // 1..N, then 0
    const Routine& rt = m.routines[r];
    // The labels before each instruction (count + 1: after the last): the
    // section's names, in order, then one for a jump target without a name.
    std::vector<std::vector<std::string>> labels(static_cast<size_t>(rt.count) + 1);
    for (int32_t j = 0; j < debugLabelCount(m, r); ++j) {
      DebugName l = debugLabel(m, r, j);
      labels[static_cast<size_t>(l.number - 1)].emplace_back(l.name);
    }
    for (int32_t i = 0; i < rt.count; ++i)
      if (int32_t l = jumpLabel(m, r, i); l && labels[static_cast<size_t>(l - 1)].empty())
        labels[static_cast<size_t>(l - 1)].push_back(formatLabel(m, r, l));
    std::string name(routineName(m, r));
    if (name.empty())
      s += "\n.routine " + std::to_string(r) + "\n";
    else if (r == 0 && name == "main")
      s += "\n.routine main\n";
    else
      s += "\n.routine " + name + " " + std::to_string(r) + "\n";
    for (int32_t i = 0; i <= rt.count; ++i) {
      for (const std::string& l : labels[static_cast<size_t>(i)]) s += l + ":\n";
      if (i == rt.count) break;
      std::string line = "    " + formatInstruction(m, r, i);
      line.resize(std::max<size_t>(line.size() + 1, 25), ' ');
      line += "; " + std::to_string(i + 1);
      if (options.offsets && file && spans && static_cast<size_t>(r) < spans->size() &&
          static_cast<size_t>(i) < (*spans)[static_cast<size_t>(r)].size())
        line += "  " + offsetText(file, (*spans)[static_cast<size_t>(r)][static_cast<size_t>(i)]);
      s += line + "\n";
    }
  }
  return s;
}

namespace {

// Loads the program with `load` (given the load's options) and disassembles
// it, the byte map recorded when the offsets are asked for.
template <class Load>
std::string loadAndDisassemble(const DisassembleOptions& options, std::string* why, Load load) {
  SpanMap map;
  struct Reset {
    ~Reset() { spans = nullptr; }
  } reset;
  LoadOptions lo;
  lo.variables = false;
  lo.sectionFromStream = true;
  if (options.offsets) {
    spans = &map;
    lo.observer = InstructionObserver{recordSpan, &map};
  }
  Machine m;
  m.heap.setLimit(toolHeap().limit());
  try {
    const uint8_t* file = load(m, lo);
    if (why) *why = debugWarning(m);
    return disassembleLoaded(m, options, file);
  } catch (const Stop&) {  // the loader's only stop: out of memory
    outOfMemoryEnd();
  }
}

}  // namespace

std::string disassemble(const uint8_t* data, size_t n, const DisassembleOptions& options, std::string* why) {
  return loadAndDisassemble(options, why, [&](Machine& m, const LoadOptions& lo) {
    loadProgram(m, data, n, true, lo);
    return data;
  });
}

std::string disassembleFile(FILE* f, const DisassembleOptions& options, std::string* why) {
  InputBytes kept(toolHeap());
  return loadAndDisassemble(options, why, [&](Machine& m, LoadOptions& lo) {
    if (options.offsets) lo.keep = &kept;
    readFile(m, f, lo);
    return kept.data();
  });
}

}  // namespace tal::text
