#!/usr/bin/env python3
"""Writes small synthetic model bundles into the folder given as the only argument.

Each bundle is a folder "<name>.mlmodelc" holding "model.onnx", with the feature names, element
types and shapes the cut-out programs expect. The networks compute simple functions so tests can
predict every output:

  models/ben2/encoder.mlmodelc     image [1,3,H,W] -> features = 2 * image
  models/ben2/decoder.mlmodelc     image, features -> alpha [1,1,H,W] = conv 1x1 of features, (1, 0, 0)
                                   (+ 0 x image, so that every input is read)
  models-half/ben2/...             the same with float16 features (cast to float32 inside)
  models/birefnet-{lite,full}      image -> logits [1,1,H,W] = conv 1x1, weights (1, 2, 3)
  models/rvm-*.mlmodelc            src (BGRA image) + r1i..r4i (float16) -> pha (L00h image) = the
                                   red channel of src, r1o..r4o = r1i..r4i + 1
  rvm-checks/<refusal>/rvm-1080    the same with one fault each: no src image, a float32 r3i, a
                                   float32 pha, no r2o, a pha of half the size
  checks/*.mlmodelc                one bundle for each refusal of verification
  tensors/*.mlmodelc               tensor-model shapes: grids, element types and program chains
  constant-<c>/birefnet-lite       logits = c everywhere, for c in 0 and 0.8 (64 x 48 grid)
  constant-0/ben2/...              alpha = 0 everywhere
  networks/convolutions.mlmodelc   x [1,3,24,20] -> y [1,4,12,10]: convolutions of every kind the
                                   runner fuses or refuses to fuse (bias, batch normalisation,
                                   scaling, ReLU, leaky ReLU, tanh, sigmoid; groups, dilation,
                                   stride, uneven and automatic padding), joined by a concatenation
                                   and a sum
"""
import os
import sys

import onnx
from onnx import TensorProto, helper, numpy_helper
import numpy as np

F32 = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
OPSET = [helper.make_opsetid("", 13)]


def save(root, name, graph, images=None, model_type=None, functions=None, opset=OPSET):
    model = helper.make_model(graph, opset_imports=opset, producer_name="kiv-tests",
                              functions=functions or [])
    model.ir_version = 8
    props = {}
    for feature, pixel_format in (images or {}).items():
        props["kiv.image." + feature] = pixel_format
    if model_type:
        props["kiv.modelType"] = model_type
    helper.set_model_props(model, props)
    folder = os.path.join(root, name + ".mlmodelc")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "model.onnx")
    onnx.save(model, path)
    return path


def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def conv_weights(name, weights):
    array = np.array(weights, dtype=np.float32).reshape(1, len(weights), 1, 1)
    return numpy_helper.from_array(array, name)


def image_term(image, source, target):
    """target = source + 0 x image: the runner refuses a graph input that no operation reads."""
    return [helper.make_node("Conv", [image, "zero"], ["unused"], kernel_shape=[1, 1]),
            helper.make_node("Add", [source, "unused"], [target])]


