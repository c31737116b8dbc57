// Writing the debug section: the assembler's side of engine/debuginfo.h.
#include "tools/text/debugsection.h"

#include "tools/text/encoding.h"

namespace tal::text {

namespace {

void putText(std::vector<uint8_t>& out, const std::string& s) {
  putCount(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void writeDebugSection(const DebugInfo& d, std::vector<uint8_t>& out) {
  // Version 1 when every place is in the one file assembled, so that the
  // section of a text without includes is what it always was; version 2,
  // with the file table and a file per place, otherwise.
  int32_t version = d.files.size() > 1 ? 2 : 1;
  std::vector<uint8_t> body;
  if (version >= 2) putCount(body, static_cast<uint32_t>(d.files.size()));
  for (const std::string& f : d.files) putText(body, f);
  putCount(body, static_cast<uint32_t>(d.routines.size()));
  for (const DebugRoutine& r : d.routines) {
    putCount(body, r.name.empty() ? 0 : 1);
    if (!r.name.empty()) putText(body, r.name);
    putCount(body, static_cast<uint32_t>(r.places.size()));
    int32_t line = 0;
    for (const SourcePlace& p : r.places) {
      // Lines as the difference from the previous instruction's: mostly one
      // byte pair.
      putInteger(body, static_cast<int32_t>(static_cast<uint32_t>(p.line) - static_cast<uint32_t>(line)));
      putCount(body, static_cast<uint32_t>(p.column));
      if (version >= 2) putCount(body, static_cast<uint32_t>(p.file));
      line = p.line;
    }
    putCount(body, static_cast<uint32_t>(r.labels.size()));
    for (const DebugLabel& l : r.labels) {
      putCount(body, static_cast<uint32_t>(l.index));
      putText(body, l.name);
    }
  }
  putCount(body, static_cast<uint32_t>(d.vars.size()));
  for (const DebugVar& v : d.vars) {
    putCount(body, static_cast<uint32_t>(v.number));
    putText(body, v.name);
  }
  out.insert(out.end(), kDebugMagic, kDebugMagic + kDebugMagicSize);
  putCount(out, static_cast<uint32_t>(version));
  auto size = static_cast<uint32_t>(body.size());
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(size >> (8 * k)));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace tal::text
