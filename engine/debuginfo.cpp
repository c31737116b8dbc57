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
#include "runtime/memory.h"

namespace tal {

namespace {

// Reading stops at the first fault with its reason; the section is then
// dropped whole.
struct Bad {
  std::string why;
};

const char kNoMemory[] = "it does not fit in the memory limit";

// n entries of T in one block of the machine's counted memory.
template <class T>
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { release(p_, n_ * sizeof(T)); }
  // False when the memory limit leaves no room for them.
  bool make(Heap& h, size_t n) {
    release(p_, n_ * sizeof(T));
    p_ = nullptr;
    n_ = 0;
    if (n == 0) return true;
    if (n > SIZE_MAX / sizeof(T)) return false;
    p_ = static_cast<T*>(h.tryAlloc(n * sizeof(T)));
    if (p_) n_ = n;
    return p_ != nullptr;
  }
  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

template <class T>
void makeOrDrop(Heap& h, Table<T>& t, size_t n) {
  if (!t.make(h, n)) throw Bad{kNoMemory};
}

class SectionReader {
 public:
  SectionReader(const uint8_t* p, size_t n) : base_(p), r_(p, n) {}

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

  // A text: its count, then its bytes, seen where they lie.
  std::string_view text(const char* what, size_t maxBytes) {
    int32_t n = count(what, 1);
    if (static_cast<size_t>(n) > maxBytes)
      throw Bad{std::string(what) + " longer than " + std::to_string(maxBytes) + " bytes"};
    const char* at = reinterpret_cast<const char*>(base_ + offset());
    for (int32_t i = 0; i < n; ++i) r_.readByte();
    return std::string_view(at, static_cast<size_t>(n));
  }

 private:
  const uint8_t* base_;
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
bool validName(std::string_view s) {
  if (s.empty() || !identStart(s[0])) return false;
  for (char c : s)
    if (!identChar(c)) return false;
  if (s == "inf" || s == "nan") return false;
  if ((s[0] == 'v' || s[0] == 'V') && s.size() > 1 &&
      s.find_first_not_of("0123456789", 1) == std::string::npos)
    return false;
  return true;
}

std::string_view name(SectionReader& r, const char* what) {
  std::string_view s = r.text(what, kDebugMaxName);
  if (!validName(s)) throw Bad{std::string(what) + " is not a name"};
  return s;
}

// The loaded section. Names are offsets into `pool`, each ended by a NUL.
constexpr uint32_t kNoName = UINT32_MAX;
struct Entry {
  int32_t number;  // a label's 1-based instruction, a variable's number
  uint32_t name;
};
struct RoutineEntry {
  uint32_t name;    // kNoName: none
  uint32_t count;   // its instructions, each with a place
  uint32_t places;  // its first place in `places`
  uint32_t labels;  // its first label in `labels` (and in labelsByName)
  uint32_t labelCount;
};
struct Section {
  Heap* heap;  // the machine's, where the tables are
  Table<char> pool;
  size_t poolUsed = 0;
  Table<uint32_t> files, filesShown;  // the source files' names, as given and escaped
  Table<RoutineEntry> routines;
  Table<SourcePlace> places;
  Table<Entry> labels;           // by routine, each by instruction, then in text order
  Table<uint32_t> labelsByName;  // indexes into labels: by routine, then name
  Table<Entry> vars;             // in declaration order
  Table<uint32_t> varsByNumber;  // indexes into vars: by number, then declaration order
  Table<uint32_t> varsByName;    // indexes into vars: by name