def ben2(root, elem):
    h, w = 4, 6
    nodes, inits = [], []
    image, features = "image", "features"
    if elem == F16:
        nodes.append(helper.make_node("Cast", ["image"], ["image32"], to=F32))
        image = "image32"
    inits.append(numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two"))
    nodes.append(helper.make_node("Mul", [image, "two"], ["features32"]))
    if elem == F16:
        nodes.append(helper.make_node("Cast", ["features32"], ["features"], to=F16))
    else:
        nodes[-1].output[0] = "features"
    graph = helper.make_graph(nodes, "encoder", [value("image", elem, [1, 3, h, w])],
                              [value("features", elem, [1, 3, h, w])], inits)
    save(os.path.join(root, "ben2"), "encoder", graph)

    nodes = []
    if elem == F16:
        nodes.append(helper.make_node("Cast", ["features"], ["f32"], to=F32))
        features = "f32"
    image = "image"
    if elem == F16:
        nodes.append(helper.make_node("Cast", ["image"], ["image32"], to=F32))
        image = "image32"
    nodes.append(helper.make_node("Conv", [features, "w"], ["conv"], kernel_shape=[1, 1]))
    nodes += image_term(image, "conv", "alpha32")
    if elem == F16:
        nodes.append(helper.make_node("Cast", ["alpha32"], ["alpha"], to=F16))
    else:
        nodes[-1].output[0] = "alpha"
    graph = helper.make_graph(nodes, "decoder",
                              [value("image", elem, [1, 3, h, w]), value("features", elem, [1, 3, h, w])],
                              [value("alpha", elem, [1, 1, h, w])], [conv_weights("w", [1, 0, 0]), conv_weights("zero", [0, 0, 0])])
    save(os.path.join(root, "ben2"), "decoder", graph)


def birefnet(root, name):
    h, w = 5, 3
    graph = helper.make_graph([helper.make_node("Conv", ["image", "w"], ["logits"], kernel_shape=[1, 1])], name,
                              [value("image", F32, [1, 3, h, w])], [value("logits", F32, [1, 1, h, w])],
                              [conv_weights("w", [1, 2, 3])])
    save(root, name, graph)


def rvm(root, name, h, w, src_image=True, r3_elem=F16, pha_elem=F16, drop_output=None, pha_pool=False):
    nodes = [helper.make_node("Conv", ["src", "w"], ["pha32"], kernel_shape=[1, 1])]
    ph, pw = h, w
    if pha_pool:
        nodes.append(helper.make_node("AveragePool", ["pha32"], ["phaPooled"], kernel_shape=[2, 2],
                                      strides=[2, 2]))
        ph, pw = h // 2, w // 2
    nodes.append(helper.make_node("Cast", ["phaPooled" if pha_pool else "pha32"], ["pha"], to=pha_elem))
    inputs = [value("src", F32, [1, 3, h, w])]
    outputs = [value("pha", pha_elem, [1, 1, ph, pw])]
    inits = [conv_weights("w", [1, 0, 0]), numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")]
    for i, channels in enumerate((4, 6, 8, 10), start=1):
        shape = [1, channels, max(1, h // (2 ** i)), max(1, w // (2 ** i))]
        elem = r3_elem if i == 3 else F16
        nodes += [helper.make_node("Cast", [f"r{i}i"], [f"r{i}f"], to=F32),
                  helper.make_node("Add", [f"r{i}f", "one"], [f"r{i}s"]),
                  helper.make_node("Cast", [f"r{i}s"], [f"r{i}o"], to=elem)]
        inputs.append(value(f"r{i}i", elem, shape))
        if drop_output != f"r{i}o":
            outputs.append(value(f"r{i}o", elem, shape))
    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    images = {"pha": "L00h" if pha_elem == F16 else "L00f"}
    if src_image:
        images["src"] = "BGRA"
    save(root, name, graph, images=images)


def rvm_checks(root):
    # One folder for each refusal of the people-matting masker, each holding an "rvm-1080" bundle.
    rvm(os.path.join(root, "no-src-image"), "rvm-1080", 18, 32, src_image=False)
    rvm(os.path.join(root, "float32-r3i"), "rvm-1080", 18, 32, r3_elem=F32)
    rvm(os.path.join(root, "float32-pha"), "rvm-1080", 18, 32, pha_elem=F32)
    rvm(os.path.join(root, "no-r2o"), "rvm-1080", 18, 32, drop_output="r2o")
    rvm(os.path.join(root, "small-pha"), "rvm-1080", 18, 32, pha_pool=True)


def checks(root):
    # An identity picture: "src" as the network sees it.
    graph = helper.make_graph([helper.make_node("Mul", ["src", "one"], ["rgb"])], "identity",
                              [value("src", F32, [1, 3, 2, 3])], [value("rgb", F32, [1, 3, 2, 3])],
                              [numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")])
    save(root, "identity", graph, images={"src": "BGRA"})

    # Only constants.
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.ones(2, np.float32)))],
        "const-only", [], [value("c", F32, [2])])
    save(root, "const-only", graph)

    # One operation outside every device's table.
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Einsum", ["y"], ["z"], equation="i->i")],
                              "unassigned", [value("x", F32, [2])], [value("z", F32, [2])])
    save(root, "unassigned", graph)

    # A condition whose then branch (stored after the else branch) holds an operation outside the
    # table.
    then_graph = helper.make_graph([helper.make_node("Hardmax", ["x"], ["t"])], "then", [], [value("t", F32, [2])])
    else_graph = helper.make_graph([helper.make_node("Relu", ["x"], ["e"])], "else", [], [value("e", F32, [2])])
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["x2"]),
         helper.make_node("If", ["cond"], ["y"], then_branch=then_graph, else_branch=else_graph),
         helper.make_node("Sigmoid", ["y"], ["z"])],
        "nested", [value("cond", TensorProto.BOOL, []), value("x", F32, [2])], [value("z", F32, [2])])
    save(root, "nested", graph)

    # A main graph of 3 operations and a constant, and a local function of 2 more.
    function = helper.make_function("kiv.tests", "Twice", ["a"], ["b"],
                                    [helper.make_node("Relu", ["a"], ["m"]), helper.make_node("Sigmoid", ["m"], ["b"])],
                                    OPSET)
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(np.ones(2, np.float32))),
         helper.make_node("Add", ["x", "k"], ["y"]),
         helper.make_node("Twice", ["y"], ["z"], domain="kiv.tests"),
         helper.make_node("Relu", ["z"], ["w"])],
        "functions", [value("x", F32, [2])], [value("w", F32, [2])])
    # The call of the local function is counted like any operation: "Twice" is in the test's table.
    save(root, "functions", graph, functions=[function],
         opset=OPSET + [helper.make_opsetid("kiv.tests", 1)])

    # 350 operations and a constant.
    nodes = [helper.make_node("Constant", [], ["c0"], value=numpy_helper.from_array(np.zeros(2, np.float32)))]
    previous = "x"
    for i in range(350):
        nodes.append(helper.make_node("Relu", [previous], [f"v{i}"]))
        previous = f"v{i}"
    graph = helper.make_graph(nodes, "ops350", [value("x", F32, [2])], [value(previous, F32, [2])])
    save(root, "ops350", graph)

    # An older graph that lists its weights among its inputs: they are not features.
    graph = helper.make_graph([helper.make_node("Mul", ["x", "w"], ["y"])], "initialiser-input",
                              [value("x", F32, [2]), value("w", F32, [2])], [value("y", F32, [2])],
                              [numpy_helper.from_array(np.array([2.0, 3.0], dtype=np.float32), "w")])
    save(root, "initialiser-input", graph)

    # Older model formats.
    simple = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "simple",
                               [value("x", F32, [2])], [value("y", F32, [2])])
    save(root, "neural-network", simple, model_type="neuralNetwork")
    save(root, "pipeline", simple, model_type="pipeline")

    # A damaged file.
    path = save(root, "truncated", simple)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[: len(data) // 2])


def cast(nodes, source, target, elem):
    nodes.append(helper.make_node("Cast", [source], [target], to=elem))


def conv_program(root, name, in_elem, out_elem, in_shape, out_shape, pool=False):
    """image -> logits = conv 1x1 (1, 2, 3) of the image, average-pooled 2 x 2 when `pool`."""
    nodes = []
    source = "image"
    if in_elem == F16:
        cast(nodes, "image", "image32", F32)
        source = "image32"
    nodes.append(helper.make_node("Conv", [source, "w"], ["conv"], kernel_shape=[1, 1]))
    result = "conv"
    if pool:
        nodes.append(helper.make_node("AveragePool", ["conv"], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]))
        result = "pooled"
    if out_elem == F16:
        cast(nodes, result, "logits", F16)
    else:
        nodes[-1].output[0] = "logits"
    graph = helper.make_graph(nodes, name, [value("image", in_elem, in_shape)],
                              [value("logits", out_elem, out_shape)], [conv_weights("w", [1, 2, 3])])
    save(root, name, graph)


