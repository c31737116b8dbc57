// The kind analysis: a forward data-flow analysis over each routine's basic
// blocks, routines joined by their summaries, to one fixed point over the
// whole program. Everything it knows of an instruction comes from the
// instruction list's columns (ops.h).
#include "engine/kindflow.h"

#include <algorithm>
#include <utility>

#include "engine/ops.h"
#include "machine/image.h"
#include "values/talobject.h"

namespace tal::kinds {

Shape shapeOf(const TalObject* v, int32_t limit) {
  auto kind = [](const TalObject& e) { return static_cast<uint8_t>(e.isSequence() ? kSequence : e.type); };
  if (!v->isSequence()) return Shape::scalar(kind(*v));
  uint8_t elements = 0, inner = 0;
  int32_t n = std::min(v->size, limit);
  for (int32_t i = 0; i < n; ++i) {
    const TalObject& e = v->children[i];
    elements = static_cast<uint8_t>(elements | kind(e));
    if (!e.isSequence()) continue;
    int32_t m = std::min(e.size, limit);
    for (int32_t j = 0; j < m; ++j) inner = static_cast<uint8_t>(inner | kind(e.children[j]));
  }
  return Shape::levels(kSequence, elements, inner);
}

bool StackShape::operator==(const StackShape& o) const {
  if (consumed != o.consumed || depth != o.depth) return false;
  if (!known()) return true;
  return std::equal(top, top + depth, o.top);
}

namespace {

// ---- The kind rules of the element-wise families ----------------------

// Two scalar kind sets combined by an arithmetic rule: two integers give an
// integer, an atom with any scalar an atom.
uint8_t arithKinds(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  if ((a & kInteger) && (b & kInteger)) r |= kInteger;
  if (((a & kAtom) && (b & kScalar)) || ((b & kAtom) && (a & kScalar))) r |= kAtom;
  return r;
}
uint8_t logicKinds(uint8_t a, uint8_t b) {
  return (a & kScalar) && (b & kScalar) ? kInteger : 0;
}

// d op= x element-wise: a scalar of d at any level meets a scalar of x at
// the same level or above it (x itself when it is a scalar or of another
// size, its elements pairwise); a scalar meeting a sequence faults, so it
// leaves nothing. d's sequences stay sequences.
template <uint8_t (*Rule)(uint8_t, uint8_t)>
Shape combine(Shape d, Shape x) {
  uint8_t ops = 0, out[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    ops = static_cast<uint8_t>(ops | (x.level(k) & kScalar));
    uint8_t dk = d.level(k);
    out[k] = static_cast<uint8_t>(Rule(static_cast<uint8_t>(dk & kScalar), ops) | (dk & kSequence));
  }
  return Shape::levels(out[0], out[1], out[2]);
}

// Every scalar of s, at every level, becomes `kind`.
Shape mapLeaves(Shape s, uint8_t kind) {
  uint8_t out[3];
  for (int k = 0; k < 3; ++k) {
    uint8_t l = s.level(k);
    out[k] = static_cast<uint8_t>(((l & kScalar) ? kind : 0) | (l & kSequence));
  }
  return Shape::levels(out[0], out[1], out[2]);
}

constexpr Shape kIntegerShape = Shape::scalar(kInteger);

// A variable only where every path selected that one: a path with none
// selected meeting one with v gives kRvAny, so that a variable here is
// the result register for certain.
int32_t joinRv(int32_t a, int32_t b) {
  if (a == b || b == kRvUnreached) return a;
  if (a == kRvUnreached) return b;
  return kRvAny;
}

bool joinStack(StackShape& a, const StackShape& b) {
  if (!a.known()) return false;
  if (!b.known() || a.consumed != b.consumed || a.depth != b.depth) {
    a.consumed = -1;
    a.depth = 0;
    return true;
  }
  bool changed = false;
  for (int k = 0; k < a.depth; ++k) {
    Shape j = a.top[k] | b.top[k];
    changed |= !(j == a.top[k]);
    a.top[k] = j;
  }
  return changed;
}

void forget(StackShape& s) {
  s.consumed = -1;
  s.depth = 0;
}

// The state flowing through a routine.
struct Flowing {
  bool reached = false;
  std::vector<Shape> v;  // by the routine's local variable index
  StackShape stack;
  int32_t rv = kRvUnreached;
};

// What is known of the top values at a routine's entry: the first is the
// top. length < 0: no call reaches it yet.
struct EntryStack {
  int32_t length = -1;
  Shape top[StackShape::kTracked];
};

}  // namespace

struct KindFlow::Impl {
  struct RoutineData {
    const Routine* rt = nullptr;
    bool analysed = false;
    bool entered = false;        // some entry state has arrived
    bool entryAny = false;       // entered with nothing known (a computed call, a caller not followed)
    std::vector<int32_t> vars;   // followed, sorted
    std::vector<int32_t> local;  // per instruction and slot: the local index of the operand's variable, or -1
    std::vector<Shape> imm;      // per instruction and slot: an immediate operand's shape
    std::vector<int32_t> leaders;  // block starts
    std::vector<int32_t> callees;
    std::vector<int32_t> callers;
    // Per callee: the local index here of each of its variables.
    std::vector<std::pair<int32_t, std::vector<int32_t>>> maps;
    bool computedJump = false;
    bool usesRv = false;
    // The fixed point.
    std::vector<Shape> in;  // per block, per variable
    std::vector<StackShape> inStack;
    std::vector<int32_t> inRv;
    std::vector<char> pending;
    std::vector<Shape> entryVars;
    EntryStack entryStack;
    int32_t entryRv = kRvUnreached;
    // What its returns leave.
    bool returns = false;
    std::vector<Shape> exitVars;
    StackShape exitStack;
    int32_t exitRv = kRvUnreached;
    std::vector<char> written;
    Shape writesAny;
    bool selects = false;  // may change which register is the result register
    bool dirty = false;
    Summary summary;
    std::vector<Point> points;
  };

