#pragma once
// The tensor graph: the compiler's input, built incrementally with shape-checking builders.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

enum class DType : std::uint8_t { F32 };

// Bytes per element.
[[nodiscard]] constexpr std::uint32_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::F32: return 4;
  }
  return 4;
}

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

std::ostream& operator<<(std::ostream& os, DType dtype);
std::ostream& operator<<(std::ostream& os, TensorKind kind);

struct Tensor {
  TensorId id{};
  std::string name{};
  DType dtype = DType::F32;
  std::vector<std::uint64_t> shape{};  // outermost first
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer{};

  // Product of the extents (1 for an empty shape); saturates at the largest 64-bit value.
  [[nodiscard]] std::uint64_t elements() const;
  bool operator==(const Tensor&) const = default;
};

enum class OpKindTag : std::uint8_t { MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu };

class OpKind {
 public:
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    std::vector<std::uint64_t> shape;
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::uint64_t> permutation;
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0F;
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::uint64_t axis = 0;
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };
  using Value = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  OpKind(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] OpKindTag tag() const { return static_cast<OpKindTag>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value_);
  }
  bool operator==(const OpKind&) const = default;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& os, const OpKind& kind);

struct Op {
  OpId id{};
  std::string name{};
  OpKind kind = OpKind::MatMul{};
  std::vector<TensorId> inputs{};  // operand order
  TensorId output{};
  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors{};  // at the position equal to their id
  std::vector<Op> ops{};          // in execution order
  std::vector<TensorId> outputs{};

  TensorId input(std::string name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string name, std::vector<std::uint64_t> shape);
  Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  Result<TensorId> add(std::string name, TensorId left, TensorId right);
  Result<TensorId> transpose(std::string name, TensorId input, std::vector<std::uint64_t> permutation);
  Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  Result<TensorId> softmax(std::string name, TensorId input, std::uint64_t axis);
  Result<TensorId> gelu(std::string name, TensorId input);
  // Matrix products over leading batch axes: operands of equal rank 3 or more with equal batch
  // extents and left extent -1 equal to right extent -2; output batch + [left rows, right columns].
  // Fails with "{name}: incompatible batched matmul {left shape} x {right shape}". The operation is
  // a MatMul; `matmul` keeps to two dimensions.
  Result<TensorId> batched_matmul(std::string name, TensorId left, TensorId right);
  // Element-wise product of two tensors of identical shape ("{name}: binary shapes differ").
  Result<TensorId> mul(std::string name, TensorId left, TensorId right);
  // The same elements in a new shape: no extent 0 and the same number of elements, else
  // "{name}: cannot reshape {shape} to {shape}".
  Result<TensorId> reshape(std::string name, TensorId input, std::vector<std::uint64_t> shape);
  // Layer norm over the last axis followed by the affine step (value × scale) + bias, where scale
  // and bias are vectors as long as the last axis; inputs [input, scale, bias]. Fails with
  // "{name}: layer norm scale and bias must be [{last extent}]".
  Result<TensorId> layer_norm_affine(std::string name, TensorId input, TensorId scale, TensorId bias, float epsilon);
  // Marks `tensor` as an output. An id that names no tensor is still listed in `outputs`
  // (and rejected by `validate`), but no tensor is touched.
  void mark_output(TensorId tensor);
  // Structural check, stopping at the first failure.
  [[nodiscard]] Status validate() const;

  // Appends a tensor and returns its id.
  TensorId tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind, std::optional<OpId> producer);
  // Appends an operation and its output tensor; fails with "{name}: unknown input" when an
  // input names no tensor, appending nothing.
  Result<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs, std::vector<std::uint64_t> shape);
  // The two-operand step behind `add`: shapes must be identical.
  Result<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);

  // The tensor with this id, or nullptr when it names none.
  [[nodiscard]] const Tensor* find(TensorId id) const;

  bool operator==(const Graph&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tensor& tensor);
std::ostream& operator<<(std::ostream& os, const Op& op);
std::ostream& operator<<(std::ostream& os, const Graph& graph);

// "[4, 8]": the form shapes take in messages.
[[nodiscard]] std::string format_shape(const std::vector<std::uint64_t>& shape);

}  // namespace ovu
