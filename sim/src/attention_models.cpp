// Models of the attention kernels: the blocked online softmax of flash attention (scores, block
// softmax, weighted values, merge, conversion) and the packing of heads out of and back into A16
// row shards. docs/kernels.md is the definition these follow: byte layouts, order of every sum and
// every rounding.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kernel_models.hpp"
#include "ovu/sim/host_io.hpp"
#include "ovu/sim/kernels.hpp"
#include "ovu/sim/numbers.hpp"

namespace ovu::sim::detail {

namespace {

// Bytes of the per-row statistics at the start of the weights buffer.
constexpr std::uint64_t ROW_STATISTICS_BYTES = 8;
constexpr std::uint64_t PANEL_COLUMNS = 16;

std::uint64_t round_up_16(std::uint64_t value) { return (value + 15) / 16 * 16; }

float f16_at(std::span<const std::byte> bytes, std::uint64_t index) {
  std::uint16_t bits = 0;
  std::memcpy(&bits, bytes.data() + 2 * index, 2);
  return half_to_float(bits);
}

void put_f16(std::span<std::byte> bytes, std::uint64_t index, float value) {
  const std::uint16_t bits = float_to_half(value);
  std::memcpy(bytes.data() + 2 * index, &bits, 2);
}

template <typename T>
T load(std::span<const std::byte> bytes, std::uint64_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
void store(std::span<std::byte> bytes, std::uint64_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The scaling of the scores, 1/sqrt(d) rounded to float.
float score_scale(std::uint64_t head_dimension) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dimension)));
}

// A decimal metadata entry of the command, if present and a number.
std::optional<std::uint64_t> metadata_number(const KernelCall& call, std::string_view key) {
  const auto found = call.command.metadata.find(key);
  if (found == call.command.metadata.end()) return std::nullopt;
  const std::string_view text = found->second;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The head dimension the softmax is specialised for, from its command's "head_dimension" entry.
Result<std::uint64_t> metadata_head_dimension(const KernelCall& call) {
  const std::uint64_t d = metadata_number(call, "head_dimension").value_or(0);
  if (d == 0 || d > 0xFFFF) {
    return std::unexpected(kernel_error(call, "needs a head dimension from 1 to 65535 in its \"head_dimension\" metadata"));
  }
  return d;
}

// The width of the A16 row shard a pack or unpack command works on, from its "columns" entry
// (the shard's last panel keeps only the remaining columns); none means whole panels throughout.
Result<std::optional<std::uint64_t>> metadata_shard_columns(const KernelCall& call) {
  if (!call.command.metadata.contains("columns")) return std::optional<std::uint64_t>{};
  const std::optional<std::uint64_t> columns = metadata_number(call, "columns");
  if (!columns || *columns == 0 || *columns > 0xFFFF) {
    return std::unexpected(kernel_error(call, "has a \"columns\" metadata entry that is not a width from 1 to 65535"));
  }
  return columns;
}

}  // namespace

// "attention_qk_init_{size}_rows": shape [r, p, c]. Query r × p FP16 row-major, key block c × p FP16
// row-major; scores c × r FP16 key-major: s(i, j) = FP16(sum over k < p of Q[i, k] × K[j, k]).
Status attention_qk(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 3));
  const auto [rows, width, keys] = e;
  if (!call.command.arguments.empty()) return std::unexpected(kernel_error(call, "takes no arguments"));
  OVU_ASSIGN_OR_RETURN(const auto query, input_bytes(call, 0, rows * width * 2));
  OVU_ASSIGN_OR_RETURN(const auto key, input_bytes(call, 1, keys * width * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, keys * rows * 2));
  Scratch& s = call.scratch;
  load_f16(query, s.left);
  load_f16(key, s.left_rows);
  s.right.resize(width * keys);  // the key block transposed: width × keys
  for (std::uint64_t j = 0; j < keys; ++j) {
    for (std::uint64_t k = 0; k < width; ++k) s.right[k * keys + j] = s.left_rows[j * width + k];
  }
  s.accumulator.assign(rows * keys, 0.0F);
  multiply_accumulate(s.left.data(), s.right.data(), s.accumulator.data(), rows, width, keys);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < keys; ++j) put_f16(out, j * rows + i, s.accumulator[i * keys + j]);
  }
  return {};
}

