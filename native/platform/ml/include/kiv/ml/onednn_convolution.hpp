#pragma once
// 2-D convolutions of OpenCV's dnn networks computed by oneDNN, while OpenCV keeps the graph.

namespace kiv::ml {

// While one lives on a thread, the convolution layers that this thread's networks make (OpenCV
// makes a layer when the network is read or first asked for it) run through oneDNN. A layer keeps
// what the network fuses into it (a following batch normalisation or scaling, and the activation
// after it). A convolution that oneDNN does not take here (not 2-D, padding computed from the
// input's size, weights given as an input) stays OpenCV's own. A convolution runs on the compute pool
// in bands of output rows, each band one single-threaded oneDNN primitive, a few bands for each
// processor the process may use; oneDNN's own threads are never started.
class OneDnnConvolutionScope {
  public:
    OneDnnConvolutionScope();
    ~OneDnnConvolutionScope();
    OneDnnConvolutionScope(const OneDnnConvolutionScope&) = delete;
    OneDnnConvolutionScope& operator=(const OneDnnConvolutionScope&) = delete;
};

}  // namespace kiv::ml