  const Routine* routines;
  int32_t nroutines;
  const TalObject* vars;
  int32_t nvars;
  Limits limits;
  std::vector<RoutineData> rs;
  std::vector<int32_t> rvCandidates;  // every variable some setrv names, sorted
  bool computedCall = false;
  std::vector<int32_t> order;  // the routines, callees before their callers
  int64_t work = 0;            // instructions stepped, bounded (fixedPoint)

  Impl(const Routine* r, int32_t nr, const TalObject* v, int32_t nv, Limits l)
      : routines(r), nroutines(nr), vars(v), nvars(nv), limits(l), rs(static_cast<size_t>(nr)) {}

  int32_t varIndex(const TalObject* p) const {
    return p && nvars > 0 && p >= vars && p < vars + nvars ? static_cast<int32_t>(p - vars) : -1;
  }
  static const Opcode& rowOf(const Instruction& in) { return opcodes[in.opcode]; }
  static const InstructionInfo& infoOf(const Instruction& in) { return instructions[rowOf(in).instruction]; }
  // The variable an operand slot names, or -1 (an immediate).
  int32_t operandVar(const Instruction& in, int j) const {
    const Opcode& row = rowOf(in);
    if (j >= row.nargs) return -1;
    if (row.argtypes[j] == VAR || (j == 0 && isDestinationRole(infoOf(in).roles[0])))
      return varIndex(in.args[j]);
    return -1;
  }
  // An immediate label or routine number, or -1 when it names none.
  static int32_t immediateTarget(const Instruction& in, int32_t limit, int32_t base) {
    if (rowOf(in).argtypes[0] != IMM || in.args[0]->isSequence()) return -1;
    int64_t n = static_cast<int64_t>(integerOf(in.args[0])) - base;
    return n >= 0 && n < limit ? static_cast<int32_t>(n) : -1;
  }
  int32_t labelOf(const Routine& rt, const Instruction& in) const { return immediateTarget(in, rt.count, 1); }
  int32_t calleeOf(const Instruction& in) const { return immediateTarget(in, nroutines, 0); }

  static int32_t localOf(const RoutineData& d, int32_t var) {
    auto it = std::lower_bound(d.vars.begin(), d.vars.end(), var);
    return it != d.vars.end() && *it == var ? static_cast<int32_t>(it - d.vars.begin()) : -1;
  }

