// Recognising GELU written out as elementwise nodes. Products and sums are flattened over nodes
// whose result nothing else reads, so the factors and terms can come in any order and grouping;
// the constants of a product multiply together and those of a sum add up.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "import_internal.hpp"

namespace ovu::onnx_import {

namespace {

constexpr double TOLERANCE = 1e-4;  // relative; exporters write the constants as 32-bit floats

bool near(double value, double expected) { return std::fabs(value - expected) <= TOLERANCE * std::fabs(expected); }

// A flattened product or sum: the folded constant, the non-constant leaves, the nodes it spans.
struct Flat {
  double constant = 0.0;
  std::vector<std::string> leaves;
  std::vector<std::size_t> nodes;
};

class Matcher {
 public:
  explicit Matcher(const NodeView& view) : view_(view) {}

  std::optional<GeluSubgraph> match(std::size_t root) const {
    const ::onnx::NodeProto& node = *view_.nodes[root];
    if (node.output_size() != 1) return std::nullopt;
    Flat product{1.0, {}, {}};
    flatten_product(node.output(0), true, product);
    if (product.leaves.size() != 2 || !near(product.constant, 0.5)) return std::nullopt;
    for (int i = 0; i < 2; ++i) {
      const std::string& x = product.leaves[i];
      const std::string& rest = product.leaves[1 - i];
      for (bool erf : {true, false}) {
        std::vector<std::size_t> nodes = product.nodes;
        if (one_plus(x, rest, erf, nodes)) return GeluSubgraph{root, x, std::move(nodes), erf};
      }
    }
    return std::nullopt;
  }

 private:
  const ::onnx::NodeProto* producer(const std::string& value) const {
    const auto it = view_.producer.find(value);
    return it == view_.producer.end() ? nullptr : view_.nodes[it->second];
  }
  std::size_t uses(const std::string& value) const {
    const auto it = view_.uses.find(value);
    return it == view_.uses.end() ? 0 : it->second;
  }
  // The node producing `value` when it is of operator `op` and only one node reads its result.
  const ::onnx::NodeProto* private_producer(const std::string& value, const char* op, bool root = false) const {
    const ::onnx::NodeProto* node = producer(value);
    if (node == nullptr || node->op_type() != op || !node->domain().empty() || node->output_size() != 1) return nullptr;
    return root || uses(value) == 1 ? node : nullptr;
  }
  void note(const std::string& value, Flat& flat) const { flat.nodes.push_back(view_.producer.at(value)); }

  void flatten_product(const std::string& value, bool root, Flat& flat) const {
    if (const auto scalar = view_.scalar(value)) {
      flat.constant *= *scalar;
      return;
    }
    if (const auto* mul = private_producer(value, "Mul", root); mul != nullptr && mul->input_size() == 2) {
      note(value, flat);
      flatten_product(mul->input(0), false, flat);
      flatten_product(mul->input(1), false, flat);
      return;
    }
    if (const auto* div = private_producer(value, "Div", root); div != nullptr && div->input_size() == 2) {
      const auto divisor = view_.scalar(div->input(1));
      if (divisor && *divisor != 0.0F) {
        note(value, flat);
        flat.constant /= *divisor;
        flatten_product(div->input(0), false, flat);
        return;
      }
    }
    flat.leaves.push_back(value);
  }

  void flatten_sum(const std::string& value, bool root, Flat& flat) const {
    if (const auto scalar = view_.scalar(value)) {
      flat.constant += *scalar;
      return;
    }
    if (const auto* add = private_producer(value, "Add", root); add != nullptr && add->input_size() == 2) {
      note(value, flat);
      flatten_sum(add->input(0), false, flat);
      flatten_sum(add->input(1), false, flat);
      return;
    }
    flat.leaves.push_back(value);
  }

  static void take(const Flat& flat, std::vector<std::size_t>& nodes) {
    nodes.insert(nodes.end(), flat.nodes.begin(), flat.nodes.end());
  }

  // `value` is 1 + erf(x/√2) (or 1 + tanh(√(2/π)·(x + 0.044715·x³))) computed for this GELU alone.
  bool one_plus(const std::string& x, const std::string& value, bool erf, std::vector<std::size_t>& nodes) const {
    if (uses(value) != 1) return false;
    Flat sum;
    flatten_sum(value, true, sum);
    if (sum.leaves.size() != 1 || !near(sum.constant, 1.0)) return false;
    const auto* function = private_producer(sum.leaves[0], erf ? "Erf" : "Tanh");
    if (function == nullptr || function->input_size() != 1) return false;
    take(sum, nodes);
    nodes.push_back(view_.producer.at(sum.leaves[0]));
    const std::string& argument = function->input(0);
    if (uses(argument) != 1) return false;
    Flat scaled{1.0, {}, {}};
    flatten_product(argument, true, scaled);
    take(scaled, nodes);
    if (erf) return scaled.leaves == std::vector<std::string>{x} && near(scaled.constant, 1.0 / std::sqrt(2.0));
    return scaled.leaves.size() == 1 && near(scaled.constant, std::sqrt(2.0 / std::numbers::pi)) &&
           cubic_term(x, scaled.leaves[0], nodes);
  }

  // `value` is x + 0.044715·x³, with x³ as Pow(x, 3) or a product of three x.
  bool cubic_term(const std::string& x, const std::string& value, std::vector<std::size_t>& nodes) const {
    if (uses(value) != 1) return false;
    Flat sum;
    flatten_sum(value, true, sum);
    if (sum.leaves.size() != 2 || sum.constant != 0.0) return false;
    take(sum, nodes);
    const std::string& other = sum.leaves[0] == x ? sum.leaves[1] : sum.leaves[0];
    if (sum.leaves[0] != x && sum.leaves[1] != x) return false;
    if (uses(other) != 1) return false;
    Flat cube{1.0, {}, {}};
    flatten_product(other, true, cube);
    take(cube, nodes);
    if (!near(cube.constant, 0.044715)) return false;
    if (cube.leaves == std::vector<std::string>{x, x, x}) return true;
    if (cube.leaves.size() != 1) return false;
    const auto* pow = private_producer(cube.leaves[0], "Pow");
    if (pow == nullptr || pow->input_size() != 2 || pow->input(0) != x) return false;
    const auto exponent = view_.scalar(pow->input(1));
    if (!exponent || *exponent != 3.0F) return false;
    nodes.push_back(view_.producer.at(cube.leaves[0]));
    return true;
  }

  const NodeView& view_;
};

}  // namespace

std::vector<GeluSubgraph> find_gelu_subgraphs(const NodeView& view) {
  const Matcher matcher(view);
  std::vector<GeluSubgraph> found;
  std::set<std::size_t> taken;
  // Later nodes first, so that the outermost product of a GELU is tried before its inner ones.
  for (std::size_t i = view.nodes.size(); i-- > 0;) {
    const std::string& op = view.nodes[i]->op_type();
    if ((op != "Mul" && op != "Div") || taken.contains(i)) continue;
    auto match = matcher.match(i);
    if (!match) continue;
    const bool overlaps = std::ranges::any_of(match->nodes, [&](std::size_t n) { return taken.contains(n); });
    if (overlaps) continue;
    taken.insert(match->nodes.begin(), match->nodes.end());
    taken.insert(i);
    found.push_back(std::move(*match));
  }
  return found;
}

}  // namespace ovu::onnx_import
