// The debug section's reader, the loaded program's section and the lookups of
// names and source places over it.
#include "engine/debuginfo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/describe.h"
#include "engine/val.h"
#include "machine/machine.h"

namespace tal {

namespace {

// Reading stops at the first fault with its reason; the section is then
// dropped whole.
struct Bad {
  std::string why;
};

class SectionReader {
 public:
  SectionReader(const uint8_t* p, size_t n) : r_(p, n) {}

  size_t remaining() const { return r_.remaining(); }
  size_t offset() const { return r_.offset(); }

  int32_t integer(const char* what) {
    try {
      return readInt(r_);
    } catch (const LoadError&) {
      throw Bad{std::string("it ends inside ") + what};
    }
  }

  // A count of entries that each take at least `minBytes` bytes.
  int32_t count(const char* what, size_t minBytes) {
    int32_t c = integer(what);
    if (c < 0) throw Bad{std::string("negative ") + what};
    if (static_cast<size_t>(c) > remaining() / minBytes)
      throw Bad{std::string(what) + " larger than the section"};
    return c;
  }

  uint8_t byte(const char* what) {
    try {
      return r_.readByte();
    } catch (const LoadError&) {
      throw Bad{std::string("it ends inside ") + what};
    }
  }

  std::string text(const char* what, size_t maxBytes) {
    int32_t n = count(what, 1);
    if (static_cast<size_t>(n) > maxBytes)
      throw Bad{std::string(what) + " longer than " + std::to_string(maxBytes) + " bytes"};
    std::string s;
    s.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) s += static_cast<char>(byte(what));
    return s;
  }

 private:
  Reader r_;
};

bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool identChar(char c) {
  return identStart(c) || (c >= '0' && c <= '9') || c == '.';
}

// A name as the assembler takes it, so that names shown or written back
// read as the text form's own (and carry no terminal control bytes).
bool validName(const std::string& s) {
  if (s.empty() || !identStart(s[0])) return false;
  for (char c : s)
    if (!identChar(c)) return false;
  if (s == "inf" || s == "nan") return false;
  if ((s[0] == 'v' || s[0] == 'V') && s.size() > 1 &&
      s.find_first_not_of("0123456789", 1) == std::string::npos)
    return false;
  return true;
}

std::string name(SectionReader& r, const char* what) {
  std::string s = r.text(what, kDebugMaxName);
  if (!validName(s)) throw Bad{std::string(what) + " is not a name"};
  return s;
}

std::string fileName(SectionReader& r) {
  std::string file = r.text("a file name", kDebugMaxFile);
  if (file.empty()) throw Bad{"a file name is empty"};
  for (char c : file)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw Bad{"a file name holds a control character"};
  return file;
}

void parseBody(SectionReader& r, int32_t version, int32_t variables, const std::vector<int32_t>& counts,
               DebugInfo& d) {
  // Version 1 names one file; version 2 a table, and each place its file.
  int32_t nf = version >= 2 ? r.count("the file count", 2) : 1;
  if (nf < 1) throw Bad{"it names no file"};
  d.files.reserve(static_cast<size_t>(nf));
  for (int32_t k = 0; k < nf; ++k) d.files.push_back(fileName(r));

  int32_t nr = r.count("the routine count", 2);
  if (static_cast<size_t>(nr) != counts.size())
    throw Bad{"it describes " + std::to_string(nr) + " routines, the program has " +
              std::to_string(counts.size())};
  d.routines.resize(static_cast<size_t>(nr));
  for (int32_t k = 0; k < nr; ++k) {
    DebugRoutine& rt = d.routines[static_cast<size_t>(k)];
    int32_t has = r.integer("a routine name");
    if (has != 0 && has != 1) throw Bad{"a routine's name flag is not 0 or 1"};
    if (has) rt.name = name(r, "a routine name");
    int32_t n = r.count("an instruction count", 2);
    if (n != counts[static_cast<size_t>(k)])
      throw Bad{"routine " + std::to_string(k) + " has " + std::to_string(counts[static_cast<size_t>(k)]) +
                " instructions, the section places " + std::to_string(n)};
    rt.places.resize(static_cast<size_t>(n));
    int64_t line = 0;
    for (SourcePlace& p : rt.places) {
      line += r.integer("a line");
      int32_t column = r.integer("a column");
      int32_t file = version >= 2 ? r.integer("a file") : 0;
      if (line < 1 || line > INT32_MAX) throw Bad{"a line outside 1.." + std::to_string(INT32_MAX)};
      if (column < 1) throw Bad{"a column below 1"};
      if (file < 0 || file >= nf) throw Bad{"a place names no file of the section"};
      p = SourcePlace{static_cast<int32_t>(line), column, file};
    }
    int32_t nl = r.count("a label count", 2);
    rt.labels.reserve(static_cast<size_t>(nl));
    for (int32_t i = 0; i < nl; ++i) {
      int32_t index = r.integer("a label");
      if (index < 1 || index > n + 1) throw Bad{"a label outside its routine"};
      rt.labels.push_back(DebugLabel{index, name(r, "a label name")});
    }
  }
  int32_t nv = r.count("the variable name count", 2);
  d.vars.reserve(static_cast<size_t>(nv));
  for (int32_t i = 0; i < nv; ++i) {
    int32_t number = r.integer("a variable number");
    if (number < 1 || number > variables)
      throw Bad{"a variable number outside 1.." + std::to_string(variables)};
    d.vars.push_back(DebugVar{number, name(r, "a variable name")});
  }
}

// The loaded program's section and the lookups' indexes.
struct Loaded {
  DebugInfo info;
  std::vector<std::string> varNames;                 // by variable number - 1
  std::vector<std::vector<std::string>> labelNames;  // by routine, by index - 1
};
std::unique_ptr<Loaded> loaded;
std::string dropped;  // why the last section was ignored
const std::string kNone;

}  // namespace