def scaled(root, name, inputs, output, factor, add=0.0):
    """output = factor * (the first input) + add; every input [1, 3, 4, 6] of 32-bit floats."""
    inits = [numpy_helper.from_array(np.array(factor, dtype=np.float32), "factor"),
             numpy_helper.from_array(np.array(add, dtype=np.float32), "add")]
    nodes = [helper.make_node("Mul", [inputs[0][0], "factor"], ["m"]), helper.make_node("Add", ["m", "add"], [output])]
    graph = helper.make_graph(nodes, name, [value(n, e, s) for n, e, s in inputs],
                              [value(output, F32, [1, 3, 4, 6])], inits)
    save(root, name, graph)


def tensors(root):
    grid = [1, 3, 1024, 1024]
    conv_program(root, "half-1024", F16, F16, grid, [1, 1, 1024, 1024])
    conv_program(root, "float-in-half-out", F32, F16, [1, 3, 8, 8], [1, 1, 8, 8])
    conv_program(root, "grid-mismatch", F32, F32, grid, [1, 1, 512, 512], pool=True)

    # Program chains over [1, 3, 4, 6]: two programs write "features" and the reader must see the
    # later one's.
    shape = [1, 3, 4, 6]
    scaled(root, "chain-first", [("image", F32, shape)], "features", 1.0, 1.0)
    scaled(root, "chain-second", [("image", F32, shape)], "features", 3.0)
    graph = helper.make_graph([helper.make_node("Conv", ["features", "w"], ["conv"], kernel_shape=[1, 1])] +
                              image_term("image", "conv", "alpha"),
                              "chain-reader", [value("image", F32, shape), value("features", F32, shape)],
                              [value("alpha", F32, [1, 1, 4, 6])],
                              [conv_weights("w", [1, 0, 0]), conv_weights("zero", [0, 0, 0])])
    save(root, "chain-reader", graph)
    # Decoders that do not fit the encoder of models/ben2: an input nobody provides, one of
    # another shape, one of another element type.
    scaled(root, "decoder-unknown-input", [("hidden", F32, shape), ("image", F32, shape)], "alpha", 1.0)
    scaled(root, "decoder-other-shape", [("features", F32, [1, 3, 4, 5])], "alpha", 1.0)
    graph = helper.make_graph([helper.make_node("Cast", ["features"], ["alpha"], to=F32)], "decoder-other-type",
                              [value("features", F16, shape)], [value("alpha", F32, shape)])
    save(root, "decoder-other-type", graph)


