#pragma once
// The relational comparisons: each gives its word for the messages and its
// test, the same for integers (signed) and doubles (IEEE 754: every relation
// with a NaN is false except "not equal").

namespace tal {

#define TAL_RELATION(Name, word_, op)          \
  struct Name {                                \
    static constexpr const char* word = word_; \
    template <class T>                         \
    static bool test(T a, T b) {               \
      return a op b;                           \
    }                                          \
  };
TAL_RELATION(CeRelation, "ce", ==)
TAL_RELATION(CneRelation, "cne", !=)
TAL_RELATION(ClRelation, "cl", <)
TAL_RELATION(CgRelation, "cg", >)
TAL_RELATION(CleRelation, "cle", <=)
TAL_RELATION(CgeRelation, "cge", >=)
#undef TAL_RELATION

}  // namespace tal
