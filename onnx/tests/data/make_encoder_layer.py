#!/usr/bin/env python3
"""Writes encoder_layer.onnx: one transformer encoder layer with pre-normalisation, written as
exporters write it (needs Debian's python3-onnx and python3-numpy).

Sequence 16, hidden 64, 4 heads of 16, feed-forward 128. Heads are taken apart and put back with
Reshape and Transpose, scores are divided by sqrt(16), GELU is written out in tanh form, the layer
norms carry scale (ones) and bias (zeros). The weights are ovu's deterministic encoder weights:
value(i) = (((17 i + 31 seed) mod 101) - 50) / sqrt(50 R) in 32-bit floats, seeds 1 to 6 for
wq, wk, wv, wo, w1, w2.
"""
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

SEQUENCE, HIDDEN, HEADS, FEED_FORWARD = 16, 64, 4, 128
HEAD = HIDDEN // HEADS
HERE = os.path.dirname(os.path.abspath(__file__))


def deterministic(name, rows, columns, seed):
    i = np.arange(rows * columns, dtype=np.int64)
    numerators = ((17 * i + 31 * seed) % 101 - 50).astype(np.float32)
    values = numerators / np.sqrt(np.float32(50.0) * np.float32(rows), dtype=np.float32)
    return numpy_helper.from_array(values.astype(np.float32).reshape(rows, columns), name)


def constant(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def main():
    initializers = [
        deterministic("wq", HIDDEN, HIDDEN, 1), deterministic("wk", HIDDEN, HIDDEN, 2),
        deterministic("wv", HIDDEN, HIDDEN, 3), deterministic("wo", HIDDEN, HIDDEN, 4),
        deterministic("w1", HIDDEN, FEED_FORWARD, 5), deterministic("w2", FEED_FORWARD, HIDDEN, 6),
        constant("ln1_scale", np.ones(HIDDEN)), constant("ln1_bias", np.zeros(HIDDEN)),
        constant("ln2_scale", np.ones(HIDDEN)), constant("ln2_bias", np.zeros(HIDDEN)),
        constant("heads_shape", [SEQUENCE, HEADS, HEAD], np.int64),
        constant("merged_shape", [SEQUENCE, HIDDEN], np.int64),
        constant("head_root", np.sqrt(HEAD)),
        constant("three", 3.0), constant("cubic", 0.044715), constant("root_two_over_pi", 0.7978845608),
        constant("one", 1.0), constant("half", 0.5),
    ]
    n = helper.make_node
    nodes = [
        n("LayerNormalization", ["input", "ln1_scale", "ln1_bias"], ["norm1"], name="norm1", epsilon=1e-5),
        n("MatMul", ["norm1", "wq"], ["q"], name="q"),
        n("MatMul", ["norm1", "wk"], ["k"], name="k"),
        n("MatMul", ["norm1", "wv"], ["v"], name="v"),
        n("Reshape", ["q", "heads_shape"], ["q_heads"]),
        n("Transpose", ["q_heads"], ["q_t"], perm=[1, 0, 2]),
        n("Reshape", ["k", "heads_shape"], ["k_heads"]),
        n("Transpose", ["k_heads"], ["k_t"], perm=[1, 2, 0]),
        n("Reshape", ["v", "heads_shape"], ["v_heads"]),
        n("Transpose", ["v_heads"], ["v_t"], perm=[1, 0, 2]),
        n("MatMul", ["q_t", "k_t"], ["scores"], name="scores"),
        n("Div", ["scores", "head_root"], ["scaled"], name="scale"),
        n("Softmax", ["scaled"], ["probabilities"], name="softmax", axis=-1),
        n("MatMul", ["probabilities", "v_t"], ["context_heads"], name="context"),
        n("Transpose", ["context_heads"], ["context_t"], perm=[1, 0, 2]),
        n("Reshape", ["context_t", "merged_shape"], ["context"]),
        n("MatMul", ["context", "wo"], ["projected"], name="projection"),
        n("Add", ["input", "projected"], ["residual"], name="attention_residual"),
        n("LayerNormalization", ["residual", "ln2_scale", "ln2_bias"], ["norm2"], name="norm2", epsilon=1e-5),
        n("MatMul", ["norm2", "w1"], ["up"], name="ffn_up"),
        n("Pow", ["up", "three"], ["cube"]),
        n("Mul", ["cube", "cubic"], ["cubic_term"]),
        n("Add", ["up", "cubic_term"], ["inner"]),
        n("Mul", ["inner", "root_two_over_pi"], ["argument"]),
        n("Tanh", ["argument"], ["tanh"]),
        n("Add", ["tanh", "one"], ["shifted"]),
        n("Mul", ["up", "half"], ["half_up"]),
        n("Mul", ["half_up", "shifted"], ["gelu"], name="ffn_gelu"),
        n("MatMul", ["gelu", "w2"], ["down"], name="ffn_down"),
        n("Add", ["residual", "down"], ["output"], name="ffn_residual"),
    ]
    graph = helper.make_graph(nodes, "encoder_layer",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [SEQUENCE, HIDDEN])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [SEQUENCE, HIDDEN])],
                              initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    save(model, os.path.join(HERE, "encoder_layer.onnx"))


if __name__ == "__main__":
    main()
