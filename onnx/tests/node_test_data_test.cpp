// The ONNX project's own node tests (Debian's libonnx-testdata): every applicable model is
// imported, evaluated on the host and compared with the stored expected outputs under the ONNX
// backend tests' tolerances; the inapplicable ones must be refused with a clear error.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <onnx/onnx_pb.h>

#include "import_internal.hpp"
#include "model_builder.hpp"
#include "ovu/encoder/reference.hpp"
#include "ovu/onnx/import.hpp"

namespace ovu {
namespace {

namespace fs = std::filesystem;

// Each node test is a directory holding model.onnx and data-set subdirectories of input_i.pb and
// output_o.pb files.
const fs::path NODE_TESTS = "/usr/share/libonnx-testdata/data/node";

// The backend tests compare with numpy's assert_allclose at these tolerances.
constexpr double RELATIVE_TOLERANCE = 1e-3;
// An element passes when |actual - expected| <= 1e-7 + 1e-3 * |expected|; for an expected 2.0 that
// allows 0.0020001.
constexpr double ABSOLUTE_TOLERANCE = 1e-7;

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

::onnx::TensorProto read_tensor(const fs::path& path) {
  ::onnx::TensorProto tensor;
  const std::string bytes = read_file(path);
  // EXPECT rather than ASSERT: a parse failure is reported, and the test goes on with whatever
  // tensor results.
  EXPECT_TRUE(tensor.ParseFromString(bytes)) << path;
  return tensor;
}

ImportResult<ImportedModel> import_bytes(const std::string& bytes, const ImportOptions& options = {}) {
  return import_onnx(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     options);
}

using testing_onnx::named;

// When the directory is absent, GTEST_SKIP returns from the test body, so these tests are reported
// as skipped.
#define SKIP_WITHOUT_TEST_DATA()                                                                               \
  if (!fs::is_directory(NODE_TESTS)) {                                                                         \
    GTEST_SKIP() << "the ONNX node tests are not installed at " << NODE_TESTS                                  \
                 << " (Debian package libonnx-testdata, which scripts/setup.sh installs)";                     \
  }

class OnnxNodeTest : public testing::TestWithParam<const char*> {};

// Runs every stored data set of one node test; returns the outputs compared.
void run_node_test(const fs::path& directory) {
  // The model is parsed here only to learn the graph's input and output names; the import reads
  // the same bytes again.
  const std::string model_bytes = read_file(directory / "model.onnx");
  ::onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(model_bytes));
  // Each subdirectory is one data set and is imported anew, because integer inputs are fixed at
  // import time and may differ between sets.
  for (const auto& set : fs::directory_iterator(directory)) {
    if (!set.is_directory()) continue;
    SCOPED_TRACE(set.path().filename().string());
    // Inputs come in the graph's input order; integer ones (a Reshape's shape) are fixed at import.
    ImportOptions options;
    std::vector<std::pair<std::string, ::onnx::TensorProto>> float_inputs;
    // input_i.pb holds the graph's i-th input, so the file index follows input order.
    for (int i = 0; i < model.graph().input_size(); ++i) {
      const auto tensor = read_tensor(set.path() / ("input_" + std::to_string(i) + ".pb"));
      const auto decoded = onnx_import::decode_tensor(tensor);
      ASSERT_TRUE(decoded) << decoded.error();
      // Float inputs are kept as protobufs and decoded again once the imported graph can supply
      // their tensor ids.
      if (decoded->is_float) {
        float_inputs.emplace_back(model.graph().input(i).name(), tensor);
      } else {
        options.integer_inputs[model.graph().input(i).name()] = decoded->integers;
      }
    }
    const auto imported = import_bytes(model_bytes, options);
    ASSERT_TRUE(imported) << imported.error();
    std::map<TensorId, std::vector<float>> values = imported->weights;
    // Each of these tensors decoded successfully above, so the repeated decode is dereferenced
    // without a check.
    for (const auto& [name, tensor] : float_inputs) values[named(imported->graph, name)->id] = onnx_import::decode_tensor(tensor)->floats;
    const auto evaluated = reference::evaluate(imported->graph, values);
    ASSERT_TRUE(evaluated) << evaluated.error();
    int compared = 0;
    for (int o = 0; o < model.graph().output_size(); ++o) {
      const Tensor* output = named(imported->graph, model.graph().output(o).name());
      if (output == nullptr || output->kind != TensorKind::Output) continue;  // left out with a note
      const auto expected = onnx_import::decode_tensor(read_tensor(set.path() / ("output_" + std::to_string(o) + ".pb")));
      ASSERT_TRUE(expected) << expected.error();
      const std::vector<float>& actual = (*evaluated)[output->id.value];
      ASSERT_EQ(actual.size(), expected->floats.size());
      for (std::size_t i = 0; i < actual.size(); ++i) {
        const double want = expected->floats[i];
        // The ASSERT stops this data set at the first element outside tolerance and reports the
        // output's name and index.
        ASSERT_LE(std::fabs(actual[i] - want), ABSOLUTE_TOLERANCE + RELATIVE_TOLERANCE * std::fabs(want))
            << output->name << "[" << i << "]";
      }
      ++compared;
    }
    // Every data set must compare at least one output, so a model whose outputs were all left out
    // cannot pass.
    EXPECT_GT(compared, 0);
  }
}

TEST_P(OnnxNodeTest, ImportsAndMatchesTheStoredOutputs) {
  SKIP_WITHOUT_TEST_DATA();
  run_node_test(NODE_TESTS / GetParam());
}

// Each name is a directory under NODE_TESTS and also becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Applicable, OnnxNodeTest,
    testing::Values("test_matmul_2d", "test_matmul_3d", "test_matmul_4d", "test_add", "test_mul", "test_mul_example", "test_transpose_default",
                    "test_transpose_all_permutations_0", "test_transpose_all_permutations_1",
                    "test_transpose_all_permutations_2", "test_transpose_all_permutations_3",
                    "test_transpose_all_permutations_4", "test_transpose_all_permutations_5", "test_softmax_axis_0",
                    "test_softmax_axis_1", "test_softmax_axis_2", "test_softmax_default_axis", "test_softmax_example",
                    "test_softmax_large_number", "test_softmax_negative_axis", "test_reshape_extended_dims",
                    "test_reshape_negative_dim", "test_reshape_negative_extended_dims", "test_reshape_one_dim",
                    "test_reshape_reduced_dims", "test_reshape_reordered_all_dims",
                    "test_reshape_reordered_last_dims", "test_reshape_zero_and_negative_dim", "test_reshape_zero_dim",
                    "test_layer_normalization_2d_axis1", "test_layer_normalization_2d_axis_negative_1",
                    "test_layer_normalization_3d_axis2_epsilon",
                    "test_layer_normalization_3d_axis_negative_1_epsilon", "test_layer_normalization_4d_axis3",
                    "test_layer_normalization_4d_axis_negative_1", "test_layer_normalization_default_axis"),
    [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A node test ovu cannot import, and the part of the error that says why.
struct Inapplicable {
  const char* test;
  // A substring that the refusal message must contain.
  const char* reason;
};

class OnnxInapplicableNodeTest : public testing::TestWithParam<Inapplicable> {};

TEST_P(OnnxInapplicableNodeTest, IsRefusedClearly) {
  SKIP_WITHOUT_TEST_DATA();
  const fs::path directory = NODE_TESTS / GetParam().test;
  ImportOptions options;
  ::onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(read_file(directory / "model.onnx")));
  for (int i = 0; i < model.graph().input_size(); ++i) {
    // Integer inputs are taken from test_data_set_0 alone and fixed at import, so the refusal must
    // come from the model itself; inputs that fail to decode are skipped.
    const auto decoded = onnx_import::decode_tensor(read_tensor(directory / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb")));
    if (decoded && !decoded->is_float) options.integer_inputs[model.graph().input(i).name()] = decoded->integers;
  }
  // The model file is read a second time for the import.
  const auto imported = import_bytes(read_file(directory / "model.onnx"), options);
  ASSERT_FALSE(imported);
  // find matches a substring, so reason may be any part of the message; the full message is
  // printed on failure.
  EXPECT_NE(imported.error().message.find(GetParam().reason), std::string::npos) << imported.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, OnnxInapplicableNodeTest,
    testing::Values(Inapplicable{"test_div", "only division by a constant"},
                    Inapplicable{"test_add_bcast", "only a constant operand broadcasts"},
                    Inapplicable{"test_add_uint8", "has data type UINT8"},
                    Inapplicable{"test_layer_normalization_2d_axis0", "only the last axis"},
                    Inapplicable{"test_layer_normalization_3d_axis_negative_2_epsilon", "only the last axis"},
                    Inapplicable{"test_layer_normalization_default_axis_expanded", "unsupported operator"},
                    Inapplicable{"test_softmax_axis_1_expanded", "unsupported operator"},
                    Inapplicable{"test_reshape_allowzero_reordered", "has a dimension of 0"}),
    [](const testing::TestParamInfo<Inapplicable>& info) { return std::string(info.param.test); });

}  // namespace
}  // namespace ovu
