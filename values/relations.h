#pragma once
// The relational comparisons: each gives its word for the messages, its
// test (the same for integers, signed, and doubles, IEEE 754: every relation
// with a NaN is false except "not equal"), and the outcomes it holds on, as
// a mask, for code that compares by outcome (the native tier's branches).
// The truth of a scalar is one of them: true when it compares unequal to
// zero, so a NaN is true and both zeros are false.
#include <cstdint>

namespace tal {

// The outcomes of comparing two numbers; with a NaN on either side they
// are unordered.
enum : uint8_t { kOutcomeLess = 1, kOutcomeEqual = 2, kOutcomeGreater = 4, kOutcomeUnordered = 8 };

#define TAL_RELATION(Name, word_, op, outcomes_)   \
  struct Name {                                    \
    static constexpr const char* word = word_;     \
    static constexpr uint8_t outcomes = outcomes_; \
    template <class T>                             \
    static bool test(T a, T b) {                   \
      return a op b;                               \
    }                                              \
  };
TAL_RELATION(CeRelation, "ce", ==, kOutcomeEqual)
TAL_RELATION(CneRelation, "cne", !=, kOutcomeLess | kOutcomeGreater | kOutcomeUnordered)
TAL_RELATION(ClRelation, "cl", <, kOutcomeLess)
TAL_RELATION(CgRelation, "cg", >, kOutcomeGreater)
TAL_RELATION(CleRelation, "cle", <=, kOutcomeLess | kOutcomeEqual)
TAL_RELATION(CgeRelation, "cge", >=, kOutcomeGreater | kOutcomeEqual)
#undef TAL_RELATION

// A scalar is true when it compares unequal to zero.
using TruthRelation = CneRelation;

// The outcome of comparing a with b.
template <class T>
constexpr uint8_t outcomeOf(T a, T b) {
  return a < b ? kOutcomeLess : a > b ? kOutcomeGreater : a == b ? kOutcomeEqual : kOutcomeUnordered;
}

}  // namespace tal
