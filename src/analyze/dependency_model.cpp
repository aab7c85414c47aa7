/*
 * dependency_model visits units in the order that dependency_order gives, so a unit's dependencies
 * are modelled before it except inside a cycle. Each unit starts at the latest ready time among
 * its edges and finishes after its measured duration. The ready time depends on the edge: a
 * linking unit waits for the latest finish anywhere in a dependency's closure, an rmeta edge waits
 * until the dependency's metadata was ready, and any other edge waits for the dependency's finish.
 * Each unit keeps the predecessor that set its start, and the critical path is the walk back along
 * those predecessors from the unit that finishes last.
 */
#include "analyze/dependency_model.hpp"

#include <algorithm>
#include <utility>

namespace analyze {

namespace {

// Marks "no predecessor" and "no closure unit".
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Every unit after the dependencies it reaches. Iterative with an explicit
// stack so that a chain of any depth cannot overflow the call stack; a unit
// on the stack is not entered again, so a cycle cannot loop.
std::vector<std::size_t> dependency_order(std::size_t count, const std::vector<std::vector<UnitEdge>>& edges) {
  static const std::vector<UnitEdge> kNoEdges;
  enum : unsigned char { kUnseen, kOnStack, kDone };
  std::vector<unsigned char> state(count, kUnseen);
  std::vector<std::size_t> order;
  order.reserve(count);
  // A unit is appended to `order` only after all its edges are handled, so edges 0→1 and 1→2 give
  // the order 2, 1, 0.
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // unit, next entry
  for (std::size_t root = 0; root < count; ++root) {
    if (state[root] != kUnseen) continue;
    state[root] = kOnStack;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [unit, next] = stack.back();
      // Units beyond the edge table have no edges.
      const auto& entries = unit < edges.size() ? edges[unit] : kNoEdges;
      if (next < entries.size()) {
        std::size_t dependency = entries[next++].dependency;
        // Out-of-range dependencies are ignored, and one already on the stack (a cycle) or done is
        // not pushed again.
        if (dependency < count && state[dependency] == kUnseen) {
          state[dependency] = kOnStack;
          stack.emplace_back(dependency, 0);
        }
        continue;
      }
      state[unit] = kDone;
      order.push_back(unit);
      stack.pop_back();
    }
  }
  return order;
}

// closure_finish is the latest modelled finish among the unit and everything it reaches, and
// closure_unit is the unit with that finish.
struct Modelled {
  bool done = false;
  std::uint64_t start = 0;
  std::uint64_t finish = 0;
  std::size_t predecessor = kNone;
  std::string_view basis;
  std::uint64_t closure_finish = 0;
  std::size_t closure_unit = kNone;
};

}  // namespace

DependencyModel dependency_model(const std::vector<store::Unit>& units,
                                 const std::vector<std::vector<UnitEdge>>& edges) {
  std::size_t count = units.size();
  std::vector<Modelled> model(count);
  static const std::vector<UnitEdge> kNoEdges;

  for (std::size_t i : dependency_order(count, edges)) {
    const auto& entries = i < edges.size() ? edges[i] : kNoEdges;
    Modelled& m = model[i];
    // The first edge always sets the start, even at 0, so a unit with any edge gets a predecessor.
    bool have = false;
    for (const auto& edge : entries) {
      if (edge.dependency >= count) continue;
      const store::Unit& dep_unit = units[edge.dependency];
      const Modelled& dep = model[edge.dependency];
      // Inside a cycle a dependency may not be modelled yet: it counts 0.
      std::uint64_t candidate;
      std::size_t predecessor = edge.dependency;
      std::string_view basis = edge.basis;
      if (units[i].links) {
        // The linker needs every object below, not only the direct ones.
        candidate = dep.done ? dep.closure_finish : 0;
        // When the dependency is not yet modelled, the path falls back to the dependency itself.
        std::size_t closure_unit = dep.done ? dep.closure_unit : edge.dependency;
        // When the latest finish lies deeper in the closure, the path jumps straight to that unit
        // with the basis "modeled".
        if (closure_unit != edge.dependency) {
          predecessor = closure_unit;
          basis = "modeled";
        }
      } else if (edge.rmeta && dep_unit.rmeta_ready_ns) {
        // The metadata time counts from the dependency's modelled start: a start of 100 and
        // rmeta_ready_ns of 40 give 140.
        candidate = dep.done ? add_saturating(dep.start, *dep_unit.rmeta_ready_ns) : 0;
      } else {
        candidate = dep.done ? dep.finish : 0;
      }
      // On equal candidates the earlier edge is kept.
      if (!have || candidate > m.start) {
        have = true;
        m.start = candidate;
        m.predecessor = predecessor;
        m.basis = basis;
      }
    }
    // A unit without edges starts at 0, and a missing duration counts as 0.
    m.finish = add_saturating(m.start, units[i].duration_ns.value_or(0));
    m.closure_finish = m.finish;
    m.closure_unit = i;
    for (const auto& edge : entries) {
      if (edge.dependency >= count) continue;
      const Modelled& dep = model[edge.dependency];
      if (dep.done && dep.closure_finish > m.closure_finish) {
        m.closure_finish = dep.closure_finish;
        m.closure_unit = dep.closure_unit;
      }
    }
    m.done = true;
  }

  DependencyModel out;
  out.finish_ns.reserve(count);
  for (const auto& m : model) out.finish_ns.push_back(m.finish);
  if (count == 0) return out;

  // With ">=", the highest index wins among units tied at the latest finish.
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (model[i].finish >= model[end].finish) end = i;

  // One entry more than there are units ends a walk caught in a cycle.
  for (std::size_t at = end; at != kNone && out.critical_path.size() <= count; at = model[at].predecessor) {
    const Modelled& m = model[at];
    // Each step carries how it depends on the unit before it; the unit without a predecessor is
    // "observed".
    out.critical_path.push_back(PathStep{at, m.predecessor == kNone ? std::string("observed") : std::string(m.basis)});
  }
  std::reverse(out.critical_path.begin(), out.critical_path.end());
  out.path_length_ns = model[end].finish;
  return out;
}

store::CriticalPathStep critical_path_record(const store::Unit& unit, const PathStep& step) {
  // Labels the package as "package@version", or the package alone when the version is empty.
  return {unit.id,          unit.version.empty() ? unit.package : unit.package + "@" + unit.version,
          unit.kind,        unit.freshness,
          unit.duration_ns, step.basis};
}

}  // namespace analyze