// "attention_softmax_{size}_query_{size}_key_f16": shape [r, n]. Reads the first n key columns of
// the key-major scores; writes per row (max, n, sum) and the FP16 weights, key-major.
Status attention_softmax(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, keys, unused] = e;
  if (!call.command.arguments.empty()) return std::unexpected(kernel_error(call, "takes no arguments"));
  if (keys > 0xFFFF) return std::unexpected(kernel_error(call, "has more than 65535 keys"));
  OVU_ASSIGN_OR_RETURN(const std::uint64_t d, metadata_head_dimension(call));
  const float scale = score_scale(d);
  OVU_ASSIGN_OR_RETURN(const auto scores, input_bytes(call, 0, keys * rows * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, ROW_STATISTICS_BYTES * rows + keys * rows * 2));
  // Read everything first: the weights buffer is the kernel's own, but stay safe if it overlaps.
  Scratch& s = call.scratch;
  load_f16(scores, s.left);
  const std::span<std::byte> weights = out.subspan(ROW_STATISTICS_BYTES * rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    float maximum = s.left[i];
    for (std::uint64_t j = 1; j < keys; ++j) {
      const float v = s.left[j * rows + i];
      if (v > maximum) maximum = v;
    }
    float sum = 0.0F;
    for (std::uint64_t j = 0; j < keys; ++j) {
      const float shifted = (s.left[j * rows + i] - maximum) * scale;
      const std::uint16_t bits = float_to_half(std::exp(shifted));
      std::memcpy(weights.data() + 2 * (j * rows + i), &bits, 2);
      sum += half_to_float(bits);
    }
    const std::uint64_t record = ROW_STATISTICS_BYTES * i;
    store(out, record, float_to_half(maximum));
    store(out, record + 2, static_cast<std::uint16_t>(keys));
    store(out, record + 4, sum);
  }
  return {};
}

// "attention_pv_init_{size}_rows": shape [r, c, p]. The weights' n key columns times the first n
// rows of the value block (c × p FP16 row-major), r × p FP32 row-major at the output.
Status attention_pv(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 3));
  const auto [rows, capacity, width] = e;
  if (!call.command.arguments.empty()) return std::unexpected(kernel_error(call, "takes no arguments"));
  OVU_ASSIGN_OR_RETURN(const auto statistics, input_bytes(call, 0, ROW_STATISTICS_BYTES * rows));
  const auto keys = load<std::uint16_t>(statistics, 2);
  for (std::uint64_t i = 1; i < rows; ++i) {
    if (load<std::uint16_t>(statistics, ROW_STATISTICS_BYTES * i + 2) != keys) {
      return std::unexpected(kernel_error(call, "reads weights whose rows disagree on their key count"));
    }
  }
  if (keys == 0 || keys > capacity) {
    return std::unexpected(
        kernel_error(call, fmt::format("reads weights of {} keys, not 1 to the block's {} rows", keys, capacity)));
  }
  OVU_ASSIGN_OR_RETURN(const auto weights, input_bytes(call, 0, ROW_STATISTICS_BYTES * rows + keys * rows * 2));
  OVU_ASSIGN_OR_RETURN(const auto value, input_bytes(call, 1, keys * width * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * width * 4));
  Scratch& s = call.scratch;
  const std::span<const std::byte> packed = weights.subspan(ROW_STATISTICS_BYTES * rows);
  s.left.resize(rows * keys);  // the weights row-major: rows × keys
  for (std::uint64_t j = 0; j < keys; ++j) {
    for (std::uint64_t i = 0; i < rows; ++i) s.left[i * keys + j] = f16_at(packed, j * rows + i);
  }
  load_f16(value, s.right);
  s.accumulator.assign(rows * width, 0.0F);
  multiply_accumulate(s.left.data(), s.right.data(), s.accumulator.data(), rows, keys, width);
  std::memcpy(out.data(), s.accumulator.data(), out.size());
  return {};
}