bool parseDebugSection(const uint8_t* bytes, size_t n, int32_t variables, const std::vector<int32_t>& counts,
                       DebugInfo& out, bool& found, std::string& why) {
  out = DebugInfo{};
  found = false;
  why.clear();
  if (n < kDebugMagicSize || std::memcmp(bytes, kDebugMagic, kDebugMagicSize) != 0) return true;
  found = true;
  SectionReader head(bytes + kDebugMagicSize, n - kDebugMagicSize);
  try {
    int32_t version = head.integer("the version");
    if (version < 1 || version > kDebugVersion)
      throw Bad{"version " + std::to_string(version) + " is not known"};
    uint32_t size = 0;
    for (int k = 0; k < 4; ++k) size |= static_cast<uint32_t>(head.byte("the size")) << (8 * k);
    if (size > head.remaining()) throw Bad{"it is truncated"};
    if (size > kDebugMaxSection)
      throw Bad{"it is larger than " + std::to_string(kDebugMaxSection >> 20) + " MiB"};
    SectionReader body(bytes + kDebugMagicSize + head.offset(), size);
    parseBody(body, version, variables, counts, out);
    if (body.remaining() != 0) throw Bad{"bytes are left over inside it"};
    return true;
  } catch (const Bad& b) {
    out = DebugInfo{};
    why = b.why;
    return false;
  }
}

void loadDebugSectionFrom(const Machine& m, int fd, uint64_t at, uint64_t available) {
  struct At {
    int fd;
    uint64_t at;
  } source{fd, at};
  // pread, so that the descriptor's position stays where the loader left it.
  auto read = [](void* s, uint8_t* p, size_t n) {
    auto& src = *static_cast<At*>(s);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(src.fd, p + got, n - got, static_cast<off_t>(src.at));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw ReadError{errno};
      if (k == 0) break;
      got += static_cast<size_t>(k);
      src.at += static_cast<uint64_t>(k);
    }
    return got;
  };
  loadDebugSectionFrom(m, read, &source, available);
}

void loadDebugSectionFrom(const Machine& m, SectionRead read, void* source, uint64_t available) {
  clearDebugInfo();
  try {
    // The tag, the version (one to five bytes) and the size: at most 15 bytes.
    uint8_t head[kDebugMagicSize + 9];
    size_t n = read(source, head, static_cast<size_t>(std::min<uint64_t>(available, sizeof head)));
    if (n < kDebugMagicSize || std::memcmp(head, kDebugMagic, kDebugMagicSize) != 0) return;  // no section
    // The header's own length: the tag, the version's integer encoding (a
    // tag byte, then 0, 1, 2 or 4 bytes), then the 4 bytes of the size.
    size_t k = kDebugMagicSize;
    if (k < n) {
      uint8_t t = head[k];
      int width = t > 4 ? t - 4 : t;
      k += 1 + (isIntegerTag(t) ? static_cast<size_t>(width == 3 ? 4 : width) : 0);
    }
    uint64_t size = 0;
    if (k + 4 <= n)
      for (int b = 0; b < 4; ++b) size |= static_cast<uint64_t>(head[k + static_cast<size_t>(b)]) << (8 * b);
    uint64_t whole = k + 4 + size;
    if (k + 4 > n || whole > available) {  // truncated: the parser says so
      loadDebugSection(m, head, n);
      return;
    }
    if (whole > kDebugMaxSection) {
      dropped = "it is larger than " + std::to_string(kDebugMaxSection >> 20) + " MiB";
      return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(whole));
    std::memcpy(bytes.data(), head, n);
    size_t got = n + read(source, bytes.data() + n, bytes.size() - n);
    loadDebugSection(m, bytes.data(), got);  // short: the parser says it is truncated
  } catch (const ReadError&) {
    clearDebugInfo();
    dropped = "it cannot be read";
  }
}

