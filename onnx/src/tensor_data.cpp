// Decoding the values a model carries in TensorProto messages.
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "import_internal.hpp"
#include "ovu/checked.hpp"

namespace ovu::onnx_import {

namespace {

// The number of values `dims` describes, or nothing for a negative extent or an overflow.
std::optional<std::uint64_t> value_count(const std::vector<std::int64_t>& dims) {
  // Starting at 1 makes empty dims (a scalar) describe one value, while any zero extent makes the
  // count zero.
  std::uint64_t count = 1;
  for (std::int64_t extent : dims) {
    if (extent < 0) return std::nullopt;
    // checked_mul reports an overflow as an empty result, which is turned into nothing here like a
    // negative extent.
    const auto next = checked_mul(count, static_cast<std::uint64_t>(extent));
    if (!next) return std::nullopt;
    count = *next;
  }
  return count;
}

// Little-endian values of `Element` packed in `raw`.
template <class Element>
std::vector<Element> unpack_raw(const std::string& raw) {
  // The division drops any trailing partial element (10 bytes give 2 floats), so callers check the
  // byte count is a whole multiple before calling.
  std::vector<Element> values(raw.size() / sizeof(Element));
  // The bytes are copied in host order, so the build is refused on any host that is not
  // little-endian instead of silently swapping values.
  static_assert(std::endian::native == std::endian::little, "raw tensor data is little-endian");
  // The copy is skipped for empty input so memcpy is never handed the data pointer of an empty
  // vector.
  if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(Element));
  return values;
}

std::string size_mismatch(std::size_t held, const std::vector<std::int64_t>& dims) {
  return fmt::format("holds {} values for dims [{}]", held, fmt::join(dims, ", "));
}

}  // namespace

// Known enum values print by their ONNX name; anything else, such as a type from a newer schema,
// prints as its number.
std::string data_type_name(std::int32_t type) {
  if (::onnx::TensorProto_DataType_IsValid(type)) {
    return ::onnx::TensorProto_DataType_Name(static_cast<::onnx::TensorProto_DataType>(type));
  }
  return fmt::format("data type {}", type);
}

std::expected<Constant, std::string> decode_tensor(const ::onnx::TensorProto& tensor) {
  if (tensor.data_location() == ::onnx::TensorProto_DataLocation_EXTERNAL) {
    return std::unexpected("external data is not supported");
  }
  if (tensor.has_segment()) return std::unexpected("segmented tensors are not supported");
  Constant constant;
  // The count is derived once from dims so every data-type branch can compare the decoded length
  // against it.
  constant.dims.assign(tensor.dims().begin(), tensor.dims().end());
  const auto count = value_count(constant.dims);
  if (!count) return std::unexpected(fmt::format("dims [{}] are not a tensor shape", fmt::join(constant.dims, ", ")));
  // When raw_data is present it takes precedence over the typed repeated fields.
  const bool raw = tensor.has_raw_data();
  switch (tensor.data_type()) {
    case ::onnx::TensorProto_DataType_FLOAT:
      // For example dims [2, 3] need exactly 24 raw bytes; 22 bytes are refused here, 20 bytes
      // pass this check but fail the count check below.
      if (raw && tensor.raw_data().size() % sizeof(float) != 0) return std::unexpected("raw data is not whole FLOATs");
      constant.floats = raw ? unpack_raw<float>(tensor.raw_data())
                            : std::vector<float>(tensor.float_data().begin(), tensor.float_data().end());
      if (constant.floats.size() != *count) return std::unexpected(size_mismatch(constant.floats.size(), constant.dims));
      return constant;
    case ::onnx::TensorProto_DataType_FLOAT16: {
      // Half-precision values widen exactly; they are held in the low 16 bits of int32_data.
      std::vector<std::uint16_t> bits;
      if (raw) {
        if (tensor.raw_data().size() % 2 != 0) return std::unexpected("raw data is not whole FLOAT16s");
        bits = unpack_raw<std::uint16_t>(tensor.raw_data());
      } else {
        // The cast keeps the low 16 bits of each int32 entry, which is where the half-precision
        // bit pattern is stored.
        for (std::int32_t value : tensor.int32_data()) bits.push_back(static_cast<std::uint16_t>(value));
      }
      constant.floats.reserve(bits.size());
      // bit_cast reinterprets the 16 bits as a half value, which then widens to float with no
      // rounding.
      for (std::uint16_t b : bits) constant.floats.push_back(static_cast<float>(std::bit_cast<_Float16>(b)));
      if (constant.floats.size() != *count) return std::unexpected(size_mismatch(constant.floats.size(), constant.dims));
      return constant;
    }
    case ::onnx::TensorProto_DataType_INT64:
    case ::onnx::TensorProto_DataType_INT32: {
      const bool wide = tensor.data_type() == ::onnx::TensorProto_DataType_INT64;
      // Both integer widths are held as int64 values in integers, with floats left empty.
      constant.is_float = false;
      if (raw) {
        if (tensor.raw_data().size() % (wide ? 8 : 4) != 0) return std::unexpected("raw data is not whole integers");
        if (wide) {
          constant.integers = unpack_raw<std::int64_t>(tensor.raw_data());
        } else {
          const auto narrow = unpack_raw<std::int32_t>(tensor.raw_data());
          constant.integers.assign(narrow.begin(), narrow.end());
        }
      } else if (wide) {
        constant.integers.assign(tensor.int64_data().begin(), tensor.int64_data().end());
      } else {
        constant.integers.assign(tensor.int32_data().begin(), tensor.int32_data().end());
      }
      // A shape whose element count disagrees with the stored values is refused in every supported
      // type.
      if (constant.integers.size() != *count) {
        return std::unexpected(size_mismatch(constant.integers.size(), constant.dims));
      }
      return constant;
    }
    default:
      return std::unexpected(fmt::format("data type {} is not supported (ovu imports FLOAT and FLOAT16 values, "
                                         "and INT64 or INT32 shapes)",
                                         data_type_name(tensor.data_type())));
  }
}

std::string node_label(const ::onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  // Unnamed nodes are labelled by their first output, and by a fixed placeholder when they have no
  // outputs either.
  return node.output_size() > 0 ? node.output(0) : std::string("(unnamed)");
}

}  // namespace ovu::onnx_import