namespace {

enum class MergeRole : std::uint8_t { Single, Initial, Middle, Final };

// "attention_merge_{size}_query_{role}_block_f16": shape [r, d]. Folds the block's weighted values
// (r × p FP32, p = d rounded up to 16) and statistics into the running result rows.
Status merge(const KernelCall& call, MergeRole role) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, d, unused] = e;
  if (!call.command.arguments.empty()) return std::unexpected(kernel_error(call, "takes no arguments"));
  const std::uint64_t width = round_up_16(d);
  const std::uint64_t stride = 4 * d + 8;
  const float scale = score_scale(d);
  OVU_ASSIGN_OR_RETURN(const auto block, input_bytes(call, 0, rows * width * 4));
  OVU_ASSIGN_OR_RETURN(const auto statistics, input_bytes(call, 1, ROW_STATISTICS_BYTES * rows));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * stride));
  Scratch& s = call.scratch;
  load_f32(block, s.right);
  const bool first = role == MergeRole::Single || role == MergeRole::Initial;
  const bool last = role == MergeRole::Single || role == MergeRole::Final;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const float block_maximum = half_to_float(load<std::uint16_t>(statistics, ROW_STATISTICS_BYTES * i));
    const auto block_sum = load<float>(statistics, ROW_STATISTICS_BYTES * i + 4);
    const float* weighted = s.right.data() + i * width;
    const std::uint64_t record = i * stride;
    float maximum = block_maximum;
    float sum = block_sum;
    if (first) {
      for (std::uint64_t k = 0; k < d; ++k) store(out, record + 4 * k, weighted[k]);
    } else {
      const auto running_maximum = load<float>(out, record + 4 * d);
      const auto running_sum = load<float>(out, record + 4 * d + 4);
      maximum = block_maximum > running_maximum ? block_maximum : running_maximum;
      const float keep = std::exp((running_maximum - maximum) * scale);
      const float add = std::exp((block_maximum - maximum) * scale);
      sum = running_sum * keep + block_sum * add;
      for (std::uint64_t k = 0; k < d; ++k) {
        const auto running = load<float>(out, record + 4 * k);
        store(out, record + 4 * k, running * keep + weighted[k] * add);
      }
    }
    if (last) {
      for (std::uint64_t k = 0; k < d; ++k) store(out, record + 4 * k, load<float>(out, record + 4 * k) / sum);
    }
    store(out, record + 4 * d, maximum);
    store(out, record + 4 * d + 4, sum);
  }
  return {};
}

}  // namespace

Status attention_merge_single(const KernelCall& call) { return merge(call, MergeRole::Single); }
Status attention_merge_initial(const KernelCall& call) { return merge(call, MergeRole::Initial); }
Status attention_merge_middle(const KernelCall& call) { return merge(call, MergeRole::Middle); }
Status attention_merge_final(const KernelCall& call) { return merge(call, MergeRole::Final); }

// "attention_f32_to_f16": shape [r, d], arguments [ceil(r × d / 2)]. The d result values of every
// accumulator row, rounded to FP16, r × d row-major. Input 1 (the query) is not read.
Status attention_f32_to_f16(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, d, unused] = e;
  const auto& a = call.command.arguments;
  if (a.size() != 1 || a[0] != (rows * d + 1) / 2) {
    return std::unexpected(kernel_error(call, fmt::format("needs the arguments [{}]", (rows * d + 1) / 2)));
  }
  const std::uint64_t stride = 4 * d + 8;
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, rows * stride));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * d * 2));
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t k = 0; k < d; ++k) put_f16(out, i * d + k, load<float>(in, i * stride + 4 * k));
  }
  return {};
}

// "attention_pack_{query|key|value}_f16": shape [rows, d], arguments [rows, span, offset]. Input:
// the panels of an A16 row shard that cover the head, from the panel holding its first column;
// output rows × p FP16 row-major (p = d rounded up to 16): the head's d columns, then zeros. With a
// "columns" metadata entry (and "head") the shard's last panel keeps only the remaining columns.
Status attention_pack(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, d, unused] = e;
  const auto& a = call.command.arguments;
  if (a.size() != 3 || a[0] != rows || a[1] % PANEL_COLUMNS != 0 || a[2] >= PANEL_COLUMNS || a[2] + d > a[1]) {
    return std::unexpected(kernel_error(
        call, fmt::format("needs the arguments [{}, span, offset]: whole panels covering offset + {} columns", rows, d)));
  }
  const std::uint64_t offset = a[2];
  // Columns of the block the input holds: the span, cut short where the shard ends.
  std::uint64_t width = a[1];
  OVU_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> shard_columns, metadata_shard_columns(call));
  if (shard_columns) {
    const std::optional<std::uint64_t> head = metadata_number(call, "head");
    if (!head || (*head * d) % PANEL_COLUMNS != offset || *head * d + d > *shard_columns) {
      return std::unexpected(kernel_error(call, "has a \"head\" metadata entry that does not fit its shard and arguments"));
    }
    width = std::min(width, *shard_columns - (*head * d - offset));
  }
  const std::uint64_t padded = round_up_16(d);
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, width * rows * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * padded * 2));
  std::vector<std::byte>& staged = call.scratch.bytes;
  staged.assign(in.begin(), in.end());
  std::memset(out.data(), 0, out.size());
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t k = 0; k < d; ++k) {
      const std::uint64_t source = element_index(A16, rows, width, i, offset + k);
      std::memcpy(out.data() + 2 * (i * padded + k), staged.data() + 2 * source, 2);
    }
  }
  return {};
}

