#pragma once
// Writing the debug section (the reading side, and the layout, are
// engine/debuginfo.h and docs/file-format.md).
#include <cstdint>
#include <vector>

#include "engine/debuginfo.h"

namespace tal::text {

// Appends the whole section, tag to last variable name, to out. The names
// must be valid names and every routine's places as many as its
// instructions; the assembler guarantees both.
void writeDebugSection(const DebugInfo& d, std::vector<uint8_t>& out);

}  // namespace tal::text
