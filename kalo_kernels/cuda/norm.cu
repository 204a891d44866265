// RMS normalisation of token rows: the launchers and kernels of kalo_norm.
#include "norm.h"

#include <ATen/DeviceGuard.h>

#include <type_traits>

#include "dispatch.h"
#include "fatal_check.h"
#include "fp8_dispatch.h"
#include "fused_add_rms_norm.cuh"
#include "norm_launch.h"
#include "platform.cuh"
#include "row_core.cuh"
#include "static_fp8_quant.cuh"

namespace kalo::kernel::cuda {
namespace {

// The vector body serves width > 0 for the types that have one (float); the
// scalar body serves every other instance.
template <typename scalar_t, int width>
inline constexpr bool kVectorBody = width > 0 && _typeConvert<scalar_t>::exists;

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

  around_row_factor(
      hidden_size, epsilon, [&] { return sum_of_squares(row, hidden_size); },
      [&](float s_variance) {
        normalise_row(row, out_row, weight, s_variance, hidden_size);
      });
}

// residual[r] += input[r]; then input[r][i] = (residual[r][i] * s) *
// weight[i], with s the inverse RMS of the new residual row.
template <typename scalar_t, int width>
__global__ std::enable_if_t<!kVectorBody<scalar_t, width>>
fused_add_rms_norm_kernel(scalar_t* __restrict__ input,
                          const std::int64_t input_stride,
                          scalar_t* __restrict__ residual,
                          const scalar_t* __restrict__ weight,
                          const float epsilon, const int num_tokens,
                          const int hidden_size) {
  scalar_t* input_row = input + strided_row_offset(input_stride);
  scalar_t* residual_row = residual + dense_row_offset(hidden_size);

  around_row_factor(
      hidden_size, epsilon,
      [&] { return add_residual(input_row, residual_row, hidden_size); },
      [&](float s_variance) {
        normalise_row(residual_row, input_row, weight, s_variance,
                      hidden_size);
      });
}

template <typename scalar_t, int width>
__global__ std::enable_if_t<kVectorBody<scalar_t, width>>
fused_add_rms_norm_kernel(scalar_t* __restrict__ input,
                          const std::int64_t input_stride,
                          scalar_t* __restrict__ residual,
                          const scalar_t* __restrict__ weight,
                          const float epsilon, const int num_tokens,
                          const int hidden_size) {
  static_assert(width == _f16Vec::width);
  auto* input_row =
      reinterpret_cast<_f16Vec*>(input + strided_row_offset(input_stride));
  auto* residual_row =
      reinterpret_cast<_f16Vec*>(residual + dense_row_offset(hidden_size));
  const auto* weight_vectors = reinterpret_cast<const _f16Vec*>(weight);
  const int vectors = hidden_size / width;

  around_row_factor(
      hidden_size, epsilon,
      [&] { return add_residual(input_row, residual_row, vectors); },
      [&](float s_variance) {
        for (int v = threadIdx.x; v < vectors; v += blockDim.x) {
          _f16Vec temp = gpu::load_aligned(residual_row + v);
          temp *= s_variance;
          temp *= gpu::load_aligned(weight_vectors + v);
          gpu::store_aligned(input_row + v, temp);
        }
      });
}

// out[r][i] = e4m3fn code of float(scalar_t(input[r][i] * s)) * weight[i]
// / scale[0], with s the row's inverse RMS.
template <typename scalar_t, typename fp8_type>
__global__ void rms_norm_static_fp8_quant_kernel(
    fp8_type* __restrict__ out, const scalar_t* __restrict__ input,
    const std::int64_t input_stride, const scalar_t* __restrict__ weight,
    const float* __restrict__ scale, const float epsilon, const int num_tokens,
    const int hidden_size) {
  const scalar_t* row = input + strided_row_offset(input_stride);
  fp8_type* out_row = out + dense_row_offset(hidden_size);

  around_row_factor(
      hidden_size, epsilon, [&] { return sum_of_squares(row, hidden_size); },
      [&](float s_variance) {
        quantise_row(row, out_row, weight, s_variance, inverse_scale_of(scale),
                     hidden_size);
      });
}

// residual[r] += input[r]; then out[r] holds the codes of the normalised
// residual row as in rms_norm_static_fp8_quant_kernel. input is only read.
template <typename scalar_t, int width, typename fp8_type>
__global__ std::enable_if_t<!kVectorBody<scalar_t, width>>
fused_add_rms_norm_static_fp8_quant_kernel(
    fp8_type* __restrict__ out, scalar_t* __restrict__ input,
    const std::int64_t input_stride, scalar_t* __restrict__ residual,
    const scalar_t* __restrict__ weight, const float* __restrict__ scale,
    const float epsilon, const int num_tokens, const int hidden_size) {
  const scalar_t* input_row = input + strided_row_offset(input_stride);
  scalar_t* residual_row = residual + dense_row_offset(hidden_size);
  fp8_type* out_row = out + dense_row_offset(hidden_size);

  around_row_factor(
      hidden_size, epsilon,
      [&] { return add_residual(input_row, residual_row, hidden_size); },
      [&](float s_variance) {
        quantise_row(residual_row, out_row, weight, s_variance,
                     inverse_scale_of(scale), hidden_size);
      });
}

template <typename scalar_t, int width, typename fp8_type>
__global__ std::enable_if_t<kVectorBody<scalar_t, width>>
fused_add_rms_norm_static_fp8_quant_kernel(
    fp8_type* __restrict__ out, scalar_t* __restrict__ input,
    const std::int64_t input_stride, scalar_t* __restrict__ residual,
    const scalar_t* __restrict__ weight, const float* __restrict__ scale,
    const float epsilon, const int num_tokens, const int hidden_size) {
  static_assert(width == _f16Vec::width);
  const auto* input_row = reinterpret_cast<const _f16Vec*>(
      input + strided_row_offset(input_stride));
  auto* residual_row =
      reinterpret_cast<_f16Vec*>(residual + dense_row_offset(hidden_size));
  const auto* weight_vectors = reinterpret_cast<const _f16Vec*>(weight);
  fp8_type* out_row = out + dense_row_offset(hidden_size);
  const int vectors = hidden_size / width;

  around_row_factor(
      hidden_size, epsilon,
      [&] { return add_residual(input_row, residual_row, vectors); },
      [&](float s_variance) {
        const float inverse_scale = inverse_scale_of(scale);
        for (int v = threadIdx.x; v < vectors; v += blockDim.x) {
          _f16Vec temp = gpu::load_aligned(residual_row + v);
          temp *= s_variance;
          temp *= gpu::load_aligned(weight_vectors + v);
          fp8_type* codes = out_row + std::int64_t{v} * width;
#pragma unroll
          for (int j = 0; j < width; ++j) {
            codes[j] = static_fp8_quant<fp8_type>(temp.data[j], inverse_scale);
          }
        }
      });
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

  constexpr const char* launcher = "rms_norm";
  const NormSizes sizes = NormSizes::of(input, launcher);
  if (sizes.hidden_size == 0) return;
  check_addressed_tensors(input,
                          {{output, "output", sizes.dense_elements()},
                           {weight, "weight", sizes.hidden_size}},
                          launcher);
  // In place, output = input, each thread reads its elements before it
  // writes them.
  check_written_memory(
      {{"output", output, sizes.dense_rows(output), Access::written},
       {"input", input, sizes.input_rows(input), Access::read},
       {"weight", weight, sizes.one_row(weight), Access::read}},
      {{"output", "input"}, {"output", "weight"}}, launcher);

  const dim3 block = sizes.block(kMaxBlockSize);
  const gpu::DeviceGuard device_guard(at::device_of(input));
  const cudaStream_t stream = gpu::current_stream();

  KALO_DISPATCH_FLOATING_TYPES(input.scalar_type(), "rms_norm_kernel", [&] {
    scalar_t* const output_data = output.data_ptr<scalar_t>();
    const scalar_t* const input_data = input.data_ptr<scalar_t>();
    const scalar_t* const weight_data = weight.data_ptr<scalar_t>();
    launch_over_rows<rms_norm_kernel<scalar_t>>(
        sizes, block, stream, output_data, input_data, sizes.input_stride,
        weight_data, static_cast<float>(eps), sizes.num_tokens,
        sizes.hidden_size);
  });
}

void fused_add_rms_norm(at::Tensor& input, at::Tensor& residual,
                        at::Tensor& weight, double epsilon) {
  KALO_CHECK(weight.scalar_type() == input.scalar_type());
  KALO_CHECK(input.scalar_type() == residual.scalar_type());
  KALO_CHECK(residual.is_contiguous());
  KALO_CHECK(weight.is_contiguous());

  constexpr const char* launcher = "fused_add_rms_norm";
  const NormSizes sizes = NormSizes::of(input, launcher);
  if (sizes.hidden_size == 0) return;
  check_rows_addressable(input, sizes, launcher);
  check_addressed_tensors(input,
                          {{residual, "residual", sizes.dense_elements()},
                           {weight, "weight", sizes.hidden_size}},
                          launcher);
  // input and residual both receive results, so they may not be one; the
  // weight is read before the thread that reads it writes input there.
  check_written_memory(
      {{"input", input, sizes.input_rows(input), Access::written},
       {"residual", residual, sizes.dense_rows(residual), Access::written},
       {"weight", weight, sizes.one_row(weight), Access::read}},
      {{"input", "weight"}}, launcher);

  const dim3 block = sizes.block(block_cap_for_rows(sizes.num_tokens));
  const gpu::DeviceGuard device_guard(at::device_of(input));
  const cudaStream_t stream = gpu::current_stream();

  in_width_branch(input, residual, weight, sizes, [&](auto width) {
    KALO_DISPATCH_FLOATING_TYPES(
        input.scalar_type(), "fused_add_rms_norm_kernel", [&] {
          scalar_t* const input_data = input.data_ptr<scalar_t>();
          scalar_t* const residual_data = residual.data_ptr<scalar_t>();
          const scalar_t* const weight_data = weight.data_ptr<scalar_t>();
          launch_over_rows<
              fused_add_rms_norm_kernel<scalar_t, decltype(width)::value>>(
              sizes, block, stream, input_data, sizes.input_stride,
              residual_data, weight_data, static_cast<float>(epsilon),
              sizes.num_tokens, sizes.hidden_size);
        });
  });
}

void rms_norm_static_fp8_quant(at::Tensor& out, at::Tensor& input,
                               at::Tensor& weight, at::Tensor& scale,
                               double epsilon) {
  KALO_CHECK(out.is_contiguous());
  KALO_CHECK(input.stride(-1) == 1);
  KALO_CHECK(weight.is_contiguous());
  KALO_CHECK(scale.is_contiguous());

  constexpr const char* launcher = "rms_norm_static_fp8_quant";
  const NormSizes sizes = NormSizes::of(input, launcher);
  if (sizes.hidden_size == 0) return;
  check_rows_addressable(input, sizes, launcher);
  check_addressed_tensors(input,
                          {{out, "out", sizes.dense_elements()},
                           {weight, "weight", sizes.hidden_size},
                           {scale, "scale", 1}},
                          launcher);
  check_written_memory(
      {{"out", out, sizes.dense_rows(out), Access::written},
       {"input", input, sizes.input_rows(input), Access::read},
       {"weight", weight, sizes.one_row(weight), Access::read},
       {"scale", scale, AddressedMemory::dense(scale, 1), Access::read}},
      {}, launcher);

  const dim3 block = sizes.block(block_cap_for_rows(sizes.num_tokens));
  const gpu::DeviceGuard device_guard(at::device_of(input));
  const cudaStream_t stream = gpu::current_stream();

  KALO_DISPATCH_FLOATING_TYPES(input.scalar_type(), launcher, [&] {
    KALO_DISPATCH_FP8_TYPES(out.scalar_type(), launcher, [&] {
      // Taken in this order, so that a wrong weight is reported before a
      // wrong scale.
      fp8_type* const out_data = out.data_ptr<fp8_type>();
      const scalar_t* const input_data = input.data_ptr<scalar_t>();
      const scalar_t* const weight_data = weight.data_ptr<scalar_t>();
      const float* const scale_data = scale.data_ptr<float>();
      launch_over_rows<rms_norm_static_fp8_quant_kernel<scalar_t, fp8_type>>(
          sizes, block, stream, out_data, input_data, sizes.input_stride,
          weight_data, scale_data, static_cast<float>(epsilon),
          sizes.num_tokens, sizes.hidden_size);
    });
  });
}

void fused_add_rms_norm_static_fp8_quant(at::Tensor& out, at::Tensor& input,
                                         at::Tensor& residual,
                                         at::Tensor& weight, at::Tensor& scale,
                                         double epsilon) {
  KALO_CHECK(out.is_contiguous());
  KALO_CHECK(residual.is_contiguous());
  KALO_CHECK(weight.is_contiguous());
  KALO_CHECK(scale.is_contiguous());
  KALO_CHECK(residual.scalar_type() == input.scalar_type());
  KALO_CHECK(weight.scalar_type() == input.scalar_type());

  constexpr const char* launcher = "fused_add_rms_norm_static_fp8_quant";
  const NormSizes sizes = NormSizes::of(input, launcher);
  if (sizes.hidden_size == 0) return;
  check_rows_addressable(input, sizes, launcher);
  check_addressed_tensors(input,
                          {{out, "out", sizes.dense_elements()},
                           {residual, "residual", sizes.dense_elements()},
                           {weight, "weight", sizes.hidden_size},
                           {scale, "scale", 1}},
                          launcher);
  // residual = input is an add in place: each thread reads its elements of
  // both before it writes them.
  check_written_memory(
      {{"out", out, sizes.dense_rows(out), Access::written},
       {"input", input, sizes.input_rows(input), Access::read},
       {"residual", residual, sizes.dense_rows(residual), Access::written},
       {"weight", weight, sizes.one_row(weight), Access::read},
       {"scale", scale, AddressedMemory::dense(scale, 1), Access::read}},
      {{"residual", "input"}}, launcher);

  const dim3 block = sizes.block(block_cap_for_rows(sizes.num_tokens));
  const gpu::DeviceGuard device_guard(at::device_of(input));
  const cudaStream_t stream = gpu::current_stream();

  in_width_branch(input, residual, weight, sizes, [&](auto width) {
    KALO_DISPATCH_FLOATING_TYPES(input.scalar_type(), launcher, [&] {
      KALO_DISPATCH_FP8_TYPES(out.scalar_type(), launcher, [&] {
        fp8_type* const out_data = out.data_ptr<fp8_type>();
        scalar_t* const input_data = input.data_ptr<scalar_t>();
        scalar_t* const residual_data = residual.data_ptr<scalar_t>();
        const scalar_t* const weight_data = weight.data_ptr<scalar_t>();
        const float* const scale_data = scale.data_ptr<float>();
        launch_over_rows<fused_add_rms_norm_static_fp8_quant_kernel<
            scalar_t, decltype(width)::value, fp8_type>>(
            sizes, block, stream, out_data, input_data, sizes.input_stride,
            residual_data, weight_data, scale_data,
            static_cast<float>(epsilon), sizes.num_tokens, sizes.hidden_size);
      });
    });
  });
}

}  // namespace kalo::kernel::cuda