// "attention_unpack_head_f16": shape [rows, d], arguments [rows, first column]. Writes the rows × d
// FP16 head output (row-major) into columns first … first + d − 1 of an A16 row shard of `rows`
// rows, leaving its other columns as they are. The shard is "columns" wide (metadata); without the
// entry its panels are taken as whole.
Status attention_unpack_head(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, d, unused] = e;
  const auto& a = call.command.arguments;
  if (a.size() != 2 || a[0] != rows) {
    return std::unexpected(kernel_error(call, fmt::format("needs the arguments [{}, first column]", rows)));
  }
  const std::uint64_t first = a[1];
  OVU_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> shard_columns, metadata_shard_columns(call));
  const std::uint64_t width = shard_columns.value_or(round_up_16(first + d));
  if (first + d > width) {
    return std::unexpected(kernel_error(call, fmt::format("writes columns {} to {} of a shard {} wide", first,
                                                          first + d - 1, width)));
  }
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, rows * d * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * width * 2));
  std::vector<std::byte>& staged = call.scratch.bytes;
  staged.assign(in.begin(), in.end());
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t k = 0; k < d; ++k) {
      const std::uint64_t target = element_index(A16, rows, width, i, first + k);
      std::memcpy(out.data() + 2 * target, staged.data() + 2 * (i * d + k), 2);
    }
  }
  return {};
}

// "attention_pack_{query|key|value}_f16_c16": shape [rows, d], arguments [rows, source column,
// destination column, count], metadata "columns" (the width of the C16 block). Input: rows of a
// row-major C16 block; output: rows × p FP16 row-major (p = d rounded up to 16). Columns
// destination … destination + count − 1 of every output row take source columns source … source +
// count − 1; the piece that ends at column d also writes zeros to columns d … p − 1. Other columns
// stay as they are: one head that spans several blocks is packed by one command per block.
Status attention_pack_c16(const KernelCall& call) {
  OVU_ASSIGN_OR_RETURN(const auto e, extents(call, 2));
  const auto [rows, d, unused] = e;
  const auto& a = call.command.arguments;
  const std::optional<std::uint64_t> width = metadata_number(call, "columns");
  if (!width || *width == 0 || *width > 0xFFFF) {
    return std::unexpected(kernel_error(call, "needs the block width from 1 to 65535 in its \"columns\" metadata"));
  }
  if (a.size() != 4 || a[0] != rows || a[3] == 0 || std::uint64_t{a[1]} + a[3] > *width ||
      std::uint64_t{a[2]} + a[3] > d) {
    return std::unexpected(kernel_error(
        call, fmt::format("needs the arguments [{}, source column, destination column, count] within a {}-column "
                          "block and {} head columns",
                          rows, *width, d)));
  }
  const std::uint64_t source = a[1];
  const std::uint64_t destination = a[2];
  const std::uint64_t count = a[3];
  const std::uint64_t padded = round_up_16(d);
  OVU_ASSIGN_OR_RETURN(const auto in, input_bytes(call, 0, rows * *width * 2));
  OVU_ASSIGN_OR_RETURN(const auto out, output_bytes(call, rows * padded * 2));
  std::vector<std::byte>& staged = call.scratch.bytes;
  staged.assign(in.begin(), in.end());
  const bool last = destination + count == d;
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::memcpy(out.data() + 2 * (i * padded + destination), staged.data() + 2 * (i * *width + source), 2 * count);
    if (last) std::memset(out.data() + 2 * (i * padded + d), 0, 2 * (padded - d));
  }
  return {};
}

}  // namespace ovu::sim::detail
