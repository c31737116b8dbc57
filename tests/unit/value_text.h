#pragma once
// Values written as text in the unit tests: "7" an integer; "2.5", "-0.0",
// "1e30", "inf", "-inf", "nan" atoms; "{1,{2.5,3}}" a sequence. Sequences
// are built by appending, so every one has exactly its size as capacity,
// from the tests' heap.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "values/talobject.h"

namespace tal::valuetext {

// The heap of the values the tests make outside a machine.
inline Heap& testHeap() {
  static Heap heap;
  return heap;
}

inline void buildValue(TalObject* v, const char*& p) {
  while (*p == ' ') ++p;
  if (*p == '{') {
    ++p;
    v->makeSequence(testHeap(), 0);
    while (*p == ' ') ++p;
    while (*p != '}') {
      TalObject e;
      buildValue(&e, p);
      v->append(testHeap(), &e);
      while (*p == ' ' || *p == ',') ++p;
    }
    ++p;
    return;
  }
  std::string s;
  while (*p && *p != ',' && *p != '}' && *p != ' ') s += *p++;
  if (s.find_first_of(".ein") != std::string::npos)
    v->setAtom(std::strtod(s.c_str(), nullptr));
  else
    v->setInteger(static_cast<int32_t>(std::strtoll(s.c_str(), nullptr, 10)));
}

inline void make(TalObject* v, const char* text) {
  v->setInteger(0);
  buildValue(v, text);
}

// The text form back, kinds visible: an atom always carries a point or is
// inf/nan ("3.0", "-0.0", "1.4142135623730951"), an integer never does.
inline std::string show(const TalObject& v) {
  if (v.type == T_INTEGER) return std::to_string(v.iVal);
  if (v.type == T_ATOM) {
    if (std::isnan(v.aVal)) return "nan";
    if (std::isinf(v.aVal)) return v.aVal > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.aVal);
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  std::string s = "{";
  for (int32_t i = 0; i < v.size; ++i) {
    if (i) s += ',';
    s += show(v.children[i]);
  }
  return s + "}";
}

}  // namespace tal::valuetext