  void run();
  void scan();
  void chooseRoutines();
  void prepare(RoutineData& d);
  void fixedPoint();
  void analyse(int32_t r);
  bool joinBlock(RoutineData& d, int32_t b, const Flowing& s);
  void enter(int32_t callee, const RoutineData& caller, const Flowing& s);
  void enterAny(int32_t callee);
  void step(RoutineData& d, int32_t i, Flowing& s);
  void call(RoutineData& d, const Instruction& in, Flowing& s);
  void unknownCall(RoutineData& d, Flowing& s);
  void writeResult(RoutineData& d, const Instruction& in, int32_t i, Flowing& s);
  Shape pop(const RoutineData& d, Flowing& s);
  void push(Flowing& s, Shape x);
  void buildSummary(RoutineData& d);
  void points(RoutineData& d);
  Flowing blockState(const RoutineData& d, int32_t b) const;
  int32_t blockOf(const RoutineData& d, int32_t i) const {
    return static_cast<int32_t>(std::upper_bound(d.leaders.begin(), d.leaders.end(), i) - d.leaders.begin()) -
           1;
  }
  void giveUp();
};

// ---- Setup ----------------------------------------------------------------

void KindFlow::Impl::scan() {
  for (int32_t r = 0; r < nroutines; ++r) {
    RoutineData& d = rs[static_cast<size_t>(r)];
    d.rt = &routines[r];
    const Routine& rt = *d.rt;
    for (int32_t i = 0; i < rt.count; ++i) {
      const Instruction& in = rt.code[i];
      const InstructionInfo& info = infoOf(in);
      const Opcode& row = rowOf(in);
      if ((info.flow == Flow::JUMP || info.flow == Flow::BRANCH) && row.argtypes[0] == VAR)
        d.computedJump = true;
      if (info.flow == Flow::CALL) {
        if (row.argtypes[0] == VAR) computedCall = true;
        int32_t c = calleeOf(in);
        if (c >= 0) d.callees.push_back(c);
      }
      if (info.state == StateUse::SELECT) {
        int32_t v = operandVar(in, 0);
        if (v >= 0) rvCandidates.push_back(v);
      }
      if (info.state == StateUse::RV) d.usesRv = true;
    }
    std::sort(d.callees.begin(), d.callees.end());
    d.callees.erase(std::unique(d.callees.begin(), d.callees.end()), d.callees.end());
    for (int32_t c : d.callees) rs[static_cast<size_t>(c)].callers.push_back(r);
  }
  std::sort(rvCandidates.begin(), rvCandidates.end());
  rvCandidates.erase(std::unique(rvCandidates.begin(), rvCandidates.end()), rvCandidates.end());
}

// Which routines are analysed, and the variables each follows: its own,
// the result registers when it writes one, and those of the routines it
// calls (so that what a callee reads on entry is known), in the order of
// the call graph's strongly connected components, callees first. A
// component that would pass the limits is not analysed; its callers then
// see calls of it as calls they cannot follow.
void KindFlow::Impl::chooseRoutines() {
  // Tarjan's algorithm, iteratively: components come out callees first.
  std::vector<int32_t> index(static_cast<size_t>(nroutines), -1), low(static_cast<size_t>(nroutines), 0);
  std::vector<char> onStack(static_cast<size_t>(nroutines), 0);
  std::vector<int32_t> stack, component(static_cast<size_t>(nroutines), -1);
  std::vector<std::vector<int32_t>> components;
  int32_t counter = 0;
  struct Frame {
    int32_t r;
    size_t next;
  };
  std::vector<Frame> frames;
  for (int32_t root = 0; root < nroutines; ++root) {
    if (index[static_cast<size_t>(root)] >= 0) continue;
    frames.push_back({root, 0});
    index[static_cast<size_t>(root)] = low[static_cast<size_t>(root)] = counter++;
    stack.push_back(root);
    onStack[static_cast<size_t>(root)] = 1;
    while (!frames.empty()) {
      Frame& f = frames.back();
      const std::vector<int32_t>& out = rs[static_cast<size_t>(f.r)].callees;
      if (f.next < out.size()) {
        int32_t c = out[f.next++];
        auto cu = static_cast<size_t>(c);
        if (index[cu] < 0) {
          index[cu] = low[cu] = counter++;
          stack.push_back(c);
          onStack[cu] = 1;
          frames.push_back({c, 0});
        } else if (onStack[cu]) {
          low[static_cast<size_t>(f.r)] = std::min(low[static_cast<size_t>(f.r)], index[cu]);
        }
        continue;
      }
      int32_t r = f.r;
      frames.pop_back();
      if (!frames.empty())
        low[static_cast<size_t>(frames.back().r)] =
            std::min(low[static_cast<size_t>(frames.back().r)], low[static_cast<size_t>(r)]);
      if (low[static_cast<size_t>(r)] != index[static_cast<size_t>(r)]) continue;
      components.emplace_back();
      for (;;) {
        int32_t m = stack.back();
        stack.pop_back();
        onStack[static_cast<size_t>(m)] = 0;
        component[static_cast<size_t>(m)] = static_cast<int32_t>(components.size() - 1);
        components.back().push_back(m);
        if (m == r) break;
      }
    }
  }
  int64_t cells = 0;
  for (size_t ci = 0; ci < components.size(); ++ci) {
    std::vector<int32_t>& members = components[ci];
    order.insert(order.end(), members.begin(), members.end());
    std::vector<int32_t> vs;
    bool possible = true;
    for (int32_t m : members) {
      RoutineData& d = rs[static_cast<size_t>(m)];
      if (d.computedJump) continue;  // not analysed; the others of its component may be
      const Routine& rt = *d.rt;
      for (int32_t i = 0; i < rt.count; ++i)
        for (int j = 0; j < 3; ++j) {
          int32_t v = operandVar(rt.code[i], j);
          if (v >= 0) vs.push_back(v);
        }
      if (d.usesRv) vs.insert(vs.end(), rvCandidates.begin(), rvCandidates.end());
      for (int32_t c : d.callees) {
        const RoutineData& cd = rs[static_cast<size_t>(c)];
        if (component[static_cast<size_t>(c)] != static_cast<int32_t>(ci) && cd.analysed)
          vs.insert(vs.end(), cd.vars.begin(), cd.vars.end());
      }
      std::sort(vs.begin(), vs.end());
      vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
      if (static_cast<int64_t>(vs.size()) > limits.vars) {
        possible = false;
        break;
      }
    }
    if (!possible) continue;
    for (int32_t m : members) {
      RoutineData& d = rs[static_cast<size_t>(m)];
      if (d.computedJump) continue;
      d.vars = vs;
      prepare(d);
      int64_t need = static_cast<int64_t>(d.leaders.size()) * static_cast<int64_t>(vs.size() + 1);
      if (cells + need > limits.cells) continue;
      cells += need;
      d.analysed = true;
    }
  }
}

// Operand indices, immediate shapes and blocks of an analysed routine.
void KindFlow::Impl::prepare(RoutineData& d) {
  const Routine& rt = *d.rt;
  d.local.assign(static_cast<size_t>(rt.count) * 3, -1);
  d.imm.assign(static_cast<size_t>(rt.count) * 3, Shape());
  std::vector<char> leader(static_cast<size_t>(rt.count) + 1, 0);
  leader[0] = 1;
  for (int32_t i = 0; i < rt.count; ++i) {
    const Instruction& in = rt.code[i];
    const Opcode& row = rowOf(in);
    const InstructionInfo& info = infoOf(in);
    for (int j = 0; j < row.nargs; ++j) {
      int32_t v = operandVar(in, j);
      size_t k = static_cast<size_t>(i) * 3 + static_cast<size_t>(j);
      if (v >= 0)
        d.local[k] = localOf(d, v);
      else if (in.args[j] && !(j == 0 && isDestinationRole(info.roles[0])))
        d.imm[k] = shapeOf(in.args[j]);
    }
    if (info.flow == Flow::JUMP || info.flow == Flow::BRANCH) {
      int32_t t = labelOf(rt, in);
      if (t >= 0) leader[static_cast<size_t>(t)] = 1;
    }
    if (info.flow != Flow::NEXT && info.flow != Flow::CALL) leader[static_cast<size_t>(i) + 1] = 1;
  }
  d.leaders.clear();
  for (int32_t i = 0; i < rt.count; ++i)
    if (leader[static_cast<size_t>(i)]) d.leaders.push_back(i);
  if (d.leaders.empty()) d.leaders.push_back(0);
}

// ---- The fixed point ------------------------------------------------------

bool KindFlow::Impl::joinBlock(RoutineData& d, int32_t b, const Flowing& s) {
  if (!s.reached) return false;
  size_t n = d.vars.size();
  auto bu = static_cast<size_t>(b);
  Shape* in = d.in.data() + bu * n;
  if (d.inRv[bu] == kRvUnreached) {
    std::copy(s.v.begin(), s.v.end(), in);
    d.inStack[bu] = s.stack;
    d.inRv[bu] = s.rv == kRvUnreached ? kRvNone : s.rv;
    return true;
  }
  bool changed = false;
  for (size_t k = 0; k < n; ++k) {
    Shape j = in[k] | s.v[k];
    changed |= !(j == in[k]);
    in[k] = j;
  }
  changed |= joinStack(d.inStack[bu], s.stack);
  int32_t rv = joinRv(d.inRv[bu], s.rv);
  changed |= rv != d.inRv[bu];
  d.inRv[bu] = rv;
  return changed;
}

Flowing KindFlow::Impl::blockState(const RoutineData& d, int32_t b) const {
  Flowing s;
  auto bu = static_cast<size_t>(b);
  if (d.inRv[bu] == kRvUnreached) return s;
  size_t n = d.vars.size();
  s.reached = true;
  s.v.assign(d.in.begin() + static_cast<ptrdiff_t>(bu * n),
             d.in.begin() + static_cast<ptrdiff_t>((bu + 1) * n));
  s.stack = d.inStack[bu];
  s.rv = d.inRv[bu];
  return s;
}

// A routine entered with nothing known of the variables, the stack or the
// result register.
void KindFlow::Impl::enterAny(int32_t callee) {
  RoutineData& c = rs[static_cast<size_t>(callee)];
  if (!c.analysed || c.entryAny) return;
  c.entered = c.entryAny = true;
  c.entryVars.assign(c.vars.size(), Shape::any());
  c.entryStack.length = 0;
  c.entryRv = kRvAny;
  c.dirty = true;
}

void KindFlow::Impl::enter(int32_t callee, const RoutineData& caller, const Flowing& s) {
  RoutineData& c = rs[static_cast<size_t>(callee)];
  if (c.entryAny) return;
  const std::vector<int32_t>* map = nullptr;
  for (const auto& m : caller.maps)
    if (m.first == callee) map = &m.second;
  // The top values as the callee sees them: those pushed here, then those
  // this routine was entered with and has not popped.
  EntryStack top;
  top.length = 0;
  if (s.stack.known()) {
    for (int k = s.stack.depth - 1; k >= 0 && top.length < StackShape::kTracked; --k)
      top.top[top.length++] = s.stack.top[k];
    for (int32_t k = s.stack.consumed; k < caller.entryStack.length && top.length < StackShape::kTracked; ++k)
      top.top[top.length++] = caller.entryStack.top[k];
  }
  bool changed = !c.entered;
  if (!c.entered) {
    c.entered = true;
    c.entryVars.assign(c.vars.size(), Shape());
    c.entryStack = top;
    c.entryRv = s.rv;
  } else {
    int32_t len = std::min(c.entryStack.length, top.length);
    changed |= len != c.entryStack.length;
    c.entryStack.length = len;
    for (int32_t k = 0; k < len; ++k) {
      Shape j = c.entryStack.top[k] | top.top[k];
      changed |= !(j == c.entryStack.top[k]);
      c.entryStack.top[k] = j;
    }
    int32_t rv = joinRv(c.entryRv, s.rv);
    changed |= rv != c.entryRv;
    c.entryRv = rv;
  }
  for (size_t k = 0; k < c.vars.size(); ++k) {
    Shape from = map ? s.v[static_cast<size_t>((*map)[k])] : Shape::any();
    Shape j = c.entryVars[k] | from;
    changed |= !(j == c.entryVars[k]);
    c.entryVars[k] = j;
  }
  if (changed) c.dirty = true;
}

Shape KindFlow::Impl::pop(const RoutineData& d, Flowing& s) {
  StackShape& st = s.stack;
  if (!st.known()) return Shape::any();
  if (st.depth > 0) return st.top[--st.depth];
  Shape x = st.consumed < d.entryStack.length ? d.entryStack.top[st.consumed] : Shape::any();
  if (++st.consumed > StackShape::kTracked) forget(st);
  return x;
}

void KindFlow::Impl::push(Flowing& s, Shape x) {
  StackShape& st = s.stack;
  if (!st.known()) return;
  if (st.depth == StackShape::kTracked) {
    forget(st);
    return;
  }
  st.top[st.depth++] = x;
}

void KindFlow::Impl::unknownCall(RoutineData& d, Flowing& s) {
  std::fill(s.v.begin(), s.v.end(), Shape::any());
  d.writesAny = Shape::any();
  d.selects = true;
  forget(s.stack);
  s.rv = kRvAny;
}

void KindFlow::Impl::call(RoutineData& d, const Instruction& in, Flowing& s) {
  if (rowOf(in).argtypes[0] == VAR) return unknownCall(d, s);
  int32_t r = calleeOf(in);
  if (r < 0) {  // a bad routine number faults
    s.reached = false;
    return;
  }
  RoutineData& c = rs[static_cast<size_t>(r)];
  if (!c.analysed) return unknownCall(d, s);
  enter(r, d, s);
  if (!c.returns) {
    s.reached = false;
    return;
  }
  const std::vector<int32_t>* map = nullptr;
  for (const auto& m : d.maps)
    if (m.first == r) map = &m.second;
  if (!map) return unknownCall(d, s);
  std::vector<char> strong(s.v.size(), 0);
  for (size_t k = 0; k < c.vars.size(); ++k) {
    if (!c.written[k]) continue;
    auto lv = static_cast<size_t>((*map)[k]);
    s.v[lv] = c.exitVars[k];
    strong[lv] = 1;
    d.written[lv] = 1;
  }
  if (!c.writesAny.empty()) {
    for (size_t k = 0; k < s.v.size(); ++k)
      if (!strong[k]) s.v[k] |= c.writesAny;
    d.writesAny |= c.writesAny;
  }
  if (c.exitStack.known() && s.stack.known()) {
    for (int32_t k = 0; k < c.exitStack.consumed && s.stack.known(); ++k) pop(d, s);
    for (int32_t k = 0; k < c.exitStack.depth; ++k) push(s, c.exitStack.top[k]);
  } else {
    forget(s.stack);
  }
  if (c.selects) {
    s.rv = c.exitRv;
    d.selects = true;
  }
}

// A result written to the result register: an integer, or for a relation
// with a sequence on the left nothing (the register keeps its value).
void KindFlow::Impl::writeResult(RoutineData& d, const Instruction& in, int32_t i, Flowing& s) {
  if (s.rv == kRvNone) {  // no register selected: a fault
    s.reached = false;
    return;
  }
  bool writes = true, keeps = false;
  if (infoOf(in).kind == KindRule::RELATION) {
    auto at = static_cast<size_t>(i) * 3;
    Shape a = d.local[at] >= 0 ? s.v[static_cast<size_t>(d.local[at])] : d.imm[at];
    Shape b = d.local[at + 1] >= 0 ? s.v[static_cast<size_t>(d.local[at + 1])] : d.imm[at + 1];
    writes = a.mayScalar() && b.mayScalar();
    keeps = a.maySequence();
    if (!writes && !keeps) {
      s.reached = false;
      return;
    }
  }
  auto update = [&](int32_t var, bool strong) {
    int32_t lv = localOf(d, var);
    if (lv < 0) return;
    Shape& x = s.v[static_cast<size_t>(lv)];
    x = (writes ? kIntegerShape : Shape()) | (keeps || !strong ? x : Shape());
    d.written[static_cast<size_t>(lv)] = 1;
  };
  if (s.rv >= 0)
    update(s.rv, true);
  else
    for (int32_t c : rvCandidates) update(c, false);
}

// The effect of instruction i on the state, by the instruction's columns.
void KindFlow::Impl::step(RoutineData& d, int32_t i, Flowing& s) {
  const Instruction& in = d.rt->code[i];
  const InstructionInfo& info = infoOf(in);
  auto at = static_cast<size_t>(i) * 3;
  auto operand = [&](int j) {
    int32_t lv = d.local[at + static_cast<size_t>(j)];
    return lv >= 0 ? s.v[static_cast<size_t>(lv)] : d.imm[at + static_cast<size_t>(j)];
  };
  // The new value of the destination; an empty shape: the instruction
  // always faults here.
  auto set = [&](Shape x) {
    int32_t lv = d.local[at];
    if (lv < 0) return;
    s.v[static_cast<size_t>(lv)] = x;
    d.written[static_cast<size_t>(lv)] = 1;
    if (x.empty()) s.reached = false;
  };
  switch (info.state) {
    case StateUse::SELECT: {
      int32_t v = operandVar(in, 0);
      s.rv = v >= 0 ? v : kRvAny;
      d.selects = true;
      return;
    }
    case StateUse::PUSH:
      push(s, operand(0));
      return;
    case StateUse::SERVICE: {
      bool pops = true, clock = true;
      if (rowOf(in).argtypes[0] == IMM) {
        if (in.args[0]->isSequence()) {
          s.reached = false;
          return;
        }
        int32_t n = integerOf(in.args[0]);
        pops = n == 1 || n == 2;
        clock = n == 2;
        if (pops) pop(d, s);
      } else {
        if (!operand(0).mayScalar()) {
          s.reached = false;
          return;
        }
        forget(s.stack);
      }
      if (clock) {
        for (Shape& x : s.v) x |= kIntegerShape;
        d.writesAny |= kIntegerShape;
      }
      return;
    }
    default:
      break;
  }
  switch (info.flow) {
    case Flow::CALL:
      return call(d, in, s);
    case Flow::NEXT:
      break;
    default:
      return;  // control flow: the successors are the caller's business
  }
  Shape dst = operand(0);
  switch (info.kind) {
    case KindRule::NONE:
      return;
    case KindRule::COPY:
      return set(operand(1));
    case KindRule::ELEMENT:
      if (!operand(2).mayScalar()) return set(Shape());
      return set(operand(1).elements());
    case KindRule::STORE:
      if (!dst.maySequence() || !operand(2).mayScalar()) return set(Shape());
      return set(Shape::sequenceOf(dst.elements() | operand(1)));
    case KindRule::ARITH:
      return set(combine<arithKinds>(dst, operand(1)));
    case KindRule::LOGIC:
      return set(combine<logicKinds>(dst, operand(1)));
    case KindRule::INTEGER:
      return set(mapLeaves(dst, kInteger));
    case KindRule::ATOM:
      return set(mapLeaves(dst, kAtom));
    case KindRule::COUNT:
      return set(kIntegerShape);
    case KindRule::REPEAT:
      if (!operand(1).mayScalar()) return set(Shape());
      return set(Shape::sequenceOf(dst));
    case KindRule::APPEND:
      return set(Shape::sequenceOf(dst.sequences().elements() | dst.scalars() | operand(1)));
    case KindRule::CONCAT: {
      Shape x = operand(1);
      return set(Shape::sequenceOf(dst.sequences().elements() | dst.scalars() | x.sequences().elements() |
                                   x.scalars()));
    }
    case KindRule::RANDOM:
      return set(mapLeaves(operand(1), kInteger));
    case KindRule::POP:
      return set(pop(d, s));
    case KindRule::RELATION:
    case KindRule::RESULT:
      return writeResult(d, in, i, s);
  }
}

void KindFlow::Impl::analyse(int32_t r) {
  RoutineData& d = rs[static_cast<size_t>(r)];
  d.dirty = false;
  const Routine& rt = *d.rt;
  size_t n = d.vars.size(), blocks = d.leaders.size();
  if (d.in.empty()) {
    d.in.assign(blocks * n, Shape());
    d.inStack.assign(blocks, StackShape());
    d.inRv.assign(blocks, kRvUnreached);
    d.pending.assign(blocks, 0);
    d.exitVars.assign(n, Shape());
    d.written.assign(n, 0);
  }
  if (!d.entered) return;
  Flowing entry;
  entry.reached = true;
  entry.v = d.entryVars;
  entry.rv = d.entryRv == kRvUnreached ? kRvNone : d.entryRv;
  joinBlock(d, 0, entry);
  // Everything reached is looked at again: a callee's summary may have
  // changed what one of its calls leaves.
  for (size_t b = 0; b < blocks; ++b) d.pending[b] = d.inRv[b] != kRvUnreached;
  Flowing s;
  for (bool again = true; again;) {
    again = false;
    for (size_t b = 0; b < blocks; ++b) {
      if (!d.pending[b]) continue;
      d.pending[b] = 0;
      s = blockState(d, static_cast<int32_t>(b));
      int32_t end = b + 1 < blocks ? d.leaders[b + 1] : rt.count;
      int32_t i = d.leaders[b];
      for (; i < end && s.reached; ++i) {
        ++work;
        step(d, i, s);
        if (!s.reached) break;
        const Instruction& in = rt.code[i];
        const InstructionInfo& info = infoOf(in);
        auto follow = [&](int32_t t) {
          int32_t tb = blockOf(d, t);
          if (joinBlock(d, tb, s)) {
            d.pending[static_cast<size_t>(tb)] = 1;
            if (static_cast<size_t>(tb) <= b) again = true;
          }
        };
        if (info.flow == Flow::JUMP || info.flow == Flow::BRANCH) {
          int32_t t = labelOf(rt, in);
          if (t >= 0) follow(t);
          if (info.flow == Flow::JUMP) s.reached = false;
        } else if (info.flow == Flow::RET) {
          d.returns = true;
          for (size_t k = 0; k < n; ++k) d.exitVars[k] |= s.v[k];
          if (d.exitRv == kRvUnreached) {
            d.exitStack = s.stack;
          } else {
            joinStack(d.exitStack, s.stack);
          }
          d.exitRv = joinRv(d.exitRv, s.rv);
          s.reached = false;
        } else if (info.flow == Flow::STOP) {
          s.reached = false;
        }
      }
      // Falling into the next block; past the last instruction is a fault.
      if (s.reached && i == end && end < rt.count) {
        auto nb = b + 1;
        if (joinBlock(d, static_cast<int32_t>(nb), s)) d.pending[nb] = 1;
      }
    }
  }
  buildSummary(d);
}

void KindFlow::Impl::buildSummary(RoutineData& d) {
  Summary m;
  m.returns = d.returns;
  for (size_t k = 0; k < d.vars.size(); ++k)
    if (d.written[k]) m.writes.emplace_back(d.vars[k], d.exitVars[k]);
  m.writesAny = d.writesAny;
  m.stackKnown = d.exitStack.known();
  if (m.stackKnown) {
    m.pops = d.exitStack.consumed;
    m.pushes.assign(d.exitStack.top, d.exitStack.top + d.exitStack.depth);
  }
  m.rv = d.selects ? (d.exitRv == kRvUnreached ? kRvAny : d.exitRv) : Summary::kRvSame;
  if (m == d.summary) return;
  d.summary = std::move(m);
  for (int32_t c : d.callers) rs[static_cast<size_t>(c)].dirty = true;
}

void KindFlow::Impl::giveUp() {
  for (RoutineData& d : rs) {
    d.analysed = false;
    d.in.clear();
  }
}

void KindFlow::Impl::fixedPoint() {
  // The maps from each callee's variables to its caller's.
  for (RoutineData& d : rs) {
    if (!d.analysed) continue;
    for (int32_t c : d.callees) {
      const RoutineData& cd = rs[static_cast<size_t>(c)];
      if (!cd.analysed) continue;
      std::vector<int32_t> map(cd.vars.size());
      for (size_t k = 0; k < cd.vars.size(); ++k) map[k] = localOf(d, cd.vars[k]);
      d.maps.emplace_back(c, std::move(map));
    }
  }
  // Entries: routine 0 starts with every variable integer 0, no register
  // selected, nothing known on the stack (it is empty: a pop faults).
  // A routine called from code that is not followed is entered with
  // nothing known; with a computed call anywhere, every routine is.
  RoutineData& main = rs[0];
  if (main.analysed) {
    main.entered = true;
    main.entryVars.assign(main.vars.size(), kIntegerShape);
    main.entryStack.length = 0;
    main.entryRv = kRvNone;
  }
  for (int32_t r = 0; r < nroutines; ++r) {
    const RoutineData& d = rs[static_cast<size_t>(r)];
    if (computedCall)
      enterAny(r);
    else if (!d.analysed)
      for (int32_t c : d.callees) enterAny(c);
  }
  for (RoutineData& d : rs) d.dirty = d.analysed;
  // Round after round over the routines, callees first, until none
  // changes. The work is bounded, linearly in the program: a program that
  // would take longer is left unanalysed, so compilation time stays linear.
  int64_t total = 0;
  for (int32_t r = 0; r < nroutines; ++r) total += routines[r].count;
  int64_t budget = 64 * total + (int64_t{1} << 20);
  for (bool any = true; any;) {
    any = false;
    for (int32_t r : order) {
      if (!rs[static_cast<size_t>(r)].dirty) continue;
      if (work > budget) return giveUp();
      any = true;
      analyse(r);
    }
  }
}

void KindFlow::Impl::points(RoutineData& d) {
  const Routine& rt = *d.rt;
  d.points.assign(static_cast<size_t>(rt.count), Point());
  if (!d.analysed) {
    for (int32_t i = 0; i < rt.count; ++i) {
      Point& p = d.points[static_cast<size_t>(i)];
      for (int j = 0; j < 3; ++j) {
        const Instruction& in = rt.code[i];
        bool var = operandVar(in, j) >= 0;
        p.operand[j] = var || j >= rowOf(in).nargs || !in.args[j] ? Shape::any() : shapeOf(in.args[j]);
      }
      p.result = p.rvBefore = Shape::any();
      p.rv = kRvAny;
    }
    return;
  }
  for (size_t b = 0; b < d.leaders.size(); ++b) {
    Flowing s = blockState(d, static_cast<int32_t>(b));
    int32_t end = b + 1 < d.leaders.size() ? d.leaders[b + 1] : rt.count;
    for (int32_t i = d.leaders[b]; i < end && s.reached; ++i) {
      Point& p = d.points[static_cast<size_t>(i)];
      auto at = static_cast<size_t>(i) * 3;
      for (size_t j = 0; j < 3; ++j)
        p.operand[j] = d.local[at + j] >= 0 ? s.v[static_cast<size_t>(d.local[at + j])] : d.imm[at + j];
      p.rv = s.rv;
      const InstructionInfo& info = infoOf(rt.code[i]);
      if (writesResultRegister(info)) {
        int32_t lv = s.rv >= 0 ? localOf(d, s.rv) : -1;
        p.rvBefore = lv >= 0 ? s.v[static_cast<size_t>(lv)] : Shape::any();
      }
      step(d, i, s);
      if (!s.reached) continue;
      if (writesVariable(info) && d.local[at] >= 0) p.result = s.v[static_cast<size_t>(d.local[at])];
      if (writesResultRegister(info)) {
        int32_t lv = s.rv >= 0 ? localOf(d, s.rv) : -1;
        p.result = lv >= 0 ? s.v[static_cast<size_t>(lv)] : kIntegerShape;
      }
      if (info.flow == Flow::JUMP || info.flow == Flow::RET || info.flow == Flow::STOP) s.reached = false;
    }
  }
}

void KindFlow::Impl::run() {
  scan();
  chooseRoutines();
  fixedPoint();
  for (RoutineData& d : rs) {
    if (!d.analysed) d.summary = Summary{true, {}, Shape::any(), false, 0, {}, kRvAny};
    points(d);
  }
}

// ---- The interface -----------------------------------------------------------

KindFlow::KindFlow(const Routine* routines, int32_t nroutines, const TalObject* vars, int32_t nvars,
                   Limits limits)
    : impl_(new Impl(routines, nroutines, vars, nvars, limits)) {
  impl_->run();
}

KindFlow::~KindFlow() {
  delete impl_;
}

bool KindFlow::analysed(int32_t routine) const {
  return impl_->rs[static_cast<size_t>(routine)].analysed;
}

const Point& KindFlow::at(int32_t routine, int32_t i) const {
  return impl_->rs[static_cast<size_t>(routine)].points[static_cast<size_t>(i)];
}

const Summary& KindFlow::summary(int32_t routine) const {
  return impl_->rs[static_cast<size_t>(routine)].summary;
}

State KindFlow::stateAt(int32_t routine, int32_t i) const {
  Impl& m = *impl_;
  Impl::RoutineData& d = m.rs[static_cast<size_t>(routine)];
  State out;
  if (!d.analysed) {
    out.reached = true;
    out.stack.consumed = -1;
    out.rv = kRvAny;
    return out;
  }
  int32_t b = m.blockOf(d, i);
  Flowing s = m.blockState(d, b);
  // Replaying the block leaves the routine's accumulators as they are: the
  // fixed point has been reached, so the steps add nothing.
  for (int32_t k = d.leaders[static_cast<size_t>(b)]; k < i && s.reached; ++k) m.step(d, k, s);
  out.reached = s.reached;
  if (!s.reached) return out;
  for (size_t k = 0; k < d.vars.size(); ++k) out.vars.emplace_back(d.vars[k], s.v[k]);
  out.stack = s.stack;
  out.rv = s.rv;
  return out;
}

std::string KindFlow::verify(int32_t routine, int32_t i, const Seen& seen, bool whole) const {
  constexpr int32_t kLook = 64;  // elements looked at, per level
  const Impl::RoutineData& d = impl_->rs[static_cast<size_t>(routine)];
  const Instruction& in = d.rt->code[i];
  const Point& p = at(routine, i);
  auto where = [&](const std::string& what) {
    return "routine " + std::to_string(routine) + ", instruction " + std::to_string(i + 1) + ": " + what;
  };
  auto shown = [](Shape x) { return std::to_string(x.bits()); };
  if (!p.reached()) return where("reached, though the analysis says no run gets there");
  for (int j = 0; j < opcodes[in.opcode].nargs; ++j) {
    int32_t v = impl_->operandVar(in, j);
    if (v < 0) continue;
    Shape actual = shapeOf(seen.vars + v, kLook);
    if (!p.operand[j].contains(actual))
      return where("operand " + std::to_string(j) + " has shape " + shown(actual) + ", outside " +
                   shown(p.operand[j]));
  }
  if (p.rv >= 0 && seen.rv != seen.vars + p.rv)
    return where(seen.rv ? "the result register is another variable" : "no result register is selected");
  if (p.rv == kRvNone && seen.rv) return where("a result register is selected");
  if (writesResultRegister(Impl::infoOf(in)) && seen.rv && !p.rvBefore.contains(shapeOf(seen.rv, kLook)))
    return where("the result register has shape " + shown(shapeOf(seen.rv, kLook)) + ", outside " +
                 shown(p.rvBefore));
  if (!whole) return "";
  State s = stateAt(routine, i);
  for (const auto& [v, shape] : s.vars) {
    Shape actual = shapeOf(seen.vars + v, kLook);
    if (!shape.contains(actual))
      return where("variable " + std::to_string(v + 1) + " has shape " + shown(actual) + ", outside " +
                   shown(shape));
  }
  if (s.stack.known()) {
    auto held = static_cast<int32_t>(seen.stackTop - seen.stack);
    for (int32_t k = 0; k < s.stack.depth && k < held; ++k) {
      Shape actual = shapeOf(seen.stackTop - 1 - k, kLook);
      Shape want = s.stack.top[s.stack.depth - 1 - k];
      if (!want.contains(actual))
        return where("stack value " + std::to_string(k) + " from the top has shape " + shown(actual) +
                     ", outside " + shown(want));
    }
  }
  return "";
}

Shape KindFlow::shapeAt(int32_t routine, int32_t i, int32_t var) const {
  const Impl::RoutineData& d = impl_->rs[static_cast<size_t>(routine)];
  if (!d.analysed) return Shape::any();
  State s = stateAt(routine, i);
  if (!s.reached) return Shape();
  for (const auto& [v, shape] : s.vars)
    if (v == var) return shape;
  // Not followed here: the routine neither names it nor calls what does.
  return Shape::any();
}

}  // namespace tal::kinds
