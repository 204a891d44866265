// Kernels that exercise the stand-in itself, and a Python module to launch
// them from the stand-in's tests.
#include <torch/python.h>

#include <algorithm>
#include <cstdint>

#include "host_gpu/block_collective.h"
#include "host_gpu/device.h"
#include "host_gpu/kernel_stub.h"
#include "host_gpu/vector_math.h"

namespace {

// Every thread from `first_caller` on adds its value into the block's sum,
// `calls` times, and stores the sum it is given back; the threads before
// `first_caller` return at once.
__global__ void block_sum_kernel(const float* values, float* out,
                                 int first_caller, int calls) {
  // The cast keeps the comparison signed. Against the unsigned threadIdx.x, a first_caller of -1
  // would convert to 4294967295 and every thread would return.
  if (static_cast<int>(threadIdx.x) < first_caller) return;
  // Read in each part and rest: they run for every thread of the block.
  const auto at = [] { return blockIdx.x * blockDim.x + threadIdx.x; };
  // Each round overwrites the same out element, so out ends with the sum of the last call; with
  // calls at 0 it stays untouched.
  for (int call = 0; call < calls; ++call) {
    // The first callable supplies this thread's addend, the second maps the total (here unchanged)
    // and the third receives it. With blocks of 4, thread 1 of block 2 reads and writes element 9.
    host_gpu::block_sum_broadcast([&] { return values[at()]; },
                                  [](float total) { return total; },
                                  [&](float total) { out[at()] = total; });
  }
}

// Loads one int4 through __ldg at a byte offset the caller chooses and stores its first component,
// so the launch can aim the load at any address, whether or not it is a multiple of the vector's
// 16 bytes.
__global__ void read_only_int4_kernel(const unsigned char* bytes, int offset,
                                      int* out) {
  const int4 v = __ldg(reinterpret_cast<const int4*>(bytes + offset));
  out[0] = v.x;
}

// Four floats alone would only be aligned to 4 bytes; alignas raises that to 16, so the type's
// size and alignment agree.
struct alignas(16) Vector4 {
  float v[4];
};

// One 16-byte vector copied through the checked vector accesses.
__global__ void vector_copy_kernel(const unsigned char* src, int src_offset,
                                   unsigned char* dst, int dst_offset) {
  // Both offsets are added to byte pointers before the cast, so they count bytes, not vectors: 16
  // is the next vector, 4 is one float further on.
  const Vector4 v = host_gpu::load_aligned(
      reinterpret_cast<const Vector4*>(src + src_offset));
  host_gpu::store_aligned(reinterpret_cast<Vector4*>(dst + dst_offset), v);
}

// Counts the threads that ran and records their indices.
__global__ void indices_kernel(int* out) {
  // Linear block number with x running fastest: in a grid of (2, 3, 1), block (1, 2, 0) gets 1 + 2
  // * 2 = 5.
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  // Each thread owns a record of eight ints, so out must hold 8 ints for every thread of the
  // launch. With 4 threads per block, thread 3 of block 5 starts at 8 * (5 * 4 + 3) = 184.
  int* slot = out + 8 * (block * blockDim.x * blockDim.y * blockDim.z + thread);
  slot[0] = threadIdx.x, slot[1] = threadIdx.y, slot[2] = threadIdx.z;
  slot[3] = blockIdx.x, slot[4] = blockIdx.y, slot[5] = blockIdx.z;
  // The two extents are the same in every record, which lets each one be checked by itself.
  slot[6] = blockDim.x * blockDim.y * blockDim.z;
  slot[7] = gridDim.x * gridDim.y * gridDim.z;
}

// One function of the math library applied to each element.
__global__ void math_kernel(int function, const float* in, float* out) {
  const float x = in[threadIdx.x + blockIdx.x * blockDim.x];
  // A function number without a case stores 0.
  float y = 0;
  // The case numbers are positions in the name list of the "math" binding; change both together.
  switch (function) {
    case 0: y = rsqrtf(x); break;
    case 1: y = host_gpu::math::expf(x); break;
    case 2: y = host_gpu::math::erff(x); break;
    case 3: y = host_gpu::math::tanhf(x); break;
  }
  out[threadIdx.x + blockIdx.x * blockDim.x] = y;
}

// The array forms of the math functions of math_kernel, with the counting
// forms that tell how many elements the scalar form computed.
struct ArrayMath {
  const char* name;
  void (*array)(const float*, float*, int);
  // Fills the output as well as returning the count.
  int (*scalar_count)(const float*, float*, int);
};
const ArrayMath kArrayMath[] = {
    {"expf", host_gpu::math::expf_n, host_gpu::math::detail::expf_n_scalar_count},
    {"erff", host_gpu::math::erff_n, host_gpu::math::detail::erff_n_scalar_count},
    {"tanhf", host_gpu::math::tanhf_n, host_gpu::math::detail::tanhf_n_scalar_count},
};

// Validates the tensors and finds the entry for name. The reference points into the static table,
// so it stays valid after the return.
const ArrayMath& array_math(const std::string& name, const at::Tensor& in,
                            const at::Tensor& out) {
  // The array forms get only raw pointers and one length, so type, density and equal size have to
  // be established here.
  TORCH_CHECK(in.dtype() == at::kFloat && out.dtype() == at::kFloat &&
                  in.is_contiguous() && out.is_contiguous() &&
                  in.numel() == out.numel(),
              "two contiguous float tensors of one size expected");
  // Compares text, since name is a std::string. "rsqrtf" has no entry and is refused, although the
  // "math" binding accepts it.
  const auto it = std::find_if(std::begin(kArrayMath), std::end(kArrayMath),
                               [&](const ArrayMath& f) { return name == f.name; });
  TORCH_CHECK(it != std::end(kArrayMath), "unknown function ", name);
  return *it;
}

// Takes exactly three extents; shorter lists are not padded with 1.
dim3 to_dim3(const std::vector<unsigned>& v) {
  TORCH_CHECK(v.size() == 3, "three extents expected");
  return dim3(v[0], v[1], v[2]);
}

}  // namespace

