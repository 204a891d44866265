// The runtime of the simulated GPU: one device whose global memory is host
// memory, launch configuration, kernel launch, load-time registration of
// device images and kernel instances, errors and the launch record.
#pragma once

#include <cstddef>
#include <cstdint>

#define HOST_GPU_API __attribute__((visibility("default")))

namespace host_gpu {

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

struct alignas(16) int4 {
  int x, y, z, w;
};

struct StreamState;
using stream_t = StreamState*;

enum class Error : int {
  success = 0,
  memory_allocation = 2,
  invalid_configuration = 9,
  invalid_device_function = 98,
  no_kernel_image = 209,
  misaligned_address = 716,
  barrier_divergence = 999,
};

// The code of a kernel instance, compiled with the kernel itself: unpacks
// the argument addresses and runs the current block's threads one after the
// other as a plain loop, from thread 0, until the block ends (a block
// collective does the work of every thread and ends it at once).
using BlockBody = void (*)(void** args);

// Devices and streams. The calling thread has a current device; each device
// has a current stream.
HOST_GPU_API int get_device();
HOST_GPU_API void set_device(int device);
HOST_GPU_API stream_t current_stream(int device = -1);
HOST_GPU_API int stream_id(stream_t stream);

// Launch. push_call_configuration returns 0 on success; the launch stub takes
// the configuration back and hands the argument addresses to launch_kernel,
// which runs the whole grid before it returns. A launch that is refused
// returns its error, recorded as the last error, as on a GPU. A launch that
// faults while it runs throws c10::Error naming the kernel and the fault: the
// launch is synchronous, so this is where a GPU program would see the fault,
// at its next synchronisation.
HOST_GPU_API int push_call_configuration(dim3 grid, dim3 block,
                                         std::size_t shared_mem,
                                         stream_t stream);
HOST_GPU_API int pop_call_configuration(dim3* grid, dim3* block,
                                        std::size_t* shared_mem,
                                        stream_t* stream);
HOST_GPU_API Error launch_kernel(const void* stub, dim3 grid, dim3 block,
                                 void** args, std::size_t shared_mem,
                                 stream_t stream);

// The last error recorded on the calling host thread, as the GPU runtime
// keeps it; reading clears it.
HOST_GPU_API Error get_last_error();

// What an error code means, as the GPU runtime describes it.
HOST_GPU_API const char* error_string(Error error);

// Load-time registration: each shared object registers its image and then
// every kernel instance under the address of its launch stub.
using ImageHandle = void*;
HOST_GPU_API ImageHandle register_image(const char* module);
HOST_GPU_API void register_function(ImageHandle image, const void* stub,
                                    const char* name, BlockBody body);
HOST_GPU_API void unregister_image(ImageHandle image);

}  // namespace host_gpu

// The launch record and registration table, readable from any language.
extern "C" {

struct host_gpu_launch {
  char kernel[256];
  unsigned int grid[3];
  unsigned int block[3];
  unsigned long long shared_mem;
  int stream;
  int status;  // 0 ran, 1 refused, 2 faulted
  int error;   // host_gpu::Error
  char message[256];
};

HOST_GPU_API int host_gpu_launch_count(void);
HOST_GPU_API int host_gpu_launch_get(int index, struct host_gpu_launch* out);
HOST_GPU_API void host_gpu_launch_clear(void);
HOST_GPU_API int host_gpu_image_count(const char* module);
HOST_GPU_API int host_gpu_function_count(const char* module);
HOST_GPU_API int host_gpu_function_name(const char* module, int index,
                                        char* out, int size);
HOST_GPU_API int host_gpu_get_last_error(void);
// For tests: launches of the kernel instance registered as `kernel` are
// refused, as a GPU refuses a kernel that has no image for its architecture,
// until this is called with NULL.
HOST_GPU_API void host_gpu_refuse_launches_of(const char* kernel);
// For tests: 1 if the calling thread has pushed a launch configuration that
// no launch stub has taken back, 0 otherwise.
HOST_GPU_API int host_gpu_pending_configuration(void);
}