  const char* at(uint32_t n) const { return n == kNoName ? "" : pool.data() + n; }
  uint32_t keep(std::string_view s) {
    auto n = static_cast<uint32_t>(poolUsed);
    std::memcpy(pool.data() + poolUsed, s.data(), s.size());
    poolUsed += s.size();
    pool[poolUsed++] = '\0';
    return n;
  }
};

// What a first pass over the body finds, to size the tables.
struct Sizes {
  size_t files = 0, pool = 0, places = 0, labels = 0, vars = 0;
};

std::string_view fileName(SectionReader& r) {
  std::string_view file = r.text("a file name", kDebugMaxFile);
  if (file.empty()) throw Bad{"a file name is empty"};
  for (char c : file)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw Bad{"a file name holds a control character"};
  return file;
}

// One walk over the body, checking every field; Fill false only sizes the
// tables, Fill true fills the tables sized so.
template <bool Fill>
void walk(const Machine& m, SectionReader& r, int32_t version, Sizes& z, Section& d) {
  // Version 1 names one file; version 2 a table, and each place its file.
  int32_t nf = version >= 2 ? r.count("the file count", 2) : 1;
  if (nf < 1) throw Bad{"it names no file"};
  z.files = static_cast<size_t>(nf);
  for (int32_t k = 0; k < nf; ++k) {
    std::string_view file = fileName(r);
    std::string shown = escapeText(file);
    z.pool += file.size() + 1 + shown.size() + 1;
    if constexpr (Fill) {
      d.files[static_cast<size_t>(k)] = d.keep(file);
      d.filesShown[static_cast<size_t>(k)] = d.keep(shown);
    }
  }

  int32_t nr = r.count("the routine count", 2);
  if (nr != m.nroutines)
    throw Bad{"it describes " + std::to_string(nr) + " routines, the program has " +
              std::to_string(m.nroutines)};
  size_t places = 0, labels = 0;
  for (int32_t k = 0; k < nr; ++k) {
    int32_t count = m.routines[k].count;
    RoutineEntry e{kNoName, static_cast<uint32_t>(count), static_cast<uint32_t>(places),
                   static_cast<uint32_t>(labels), 0};
    int32_t has = r.integer("a routine name");
    if (has != 0 && has != 1) throw Bad{"a routine's name flag is not 0 or 1"};
    if (has) {
      std::string_view n = name(r, "a routine name");
      if (k != 0 && n == "main") throw Bad{"routine " + std::to_string(k) + " is named main"};
      z.pool += n.size() + 1;
      if constexpr (Fill) e.name = d.keep(n);
    }
    int32_t n = r.count("an instruction count", 2);
    if (n != count)
      throw Bad{"routine " + std::to_string(k) + " has " + std::to_string(count) +
                " instructions, the section places " + std::to_string(n)};
    int64_t line = 0;
    for (int32_t i = 0; i < n; ++i) {
      line += r.integer("a line");
      int32_t column = r.integer("a column");
      int32_t file = version >= 2 ? r.integer("a file") : 0;
      if (line < 1 || line > INT32_MAX) throw Bad{"a line outside 1.." + std::to_string(INT32_MAX)};
      if (column < 1) throw Bad{"a column below 1"};
      if (file < 0 || file >= nf) throw Bad{"a place names no file of the section"};
      if constexpr (Fill) d.places[places] = SourcePlace{static_cast<int32_t>(line), column, file};
      ++places;
    }
    int32_t nl = r.count("a label count", 2);
    int32_t last = 1;
    for (int32_t i = 0; i < nl; ++i) {
      int32_t index = r.integer("a label");
      if (index < 1 || index > n + 1) throw Bad{"a label outside its routine"};
      if (index < last) throw Bad{"its labels are out of order"};
      last = index;
      std::string_view ln = name(r, "a label name");
      z.pool += ln.size() + 1;
      if constexpr (Fill) d.labels[labels] = Entry{index, d.keep(ln)};
      ++labels;
    }
    e.labelCount = static_cast<uint32_t>(nl);
    if constexpr (Fill) d.routines[static_cast<size_t>(k)] = e;
  }
  int32_t nv = r.count("the variable name count", 2);
  for (int32_t i = 0; i < nv; ++i) {
    int32_t number = r.integer("a variable number");
    if (number < 1 || number > m.nvars) throw Bad{"a variable number outside 1.." + std::to_string(m.nvars)};
    std::string_view vn = name(r, "a variable name");
    z.pool += vn.size() + 1;
    if constexpr (Fill) d.vars[static_cast<size_t>(i)] = Entry{number, d.keep(vn)};
  }
  z.places = places;
  z.labels = labels;
  z.vars = static_cast<size_t>(nv);
}

// Sorts the indexes idx[0..n) of entries by their names; true when two
// share a name.
bool sortByName(const Section& d, const Entry* entries, uint32_t* idx, size_t n) {
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  auto name = [&](uint32_t i) { return std::string_view(d.at(entries[i].name)); };
  std::sort(idx, idx + n, [&](uint32_t a, uint32_t b) { return name(a) < name(b); });
  for (size_t i = 1; i < n; ++i)
    if (name(idx[i - 1]) == name(idx[i])) return true;
  return false;
}

// The index, among idx[0..n) sorted by name, of the entry named s; -1 when none.
int64_t findByName(const Section& d, const Entry* entries, const uint32_t* idx, size_t n,
                   std::string_view s) {
  const uint32_t* end = idx + n;
  const uint32_t* it = std::lower_bound(idx, end, s, [&](uint32_t i, std::string_view key) {
    return std::string_view(d.at(entries[i].name)) < key;
  });
  if (it == end || std::string_view(d.at(entries[*it].name)) != s) return -1;
  return static_cast<int64_t>(*it);
}

// The lookups' indexes, and the rules of names that the assembler keeps.
void index(Section& d) {
  makeOrDrop(*d.heap, d.varsByName, d.vars.size());
  if (sortByName(d, d.vars.data(), d.varsByName.data(), d.vars.size()))
    throw Bad{"a variable name is given twice"};
  makeOrDrop(*d.heap, d.varsByNumber, d.vars.size());
  for (size_t i = 0; i < d.vars.size(); ++i) d.varsByNumber[i] = static_cast<uint32_t>(i);
  std::sort(d.varsByNumber.begin(), d.varsByNumber.end(), [&](uint32_t a, uint32_t b) {
    return d.vars[a].number != d.vars[b].number ? d.vars[a].number < d.vars[b].number : a < b;
  });
  auto isVariable = [&](uint32_t name) {
    return findByName(d, d.vars.data(), d.varsByName.data(), d.vars.size(), d.at(name)) >= 0;
  };
  makeOrDrop(*d.heap, d.labelsByName, d.labels.size());
  Table<Entry> names;  // the routines' names, to find one given twice
  makeOrDrop(*d.heap, names, d.routines.size());
  size_t named = 0;
  for (const RoutineEntry& rt : d.routines) {
    const Entry* first = d.labels.data() + rt.labels;
    if (sortByName(d, first, d.labelsByName.data() + rt.labels, rt.labelCount))
      throw Bad{"a label is given twice in its routine"};
    for (uint32_t i = 0; i < rt.labelCount; ++i) {
      d.labelsByName[rt.labels + i] += rt.labels;
      if (isVariable(first[i].name)) throw Bad{"a label is also a variable name"};
    }
    if (rt.name == kNoName) continue;
    if (isVariable(rt.name)) throw Bad{"a routine name is also a variable name"};
    names[named++] = Entry{0, rt.name};
  }
  Table<uint32_t> byName;
  makeOrDrop(*d.heap, byName, named);
  if (sortByName(d, names.data(), byName.data(), named)) throw Bad{"a routine name is given twice"};
}

}  // namespace

// What the machine keeps of its program's debug section (Machine::names):
// the section, or why it was dropped.
struct ProgramNames {
  std::unique_ptr<Section> section;
  std::string dropped;
};

namespace {

// The machine's names, made when first needed; freed with its image.
ProgramNames& namesOf(Machine& m) {
  if (!m.names) {
    m.names = new ProgramNames;
    m.releaseNames = [](ProgramNames* n) { delete n; };
  }
  return *m.names;
}

// Parses the bytes after routine 0 into a section for the loaded program.
// Null with `dropped` empty when they hold no section (no tag); null with
// `dropped` set when the section cannot be kept.
std::unique_ptr<Section> parse(Machine& m, const uint8_t* bytes, size_t n, std::string& dropped) {
  if (n < kDebugMagicSize || std::memcmp(bytes, kDebugMagic, kDebugMagicSize) != 0) return nullptr;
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
    const uint8_t* body = bytes + kDebugMagicSize + head.offset();
    auto d = std::make_unique<Section>();
    d->heap = &m.heap;
    Sizes z;
    {
      SectionReader sizing(body, size);
      walk<false>(m, sizing, version, z, *d);
      if (sizing.remaining() != 0) throw Bad{"bytes are left over inside it"};
    }
    makeOrDrop(m.heap, d->files, z.files);
    makeOrDrop(m.heap, d->filesShown, z.files);
    makeOrDrop(m.heap, d->pool, z.pool);
    makeOrDrop(m.heap, d->routines, static_cast<size_t>(m.nroutines));
    makeOrDrop(m.heap, d->places, z.places);
    makeOrDrop(m.heap, d->labels, z.labels);
    makeOrDrop(m.heap, d->vars, z.vars);
    SectionReader filling(body, size);
    walk<true>(m, filling, version, z, *d);
    index(*d);
    return d;
  } catch (const Bad& b) {
    dropped = b.why;
    return nullptr;
  }
}

const Section* section(const Machine& m) {
  return m.names ? m.names->section.get() : nullptr;
}

const RoutineEntry* routineEntry(const Machine& m, int32_t routine) {
  const Section* d = section(m);
  if (!d || routine < 0 || static_cast<size_t>(routine) >= d->routines.size()) return nullptr;
  return &d->routines[static_cast<size_t>(routine)];
}

}  // namespace

void loadDebugSectionFrom(Machine& m, int fd, uint64_t at, uint64_t available) {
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

void loadDebugSectionFrom(Machine& m, SectionRead read, void* source, uint64_t available) {
  clearDebugInfo(m);
  std::string& dropped = namesOf(m).dropped;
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
    Table<uint8_t> bytes;
    if (!bytes.make(m.heap, static_cast<size_t>(whole))) {
      dropped = kNoMemory;
      return;
    }
    std::memcpy(bytes.data(), head, n);
    size_t got = n + read(source, bytes.data() + n, bytes.size() - n);
    loadDebugSection(m, bytes.data(), got);  // short: the parser says it is truncated
  } catch (const ReadError&) {
    clearDebugInfo(m);
    namesOf(m).dropped = "it can't be read";
  }
}

bool hasDebugInfo(const Machine& m) {
  return section(m) != nullptr;
}

std::string_view debugWarning(const Machine& m) {
  return m.names ? std::string_view(m.names->dropped) : std::string_view();
}

void clearDebugInfo(Machine& m) {
  if (!m.names) return;
  m.names->section.reset();
  m.names->dropped.clear();
}

void loadDebugSection(Machine& m, const uint8_t* bytes, size_t n) {
  clearDebugInfo(m);
  ProgramNames& names = namesOf(m);
  names.section = parse(m, bytes, n, names.dropped);
}

int32_t debugFileCount(const Machine& m) {
  const Section* d = section(m);
  return d ? static_cast<int32_t>(d->files.size()) : 0;
}

std::string_view debugFile(const Machine& m, int32_t file) {
  const Section* d = section(m);
  if (!d || file < 0 || static_cast<size_t>(file) >= d->files.size()) return "";
  return d->at(d->filesShown[static_cast<size_t>(file)]);
}

std::string_view debugSourcePath(const Machine& m, int32_t file) {
  const Section* d = section(m);
  if (!d || file < 0 || static_cast<size_t>(file) >= d->files.size()) return "";
  return d->at(d->files[static_cast<size_t>(file)]);
}

std::string_view routineName(const Machine& m, int32_t routine) {
  const RoutineEntry* rt = routineEntry(m, routine);
  return rt ? section(m)->at(rt->name) : "";
}

std::string_view variableName(const Machine& m, int32_t n) {
  const Section* d = section(m);
  if (!d) return "";
  const uint32_t* end = d->varsByNumber.data() + d->varsByNumber.size();
  const uint32_t* it = std::lower_bound(d->varsByNumber.data(), end, n,
                                        [&](uint32_t i, int32_t key) { return d->vars[i].number < key; });
  return it != end && d->vars[*it].number == n ? d->at(d->vars[*it].name) : "";
}

std::string_view labelName(const Machine& m, int32_t routine, int32_t index1) {
  const RoutineEntry* rt = routineEntry(m, routine);
  if (!rt) return "";
  const Section* d = section(m);
  const Entry* first = d->labels.data() + rt->labels;
  const Entry* end = first + rt->labelCount;
  const Entry* it =
      std::lower_bound(first, end, index1, [](const Entry& e, int32_t key) { return e.number < key; });
  return it != end && it->number == index1 ? d->at(it->name) : "";
}

int32_t variableNamed(const Machine& m, std::string_view name) {
  const Section* d = section(m);
  if (!d) return 0;
  int64_t i = findByName(*d, d->vars.data(), d->varsByName.data(), d->vars.size(), name);
  return i < 0 ? 0 : d->vars[static_cast<size_t>(i)].number;
}

int32_t labelNamed(const Machine& m, int32_t routine, std::string_view name) {
  const RoutineEntry* rt = routineEntry(m, routine);
  if (!rt) return 0;
  const Section* d = section(m);
  // The routine's part of labelsByName holds indexes into all labels.
  int64_t i = findByName(*d, d->labels.data(), d->labelsByName.data() + rt->labels, rt->labelCount, name);
  return i < 0 ? 0 : d->labels[static_cast<size_t>(i)].number;
}

int32_t debugLabelCount(const Machine& m, int32_t routine) {
  const RoutineEntry* rt = routineEntry(m, routine);
  return rt ? static_cast<int32_t>(rt->labelCount) : 0;
}

DebugName debugLabel(const Machine& m, int32_t routine, int32_t k) {
  const Entry& e = section(m)->labels[routineEntry(m, routine)->labels + static_cast<uint32_t>(k)];
  return DebugName{e.number, section(m)->at(e.name)};
}

int32_t debugVariableCount(const Machine& m) {
  const Section* d = section(m);
  return d ? static_cast<int32_t>(d->vars.size()) : 0;
}

DebugName debugVariable(const Machine& m, int32_t k) {
  const Entry& e = section(m)->vars[static_cast<size_t>(k)];
  return DebugName{e.number, section(m)->at(e.name)};
}

SourcePlace sourcePlace(const Machine& m, int32_t routine, int32_t index) {
  const RoutineEntry* rt = routineEntry(m, routine);
  if (!rt || index < 0 || static_cast<uint32_t>(index) >= rt->count) return {};
  return section(m)->places[rt->places + static_cast<uint32_t>(index)];
}

std::string sourcePlaceText(const Machine& m, int32_t routine, int32_t index) {
  SourcePlace p = sourcePlace(m, routine, index);
  if (p.line == 0) return {};
  return std::string(debugFile(m, p.file)) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

std::string routineLabel(const Machine& m, int32_t routine) {
  std::string_view n = routineName(m, routine);
  if (!n.empty()) return std::string(n);
  std::string s(1, 'r');  // appends: GCC 12 warns falsely (-Wrestrict) on "r" + string
  s += std::to_string(routine);
  return s;
}

std::string debugPlaceName(const Machine& m, int32_t routine, int32_t index) {
  std::string s = sourcePlaceText(m, routine, index);
  if (!s.empty()) s += ": ";
  std::string_view name = routineName(m, routine);
  s += "routine ";
  s += name.empty() ? std::to_string(routine) : std::string(name);
  s += ", instruction " + std::to_string(index + 1);
  return s;
}

}  // namespace tal