PYBIND11_MODULE(_host_gpu_selftest, m) {
  m.def("block_sum", [](at::Tensor values, at::Tensor out, int first_caller,
                        int calls) {
    // Each row of values becomes a block and each column a thread, so the kernel's flat index
    // matches a dense two-dimensional tensor.
    HOST_GPU_LAUNCH(block_sum_kernel, dim3(values.size(0)), dim3(values.size(1)), 0,
                    host_gpu::current_stream())(values.data_ptr<float>(),
                                                out.data_ptr<float>(), first_caller,
                                                calls);
  }, py::arg("values"), py::arg("out"), py::arg("first_caller") = 0,
     py::arg("calls") = 1);
  m.def("read_only_int4", [](at::Tensor bytes, int offset, at::Tensor out) {
    HOST_GPU_LAUNCH(read_only_int4_kernel, dim3(1), dim3(1), 0,
                    host_gpu::current_stream())(bytes.data_ptr<unsigned char>(),
                                                offset, out.data_ptr<int>());
  });
  m.def("vector_copy", [](at::Tensor src, int src_offset, at::Tensor dst,
                          int dst_offset) {
    HOST_GPU_LAUNCH(vector_copy_kernel, dim3(1), dim3(1), 0,
                    host_gpu::current_stream())(
        src.data_ptr<unsigned char>(), src_offset,
        dst.data_ptr<unsigned char>(), dst_offset);
  });
  m.def("indices", [](at::Tensor out, std::vector<unsigned> grid,
                      std::vector<unsigned> block, std::size_t shared_mem) {
    HOST_GPU_LAUNCH(indices_kernel, to_dim3(grid), to_dim3(block), shared_mem,
                    host_gpu::current_stream())(out.data_ptr<int>());
  });
  m.def("math", [](const std::string& name, at::Tensor in, at::Tensor out) {
    const std::vector<std::string> names = {"rsqrtf", "expf", "erff", "tanhf"};
    // The position found here is the function number the kernel switches on.
    const auto it = std::find(names.begin(), names.end(), name);
    TORCH_CHECK(it != names.end(), "unknown function ", name);
    // One single-thread block per element, so threadIdx.x is 0 and the block index alone selects
    // the element.
    HOST_GPU_LAUNCH(math_kernel, dim3(in.numel()), dim3(1), 0,
                    host_gpu::current_stream())(
        static_cast<int>(it - names.begin()), in.data_ptr<float>(),
        out.data_ptr<float>());
  });
  m.def("math_n", [](const std::string& name, at::Tensor in, at::Tensor out) {
    // Runs directly on the host, without a kernel launch.
    array_math(name, in, out).array(in.data_ptr<float>(), out.data_ptr<float>(),
                                    static_cast<int>(in.numel()));
  });
  m.def("math_n_scalar_count", [](const std::string& name, at::Tensor in,
                                  at::Tensor out) {
    return array_math(name, in, out).scalar_count(
        in.data_ptr<float>(), out.data_ptr<float>(), static_cast<int>(in.numel()));
  });
  m.def("disable_vector_math", host_gpu::math::detail::disable_vector_math);
  m.def("launch_unregistered", [] {
    // Its address serves as a kernel handle that belongs to no kernel; being static, it stays
    // valid after the lambda returns.
    static int not_a_stub;
    host_gpu::launch_kernel(&not_a_stub, dim3(1), dim3(1), nullptr, 0,
                            host_gpu::current_stream());
  });
  m.def("arguments_evaluated_after_push", [] {
    // The order in which a launch evaluates its configuration and arguments.
    std::vector<std::string> order;
    auto push_seen = [&] { order.push_back("argument"); return 0; };
    // The comma expression logs "configuration" when the stream is evaluated, and push_seen logs
    // "argument". A grid of zero blocks has no thread that could read the null pointers.
    HOST_GPU_LAUNCH(math_kernel, dim3(0), dim3(1), 0,
                    (order.push_back("configuration"), host_gpu::current_stream()))(
        push_seen(), nullptr, nullptr);
    return order;
  });
}
