// RMS normalisation of token rows: the launchers and kernels of kalo_norm.
#include "norm.h"

#include <ATen/DeviceGuard.h>

#include "dispatch.h"
#include "fatal_check.h"
#include "norm_launch.h"
#include "platform.cuh"
#include "row_core.cuh"

namespace kalo::kernel::cuda {
namespace {

// out[r][i] = (input[r][i] * s) * weight[i], with s the row's inverse RMS.
template <typename scalar_t>
__global__ void rms_norm_kernel(scalar_t* __restrict__ out,
                                const scalar_t* __restrict__ input,
                                const std::int64_t input_stride,
                                const scalar_t* __restrict__ weight,
                                const float epsilon, const int num_tokens,
                                const int hidden_size) {
  const scalar_t* row = input + strided_row_offset(input_stride);
  scalar_t* out_row = out + dense_row_offset(hidden_size);

  float sum_of_squares = 0.0f;
  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) {
    const float x = static_cast<float>(row[i]);
    sum_of_squares += x * x;
  }
  const float s_variance =
      block_inverse_rms(sum_of_squares, hidden_size, epsilon);

  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) {
    const float x = static_cast<float>(row[i]);
    out_row[i] = static_cast<scalar_t>(x * s_variance) * weight[i];
  }
}

}  // namespace

void rms_norm(at::Tensor output, at::Tensor input, at::Tensor weight,
              double eps) {
  KALO_CHECK(output.is_contiguous());
  KALO_CHECK(weight.is_contiguous());
  if (input.dim() > 2 && !input.is_contiguous()) {
    input = input.contiguous();
  }
  KALO_CHECK(input.stride(-1) == 1);

  const NormSizes sizes = NormSizes::of(input, "rms_norm");
  if (sizes.hidden_size == 0) return;
  check_same_device(output, "output", input, "rms_norm");
  check_same_device(weight, "weight", input, "rms_norm");
  check_holds(output, "output", sizes.dense_elements(), "rms_norm");
  check_holds(weight, "weight", sizes.hidden_size, "rms_norm");

  const dim3 grid = sizes.grid();
  const dim3 block = sizes.block(kMaxBlockSize);
  const gpu::DeviceGuard device_guard(at::device_of(input));
  const cudaStream_t stream = gpu::current_stream();

  KALO_DISPATCH_FLOATING_TYPES(input.scalar_type(), "rms_norm_kernel", [&] {
    KALO_LAUNCH(rms_norm_kernel<scalar_t>, grid, block, 0, stream)(
        output.data_ptr<scalar_t>(), input.data_ptr<scalar_t>(),
        sizes.input_stride, weight.data_ptr<scalar_t>(),
        static_cast<float>(eps), sizes.num_tokens, sizes.hidden_size);
  });
}

}  // namespace kalo::kernel::cuda
