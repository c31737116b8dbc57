#pragma once
// The kind analysis: for every instruction of a loaded program, the kinds
// each variable may hold when it runs, found over each routine's control-
// flow graph (joined at labels and loop heads), with what a call changes
// taken from a summary of the callee: the variables it may write, the kinds
// it leaves in them and on the value stack. The result is sound: a value
// seen while the program runs always has a kind the analysis allows there.
// What the analysis cannot decide it leaves open (every kind); choosing a
// kind to speculate on, and guarding it, is the code generator's business.
//
// It reads only the instruction list's columns (opcodes.def: the kind rule,
// the destination's use, the machine state, the flow), and the operands:
// nothing here is written per instruction.
//
// A value's shape is followed three levels deep: its kinds, its elements'
// kinds and their elements' kinds. The value stack is followed for the top
// values a routine pushes, and for those it pops from its caller's; the
// result register as the variable it names.
//
// Memory is bounded: a routine whose states would pass the limits (cells
// of block states, variables followed) is not analysed, and there every
// kind is open, as after a call of a routine in a variable or a computed
// jump (which make the routine holding them not analysed either).
#include <cstdint>
#include <string>
#include <vector>

namespace tal {
struct Routine;
class TalObject;
}  // namespace tal

namespace tal::kinds {

// Kinds of one level of a shape.
inline constexpr uint8_t kInteger = 1, kAtom = 2, kSequence = 4, kScalar = 3, kAnyKind = 7;

// The kinds a value may have; when it may be a sequence, the shape its
// elements may have (two levels more; below them, anything). The empty
// shape is "no value": a point no run reaches.
class Shape {
 public:
  constexpr Shape() = default;
  // A scalar of these kinds (kScalar bits only).
  static constexpr Shape scalar(uint8_t kinds) { return Shape(static_cast<uint16_t>(kinds & kScalar)); }
  // A sequence whose elements have shape e.
  static constexpr Shape sequenceOf(Shape e) {
    return Shape(static_cast<uint16_t>(kSequence | ((e.bits_ & 0x3F) << 3)));
  }
  static constexpr Shape any() { return Shape(0x1FF); }
  // From the kinds of each level: the value's, its elements', theirs.
  static constexpr Shape levels(uint8_t value, uint8_t elements, uint8_t inner) {
    return Shape(static_cast<uint16_t>((value & 7) | ((elements & 7) << 3) | ((inner & 7) << 6)));
  }
  constexpr uint8_t level(int k) const { return static_cast<uint8_t>((bits_ >> (3 * k)) & 7); }

