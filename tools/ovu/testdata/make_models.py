#!/usr/bin/env python3
"""Writes the small ONNX models the command-line tests read (needs Debian's python3-onnx).

feed_forward.onnx: x [8, 16] -> MatMul w1 [16, 32] -> Add b1 [32] -> GELU written in erf form
-> MatMul w2 [32, 16] -> Add x (residual) -> LayerNormalization (scale, bias) -> y [8, 16].
"""
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

HERE = os.path.dirname(os.path.abspath(__file__))


def weights(name, shape, seed):
    values = ((np.arange(np.prod(shape)) * 17 + seed * 31) % 101 - 50) / (50.0 * shape[0]) ** 0.5
    return numpy_helper.from_array(values.reshape(shape).astype(np.float32), name)


def feed_forward():
    initializers = [
        weights("w1", [16, 32], 1), weights("b1", [32], 2), weights("w2", [32, 16], 3),
        numpy_helper.from_array(np.ones(16, np.float32), "gamma"),
        numpy_helper.from_array(np.zeros(16, np.float32), "beta"),
        numpy_helper.from_array(np.array(1.4142135, np.float32), "root2"),
        numpy_helper.from_array(np.array(1.0, np.float32), "one"),
        numpy_helper.from_array(np.array(0.5, np.float32), "half"),
    ]
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["up"], name="up"),
        helper.make_node("Add", ["up", "b1"], ["biased"], name="bias"),
        helper.make_node("Div", ["biased", "root2"], ["scaled"]),
        helper.make_node("Erf", ["scaled"], ["erf"]),
        helper.make_node("Add", ["erf", "one"], ["shifted"]),
        helper.make_node("Mul", ["biased", "shifted"], ["product"]),
        helper.make_node("Mul", ["product", "half"], ["gelu"], name="gelu"),
        helper.make_node("MatMul", ["gelu", "w2"], ["down"], name="down"),
        helper.make_node("Add", ["x", "down"], ["residual"], name="residual"),
        helper.make_node("LayerNormalization", ["residual", "gamma", "beta"], ["y"], name="norm", epsilon=1e-5),
    ]
    graph = helper.make_graph(nodes, "feed_forward",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [8, 16])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [8, 16])], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    save(model, os.path.join(HERE, "feed_forward.onnx"))


if __name__ == "__main__":
    feed_forward()
