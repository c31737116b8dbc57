/*
 * Holds the option values shared by the tools that run a program, and builds the table rows that
 * set them. Parsing stores the values in the three globals; applyRunOptions then copies them to a
 * machine, so it has to come after parsing.
 */
#include "tools/common/runoptions.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "machine/calstack.h"
#include "runtime/memory.h"

namespace tal::tools {

bool quiet = false;
int32_t maxCallDepth = kDefaultCallDepth;
size_t maxMemory = SIZE_MAX;

namespace {

std::string interpreted(const char*) {
  return "means nothing here: the program is always interpreted";
}

}  // namespace

void applyRunOptions(Machine& m) {
  m.maxCallDepth = maxCallDepth;
  m.heap.setLimit(maxMemory);
}

std::vector<CliOption> runOptions(std::initializer_list<CliOption> own, bool interprets) {
  std::vector<CliOption> rows = {
      {"-q", "--quiet", nullptr, "leave out the three progress lines", setFlag<&quiet>},
      {nullptr, "--max-call-depth", "N", "at most N active calls (default 10000000)",
       [](const char* v) {
         size_t n;
         // strspn lets through digits only, so a size such as 5M, which parseSize would take, is
         // no count. The range is checked while n is still a size_t, before it is narrowed to
         // int32_t.
         if (std::strspn(v, "0123456789") != std::strlen(v) || !parseSize(v, &n) || n < 1 ||
             n > static_cast<size_t>(kCallDepthCeiling))
           return "needs a count of 1 or more, not '" + std::string(v) + "'";
         maxCallDepth = static_cast<int32_t>(n);
         return std::string();
       }},
      {nullptr, "--max-memory", "SIZE", "hold at most SIZE bytes (512M, 4G; default from the host)",
       [](const char* v) {
         size_t n;
         if (!parseSize(v, &n)) return "needs a size such as 512M or 4G, not '" + std::string(v) + "'";
         maxMemory = n;
         return std::string();
       }},
  };
  rows.insert(rows.end(), own);
  if (interprets)
    for (const char* name : {"--interpret", "--compile-stats", "--perf-map"})
      rows.push_back({nullptr, name, nullptr, nullptr, interpreted});
  return rows;
}

}  // namespace tal::tools