  constexpr uint8_t kinds() const { return static_cast<uint8_t>(bits_ & 7); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool maySequence() const { return bits_ & kSequence; }
  constexpr bool mayScalar() const { return bits_ & kScalar; }
  // Exactly one kind, or kAnyKind when there are several or none.
  constexpr uint8_t only() const {
    uint8_t k = kinds();
    return k == kInteger || k == kAtom || k == kSequence ? k : kAnyKind;
  }
  // The scalar part: the kinds it may have other than sequence.
  constexpr Shape scalars() const { return scalar(kinds()); }
  // The shape of one of its elements, when it is a sequence.
  constexpr Shape elements() const {
    uint16_t e = static_cast<uint16_t>(bits_ >> 3);
    if (e & (kSequence << 3)) e |= kAnyKind << 6;  // the third level is a sequence: below it, anything
    return Shape(e);
  }
  // Only its sequence part (empty when it is never a sequence).
  constexpr Shape sequences() const {
    return maySequence() ? Shape(static_cast<uint16_t>(bits_ & ~kScalar)) : Shape();
  }

  constexpr Shape operator|(Shape o) const { return Shape(static_cast<uint16_t>(bits_ | o.bits_)); }
  Shape& operator|=(Shape o) { return *this = *this | o; }
  constexpr bool operator==(const Shape&) const = default;
  // Every value of o is a value of this shape.
  constexpr bool contains(Shape o) const { return (o.bits_ & ~bits_) == 0; }
  constexpr uint16_t bits() const { return bits_; }

 private:
  // Normalised: levels below a level that holds no sequence are empty.
  explicit constexpr Shape(uint16_t b) : bits_(normal(b)) {}
  static constexpr uint16_t normal(uint16_t b) {
    if (!(b & kSequence)) return b & 7;
    if (!(b & (kSequence << 3))) return b & 0x3F;
    return b & 0x1FF;
  }
  uint16_t bits_ = 0;
};

// The shape of a value as it is (of its first `limit` elements at each
// level, so that a check of a large value stays cheap: a part of the shape,
// contained in the whole).
Shape shapeOf(const TalObject* v, int32_t limit = INT32_MAX);

// The result register: a variable (>= 0: that one, selected on every path)
// or one of these (kRvAny: it may be any, or none).
enum : int32_t { kRvNone = -1, kRvAny = -2, kRvUnreached = -3 };

// Values a routine's code sees on the value stack: `consumed` of the values
// that were there when the routine was entered have been popped, and
// `depth` values pushed since, `top[depth - 1]` the last. Not followed
// (consumed < 0) when the count differs between the paths that meet, or
// passes kTracked.
struct StackShape {
  static constexpr int kTracked = 8;
  int8_t consumed = 0;
  int8_t depth = 0;
  Shape top[kTracked];
  bool known() const { return consumed >= 0; }
  bool operator==(const StackShape& o) const;
};

// What the analysis says of one instruction: the shapes of its operands
// when it runs (a variable's, or an immediate's own), of what it writes
// once it has run (operand 0's variable, or the result register's), and
// the result register.
struct Point {
  Shape operand[3];
  Shape result;
  Shape rvBefore;             // for one that writes the result register: its variable's, when it runs
  int32_t rv = kRvUnreached;  // kRvUnreached: no run reaches the instruction
  bool reached() const { return rv != kRvUnreached; }
};

// What a call of a routine changes, as its callers see it.
struct Summary {
  bool returns = false;  // some ret can run
  // The variables it may write (sorted) and their shapes when it returns;
  // every other variable may take `writesAny` too (the clock service, or a
  // call it cannot follow).
  std::vector<std::pair<int32_t, Shape>> writes;
  Shape writesAny;
  // The value stack: it pops `pops` of its caller's values, then leaves
  // `pushes` (the last on top). Not known: stackKnown false.
  bool stackKnown = true;
  int32_t pops = 0;
  std::vector<Shape> pushes;
  // The result register when it returns: kRvSame (as at the call), a
  // variable, or kRvAny.
  static constexpr int32_t kRvSame = -4;
  int32_t rv = kRvSame;
  bool operator==(const Summary&) const = default;
};

// The whole state at one instruction (for tests and checks).
struct State {
  bool reached = false;
  std::vector<std::pair<int32_t, Shape>> vars;  // the variables the routine follows, sorted
  StackShape stack;
  int32_t rv = kRvUnreached;
};

// The machine as it stands before an instruction, for verify().
struct Seen {
  const TalObject* vars;
  const TalObject* rv;     // the result register, or null
  const TalObject* stack;  // the value stack's values, the top last
  const TalObject* stackTop;
};

struct Limits {
  int64_t cells = int64_t{1} << 22;  // block states kept, over the program: variables x blocks
  int32_t vars = 1 << 16;            // variables one routine follows
};

class KindFlow {
 public:
  // Analyses routines[0..nroutines) over the variables vars[0..nvars): a
  // loaded image (immediate operands and destinations as the loader made
  // them), before or after prepareImage().
  KindFlow(const Routine* routines, int32_t nroutines, const TalObject* vars, int32_t nvars,
           Limits limits = {});
  ~KindFlow();
  KindFlow(const KindFlow&) = delete;
  KindFlow& operator=(const KindFlow&) = delete;

  bool analysed(int32_t routine) const;
  // Instruction i of the routine (0 <= i < count).
  const Point& at(int32_t routine, int32_t i) const;
  // A variable's shape before instruction i (replays its block).
  Shape shapeAt(int32_t routine, int32_t i, int32_t var) const;
  State stateAt(int32_t routine, int32_t i) const;
  const Summary& summary(int32_t routine) const;

  // Whether the machine, about to run instruction i of the routine, is as
  // the analysis allows: every operand's value (and with `whole`, every
  // variable the routine follows and the stack's top values) of a shape it
  // allows, the result register the one it names. "" when it is, else what
  // differs. For tests and the fuzz target: a difference is a fault of the
  // analysis.
  std::string verify(int32_t routine, int32_t i, const Seen& seen, bool whole) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tal::kinds