def constant_models(root, c):
    h, w = 48, 64
    # logits = 0 x (the image's first channel) + c: every pixel the same logit.
    inits = [conv_weights("w", [0, 0, 0]), numpy_helper.from_array(np.array([c], dtype=np.float32), "b")]
    graph = helper.make_graph([helper.make_node("Conv", ["image", "w", "b"], ["logits"], kernel_shape=[1, 1])],
                              "constant", [value("image", F32, [1, 3, h, w])], [value("logits", F32, [1, 1, h, w])],
                              inits)
    save(root, "birefnet-lite", graph)
    if c != 0:
        return
    zero = numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")
    graph = helper.make_graph([helper.make_node("Mul", ["image", "zero"], ["features"])], "encoder",
                              [value("image", F32, [1, 3, h, w])], [value("features", F32, [1, 3, h, w])], [zero])
    save(os.path.join(root, "ben2"), "encoder", graph)
    graph = helper.make_graph([helper.make_node("Conv", ["features", "w"], ["conv"], kernel_shape=[1, 1])] +
                              image_term("image", "conv", "alpha"),
                              "decoder", [value("image", F32, [1, 3, h, w]), value("features", F32, [1, 3, h, w])],
                              [value("alpha", F32, [1, 1, h, w])],
                              [conv_weights("w", [1, 0, 0]), conv_weights("zero", [0, 0, 0])])
    save(os.path.join(root, "ben2"), "decoder", graph)