const DebugInfo* debugInfo() {
  return loaded ? &loaded->info : nullptr;
}

const std::string& debugWarning() {
  return dropped;
}

void clearDebugInfo() {
  loaded.reset();
  dropped.clear();
  setPlaceNamer(nullptr);
}

void loadDebugSection(const Machine& m, const uint8_t* bytes, size_t n) {
  clearDebugInfo();
  std::vector<int32_t> counts(static_cast<size_t>(m.nroutines));
  for (int32_t r = 0; r < m.nroutines; ++r) counts[static_cast<size_t>(r)] = m.routines[r].count;
  auto l = std::make_unique<Loaded>();
  bool found;
  if (!parseDebugSection(bytes, n, m.nvars, counts, l->info, found, dropped) || !found) return;
  l->varNames.resize(static_cast<size_t>(m.nvars));
  for (const DebugVar& v : l->info.vars)
    if (l->varNames[static_cast<size_t>(v.number - 1)].empty())
      l->varNames[static_cast<size_t>(v.number - 1)] = v.name;
  l->labelNames.resize(static_cast<size_t>(m.nroutines));
  for (int32_t r = 0; r < m.nroutines; ++r) {
    auto& names = l->labelNames[static_cast<size_t>(r)];
    names.resize(static_cast<size_t>(m.routines[r].count) + 1);
    for (const DebugLabel& lb : l->info.routines[static_cast<size_t>(r)].labels)
      if (names[static_cast<size_t>(lb.index - 1)].empty())
        names[static_cast<size_t>(lb.index - 1)] = lb.name;
  }
  loaded = std::move(l);
  setPlaceNamer(debugPlaceName);  // the stop line names source places
}

const std::string& routineName(int32_t routine) {
  if (!loaded || routine < 0 || static_cast<size_t>(routine) >= loaded->info.routines.size()) return kNone;
  return loaded->info.routines[static_cast<size_t>(routine)].name;
}

const std::string& variableName(int32_t n) {
  if (!loaded || n < 1 || static_cast<size_t>(n) > loaded->varNames.size()) return kNone;
  return loaded->varNames[static_cast<size_t>(n - 1)];
}

const std::string& labelName(int32_t routine, int32_t index1) {
  if (!loaded || routine < 0 || static_cast<size_t>(routine) >= loaded->labelNames.size()) return kNone;
  const auto& names = loaded->labelNames[static_cast<size_t>(routine)];
  if (index1 < 1 || static_cast<size_t>(index1) > names.size()) return kNone;
  return names[static_cast<size_t>(index1 - 1)];
}

SourcePlace sourcePlace(int32_t routine, int32_t index) {
  if (!loaded || routine < 0 || static_cast<size_t>(routine) >= loaded->info.routines.size()) return {};
  const auto& places = loaded->info.routines[static_cast<size_t>(routine)].places;
  if (index < 0 || static_cast<size_t>(index) >= places.size()) return {};
  return places[static_cast<size_t>(index)];
}

std::string sourcePlaceText(int32_t routine, int32_t index) {
  SourcePlace p = sourcePlace(routine, index);
  if (p.line == 0) return {};
  return loaded->info.files[static_cast<size_t>(p.file)] + ":" + std::to_string(p.line) + ":" +
         std::to_string(p.column);
}

std::string routineLabel(int32_t routine) {
  const std::string& n = routineName(routine);
  if (!n.empty()) return n;
  std::string s(1, 'r');  // appends: GCC 12 warns falsely (-Wrestrict) on "r" + string
  s += std::to_string(routine);
  return s;
}

std::string debugPlaceName(int32_t routine, int32_t index) {
  std::string s = sourcePlaceText(routine, index);
  if (!s.empty()) s += ": ";
  const std::string& name = routineName(routine);
  s += "routine " + (name.empty() ? std::to_string(routine) : name);
  s += ", instruction " + std::to_string(index + 1);
  return s;
}

}  // namespace tal
