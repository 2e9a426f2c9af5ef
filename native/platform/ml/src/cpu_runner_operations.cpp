/*
 * Supplies the set of ONNX operator types that count as runnable on the CPU. The set is the kind
 * of table that ModelBundle::walk takes: a type found in it counts as assigned, and the first type
 * it lacks ends the walk and is reported. Matching is by type name alone, so an entry says nothing
 * about the attributes or shapes that a given operation uses.
 */
#include "kiv/ml/inference_session.hpp"

namespace kiv::ml {

// The operator types that OpenCV 4.6's graph importer turns into layers of its own. Control flow
// ("If", "Loop", "Scan") is not among them.
const OperationTable& cpuRunnerOperations() {
    // Built once, on the first call, and shared by later callers. Lookup is case sensitive, which
    // is why "Softmax" and "SoftMax" are separate entries.
    static const OperationTable table = {
        "Abs", "Acos", "Acosh", "Add", "ArgMax", "ArgMin", "Asin", "Asinh", "Atan", "Atanh",
        "AveragePool", "BatchNormalization", "Cast", "Ceil", "Celu", "Clip", "Concat", "Constant",
        "ConstantFill", "ConstantOfShape", "Conv", "ConvTranspose", "Cos", "Cosh", "CumSum",
        "DepthToSpace", "DequantizeLinear", "DetectionOutput", "Div", "Dropout", "Elu", "Equal", "Erf",
        "Exp", "Expand", "Flatten", "Floor", "GRU", "Gather", "Gemm", "GlobalAveragePool",
        "GlobalMaxPool", "Greater", "GreaterOrEqual", "HardSigmoid", "HardSwish", "Identity",
        "ImageScaler", "InstanceNormalization", "LRN", "LSTM", "LeakyRelu", "Less", "LessOrEqual",
        "Log", "LogSoftmax", "MatMul", "Max", "MaxPool", "MaxUnpool", "Mean", "Min", "Mish", "Mul",
        "Neg", "Not", "PRelu", "Pad", "Pow", "QLinearAdd", "QLinearAveragePool", "QLinearConcat",
        "QLinearConv", "QLinearGlobalAveragePool", "QLinearLeakyRelu", "QLinearMatMul", "QLinearMul",
        "QLinearSigmoid", "QuantizeLinear", "Reciprocal", "ReduceL1", "ReduceL2", "ReduceLogSum",
        "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd", "ReduceSum",
        "ReduceSumSquare", "Relu", "Reshape", "Resize", "Round", "Selu", "Shape", "Sigmoid", "Sign",
        "Sin", "Sinh", "Slice", "Softmax", "SoftMax", "Softplus", "Softsign", "SpaceToDepth", "Split",
        "Sqrt", "Squeeze", "Sub", "Sum", "Tan", "Tanh", "ThresholdedRelu", "Transpose", "Unsqueeze",
        "Upsample",
    };
    return table;
}

}  // namespace kiv::ml