def convolutions(root):
    rng = np.random.default_rng(7)
    inits = []

    def weights(name, shape):
        inits.append(numpy_helper.from_array(rng.uniform(-0.5, 0.5, shape).astype(np.float32), name))
        return name

    def conv(source, target, shape, bias=False, **attributes):
        inputs = [source, weights(target + ".w", shape)]
        if bias:
            inputs.append(weights(target + ".b", [shape[0]]))
        return helper.make_node("Conv", inputs, [target], kernel_shape=shape[2:], **attributes)

    channels = 8
    for name, low, high in (("bn.scale", 0.5, 1.5), ("bn.bias", -0.5, 0.5), ("bn.mean", -0.3, 0.3),
                            ("bn.var", 0.5, 2.0)):
        inits.append(numpy_helper.from_array(rng.uniform(low, high, [channels]).astype(np.float32), name))
    inits.append(numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half"))
    nodes = [
        conv("x", "c1", [8, 3, 3, 3], bias=True, pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c1", "bn.scale", "bn.bias", "bn.mean", "bn.var"], ["n1"]),
        helper.make_node("Relu", ["n1"], ["r1"]),
        conv("r1", "c2", [8, 4, 3, 3], group=2, dilations=[2, 2], pads=[2, 2, 2, 2]),
        helper.make_node("LeakyRelu", ["c2"], ["r2"], alpha=0.1),
        conv("r2", "c3", [12, 8, 3, 3], bias=True, strides=[2, 2], pads=[1, 0, 0, 1]),
        helper.make_node("Tanh", ["c3"], ["r3"]),
        conv("r3", "c4", [6, 12, 1, 1]),
        helper.make_node("Sigmoid", ["c4"], ["s4"]),
        conv("r3", "c5", [6, 12, 3, 3], bias=True, auto_pad="SAME_UPPER"),
        helper.make_node("Concat", ["s4", "c5"], ["cat"], axis=1),
        conv("cat", "c6", [4, 12, 3, 3], bias=True, pads=[1, 1, 1, 1]),
        conv("cat", "c7", [4, 12, 1, 1], bias=True),
        helper.make_node("Mul", ["c7", "half"], ["m7"]),
        helper.make_node("Add", ["c6", "m7"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "convolutions", [value("x", F32, [1, 3, 24, 20])],
                              [value("y", F32, [1, 4, 12, 10])], inits)
    save(root, "convolutions", graph)


def main():
    out = sys.argv[1]
    models = os.path.join(out, "models")
    ben2(models, F32)
    ben2(os.path.join(out, "models-half"), F16)
    birefnet(models, "birefnet-lite")
    birefnet(models, "birefnet-full")
    rvm(models, "rvm-1080", 18, 32)
    rvm(models, "rvm-4k", 36, 64)
    rvm(models, "rvm-portrait-1080", 32, 18)
    rvm(models, "rvm-portrait-4k", 64, 36)
    checks(os.path.join(out, "checks"))
    rvm_checks(os.path.join(out, "rvm-checks"))
    tensors(os.path.join(out, "tensors"))
    constant_models(os.path.join(out, "constant-0"), 0.0)
    constant_models(os.path.join(out, "constant-0.8"), 0.8)
    convolutions(os.path.join(out, "networks"))


if __name__ == "__main__":
    main()
